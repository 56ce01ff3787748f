// The stamp a link-weaving pass leaves under the docs folder's temp folder: a digest of what the
// pass depends on, and the answers it got about files that are not pages. A pass that finds its
// stamp holding stops after reading the pages.
#include "src/be/pagebinder_stamp.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <vector>

#include "src/be/pagebinder.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/paths.hpp"

namespace quillmere::be::pagebinder {

// ---- The stamp of a pass with nothing left to change ----

namespace detail {

namespace {

constexpr std::uint64_t PRIME_1 = 0x9E3779B185EBCA87ull;
constexpr std::uint64_t PRIME_2 = 0xC2B2AE3D27D4EB4Full;

std::uint64_t load_word(const unsigned char* bytes) {
    std::uint64_t value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

std::uint64_t avalanche(std::uint64_t value) {
    value ^= value >> 33;
    value *= 0xff51afd7ed558ccdull;
    value ^= value >> 33;
    value *= 0xc4ceb9fe1a85ec53ull;
    return value ^ (value >> 33);
}

}  // namespace

// Each lane takes one word of a block, bijectively for a given lane: inputs that differ in one
// word leave that lane different until the end.
void Digest::mix_block(const unsigned char* block) {
    for (std::size_t lane = 0; lane < lanes_.size(); ++lane) {
        lanes_[lane] =
            std::rotl(lanes_[lane] + load_word(block + 8 * lane) * PRIME_2, 31) * PRIME_1;
    }
}

void Digest::feed_blocks(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    total_ += size;
    // Fill the pending bytes up to a whole block and mix them, then mix the rest straight from
    // the text; what is short of a block stays pending. feed sends only texts that reach the
    // end of the pending bytes (a whole number of blocks), so the first step fills a block.
    const std::size_t take = std::min(size, (BLOCK - pending_size_ % BLOCK) % BLOCK);
    std::memcpy(pending_.data() + pending_size_, bytes, take);
    pending_size_ += take;
    bytes += take;
    size -= take;
    for (std::size_t at = 0; at < pending_size_; at += BLOCK) {
        mix_block(pending_.data() + at);
    }
    for (; size >= BLOCK; bytes += BLOCK, size -= BLOCK) {
        mix_block(bytes);
    }
    std::memcpy(pending_.data(), bytes, size);
    pending_size_ = size;
}

std::string Digest::hex() const {
    std::uint64_t first = total_;
    std::uint64_t second = total_ * PRIME_1;
    for (std::size_t lane = 0; lane < lanes_.size(); ++lane) {
        first += std::rotl(lanes_[lane], static_cast<int>(1 + 11 * lane));
        second ^= (lanes_[lane] + second) * PRIME_2;
    }
    // The pending bytes, zero-padded: the total length tells the padding apart.
    std::array<unsigned char, PENDING> tail = {};
    std::memcpy(tail.data(), pending_.data(), pending_size_);
    for (std::size_t at = 0; at < pending_size_; at += 8) {
        const std::uint64_t value = load_word(tail.data() + at);
        first = std::rotl(first ^ value * PRIME_2, 27) * PRIME_1;
        second = std::rotl(second + value * PRIME_1, 31) * PRIME_2;
    }
    first = avalanche(first);
    second = avalanche(second + first);
    char out[33];
    std::snprintf(out, sizeof out, "%016llx%016llx", static_cast<unsigned long long>(first),
                  static_cast<unsigned long long>(second));
    return out;
}

void Digest::add_json(const Json& document) {
    // Depth-first with a stack of its own, so that a deeply nested document cannot exhaust the
    // call stack. Each item is a value with the key it stands under in its object, if any.
    std::vector<std::pair<const std::string*, const Json*>> stack{{nullptr, &document}};
    while (!stack.empty()) {
        const auto [key, value] = stack.back();
        stack.pop_back();
        if (key != nullptr) {
            add(*key);
        }
        word(static_cast<std::uint64_t>(value->type()));
        switch (value->type()) {
            case Json::value_t::object:
                word(value->size());
                for (auto item = value->rbegin(); item != value->rend(); ++item) {
                    stack.emplace_back(&item.key(), &item.value());
                }
                break;
            case Json::value_t::array:
                word(value->size());
                for (auto item = value->rbegin(); item != value->rend(); ++item) {
                    stack.emplace_back(nullptr, &*item);
                }
                break;
            case Json::value_t::string:
                add(value->get_ref<const std::string&>());
                break;
            case Json::value_t::boolean:
                word(value->get<bool>());
                break;
            case Json::value_t::number_integer:
                word(static_cast<std::uint64_t>(value->get<std::int64_t>()));
                break;
            case Json::value_t::number_unsigned:
                word(value->get<std::uint64_t>());
                break;
            case Json::value_t::number_float:
                word(std::bit_cast<std::uint64_t>(value->get<double>()));
                break;
            case Json::value_t::binary: {
                const auto& bytes = value->get_binary();
                add(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
                word(bytes.has_subtype() ? bytes.subtype() + 1 : 0);
                break;
            }
            case Json::value_t::null:
            case Json::value_t::discarded:
                break;
        }
    }
}

}  // namespace detail

namespace {

// Names the rules the pass weaves by: change it with any change to what a pass writes, so that
// a stamp left by an older program is not trusted.
constexpr std::string_view WEAVE_RULES = "quillmere link weaving 1";
const std::string STAMP_FILENAME = "crosslink_stamp.json";

// The stamp's folder, or none when it is a linked folder: the stamp is never read or written
// outside the docs folder.
std::optional<std::string> stamp_folder(const std::string& working_dir) {
    const std::string folder = support::join(working_dir, page_atlas::TEMP_DIR);
    std::error_code error;
    if (std::filesystem::is_symlink(folder, error)) {
        return std::nullopt;
    }
    return folder;
}

// Whether a stamp is there to check at all (a stamp that is there may still not hold).
bool stamp_present(const std::string& working_dir) {
    const auto folder = stamp_folder(working_dir);
    return folder && support::is_file(support::join(*folder, STAMP_FILENAME));
}

// True when the docs folder's stamp was left by a pass whose result had these inputs, and every
// file it found to exist or not beside the pages still does. A stamp that cannot be read or is
// not as written counts as none.
bool stamp_holds(const std::string& working_dir, const std::string& digest) {
    const auto folder = stamp_folder(working_dir);
    if (!folder) {
        return false;
    }
    std::string bytes;
    try {
        bytes = support::read_bytes(support::join(*folder, STAMP_FILENAME), /*follow_links=*/false);
    } catch (const support::PyError&) {
        return false;
    }
    const Json stamp = Json::parse(bytes, nullptr, /*allow_exceptions=*/false);
    if (!stamp.is_object()) {
        return false;
    }
    const auto inputs = stamp.find("inputs");
    const auto files = stamp.find("other_files");
    const auto folders = stamp.find("absent_folders");
    if (inputs == stamp.end() || !inputs->is_string() || *inputs != digest ||
        files == stamp.end() || !files->is_array() || folders == stamp.end() ||
        !folders->is_array()) {
        return false;
    }
    try {
        for (const Json& folder : *folders) {
            if (!folder.is_string() ||
                support::is_dir(support::join(working_dir, folder.get_ref<const std::string&>()))) {
                return false;
            }
        }
        for (const Json& file : *files) {
            if (!file.is_array() || file.size() != 2 || !file[0].is_string() ||
                !file[1].is_boolean()) {
                return false;
            }
            const std::string& path = file[0].get_ref<const std::string&>();
            if (support::is_file(support::join(working_dir, path)) != file[1].get<bool>()) {
                return false;
            }
        }
    } catch (const support::PyError&) {
        return false;
    }
    return true;
}

// Stamps the pages as the pass left them. A stamp that cannot be written is left out: the next
// pass then does the whole work.
void save_stamp(const Pagebinder& binder) {
    try {
        const auto folder = stamp_folder(binder.working_dir);
        if (!folder) {
            return;
        }
        // Files asked about in a folder that is missing are answered by the folder: the links
        // of a page that point into a folder that is gone are many. The pass records no file in
        // such a folder, and keeps the answer it had about each folder.
        Json files = Json::array();
        for (const auto& [path, is_file] : binder.other_files()) {
            files.push_back(Json::array({path, is_file}));
        }
        std::set<std::string> absent_folders;
        for (const auto& [folder, is_folder] : binder.asked_folders()) {
            if (!is_folder) {
                absent_folders.insert(folder);
            }
        }
        Json stamp = Json::object();
        stamp["inputs"] = binder._inputs_digest_as_woven();
        stamp["other_files"] = std::move(files);
        stamp["absent_folders"] = absent_folders;
        const std::string text = stamp.dump();
        support::make_dirs(*folder);
        support::atomic_write(support::join(*folder, STAMP_FILENAME), text,
                              /*sync_to_disk=*/false);
    } catch (const std::exception& error) {
        logger().debug("No stamp written for %s: %s", binder.working_dir, error.what());
    }
}

}  // namespace

std::string Pagebinder::_inputs_digest() const {
    detail::Digest pages;
    pages.word(docs.size());
    for (const auto& [stem, text] : docs) {
        const auto line_end = line_ends_.find(stem);
        detail::add_page(pages, stem, page_rel.at(stem),
                         line_end == line_ends_.end() ? std::string_view("\n") : line_end->second,
                         text);
    }
    return _inputs_digest(pages.hex());
}

std::string Pagebinder::_inputs_digest_as_read() const {
    return _inputs_digest(pages_as_read_);
}

std::string Pagebinder::_inputs_digest_as_woven() const {
    return _inputs_digest(pages_as_woven_);
}

std::string Pagebinder::_inputs_digest(std::string_view pages) const {
    detail::Digest digest;
    digest.add(WEAVE_RULES);
    digest.add(pages);
    digest.word(module_page.size());
    for (const auto& [module, page] : module_page) {
        digest.add(module);
        digest.add(page);
    }
    digest.add_json(unit_outline);
    digest.word(components.size());
    // The graph's strings and dependency sets are scattered over the heap: each node's are
    // fetched a few nodes ahead, not waited for one after another.
    constexpr std::ptrdiff_t AHEAD = 8;
    const auto end = components.end();
    for (auto entry = components.begin(); entry != end; ++entry) {
        if (end - entry > AHEAD) {
            const auto& [next_id, next] = *(entry + AHEAD);
            support::prefetch(next_id.data());
            if (!next.depends_on.empty()) {
                support::prefetch(&*next.depends_on.begin());
            }
        }
        const auto& [id, node] = *entry;
        digest.add(id);
        digest.add_optional(node.component_type);
        digest.add_optional(node.node_type);
        digest.word(node.depends_on.size());
        for (const std::string& dependency : node.depends_on) {
            digest.add(dependency);
        }
    }
    return digest.hex();
}

CrossLinkReport crosslink_docs(const std::string& working_dir, const Json& unit_outline,
                               const ComponentGraph* components) {
    // A pass over its own result changes nothing, so pages with the inputs a pass left are done:
    // they are read (to know they are those pages) and nothing more. Where a stamp lies, the
    // pages are first only digested, one at a time, as that is all the check needs; should it
    // fail, they are read again to be woven. Without a stamp they are read once, kept.
    if (stamp_present(working_dir)) {
        const Pagebinder probe(Pagebinder::ReadOnly{.keep_texts = false}, working_dir, unit_outline,
                               components);
        if (stamp_holds(working_dir, probe._inputs_digest_as_read())) {
            return {};
        }
    }
    Pagebinder binder(Pagebinder::ReadOnly{}, working_dir, unit_outline, components);
    binder._index();
    CrossLinkReport report = binder.run();
    save_stamp(binder);
    return report;
}

}  // namespace quillmere::be::pagebinder
