#include "src/be/pagebinder.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <numeric>

#include "src/be/pagebinder_stamp.hpp"
#include "src/be/title_smith.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/paths.hpp"
#include "support/text.hpp"

namespace quillmere::be::pagebinder {

namespace {

constexpr std::size_t npos = std::string_view::npos;

using support::skip_spaces;
using support::space_at;

using support::is_word;

// The path ends in ".md", in any letter case.
bool ends_with_md(std::string_view path) {
    return path.size() >= 3 && path[path.size() - 3] == '.' &&
           (path[path.size() - 2] | 0x20) == 'm' && (path[path.size() - 1] | 0x20) == 'd';
}

// support::strip(text, "<>") without the copy.
std::string_view strip_angles(std::string_view text) {
    // By hand: find_first_not_of with a set calls memchr on the set for every character.
    const auto angle = [](char c) { return c == '<' || c == '>'; };
    std::size_t begin = 0;
    while (begin < text.size() && angle(text[begin])) {
        ++begin;
    }
    std::size_t end = text.size();
    while (end > begin && angle(text[end - 1])) {
        --end;
    }
    return text.substr(begin, end - begin);
}

}  // namespace

const support::Logger& logger() {
    static const support::Logger& instance = support::get_logger("quillmere.src.be.pagebinder");
    return instance;
}

// ---- Records ----

std::string CrossLinkReport::summary() const {
    return std::to_string(pages_changed.size()) + " page(s) changed: +" +
           std::to_string(links_added) + " inline links, " + std::to_string(links_repaired) +
           " repaired, " + std::to_string(links_removed) + " dangling removed, +" +
           std::to_string(related_added) + " related-page links";
}

namespace detail {

// A term table's entry (its key and target) fills one cache line on 64-bit machines.
static_assert(sizeof(void*) != 8 || sizeof(std::pair<std::string_view, Target>) == 64);

std::size_t TargetHash::operator()(const Target& target) const noexcept {
    const std::hash<std::string_view> hash;
    std::size_t seed = hash(target.page);
    const auto mix = [&seed](std::size_t value) {
        seed ^= value + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2);
    };
    mix(target.anchor ? hash(*target.anchor) + 1 : 0);
    mix(hash(target.kind.name()));
    return seed;
}

std::vector<ManagedBlock> managed_blocks(std::string_view text) {
    std::vector<ManagedBlock> blocks;
    std::size_t start = npos;  // where the pending start marker begins
    std::size_t offset = 0;    // where the current line begins
    std::size_t taken = 0;     // the end of the last removal
    for (const Line& record : _iter_lines(text)) {
        const std::size_t line_offset = offset;
        offset += record.line.size() + 1;
        if (record.in_code) {
            continue;
        }
        const std::size_t begin = skip_spaces(record.line, 0);
        const std::string_view rest = record.line.substr(begin);
        if (!rest.starts_with("<!-- quillmere:related:")) {
            continue;
        }
        const bool is_start = rest.starts_with(RELATED_START) &&
                              skip_spaces(rest, RELATED_START.size()) == rest.size();
        const bool is_end =
            rest.starts_with(RELATED_END) && skip_spaces(rest, RELATED_END.size()) == rest.size();
        if (is_start) {
            start = line_offset + begin;
        } else if (is_end && start != npos) {
            std::size_t removal_begin = start;
            while (removal_begin > taken && text[removal_begin - 1] == '\n') {
                --removal_begin;
            }
            const std::size_t block_end = line_offset + begin + RELATED_END.size();
            const std::size_t removal_end =
                block_end < text.size() && text[block_end] == '\n' ? block_end + 1 : block_end;
            blocks.push_back(
                ManagedBlock{Span{removal_begin, removal_end}, Span{start, block_end}});
            taken = removal_end;
            start = npos;
        }
    }
    return blocks;
}

FirstTokens first_tokens(const TermTable& prose) {
    FirstTokens tokens;
    // Each term's token, in the order of the terms; then the terms gathered by token.
    std::vector<std::pair<std::uint32_t, const TermTable::Entry*>> owned;
    owned.reserve(prose.size());
    for (const TermTable::Entry& entry : prose) {
        const std::string_view term = entry.first;
        if (term.empty() || !is_ascii_word(term[0])) {
            continue;
        }
        const std::string_view token = next_token(term, 0)->of(term);
        const std::size_t hash = StoredHash{}(token);
        std::size_t position = tokens.index.find(
            token, hash,
            [&tokens](std::size_t at) -> std::string_view { return tokens.tokens[at].text; });
        if (position == support::ProbeIndex::npos) {
            position = tokens.tokens.size();
            tokens.index.insert(hash, position);
            tokens.tokens.push_back(FirstTokens::Token{token, 0, 0});
        }
        ++tokens.tokens[position].count;
        owned.emplace_back(static_cast<std::uint32_t>(position), &entry);
    }
    std::uint32_t first = 0;
    for (FirstTokens::Token& token : tokens.tokens) {
        token.first = first;
        first += token.count;
        token.count = 0;
    }
    tokens.terms.resize(owned.size());
    for (const auto& [position, entry] : owned) {
        FirstTokens::Token& token = tokens.tokens[position];
        tokens.terms[token.first + token.count++] = entry;
    }
    // About sixteen bits a token: one word in sixteen that begins no term passes the filter.
    std::size_t words = 64;
    while (words * 64 < tokens.tokens.size() * 16) {
        words *= 2;
    }
    tokens.filter.assign(words, 0);
    for (const FirstTokens::Token& token : tokens.tokens) {
        const auto begin = tokens.terms.begin() + token.first;
        std::stable_sort(begin, begin + token.count, [](const auto* left, const auto* right) {
            return support::cp_len(left->first) > support::cp_len(right->first);
        });
        const std::size_t bit = tokens.filter_bit(StoredHash{}(token.text));
        tokens.filter[bit / 64] |= std::uint64_t{1} << (bit % 64);
    }
    return tokens;
}

FirstTokens::Terms FirstTokens::find(std::string_view token) const {
    return filter.empty() ? Terms() : find(token, StoredHash{}(token));
}

FirstTokens::Terms FirstTokens::find(std::string_view token, std::size_t hash) const {
    if (!may_begin(hash)) {
        return {};
    }
    const std::size_t found = index.find(
        token, hash, [this](std::size_t at) -> std::string_view { return tokens[at].text; });
    if (found == support::ProbeIndex::npos) {
        return {};
    }
    return Terms(terms.data() + tokens[found].first, tokens[found].count);
}

void FirstTokens::prefetch_filter(std::size_t hash) const {
    if (!filter.empty()) {
        support::prefetch(&filter[filter_bit(hash) / 64]);
    }
}

bool FirstTokens::may_begin(std::size_t hash) const {
    if (filter.empty()) {
        return false;
    }
    const std::size_t bit = filter_bit(hash);
    return (filter[bit / 64] >> (bit % 64) & 1) != 0;
}

std::size_t FirstTokens::prefetch_token(std::size_t hash) const {
    const std::size_t found = index.probable(hash);
    if (found != support::ProbeIndex::npos) {
        support::prefetch(&tokens[found]);
    }
    return found;
}

void FirstTokens::prefetch_terms(std::size_t position) const {
    support::prefetch(tokens[position].text.data());
    support::prefetch(&terms[tokens[position].first]);
}

}  // namespace detail

// ---- Construction and indexes ----

namespace {

// A page path the weaver may read and write: relative, normalised, inside the docs folder.
bool is_normal_page_path(const std::string& path) {
    return !path.empty() && support::normpath(path) == path && !support::isabs(path) &&
           path != ".." && !path.starts_with("../");
}

// A page's text with "\n" line ends, and the line end it is written with: that of its first
// line, so a page written with "\r\n" is written back with "\r\n". A page that is not UTF-8
// is named in the error.
std::pair<std::string, std::string> read_page(const std::string& path) {
    std::string bytes;
    try {
        bytes = support::read_text(path, /*translate_newlines=*/false);
    } catch (const support::UnicodeDecodeError& error) {
        throw support::UnicodeDecodeError("the page " + support::py_repr(path) +
                                          " is not UTF-8: " + error.message());
    }
    const std::size_t end = support::find_any<'\r', '\n'>(bytes);
    std::string line_end = "\n";
    if (end != std::string::npos && bytes[end] == '\r') {
        line_end = bytes.compare(end, 2, "\r\n") == 0 ? "\r\n" : "\r";
    }
    return {support::universal_newlines(std::move(bytes)), std::move(line_end)};
}

}  // namespace

Pagebinder::Pagebinder(std::string working_dir_, const Json& unit_outline_,
                       const ComponentGraph* components_)
    : Pagebinder(ReadOnly{}, std::move(working_dir_), unit_outline_, /*own_outline=*/true,
                 components_) {
    _index();
}

Pagebinder::Pagebinder(ReadOnly read_only, std::string working_dir_, const Json& unit_outline_,
                       const ComponentGraph* components_)
    : Pagebinder(read_only, std::move(working_dir_), unit_outline_, /*own_outline=*/false,
                 components_) {}

