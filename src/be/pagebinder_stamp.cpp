// The stamp a link-weaving pass leaves under the docs folder's temp folder: a digest of what the
// pass depends on, and the answers it got about files that are not pages. A pass that finds its
// stamp holding stops after reading the pages.
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>

#include "src/be/pagebinder.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/paths.hpp"

namespace quillmere::be::pagebinder {

// ---- The stamp of a pass with nothing left to change ----

namespace {

// Names the rules the pass weaves by: change it with any change to what a pass writes, so that
// a stamp left by an older program is not trusted.
constexpr std::string_view WEAVE_RULES = "quillmere link weaving 1";
const std::string STAMP_FILENAME = "crosslink_stamp.json";

// A 128-bit digest in two independent multiply-mix lanes over eight bytes at a time: quick
// enough to run over every page on every pass. It guards against changes, not against a crafted
// collision: whoever can write the stamp can write the pages themselves.
class Digest {
public:
    void word(std::uint64_t value) {
        a_ = (a_ ^ value) * 0x9E3779B97F4A7C15ull;
        a_ ^= a_ >> 29;
        b_ = std::rotl(b_ + value, 23) * 0xC2B2AE3D27D4EB4Full;
    }
    // The length goes first, so that consecutive texts cannot trade bytes.
    void add(std::string_view bytes) {
        word(bytes.size());
        std::size_t i = 0;
        for (; i + 8 <= bytes.size(); i += 8) {
            std::uint64_t value;
            std::memcpy(&value, bytes.data() + i, 8);
            word(value);
        }
        if (i < bytes.size()) {
            std::uint64_t tail = 0;
            std::memcpy(&tail, bytes.data() + i, bytes.size() - i);
            word(tail);
        }
    }
    void add_optional(const std::optional<std::string>& text) {
        word(text.has_value());
        if (text) {
            add(*text);
        }
    }
    std::string hex() const {
        char out[33];
        std::snprintf(out, sizeof out, "%016llx%016llx", static_cast<unsigned long long>(mix(a_)),
                      static_cast<unsigned long long>(mix(b_)));
        return out;
    }

private:
    static std::uint64_t mix(std::uint64_t value) {
        value ^= value >> 33;
        value *= 0xff51afd7ed558ccdull;
        value ^= value >> 33;
        value *= 0xc4ceb9fe1a85ec53ull;
        return value ^ (value >> 33);
    }
    std::uint64_t a_ = 0x243F6A8885A308D3ull;
    std::uint64_t b_ = 0x13198A2E03707344ull;
};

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
        // Files found missing in a folder that is missing too are answered by the folder: the
        // links of a page that point into a folder that is gone are many.
        Json files = Json::array();
        std::unordered_map<std::string, bool> folder_is_dir;
        std::set<std::string> absent_folders;
        for (const auto& [path, is_file] : binder.other_files()) {
            if (!is_file) {
                std::string folder = support::dirname(path);
                auto [known, added] = folder_is_dir.try_emplace(folder, false);
                if (added && !folder.empty()) {
                    known->second = support::is_dir(support::join(binder.working_dir, folder));
                }
                if (!folder.empty() && !known->second) {
                    absent_folders.insert(std::move(folder));
                    continue;
                }
            }
            files.push_back(Json::array({path, is_file}));
        }
        Json stamp = Json::object();
        stamp["inputs"] = binder._inputs_digest();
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
    Digest digest;
    digest.add(WEAVE_RULES);
    digest.word(docs.size());
    for (const auto& [stem, text] : docs) {
        digest.add(stem);
        digest.add(page_rel.at(stem));
        const auto line_end = line_ends_.find(stem);
        digest.add(line_end == line_ends_.end() ? std::string_view("\n") : line_end->second);
        digest.add(text);
    }
    digest.word(module_page.size());
    for (const auto& [module, page] : module_page) {
        digest.add(module);
        digest.add(page);
    }
    digest.add(unit_outline.dump());
    digest.word(components.size());
    for (const auto& [id, node] : components) {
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
    // they are read (to know they are those pages) and nothing more.
    Pagebinder binder(Pagebinder::ReadOnly{}, working_dir, unit_outline, components);
    if (stamp_holds(working_dir, binder._inputs_digest())) {
        return {};
    }
    binder._index();
    CrossLinkReport report = binder.run();
    save_stamp(binder);
    return report;
}

}  // namespace quillmere::be::pagebinder