// The tree of a large project is large: a pass that is likely to stop after reading the pages
// does not copy it.
Pagebinder::Pagebinder(ReadOnly read_only, std::string working_dir_, const Json& unit_outline_,
                       bool own_outline, const ComponentGraph* components_)
    : working_dir(std::move(working_dir_)),
      unit_outline(own_outline || !unit_outline_.is_object() ? outline_copy_ : unit_outline_),
      components(components_ != nullptr ? *components_ : no_components_),
      outline_copy_(!unit_outline_.is_object() ? Json::object()
                    : own_outline              ? unit_outline_
                                               : Json()) {
    for (const auto& [stem, path] : page_atlas::list_doc_files(working_dir, &unit_outline)) {
        if (is_normal_page_path(path)) {
            page_rel.set(stem, path);
            page_paths_.insert(path);
        } else {
            logger().warning("Skipping page %s: its path is outside the docs folder %s", path,
                             working_dir);
        }
    }
    for (const auto& [stem, path] : page_rel) {
        docs.emplace(stem, std::string());
    }
    // Each page is digested for the stamp while it is fresh in memory.
    detail::Digest pages;
    pages.word(docs.size());
    for (auto& [stem, text] : docs) {
        const std::string& path = page_rel.at(stem);
        auto [page_text, line_end] = read_page(support::join(working_dir, path));
        detail::add_page(pages, stem, path, line_end, page_text);
        if (read_only.keep_texts) {
            text = std::move(page_text);
        }
        if (line_end != "\n") {
            line_ends_.emplace(stem, std::move(line_end));
        }
    }
    pages_as_read_ = pages.hex();
    for (const auto& [stem, text] : docs) {
        _lower_stems[support::lower(stem)] = stem;
    }
    for (const WalkItem& item : _walk(unit_outline)) {
        const std::string& name = item.path.back();
        module_path[name] = item.path;
        if (docs.contains(name)) {
            module_page.set(name, name);
            continue;
        }
        const auto found = title_smith::resolve_module_doc_path(working_dir, name, &unit_outline);
        if (!found) {
            continue;
        }
        const std::string base = support::basename(*found);
        if (!base.ends_with(".md")) {
            continue;
        }
        const std::string stem = base.substr(0, base.size() - 3);
        // Only the page itself: a variant that names a file elsewhere (outside the docs folder,
        // or a non-page file) documents no module.
        if (const std::string* path = page_rel.find(stem);
            path != nullptr &&
            support::normpath(*found) == support::normpath(support::join(working_dir, *path))) {
            module_page.set(name, stem);
        }
    }
}

void Pagebinder::_index() {
    component_owner = _component_owners();
    _refresh_slugs();
}

StemMap Pagebinder::_component_owners() const {
    StemMap owners;
    // The depth of each id's owner, by the id's position in `owners`: the ids are many, and a
    // second table keyed by copies of them would cost as much as the owners themselves.
    std::vector<std::size_t> depth;
    for (const WalkItem& item : _walk(unit_outline)) {
        const auto listed = item.entry->find("components");
        if (listed == item.entry->end() || !listed->is_array()) {
            continue;
        }
        for (const Json& id : *listed) {
            if (!id.is_string()) {
                continue;
            }
            const std::string& text = id.get_ref<const std::string&>();
            const std::size_t position = owners.position(text);
            if (position == StemMap::npos) {
                owners.set(text, item.path.back());
                depth.push_back(item.path.size());
            } else if (item.path.size() > depth[position]) {
                depth[position] = item.path.size();
                owners.set(text, item.path.back());
            }
        }
    }
    return owners;
}

namespace {

// True when the page's headings, outside code, are these in this order (levels and texts as
// written): their slugs and plain texts are then the ones made of them before.
bool headings_read_as(std::string_view text, const std::vector<Heading>& headings) {
    const std::vector<detail::HeadingMatch> matches = heading_matches(text);
    return std::equal(matches.begin(), matches.end(), headings.begin(), headings.end(),
                      [](const detail::HeadingMatch& match, const Heading& heading) {
                          return match.level == heading.level && match.raw == heading.raw;
                      });
}

}  // namespace

void Pagebinder::_refresh_slugs() {
    // A page whose headings read as at the last refresh keeps what was made of them: repairing
    // links seldom changes a heading, and slugs, slug sets and plain texts are costly to make.
    for (auto entry = slugs.begin(); entry != slugs.end();) {
        if (docs.contains(entry->first)) {
            ++entry;
            continue;
        }
        slug_sets_.erase(entry->first);
        plain_headings_.erase(entry->first);
        entry = slugs.erase(entry);
    }
    for (const auto& [stem, text] : docs) {
        const auto known = slugs.find(stem);
        if (known != slugs.end() && headings_read_as(text, known->second)) {
            continue;
        }
        std::vector<Heading> headings = parse_headings(text);
        auto& set = slug_sets_[stem];
        auto& plains = plain_headings_[stem];
        set.clear();
        plains.clear();
        for (const Heading& heading : headings) {
            set.insert(heading.slug);
            plains.push_back(heading.level == 1 ? std::string() : _plain(heading.raw));
        }
        slugs.insert_or_assign(stem, std::move(headings));
    }
    static const std::unordered_set<std::string> none;
    slug_set_at_.assign(page_rel.size(), &none);
    for (std::size_t position = 0; position < page_rel.size(); ++position) {
        if (const auto found = slug_sets_.find(page_rel.entries()[position].first);
            found != slug_sets_.end()) {
            slug_set_at_[position] = &found->second;
        }
    }
}

std::size_t Pagebinder::_position(std::string_view stem) const {
    const std::size_t position = page_rel.position(stem);
    if (position == StemMap::npos) {
        page_rel.at(stem);  // raises KeyError, as for any unknown stem
    }
    return position;
}

const Pagebinder::Place& Pagebinder::_place(std::size_t position) const {
    if (places_.size() != page_rel.size()) {
        places_.clear();
        places_.reserve(page_rel.size());
        place_records_.clear();
        std::unordered_map<std::string_view, std::uint32_t, StoredHash, std::equal_to<>> numbers;
        std::vector<std::uint32_t> starts;
        for (const auto& [page, path] : page_rel) {
            Place& place = places_.emplace_back();
            place.at = static_cast<std::uint32_t>(place_records_.size());
            place.size = static_cast<std::uint32_t>(path.size());
            place.plain = !path.empty() && path.front() != '/';
            place.safe = true;
            for (const char c : path) {
                place.safe =
                    place.safe && (detail::is_ascii_word(c) || c == '.' || c == '/' || c == '-');
            }
            starts.clear();
            for (std::string_view rest = path; place.plain;) {
                const std::size_t slash = rest.find('/');
                const std::string_view part = rest.substr(0, slash);
                place.plain = !part.empty() && part != "." && part != "..";
                starts.push_back(static_cast<std::uint32_t>(part.data() - path.data()));
                if (slash == npos) {
                    break;
                }
                const std::string_view folder =
                    std::string_view(path).substr(0, part.data() + part.size() - path.data());
                place_records_.push_back(
                    numbers.try_emplace(folder, static_cast<std::uint32_t>(numbers.size()))
                        .first->second);
                rest.remove_prefix(slash + 1);
            }
            if (!place.plain) {
                place_records_.resize(place.at);
                continue;
            }
            place.folders = static_cast<std::uint32_t>(starts.size() - 1);
            place_records_.insert(place_records_.end(), starts.begin(), starts.end());
            const std::size_t text = place_records_.size();
            place_records_.resize(text + (path.size() + 3) / 4);
            std::memcpy(place_records_.data() + text, path.data(), path.size());
        }
    }
    return places_[position];
}

std::string Pagebinder::_relative(std::string_view from_stem, std::string_view to_stem,
                                  bool encoded) const {
    std::string link;
    _relative_at(_position(from_stem), _position(to_stem), encoded, link);
    return link;
}

void Pagebinder::_prefetch_path(std::size_t position) const {
    const Place& place = places_[position];
    if (!place.plain) {
        return;  // no record: the link is made from page_rel's path
    }
    const std::uint32_t* record = place_records_.data() + place.at;
    support::prefetch(record);
    // Its last word: the folders' numbers, where each part begins, then the path, four bytes a
    // word (a plain path is never empty).
    support::prefetch(record + 2 * place.folders + 1 + (place.size - 1) / 4);
}

void Pagebinder::_relative_at(std::size_t from_position, std::size_t to_position, bool encoded,
                              std::string& out) const {
    const Place& from = _place(from_position);
    const Place& to = _place(to_position);
    if (!from.plain || !to.plain) {
        const std::string link = page_atlas::relative_link(page_rel.entries()[from_position].second,
                                                           page_rel.entries()[to_position].second);
        out += encoded ? page_atlas::encode_link_target(link) : link;
        return;
    }
    // relative_link for plain paths: up out of the folders not shared, then down to the page:
    // the rest of its path from the first folder not shared.
    const std::uint32_t* from_folders = place_records_.data() + from.at;
    const std::uint32_t* to_folders = place_records_.data() + to.at;
    const std::uint32_t* to_starts = to_folders + to.folders;
    const std::string_view to_path(reinterpret_cast<const char*>(to_starts + to.folders + 1),
                                   to.size);
    std::size_t common = 0;
    const std::size_t shared = std::min(from.folders, to.folders);
    while (common < shared && from_folders[common] == to_folders[common]) {
        ++common;
    }
    std::string unencoded;
    std::string& link = encoded && !to.safe ? unencoded : out;
    const std::size_t begin = link.size();
    for (std::size_t i = common; i < from.folders; ++i) {
        link += link.size() == begin ? ".." : "/..";
    }
    if (link.size() != begin) {
        link += '/';
    }
    link += to_path.substr(to_starts[common]);
    if (&link != &out) {
        out += page_atlas::encode_link_target(link);
    }
}

std::string Pagebinder::_href(std::string_view from_stem, std::string_view to_stem,
                              const std::optional<std::string>& anchor) const {
    std::string href;
    if (from_stem != to_stem) {
        href = _relative(from_stem, to_stem, /*encoded=*/true);
    }
    if (anchor && !anchor->empty()) {
        href += '#';
        href += *anchor;
    }
    return href;
}

const std::unordered_set<std::string>& Pagebinder::_slug_set(std::string_view stem) const {
    static const std::unordered_set<std::string> none;
    const auto found = slug_sets_.find(stem);
    return found == slug_sets_.end() ? none : found->second;
}

std::optional<std::string> Pagebinder::_resolve_stem(std::string_view name) const {
    const std::string text(name);
    if (page_rel.contains(text)) {
        return text;
    }
    if (const std::string* page = module_page.find(text)) {
        return *page;
    }
    for (const std::string& variant :
         {text, support::replace_all(text, " ", "_"), support::replace_all(text, "-", "_"),
          support::replace_all(text, " ", "-")}) {
        const auto found = _lower_stems.find(support::lower(variant));
        if (found != _lower_stems.end()) {
            return found->second;
        }
    }
    return std::nullopt;
}

std::size_t Pagebinder::_resolve_position(std::string_view name) const {
    if (const std::size_t position = page_rel.position(name); position != StemMap::npos) {
        return position;
    }
    if (const std::string* page = module_page.find(name)) {
        return _position(*page);
    }
    // The name as written, then with " " or "-" made "_", then " " made "-"; a variant that
    // changes nothing was looked up already.
    constexpr std::array<std::pair<char, char>, 4> variants{
        {{'\0', '\0'}, {' ', '_'}, {'-', '_'}, {' ', '-'}}};
    std::string variant;
    for (const auto& [from, to] : variants) {
        if (from != '\0' && name.find(from) == npos) {
            continue;
        }
        variant.assign(name);
        std::replace(variant.begin(), variant.end(), from, to);
        const auto found = _lower_stems.find(support::lower(variant));
        if (found != _lower_stems.end()) {
            return _position(found->second);
        }
    }
    return npos;
}

namespace {

// True when `name` stands in `text` with no word character or "." before it and no word
// character after it, case-sensitively.
bool names_literally(std::string_view text, std::string_view name) {
    for (std::size_t pos = 0; pos <= text.size();) {
        const std::size_t found = text.find(name, pos);
        if (found == npos) {
            return false;
        }
        bool free_before = true;
        if (found > 0) {
            const char32_t before = support::code_point_before(text, found).value;
            free_before = before != '.' && !is_word(before);
        }
        const std::size_t after = found + name.size();
        const bool free_after =
            after >= text.size() || !is_word(support::code_point_at(text, after).value);
        if (free_before && free_after) {
            return true;
        }
        pos = found + (found < text.size() ? support::code_point_at(text, found).length : 1);
    }
    return false;
}

}  // namespace

std::optional<std::string> Pagebinder::_component_anchor(std::string_view stem,
                                                         std::string_view name) const {
    const auto found = slugs.find(std::string(stem));
    if (found == slugs.end()) {
        return std::nullopt;
    }
    // The plain texts as the last refresh of the slugs made them (computed here when `slugs`
    // was set otherwise).
    const auto cached = plain_headings_.find(found->first);
    const std::optional<std::string_view> anchor = _component_anchor_in(
        found->second,
        cached != plain_headings_.end() && cached->second.size() == found->second.size()
            ? &cached->second
            : nullptr,
        name);
    return anchor ? std::optional<std::string>(*anchor) : std::nullopt;
}

std::optional<std::string_view> Pagebinder::_component_anchor_in(
    const std::vector<Heading>& headings, const std::vector<std::string>* plains,
    std::string_view name) const {
    const Heading* best = nullptr;
    std::size_t best_score = 0;
    for (std::size_t i = 0; i < headings.size(); ++i) {
        const Heading& heading = headings[i];
        if (heading.level == 1) {
            continue;
        }
        const std::string plain_text = plains != nullptr ? std::string() : _plain(heading.raw);
        const std::string& plain = plains != nullptr ? (*plains)[i] : plain_text;
        if (!names_literally(plain, name)) {
            continue;
        }
        const std::size_t score = support::cp_len(plain);
        if (best == nullptr || score < best_score) {
            best = &heading;
            best_score = score;
        }
    }
    if (best == nullptr) {
        return std::nullopt;
    }
    return best->slug;
}

std::pair<TermTable, TermTable> Pagebinder::_build_terms() const {
    TermTable prose;
    TermTable code;
    // Short name -> the first page of the components that have it, and whether another page has
    // it too, in first-recorded order.
    struct ShortPages {
        const std::string* page;
        bool many = false;
    };
    OrderedMap<ShortPages, std::string_view> short_pages;
    // Room for every id and every short name: room reserved and never used costs no memory, a
    // table that grows copies what it holds.
    code.reserve(2 * component_owner.size() + module_page.size() * 2 + docs.size());
    short_pages.reserve(component_owner.size());
    // The ids of a module are listed together: its page's headings are looked up once for them.
    const std::string* anchors_page = nullptr;
    const std::vector<Heading>* headings = nullptr;
    const std::vector<std::string>* plains = nullptr;
    const auto anchor = [&](const std::string& page, std::string_view name) {
        if (anchors_page == nullptr || *anchors_page != page) {
            anchors_page = &page;
            headings = nullptr;
            plains = nullptr;
            if (const auto found = slugs.find(page); found != slugs.end()) {
                headings = &found->second;
                const auto cached = plain_headings_.find(page);
                plains =
                    cached != plain_headings_.end() && cached->second.size() == headings->size()
                        ? &cached->second
                        : nullptr;
            }
        }
        return headings == nullptr ? std::nullopt : _component_anchor_in(*headings, plains, name);
    };
    // A target of a page: its stem as page_rel keeps it, with its position there, so that a
    // link to it finds its place by position and tells the page by the stem's address.
    const auto target_of = [this](const std::string& page, std::optional<std::string_view> anchor,
                                  detail::TargetKind kind) {
        const std::size_t position = page_rel.position(page);
        return detail::Target{position == StemMap::npos
                                  ? std::string_view(page)
                                  : std::string_view(page_rel.entries()[position].first),
                              anchor, kind, static_cast<std::uint32_t>(position)};
    };
    // The tables are far larger than the caches and filled in no order of theirs: the slots a
    // run of keys will take are fetched ahead, a run at a time, so that their misses overlap.
    const auto fetch_run = [](std::size_t position, std::size_t size, auto fetch) {
        constexpr std::size_t AHEAD = 32;
        if (position % AHEAD == 0) {
            for (std::size_t ahead = position; ahead < std::min(size, position + AHEAD); ++ahead) {
                fetch(ahead);
            }
        }
    };
    // A component's short name: its id after the first "::", or the whole id.
    const auto short_name_of = [](std::string_view id) {
        const std::size_t separator = id.find("::");
        return separator == npos ? id : id.substr(separator + 2);
    };
    const auto& owners = component_owner.entries();
    for (std::size_t position = 0; position < owners.size(); ++position) {
        fetch_run(position, owners.size(), [&](std::size_t ahead) {
            code.prefetch(owners[ahead].first);
            short_pages.prefetch(short_name_of(owners[ahead].first));
        });
        const auto& [id, module] = owners[position];
        if (const Node* node = components.find(id); node != nullptr &&
                                                    node->component_type == "artifact" &&
                                                    node->node_type != "artifact_file") {
            continue;
        }
        const std::string* page = module_page.find(module);
        if (page == nullptr) {
            continue;
        }
        const std::string_view short_name = short_name_of(id);
        code.set(std::string_view(id), target_of(*page, anchor(*page, short_name), "component"));
        if (support::cp_len(short_name) > 2 && !short_name.starts_with("__")) {
            if (ShortPages* pages = short_pages.find(short_name); pages == nullptr) {
                short_pages.set(short_name, ShortPages{page});
            } else if (*pages->page != *page) {
                pages->many = true;
            }
        }
    }
    prose.reserve(short_pages.size() + module_page.size() * 2 + docs.size());
    const auto names = short_pages.begin();
    for (std::size_t position = 0; position < short_pages.size(); ++position) {
        fetch_run(position, short_pages.size(), [&](std::size_t ahead) {
            code.prefetch(names[ahead].first);
            prose.prefetch(names[ahead].first);
        });
        const auto& [short_name, pages] = names[position];
        if (pages.many) {
            continue;
        }
        const std::string& page = *pages.page;
        const detail::Target target = target_of(page, anchor(page, short_name), "component");
        code.set(short_name, target);
        if (support::cp_len(short_name) > 3 && detail::is_distinctive(short_name)) {
            prose.set(short_name, target);
        }
    }
    for (const auto& [module, page] : module_page) {
        const detail::Target target = target_of(page, std::nullopt, "module");
        if (support::cp_len(module) >= 3) {
            prose.set(std::string_view(module), target);
            code.set(std::string_view(module), target);
        }
        if (std::string display = _display_name(module);
            display != module && support::cp_len(display) >= 3) {
            prose.set(std::string(display), target);
            code.set(std::move(display), target);
        }
    }
    for (const auto& [stem, text] : docs) {
        const detail::Target target = target_of(stem, std::nullopt, "module");
        prose.set(stem + ".md", target);
        code.set(stem + ".md", target);
    }
    return {std::move(prose), std::move(code)};
}

// ---- Link repair ----

namespace {

// normpath(join(folder, path)) for a relative page folder, written into `joined`, without
// building the parts as texts; `parts` is scratch space kept by the caller between calls.
void join_normal(std::string_view folder, std::string_view path,
                 std::vector<std::string_view>& parts, std::string& joined) {
    if (path.starts_with("/")) {
        joined = support::normpath(path);
        return;
    }
    parts.clear();
    joined.clear();
    std::size_t climbs = 0;  // ".." parts above the start, kept as a relative path keeps them
    for (const std::string_view whole : {folder, path}) {
        std::string_view rest = whole;
        while (!rest.empty()) {
            const std::size_t slash = rest.find('/');
            const std::string_view part = rest.substr(0, slash);
            rest = slash == npos ? std::string_view() : rest.substr(slash + 1);
            if (part.empty() || part == ".") {
                continue;
            }
            if (part == "..") {
                if (parts.empty()) {
                    ++climbs;
                } else {
                    parts.pop_back();
                }
                continue;
            }
            parts.push_back(part);
        }
    }
    for (std::size_t i = 0; i < climbs; ++i) {
        joined += joined.empty() ? ".." : "/..";
    }
    for (const std::string_view part : parts) {
        if (!joined.empty()) {
            joined += '/';
        }
        joined += part;
    }
    if (joined.empty()) {
        joined = ".";
    }
}

}  // namespace

bool Pagebinder::_names_other_file(std::string_view stem, std::string_view decoded_path) {
    const std::string& from = page_rel.at(stem);
    const std::size_t slash = from.rfind('/');
    std::string& written = joined_scratch_;
    join_normal(slash == npos ? std::string_view() : std::string_view(from).substr(0, slash),
                decoded_path, parts_scratch_, written);
    if (page_paths_.contains(written)) {
        return false;
    }
    if (const auto found = other_files_.find(written); found != other_files_.end()) {
        return found->second;
    }
    // The links into one missing folder are many: a file whose folder is not there is not
    // there either, and its folder is asked once.
    const std::size_t cut = written.rfind('/');
    bool in_folder = true;
    if (cut != npos) {
        const std::string_view folder =
            cut == 0 ? std::string_view("/") : std::string_view(written).substr(0, cut);
        const auto found = folders_.find(folder);
        in_folder =
            found != folders_.end()
                ? found->second
                : folders_.emplace(folder, support::is_dir(support::join(working_dir, folder)))
                      .first->second;
    }
    if (!in_folder) {
        // Not recorded file by file: the missing folder answers for all of them.
        return false;
    }
    const bool is_file = support::is_file(support::join(working_dir, written));
    other_files_.emplace(written, is_file);
    return is_file;
}

std::string Pagebinder::_repair_links(const std::string& stem, std::string_view text,
                                      CrossLinkReport& report) {
    std::string out;
    _repair_links_into(stem, text, report, out);
    return out;
}

void Pagebinder::_repair_links_into(const std::string& stem, std::string_view text,
                                    CrossLinkReport& report, std::string& out) {
    const std::unordered_set<std::string>& own_slugs = _slug_set(stem);

    const std::size_t from = _position(stem);
    // The slugs of the page at a position, as the last refresh of the slugs found them.
    const auto slug_set_at = [this](std::size_t position) -> const auto& {
        return slug_set_at_.size() == page_rel.size()
                   ? *slug_set_at_[position]
                   : _slug_set(page_rel.entries()[position].first);
    };
    std::string fragment;
    std::string unquoted;
    std::string target_path;

    // Appends the replacement of one link match; `line` is the line it was found in.
    const auto fix = [&](std::string_view line, const detail::LinkMatch& m, std::string& out) {
        const std::string_view written = m.whole.of(line);
        const std::string_view link_text = m.text.of(line);
        std::string_view href = m.href.of(line);
        if (m.img || href.find("://") != npos || href.starts_with("mailto:") ||
            href.starts_with("<http")) {
            out += written;
            return;
        }
        if (href.starts_with("<")) {
            href = href.size() >= 2 ? href.substr(1, href.size() - 2) : std::string_view();
        }
        const std::size_t hash = href.find('#');
        const std::string_view path_part = href.substr(0, hash);
        if (hash == npos) {
            fragment.clear();
        } else if (const std::string_view raw = href.substr(hash + 1); raw.find('%') == npos) {
            fragment.assign(raw);
        } else {
            fragment = support::url_unquote(raw);
        }

        if (path_part.empty()) {
            if (fragment.empty() || own_slugs.contains(fragment)) {
                out += written;
                return;
            }
            const std::string slug = github_slug(fragment);
            if (own_slugs.contains(slug)) {
                ++report.links_repaired;
                out.append("[").append(link_text).append("](#").append(slug).append(")");
                return;
            }
            ++report.links_removed;
            out += link_text;
            return;
        }

        // The path decoded, with "\\" read as "/"; most paths need neither.
        std::string_view decoded = path_part;
        if (support::find_any<'%', '\\'>(path_part) != npos) {
            unquoted = support::replace_all(support::url_unquote(path_part), "\\", "/");
            decoded = unquoted;
        }
        if (!ends_with_md(decoded)) {
            out += written;
            return;
        }
        const std::size_t slash = decoded.rfind('/');
        const std::string_view file_name = slash == npos ? decoded : decoded.substr(slash + 1);
        const std::size_t target = _resolve_position(file_name.substr(0, file_name.size() - 3));
        target_path.clear();
        if (target != npos) {
            _relative_at(from, target, /*encoded=*/false, target_path);
        }
        // A path that names the page itself is a page link; any other that names an existing
        // file which is not a page stays as written.
        if ((target == npos || target_path != decoded) && _names_other_file(stem, decoded)) {
            out += written;
            return;
        }
        if (target == npos) {
            ++report.links_removed;
            out += link_text;
            return;
        }
        const std::unordered_set<std::string>& target_slugs = slug_set_at(target);
        std::string new_fragment = fragment;
        if (!fragment.empty() && !target_slugs.contains(fragment)) {
            std::string slug = github_slug(fragment);
            new_fragment = target_slugs.contains(slug) ? std::move(slug) : std::string();
        }
        if (target_path == decoded && new_fragment == fragment) {
            out += written;
            return;
        }
        ++report.links_repaired;
        out.append("[").append(link_text).append("](");
        out += page_atlas::encode_link_target(target_path);
        if (!new_fragment.empty()) {
            out += '#';
            out += new_fragment;
        }
        if (m.title) {
            out += m.title->of(line);
        }
        out += ')';
    };

    // The pages the page's links name are fetched ahead, all at once, with the places a link
    // to them reads: the look-ups then find them at hand instead of waiting for each in turn.
    // A rough scan does: a link it misreads only fetches in vain.
    std::vector<std::size_t> hashes;
    for (std::size_t at = text.find("]("); at != npos; at = text.find("](", at + 2)) {
        const std::size_t end = support::find_any<')', '#', '\n'>(text, at + 2);
        if (end == npos) {
            break;
        }
        std::string_view path = strip_angles(text.substr(at + 2, end - at - 2));
        if (ends_with_md(path)) {
            path.remove_suffix(3);
            hashes.push_back(page_rel.prefetch(path.substr(path.rfind('/') + 1)));
        }
    }
    if (places_.size() == page_rel.size()) {
        // Then the page's entry, its place and its slugs; then the path the place records.
        for (std::size_t& hash : hashes) {
            hash = page_rel.prefetch_entry(hash);
            if (hash != npos) {
                support::prefetch(&places_[hash]);
                if (slug_set_at_.size() == page_rel.size()) {
                    support::prefetch(&slug_set_at_[hash]);
                }
            }
        }
        for (const std::size_t found : hashes) {
            if (found != npos) {
                _prefetch_path(found);
            }
        }
    }

    out.clear();
    out.reserve(text.size());
    bool first = true;
    std::vector<detail::LinkMatch> links;
    std::vector<detail::Span> code_spans;
    for (const Line& record : _iter_lines(text)) {
        if (!first) {
            out += '\n';
        }
        first = false;
        const std::string_view line = record.line;
        if (record.in_code) {
            out += line;
            continue;
        }
        detail::LineScanner scanner(line);
        scanner.links(links);
        if (links.empty()) {
            out += line;
            continue;
        }
        // A link that starts inside an inline code span is literal text.
        code_spans.clear();
        for (std::size_t pos = 0; auto span = scanner.next_protected(pos);) {
            if (span->kind == detail::ProtectedMatch::code) {
                code_spans.push_back(span->whole);
            }
            pos = span->whole.end;
        }
        std::size_t pos = 0;
        std::size_t code = 0;
        for (const detail::LinkMatch& link : links) {
            out += line.substr(pos, link.whole.begin - pos);
            while (code < code_spans.size() && code_spans[code].end <= link.whole.begin) {
                ++code;
            }
            const bool literal =
                code < code_spans.size() && code_spans[code].begin <= link.whole.begin;
            if (literal) {
                out += link.whole.of(line);
            } else {
                fix(line, link, out);
            }
            pos = link.whole.end;
        }
        out += line.substr(pos);
    }
}

// ---- First-mention linking ----

std::string Pagebinder::_link_inline(const std::string& stem, std::string_view text,
                                     const TermTable& prose, const TermTable& code,
                                     CrossLinkReport& report) {
    return _link_inline(stem, text, detail::first_tokens(prose), code, report);
}

namespace {

// A set of texts that keeps its room when cleared: the links of one section at a time. The
// texts stand one after another in one buffer: a page's links cost no allocation each.
class TextSet {
public:
    bool contains(std::string_view text) const {
        return position(text, StoredHash{}(text)) != support::ProbeIndex::npos;
    }
    void insert(std::string_view text) {
        const std::size_t hash = StoredHash{}(text);
        if (position(text, hash) != support::ProbeIndex::npos) {
            return;
        }
        index_.insert(hash, spans_.size());
        spans_.push_back(detail::Span{texts_.size(), texts_.size() + text.size()});
        texts_.append(text);
    }
    void clear() {
        texts_.clear();
        spans_.clear();
        index_.clear();
    }

private:
    std::size_t position(std::string_view text, std::size_t hash) const {
        return index_.find(text, hash, [this](std::size_t at) -> std::string_view {
            return spans_[at].of(texts_);
        });
    }

    std::string texts_;
    std::vector<detail::Span> spans_;  // where each text stands in texts_
    support::ProbeIndex index_;
};

// The file names of a section's ".md" links, each with the decoded paths of its links in the
// order met; flat, so that the links cost no allocation each. A name taken out stays found
// as taken.
class PathsByName {
public:
    static constexpr std::size_t npos = support::ProbeIndex::npos;

    void add(std::string_view name, std::string_view decoded) {
        const std::size_t hash = StoredHash{}(name);
        std::size_t group =
            index_.find(name, hash, [this](std::size_t at) { return groups_[at].name; });
        if (group == npos) {
            group = groups_.size();
            index_.insert(hash, group);
            groups_.push_back(Group{name, npos, npos, false});
        }
        Group& named = groups_[group];
        if (named.taken) {  // a name taken out and met again starts anew
            named = Group{name, npos, npos, false};
        }
        const std::size_t path = paths_.size();
        paths_.push_back(Path{decoded, npos});
        if (named.last == npos) {
            named.first = path;
        } else {
            paths_[named.last].next = path;
        }
        named.last = path;
    }
    // The name's group, or npos when it has none or it was taken out.
    std::size_t find(std::string_view name) const {
        const std::size_t group = index_.find(name, StoredHash{}(name),
                                              [this](std::size_t at) { return groups_[at].name; });
        return group == npos || groups_[group].taken ? npos : group;
    }
    // Calls `visit` with the group's paths in order while it returns false; true when it
    // returned true.
    template <class Visit>
    bool any_path(std::size_t group, Visit visit) const {
        for (std::size_t path = groups_[group].first; path != npos; path = paths_[path].next) {
            if (visit(paths_[path].decoded)) {
                return true;
            }
        }
        return false;
    }
    void take(std::size_t group) { groups_[group].taken = true; }
    void clear() {
        groups_.clear();
        paths_.clear();
        index_.clear();
    }

private:
    struct Group {
        std::string_view name;
        std::size_t first;  // its first and last path in paths_
        std::size_t last;
        bool taken;
    };
    struct Path {
        std::string_view decoded;
        std::size_t next;  // the group's next path, or npos
    };
    std::vector<Group> groups_;
    std::vector<Path> paths_;
    support::ProbeIndex index_;  // positions in groups_
};

bool is_boundary_before(char32_t c) {
    return support::is_alnum(c) ||
           (c < 0x80 && std::string_view("_/.-#").find(static_cast<char>(c)) != npos);
}

// The lines of a body that are never linked into (beyond code): headings, reference
// definitions and lines of HTML.
bool is_structural_line(std::string_view line) {
    const std::size_t text = detail::skip_three_spaces(line);
    if (text < line.size() && line[text] == '[' && detail::REF_DEF_RE.match(line)) {
        return true;
    }
    return detail::match_heading(line) || line.substr(skip_spaces(line, 0)).starts_with("<");
}

}  // namespace

std::string Pagebinder::_link_inline(const std::string& stem, std::string_view text,
                                     const detail::FirstTokens& first_token, const TermTable& code,
                                     CrossLinkReport& report) {
    std::string out;
    _link_inline_into(stem, text, first_token, code, report, out);
    return out;
}

void Pagebinder::_link_inline_into(const std::string& stem, std::string_view text,
                                   const detail::FirstTokens& first_token, const TermTable& code,
                                   CrossLinkReport& report, std::string& out) {
    const std::vector<Line> lines = _iter_lines(text);

    // The page's prose lines are read ahead of their weaving, a run of lines at a time: their
    // protected spans, and in the prose between those the tokens that may begin a term, with
    // their hashes. What weaving them depends on (which terms are linked in the section) does
    // not change where they are. The tables those tokens and the code spans look up are large,
    // and a look-up that waits for memory costs more than the rest of a token's work: with the
    // run's look-ups known, what they will read is fetched ahead, a step for all of them at a
    // time. A run ends once it holds a few thousand spans and tokens (or at its first line's
    // end), so what is read ahead is bounded by a line, not by the page.
    struct Candidate {
        std::size_t begin;  // in its prose segment
        std::size_t end;
        std::size_t hash;
        std::size_t token = npos;  // its probable position among the first tokens, or npos
    };
    std::vector<char> prose(lines.size(), 0);   // by line: neither code nor structure
    std::size_t read_end = 0;                   // the lines read so far
    std::size_t run_begin = 0;                  // the first line of the run read last
    std::vector<std::size_t> spans_end;         // by line of the run: where its spans end
    std::vector<detail::ProtectedMatch> spans;  // the run's protected spans, in order
    std::vector<std::string_view> code_keys;    // by span: a code span's key
    std::vector<std::size_t> code_hashes;       // and its hash
    std::vector<std::size_t> entries;           // and its probable entry
    std::vector<Candidate> candidates;          // the run's tokens, in order
    std::vector<std::size_t> passing;           // those the filter lets through
    std::vector<std::size_t> candidates_end;    // where each prose segment's tokens end
    std::size_t next_candidate = 0;             // the next segment's tokens begin here
    std::size_t segment_number = 0;             // the next segment's number in the run
    const auto read_segment = [&](std::string_view segment) {
        std::size_t search = 0;
        while (const auto token = detail::next_token(segment, search)) {
            search = token->end;
            if (token->begin > 0 &&
                is_boundary_before(support::code_point_before(segment, token->begin).value)) {
                continue;
            }
            const std::size_t hash = StoredHash{}(token->of(segment));
            first_token.prefetch_filter(hash);
            candidates.push_back(Candidate{token->begin, token->end, hash});
        }
        candidates_end.push_back(candidates.size());
    };
    if (!page_rel.empty()) {
        _place(0);  // builds the places when not built yet
    }
    // A target's page: its place, and the page's entry in page_rel (which tells the page); then
    // its path, which a link to it is made of.
    const auto prefetch_target = [this](const detail::Target& target) {
        if (target.position < places_.size()) {
            support::prefetch(&places_[target.position]);
            support::prefetch(&page_rel.entries()[target.position]);
        }
    };
    const auto prefetch_path = [this](const detail::Target& target) {
        if (target.position < places_.size()) {
            _prefetch_path(target.position);
        }
    };
    // The first term of a token: the longest, which most tokens that begin a term have alone.
    const auto first_term = [&](const Candidate& candidate) -> const TermTable::Entry& {
        return *first_token.terms[first_token.tokens[candidate.token].first];
    };
    const auto read_run = [&](std::size_t first) {
        constexpr std::size_t RUN = 4096;
        spans_end.clear();
        spans.clear();
        code_keys.clear();
        code_hashes.clear();
        candidates.clear();
        candidates_end.clear();
        next_candidate = 0;
        segment_number = 0;
        run_begin = first;
        for (read_end = first; read_end < lines.size() &&
                               (read_end == first || spans.size() + candidates.size() < RUN);
             ++read_end) {
            const Line& record = lines[read_end];
            if (!record.in_code && !is_structural_line(record.line)) {
                prose[read_end] = 1;
                const std::string_view line = record.line;
                detail::LineScanner scanner(line);
                std::size_t pos = 0;
                while (const auto span = scanner.next_protected(pos)) {
                    read_segment(line.substr(pos, span->whole.begin - pos));
                    std::string_view key;
                    std::size_t hash = 0;
                    if (span->kind == detail::ProtectedMatch::code) {
                        key = support::strip_view(span->body.of(line));
                        if (key.ends_with("()")) {
                            key.remove_suffix(2);
                        }
                        hash = code.prefetch(key);
                    }
                    spans.push_back(*span);
                    code_keys.push_back(key);
                    code_hashes.push_back(hash);
                    pos = span->whole.end;
                }
                read_segment(line.substr(pos));
            }
            spans_end.push_back(spans.size());
        }
        entries.assign(spans.size(), npos);
        for (std::size_t i = 0; i < spans.size(); ++i) {
            if (spans[i].kind == detail::ProtectedMatch::code) {
                entries[i] = code.prefetch_entry(code_hashes[i]);
            }
        }
        // Most tokens begin no term, and the filter turns them away: the later steps read only
        // those it lets through.
        passing.clear();
        for (std::size_t at = 0; at < candidates.size(); ++at) {
            if (first_token.may_begin(candidates[at].hash)) {
                first_token.prefetch_slot(candidates[at].hash);
                passing.push_back(at);
            }
        }
        for (const std::size_t at : passing) {
            candidates[at].token = first_token.prefetch_token(candidates[at].hash);
        }
        std::erase_if(passing, [&](std::size_t at) { return candidates[at].token == npos; });
        for (const std::size_t found : entries) {
            if (found != npos) {
                const TermTable::Entry& entry = code.probable_entry(found);
                support::prefetch(entry.first.data());
                prefetch_target(entry.second);
            }
        }
        for (const std::size_t at : passing) {
            first_token.prefetch_terms(candidates[at].token);
        }
        for (const std::size_t at : passing) {
            support::prefetch(&first_term(candidates[at]));
        }
        for (const std::size_t at : passing) {
            prefetch_target(first_term(candidates[at]).second);
        }
        for (const std::size_t found : entries) {
            if (found != npos) {
                prefetch_path(code.probable_entry(found).second);
            }
        }
        for (const std::size_t at : passing) {
            prefetch_path(first_term(candidates[at]).second);
        }
    };

    // Sections at level-1 and level-2 headings; the section of every heading's slug.
    std::vector<std::pair<std::size_t, std::size_t>> sections;
    std::unordered_map<std::string, std::size_t, StoredHash, std::equal_to<>> section_of_heading;
    std::unordered_map<std::string, std::size_t> occurrences;
    std::size_t current = 0;
    for (const Line& record : lines) {
        if (record.in_code) {
            continue;
        }
        const auto heading = detail::match_heading(record.line);
        if (!heading) {
            continue;
        }
        if (heading->level <= 2 && record.index > current) {
            sections.emplace_back(current, record.index);
            current = record.index;
        }
        const std::string base = github_slug(heading->raw);
        std::string slug = base;
        while (occurrences.contains(slug)) {
            slug = base + "-" + std::to_string(++occurrences[base]);
        }
        occurrences[slug] = 0;
        section_of_heading[slug] = sections.size();
    }
    sections.emplace_back(current, lines.size());

    TextSet linked;
    // The file names of the section's ".md" links not yet known to name a page rather than
    // another file, with their decoded paths: most are never asked about, so the files beside
    // the pages are checked only for the names a term's link would repeat.
    PathsByName unchecked;
    std::deque<std::string> decoded_paths;  // the decoded paths that are not views of the text
    // `key` is linked in the section: as written, or as the file name of a page link.
    const auto is_linked = [&](const std::string& key) {
        if (linked.contains(key)) {
            return true;
        }
        const std::size_t found = unchecked.find(key);
        if (found == PathsByName::npos) {
            return false;
        }
        const bool names_page = unchecked.any_path(found, [&](std::string_view decoded) {
            return decoded.find('\\') == npos
                       ? !_names_other_file(stem, decoded)
                       : !_names_other_file(stem, support::replace_all(decoded, "\\", "/"));
        });
        unchecked.take(found);
        if (names_page) {
            linked.insert(key);
        }
        return names_page;
    };
    std::string file_name;
    std::string href;  // the link allowed last
    std::size_t idx = 0;
    const std::size_t from = _position(stem);
    // True when the target may be linked here, its link then in `href`.
    const auto allowed = [&](const detail::Target& target) {
        const bool module = target.kind == "module";
        href.clear();
        // A target the term tables made holds its page's stem as page_rel keeps it: the page is
        // told by its position, without reading the stem.
        const bool placed = target.position < page_rel.size() &&
                            page_rel.entries()[target.position].first.data() == target.page.data();
        if (placed ? target.position == from : target.page == stem) {
            if (module || !target.anchor || target.anchor->empty()) {
                return false;
            }
            const auto found = section_of_heading.find(*target.anchor);
            if (found != section_of_heading.end() && found->second == idx) {
                return false;
            }
        } else {
            _relative_at(from, placed ? target.position : _position(target.page),
                         /*encoded=*/true, href);
        }
        if (target.anchor && !target.anchor->empty()) {
            href += '#';
            href += *target.anchor;
        }
        if (module) {
            file_name.assign(target.page).append(".md");
        }
        if (is_linked(href) || (module && is_linked(file_name))) {
            return false;
        }
        linked.insert(href);
        if (module) {
            linked.insert(file_name);
        }
        return true;
    };

    // The segment's tokens are the next of `candidates`, from `next_candidate` on.
    const auto link_text = [&](std::string_view segment, std::string& out) {
        std::size_t pos = 0;
        const std::size_t last = candidates_end[segment_number++];
        for (; next_candidate < last; ++next_candidate) {
            const Candidate& token = candidates[next_candidate];
            if (token.token == npos || token.begin < pos) {
                continue;
            }
            const detail::FirstTokens::Terms terms =
                first_token.find(segment.substr(token.begin, token.end - token.begin), token.hash);
            for (const TermTable::Entry* term : terms) {
                if (segment.substr(token.begin).substr(0, term->first.size()) != term->first) {
                    continue;
                }
                const std::size_t end = token.begin + term->first.size();
                if (end < segment.size()) {
                    const support::CodePoint tail = support::code_point_at(segment, end);
                    if (support::is_alnum(tail.value) || tail.value == '-' || tail.value == '_') {
                        continue;
                    }
                    if (tail.value == '.' && end + 1 < segment.size() &&
                        support::is_alnum(support::code_point_at(segment, end + 1).value)) {
                        continue;
                    }
                }
                // The longest term that fits decides the token, linked or not.
                if (allowed(term->second)) {
                    out.append(segment.substr(pos, token.begin - pos));
                    out += '[';
                    out += term->first;
                    out += "](";
                    out += href;
                    out += ')';
                    ++report.links_added;
                    pos = end;
                }
                break;
            }
        }
        out.append(segment.substr(pos));
    };

    out.clear();
    // Linked pages grow by a third or more: room for half again spares copying the text part
    // way.
    out.reserve(text.size() + text.size() / 2);
    std::vector<detail::LinkMatch> links;
    for (idx = 0; idx < sections.size(); ++idx) {
        const auto [first, last] = sections[idx];
        linked.clear();
        unchecked.clear();
        decoded_paths.clear();
        for (std::size_t i = first; i < last; ++i) {
            if (lines[i].in_code) {
                continue;
            }
            const std::string_view line = lines[i].line;
            detail::LineScanner scanner(line);
            scanner.links(links);
            for (const detail::LinkMatch& link : links) {
                const std::string_view href = strip_angles(link.href.of(line));
                linked.insert(href);
                const std::string_view path = href.substr(0, href.find('#'));
                if (path.empty()) {
                    continue;
                }
                // Most paths hold no escape: read them where they stand.
                std::string_view decoded = path;
                if (path.find('%') != npos) {
                    decoded = decoded_paths.emplace_back(support::url_unquote(path));
                }
                const std::size_t slash = decoded.rfind('/');
                const std::string_view name = slash == npos ? decoded : decoded.substr(slash + 1);
                // A link to a file that is not a page links no page of that file name: asked
                // when the name matters.
                if (ends_with_md(decoded)) {
                    if (!linked.contains(name)) {
                        unchecked.add(name, decoded);
                    }
                    continue;
                }
                linked.insert(name);
            }
        }
        for (std::size_t i = first; i < last; ++i) {
            if (i > 0) {
                out += '\n';
            }
            if (i == read_end) {
                read_run(i);
            }
            const std::string_view line = lines[i].line;
            if (!prose[i]) {
                out += line;
                continue;
            }
            std::size_t pos = 0;
            const std::size_t in_run = i - run_begin;
            for (std::size_t at = in_run > 0 ? spans_end[in_run - 1] : 0; at < spans_end[in_run];
                 ++at) {
                const detail::ProtectedMatch* span = &spans[at];
                link_text(line.substr(pos, span->whole.begin - pos), out);
                const std::string_view written = span->whole.of(line);
                bool linking = false;
                if (span->kind == detail::ProtectedMatch::code) {
                    if (const detail::Target* target = code.find(code_keys[at], code_hashes[at])) {
                        linking = allowed(*target);
                    }
                }
                if (linking) {
                    out += '[';
                    out += written;
                    out += "](";
                    out += href;
                    out += ')';
                    ++report.links_added;
                } else {
                    out += written;
                }
                pos = span->whole.end;
            }
            link_text(line.substr(pos), out);
        }
    }
}

// ---- The related-pages block ----

Pagebinder::Edges Pagebinder::_numbered_edges() const {
    // Modules by dense number, and each component's owner by number: the edges are counted as
    // numbered pairs, not looked up by name per edge.
    Edges edges;
    std::vector<std::uint64_t> owner_number;  // by position in component_owner
    owner_number.reserve(component_owner.size());
    for (const auto& [id, module] : component_owner) {
        const std::size_t hash = StoredHash{}(module);
        std::size_t number = edges.number.find(
            std::string_view(module), hash, [&edges](std::size_t at) { return edges.names[at]; });
        if (number == support::ProbeIndex::npos) {
            number = edges.names.size();
            edges.number.insert(hash, number);
            edges.names.push_back(module);
        }
        owner_number.push_back(number);
    }
    // Numbered again in the order of the names, so that a module's neighbours, sorted by
    // number, are sorted by name too.
    std::vector<std::uint32_t> by_name(edges.names.size());
    std::iota(by_name.begin(), by_name.end(), 0);
    std::sort(by_name.begin(), by_name.end(), [&edges](std::uint32_t left, std::uint32_t right) {
        return edges.names[left] < edges.names[right];
    });
    std::vector<std::uint64_t> renumbered(edges.names.size());
    std::vector<std::string_view> names(edges.names.size());
    for (std::size_t rank = 0; rank < by_name.size(); ++rank) {
        renumbered[by_name[rank]] = rank;
        names[rank] = edges.names[by_name[rank]];
    }
    edges.names = std::move(names);
    edges.number.clear();
    for (std::size_t number = 0; number < edges.names.size(); ++number) {
        edges.number.insert(StoredHash{}(edges.names[number]), number);
    }
    for (std::uint64_t& number : owner_number) {
        number = renumbered[number];
    }
    // The owners of the dependencies are looked up a batch of components at a time.
    constexpr std::size_t BATCH = 64;
    std::vector<std::string_view> dependencies;
    std::vector<std::uint64_t> users;  // the user of each dependency, by number
    std::vector<std::size_t> owners;
    for (std::size_t begin = 0; begin < component_owner.size(); begin += BATCH) {
        dependencies.clear();
        users.clear();
        const std::size_t end = std::min(component_owner.size(), begin + BATCH);
        for (std::size_t position = begin; position < end; ++position) {
            const Node* node = components.find(component_owner.entries()[position].first);
            if (node == nullptr) {
                continue;
            }
            for (const std::string& dependency : node->depends_on) {
                dependencies.push_back(dependency);
                users.push_back(owner_number[position]);
            }
        }
        component_owner.positions(dependencies, owners);
        for (std::size_t i = 0; i < owners.size(); ++i) {
            if (owners[i] != StemMap::npos && owner_number[owners[i]] != users[i]) {
                edges.uses.push_back(users[i] << 32 | owner_number[owners[i]]);
            }
        }
    }
    edges.used_by = edges.uses;
    for (std::uint64_t& edge : edges.used_by) {
        edge = edge << 32 | edge >> 32;
    }
    std::sort(edges.uses.begin(), edges.uses.end());
    std::sort(edges.used_by.begin(), edges.used_by.end());
    // Where each module's pairs begin, so that a page finds its module's without a search.
    const auto starts = [&edges](const std::vector<std::uint64_t>& pairs) {
        std::vector<std::size_t> at(edges.names.size() + 1, 0);
        for (const std::uint64_t pair : pairs) {
            ++at[(pair >> 32) + 1];
        }
        std::partial_sum(at.begin(), at.end(), at.begin());
        return at;
    };
    edges.uses_at = starts(edges.uses);
    edges.used_by_at = starts(edges.used_by);
    return edges;
}

Pagebinder::Ranked Pagebinder::_ranked(const Edges& edges, const std::vector<std::uint64_t>& pairs,
                                       const std::vector<std::size_t>& starts,
                                       const std::optional<std::string>& module) {
    Ranked ranked;
    if (!module) {
        return ranked;
    }
    const std::uint64_t number =
        edges.number.find(std::string_view(*module), StoredHash{}(*module),
                          [&edges](std::size_t at) { return edges.names[at]; });
    if (number == support::ProbeIndex::npos) {
        return ranked;
    }
    // The module's pairs, each other module's together (few: read one after another).
    const auto end = pairs.begin() + static_cast<std::ptrdiff_t>(starts[number + 1]);
    for (auto pair = pairs.begin() + static_cast<std::ptrdiff_t>(starts[number]); pair != end;) {
        auto same = pair;
        while (same != end && *same == *pair) {
            ++same;
        }
        ranked.emplace_back(edges.names[*pair & 0xFFFFFFFFu], static_cast<long long>(same - pair));
        pair = same;
    }
    return ranked;
}

Pagebinder::Ranked Pagebinder::_ranked(const Neighbours& neighbours,
                                       const std::optional<std::string>& module) {
    Ranked ranked;
    if (const auto found = module ? neighbours.find(*module) : neighbours.end();
        found != neighbours.end()) {
        ranked.assign(found->second.begin(), found->second.end());
    }
    return ranked;
}

std::pair<Neighbours, Neighbours> Pagebinder::_dependency_neighbours() const {
    const Edges edges = _numbered_edges();
    const auto count = [&edges](const std::vector<std::uint64_t>& pairs) {
        Neighbours neighbours;
        for (std::size_t i = 0; i < pairs.size();) {
            const std::uint64_t from = pairs[i] >> 32;
            Counter& counter = neighbours[std::string(edges.names[from])];
            for (; i < pairs.size() && pairs[i] >> 32 == from;) {
                std::size_t same = i;
                while (same < pairs.size() && pairs[same] == pairs[i]) {
                    ++same;
                }
                counter.emplace(edges.names[pairs[i] & 0xFFFFFFFFu],
                                static_cast<long long>(same - i));
                i = same;
            }
        }
        return neighbours;
    };
    return {count(edges.uses), count(edges.used_by)};
}

namespace {

bool begins_with(const ModulePath& path, const ModulePath& prefix) {
    return prefix.size() <= path.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

}  // namespace

std::vector<RelatedSection> Pagebinder::_related(const std::optional<std::string>& module,
                                                 const Neighbours& uses,
                                                 const Neighbours& used_by) const {
    return _related_ranked(module, _ranked(uses, module), _ranked(used_by, module));
}

std::vector<RelatedSection> Pagebinder::_related_ranked(const std::optional<std::string>& module,
                                                        Ranked uses, Ranked used_by,
                                                        bool names_in_order) const {
    const auto with_page = [this](std::vector<std::string> names) {
        std::erase_if(names,
                      [this](const std::string& name) { return !module_page.contains(name); });
        return names;
    };
    if (!module) {
        std::vector<std::string> top_level;
        for (const auto& [name, entry] : unit_outline.items()) {
            top_level.push_back(name);
        }
        return {{"Modules", with_page(std::move(top_level))}};
    }
    const ModulePath& path = module_path.at(*module);
    static const Json no_children = Json::object();
    const Json* level = &unit_outline;
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
        const Json* children = module_tree::children_of(level->at(path[i]));
        level = children != nullptr ? children : &no_children;
    }
    std::vector<std::string> sub_modules;
    if (const auto entry = level->find(path.back()); entry != level->end() && entry->is_object()) {
        if (const Json* children = module_tree::children_of(*entry)) {
            for (const auto& [name, child] : children->items()) {
                sub_modules.push_back(name);
            }
        }
    }
    std::vector<std::string> parent;
    if (path.size() >= 2) {
        parent.push_back(path[path.size() - 2]);
    }
    const auto top = [&](Ranked& ranked) {
        // Most edges, then by name; neighbours that come in the order of their names need only
        // the first (the names are scattered in memory, and compared for every pair).
        if (names_in_order) {
            std::stable_sort(ranked.begin(), ranked.end(), [](const auto& left, const auto& right) {
                return left.second > right.second;
            });
        } else {
            std::sort(ranked.begin(), ranked.end(), [](const auto& left, const auto& right) {
                return left.second != right.second ? left.second > right.second
                                                   : left.first < right.first;
            });
        }
        std::vector<std::string> names;
        for (const auto& [other, count] : ranked) {
            const auto other_path = module_path.find(other);
            const ModulePath empty;
            const ModulePath& other_tree_path =
                other_path == module_path.end() ? empty : other_path->second;
            if (!begins_with(other_tree_path, path) && !begins_with(path, other_tree_path)) {
                names.emplace_back(other);
                if (names.size() == MAX_DEPENDENCY_LINKS) {
                    break;
                }
            }
        }
        return names;
    };
    return {{"Parent", with_page(std::move(parent))},
            {"Sub-modules", with_page(std::move(sub_modules))},
            {"Depends on", with_page(top(uses))},
            {"Used by", with_page(top(used_by))}};
}

std::pair<std::string, long long> Pagebinder::_append_related(
    const std::string& stem, std::string_view body, const std::optional<std::string>& module,
    const Neighbours& uses, const Neighbours& used_by) {
    std::string text(body);
    const long long count =
        _append_related_to(stem, text, module, _ranked(uses, module), _ranked(used_by, module),
                           /*names_in_order=*/false);
    return {std::move(text), count};
}

long long Pagebinder::_append_related_to(const std::string& stem, std::string& text,
                                         const std::optional<std::string>& module, Ranked uses,
                                         Ranked used_by, bool names_in_order) {
    if (!module && stem != OVERVIEW_STEM) {
        return 0;
    }
    const std::string_view body = text;
    // Only the pages the block could name matter: a link is read (and its path checked against
    // the files beside the pages) only when it names one of them.
    const std::vector<RelatedSection> sections =
        _related_ranked(module, std::move(uses), std::move(used_by), names_in_order);
    std::unordered_map<std::string_view, bool, StoredHash, std::equal_to<>> linked;
    for (const auto& [label, modules] : sections) {
        for (const std::string& name : modules) {
            linked.emplace(*module_page.find(name), false);
        }
    }
    if (linked.empty()) {
        return 0;
    }
    detail::LineScanner scanner(body);
    for (std::optional<detail::LinkMatch> match;
         (match = scanner.next_link(match ? match->whole.end : 0));) {
        const detail::LinkMatch& link = *match;
        const std::string_view href = strip_angles(link.href.of(body));
        const std::string_view path = href.substr(0, href.find('#'));
        std::string unquoted;
        std::string_view decoded = path;
        if (path.find('%') != npos) {
            unquoted = support::url_unquote(path);
            decoded = unquoted;
        }
        if (decoded.empty()) {
            continue;
        }
        if (!decoded.ends_with(".md")) {
            if (const auto found = linked.find(decoded); found != linked.end()) {
                found->second = true;
            }
            continue;
        }
        const std::size_t slash = decoded.rfind('/');
        const std::size_t begin = slash == npos ? 0 : slash + 1;
        const auto found = linked.find(decoded.substr(begin, decoded.size() - 3 - begin));
        if (found == linked.end() || found->second) {
            continue;
        }
        found->second = decoded.find('\\') == npos
                            ? !_names_other_file(stem, decoded)
                            : !_names_other_file(stem, support::replace_all(decoded, "\\", "/"));
    }

    std::vector<std::string> section_lines;
    long long count = 0;
    for (const auto& [label, modules] : sections) {
        std::vector<std::string> links;
        for (const std::string& name : modules) {
            const std::string& page = *module_page.find(name);
            if (linked.find(page)->second || page == stem) {
                continue;
            }
            links.push_back("[" + _display_name(name) + "](" + _href(stem, page) + ")");
        }
        if (links.empty()) {
            continue;
        }
        count += static_cast<long long>(links.size());
        section_lines.push_back("- **" + label + ":** " + support::join(links, ", "));
    }
    if (section_lines.empty()) {
        return 0;
    }
    const std::size_t kept = body.find_last_not_of('\n');
    text.resize(kept == npos ? 0 : kept + 1);
    text += "\n\n" + RELATED_START + "\n## Related pages\n\n" + support::join(section_lines, "\n") +
            "\n" + RELATED_END + "\n";
    return count;
}

// ---- The pass ----

namespace {

// The text holds what begins a related-block marker: a text without it holds no block.
bool holds_marker(std::string_view text) {
    return text.find("<!-- quillmere:related:") != npos;
}

// The first managed block of a text, from marker to marker, or none.
std::optional<std::string_view> first_block(std::string_view text) {
    if (!holds_marker(text)) {
        return std::nullopt;
    }
    const auto blocks = detail::managed_blocks(text);
    if (blocks.empty()) {
        return std::nullopt;
    }
    return blocks.front().block.of(text);
}

std::optional<std::string> first_block_copy(std::string_view text) {
    const auto block = first_block(text);
    return block ? std::optional<std::string>(*block) : std::nullopt;
}

// The 128-bit digest of a page's text: a page is written back only when its digest changed.
std::string digest_of(std::string_view text) {
    detail::Digest digest;
    digest.add(text);
    return digest.hex();
}

// `text` made `from`: in the room it has when that is enough, else in room of the right size
// (growing a text in place would double its room).
void store(std::string& text, const std::string& from) {
    if (from.size() <= text.capacity()) {
        text.assign(from);
    } else {
        text = std::string(from);
    }
}

// A page as it was read, for telling at the end of a pass what the pass changed.
struct AsRead {
    std::size_t size;
    std::string digest;
    // Whether the page held a marker's beginning. Repairing links cannot bring one in (the
    // targets it writes are percent-encoded), and neither can first mentions (they leave the
    // lines of HTML alone), so a page without one needs no looking for blocks until its related
    // block is added.
    bool marker;
    std::optional<std::string> first_block;
};

}  // namespace

CrossLinkReport Pagebinder::run() {
    CrossLinkReport report;
    // What is kept of each page as read, in stem order: its digest and its first related
    // block. The repaired page takes the place of the text as read, so the pass holds one copy
    // of the pages instead of two; every fresh megabyte costs a pass its zeroing by the kernel.
    std::vector<AsRead> as_read;
    as_read.reserve(docs.size());
    std::string repaired;  // kept between pages
    for (auto& [stem, text] : docs) {
        const bool marker = holds_marker(text);
        as_read.push_back(AsRead{text.size(), digest_of(text), marker,
                                 marker ? first_block_copy(text) : std::nullopt});
        _repair_links_into(stem, text, report, repaired);
        store(text, repaired);
    }
    _refresh_slugs();
    const auto [prose, code] = _build_terms();
    const detail::FirstTokens first_token = detail::first_tokens(prose);
    const Edges edges = _numbered_edges();
    std::unordered_map<std::string, std::string> page_module;
    for (const auto& [module, page] : module_page) {
        page_module[page] = module;
    }

    // Kept between pages: the body without its blocks, and the linked page, which is copied
    // into a page of its own size once done. Each woven page is digested for the stamp while it
    // is at hand. The pages are written only once all are woven: writing between pages costs
    // the weaving more than it spares (each write's kernel work evicts the tables the weaving
    // looks up).
    detail::Digest woven;
    woven.word(docs.size());
    std::string body;
    std::string linked;
    std::size_t page = 0;
    for (auto& [stem, text] : docs) {
        body.clear();
        const auto blocks = as_read[page].marker ? detail::managed_blocks(text)
                                                 : std::vector<detail::ManagedBlock>();
        std::size_t pos = 0;
        for (const detail::ManagedBlock& block : blocks) {
            body.append(text, pos, block.removal.begin - pos);
            pos = block.removal.end;
        }
        if (!blocks.empty()) {
            body.append(text, pos);
        }
        _link_inline_into(stem, blocks.empty() ? std::string_view(text) : body, first_token, code,
                          report, linked);
        if (!blocks.empty() && !linked.ends_with('\n')) {
            linked += '\n';
        }
        std::optional<std::string> module;
        if (const auto found = page_module.find(stem); found != page_module.end()) {
            module = found->second;
        }
        const long long links = _append_related_to(
            stem, linked, module, _ranked(edges, edges.uses, edges.uses_at, module),
            _ranked(edges, edges.used_by, edges.used_by_at, module),
            /*names_in_order=*/true);
        // Without a block before, the block's links count when there is one now, which is
        // when the page has related links to add (else they are none).
        const AsRead& before = as_read[page++];
        if (!before.marker || before.first_block != first_block(linked)) {
            report.related_added += links;
        }
        const auto line_end = line_ends_.find(stem);
        detail::add_page(woven, stem, page_rel.at(stem),
                         line_end == line_ends_.end() ? std::string_view("\n") : line_end->second,
                         linked);
        store(text, linked);
    }
    pages_as_woven_ = woven.hex();

    // One page after another in stem order: a failed write leaves the earlier pages written.
    page = 0;
    for (const auto& [stem, text] : docs) {
        // Most changed pages changed their length, and need no digest to tell.
        const AsRead& before = as_read[page++];
        if (text.size() == before.size && before.digest == digest_of(text)) {
            continue;
        }
        // A page can be regenerated, so it is not synced to disk: waiting for the disk once per
        // page would dominate a pass over thousands of pages.
        const auto line_end = line_ends_.find(stem);
        support::atomic_write(support::join(working_dir, page_rel.at(stem)),
                              line_end == line_ends_.end()
                                  ? text
                                  : support::replace_all(text, "\n", line_end->second),
                              /*sync_to_disk=*/false);
        report.pages_changed.push_back(stem);
    }
    return report;
}

}  // namespace quillmere::be::pagebinder
