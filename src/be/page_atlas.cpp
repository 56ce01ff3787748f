#include "src/be/page_atlas.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unordered_set>

#include "src/be/page_atlas_links.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/paths.hpp"
#include "support/text.hpp"

namespace quillmere::be::page_atlas {

namespace {

const std::string MD_SUFFIX = ".md";

bool ends_with_md(std::string_view name) {
    return name.ends_with(".md");
}

using detail::is_plain_path;
using detail::LinkIndex;
using detail::percent_encode_target;
using detail::rewrite_links;

// True when a docs-relative page path leaves the docs folder once normalised (an absolute path,
// or one that climbs above the root). Such a path comes from a module name that is not
// file-safe; no page operation may move, rewrite or remove a file there.
bool leaves_docs_folder(std::string_view page_rel) {
    if (is_plain_path(page_rel)) {
        return false;  // normalising leaves it as it is: relative, no ".." component
    }
    const std::string normal = support::normpath(page_rel);
    return support::isabs(normal) || normal == ".." || normal.starts_with("../");
}

void warn_outside(const std::string& page_rel, const std::string& docs_dir) {
    logger().warning("Skipping page path %s: it lies outside the docs folder %s", page_rel,
                     docs_dir);
}

// True when a real (link-free, absolute) location lies below the real docs folder.
bool lies_inside(const std::string& real_root, const std::string& location) {
    if (real_root == "/") {
        return location.size() > 1 && location.front() == '/';
    }
    return location.size() > real_root.size() + 1 && location.starts_with(real_root) &&
           location[real_root.size()] == '/';
}

// True when the entry at `path` (absolute, normalised, below `root`, the docs folder made
// absolute) really lies inside the docs folder. It does when no folder between the docs folder and
// the entry is a link, which one look per folder shows; otherwise the entry's folder is resolved
// and compared with the real docs folder. Renaming or removing a path acts on that entry, whatever
// a link at the entry itself points to.
bool entry_inside(const std::string& root, const std::string& path) {
    const std::size_t name_start = path.rfind('/');
    for (std::size_t slash = path.find('/', root.size() + 1);
         slash != std::string::npos && slash <= name_start; slash = path.find('/', slash + 1)) {
        const std::string folder = path.substr(0, slash);
        struct stat info {};
        if (::lstat(folder.c_str(), &info) != 0) {
            return true;  // nothing there to lead out; the operation itself fails
        }
        if (S_ISLNK(info.st_mode)) {
            return lies_inside(support::realpath(root),
                               support::join(support::realpath(path.substr(0, name_start)),
                                             path.substr(name_start + 1)));
        }
    }
    return true;
}

// The real location of pages, for reading and rewriting them through any links: each folder is
// resolved once for all its pages.
class RealPages {
public:
    explicit RealPages(const std::string& docs_dir)
        : docs_dir_(&docs_dir), root_(support::realpath(docs_dir)) {}
    const std::string& root() const { return root_; }

    // Where a docs-relative page path leads once its folders are resolved; the page itself may
    // still be a link (see read).
    std::string page(const std::string& page_rel) {
        const std::size_t slash = page_rel.rfind('/');
        if (slash == std::string::npos) {
            return support::join(root_, page_rel);
        }
        return support::join(folder(page_rel.substr(0, slash)), page_rel.substr(slash + 1));
    }

    // The real place of a docs-relative folder. Folders are resolved from the top down, each from
    // its parent's real place: one look at the folder itself, unless it is a link.
    const std::string& folder(const std::string& folder_rel) {
        std::vector<std::string> pending;  // the folders to resolve, the deepest first
        std::string real = root_;
        for (std::string rel = folder_rel; !rel.empty();) {
            const auto found = folders_.find(rel);
            if (found != folders_.end()) {
                real = found->second;
                break;
            }
            const std::size_t slash = rel.rfind('/');
            std::string parent = slash == std::string::npos ? "" : rel.substr(0, slash);
            pending.push_back(std::move(rel));
            rel = std::move(parent);
        }
        for (auto rel = pending.rbegin(); rel != pending.rend(); ++rel) {
            const std::string name = support::basename(*rel);
            struct stat info {};
            if (name.empty() || name == "." || name == "..") {
                real = support::realpath(support::join(*docs_dir_, *rel));
            } else {
                real = support::join(real, name);
                if (::lstat(real.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
                    real = support::realpath(real);
                }
            }
            folders_.emplace(*rel, real);
        }
        return folders_.try_emplace(folder_rel, real).first->second;
    }

    // The text of the page at `location` (from page()), read without following a link there; a
    // page that is a link is read where the link leads, and `location` becomes that place. None
    // when that place lies outside the docs folder (nothing is read there).
    std::optional<std::string> read(std::string& location) {
        if (!lies_inside(root_, location)) {
            return std::nullopt;
        }
        try {
            return support::read_text(location, /*translate_newlines=*/true,
                                      /*follow_links=*/false);
        } catch (const support::OSError& error) {
            if (error.error_number() != ELOOP) {
                throw;
            }
        }
        location = support::realpath(location);
        if (!lies_inside(root_, location)) {
            return std::nullopt;
        }
        return support::read_text(location, /*translate_newlines=*/true, /*follow_links=*/false);
    }

private:
    const std::string* docs_dir_;
    std::string root_;
    std::unordered_map<std::string, std::string> folders_;
};

struct DirEntry {
    std::string name;
    bool is_dir = false;   // following a symbolic link
    bool is_link = false;  // the entry itself is a symbolic link
};

// The folder's entries in listing order; none when the folder cannot be listed.
std::optional<std::vector<DirEntry>> list_dir(const std::string& folder) {
    std::unique_ptr<DIR, int (*)(DIR*)> handle(::opendir(folder.empty() ? "." : folder.c_str()),
                                               ::closedir);
    if (!handle) {
        return std::nullopt;
    }
    std::vector<DirEntry> entries;
    while (true) {
        errno = 0;
        const dirent* raw = ::readdir(handle.get());
        if (raw == nullptr) {
            if (errno != 0) {
                return std::nullopt;
            }
            break;
        }
        std::string name = raw->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        DirEntry entry{std::move(name)};
        unsigned char type = raw->d_type;
        const std::string full =
            type == DT_UNKNOWN || type == DT_LNK ? support::join(folder, entry.name) : "";
        if (type == DT_UNKNOWN) {
            struct stat info {};
            if (::lstat(full.c_str(), &info) == 0) {
                type = S_ISLNK(info.st_mode) ? DT_LNK : S_ISDIR(info.st_mode) ? DT_DIR : DT_REG;
            }
        }
        if (type == DT_DIR) {
            entry.is_dir = true;
        } else if (type == DT_LNK) {
            entry.is_link = true;
            struct stat info {};
            entry.is_dir = ::stat(full.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

// The walk of the docs folders for one file name: top-down, depth-first, sub-folders in
// code-point order, hidden folders and TEMP_DIR never entered, linked folders never followed.
std::optional<std::string> search_docs_folders(const std::string& docs_dir,
                                               const std::string& file_name) {
    std::vector<std::string> stack{docs_dir};
    while (!stack.empty()) {
        const std::string folder = std::move(stack.back());
        stack.pop_back();
        const auto entries = list_dir(folder);
        if (!entries) {
            continue;
        }
        std::vector<const DirEntry*> sub_folders;
        bool found = false;
        for (const DirEntry& entry : *entries) {
            if (entry.is_dir) {
                if (!entry.name.starts_with(".") && entry.name != TEMP_DIR) {
                    sub_folders.push_back(&entry);
                }
            } else if (entry.name == file_name) {
                found = true;
            }
        }
        if (found) {
            return support::join(folder, file_name);
        }
        std::sort(
            sub_folders.begin(), sub_folders.end(),
            [](const DirEntry* left, const DirEntry* right) { return left->name < right->name; });
        for (auto it = sub_folders.rbegin(); it != sub_folders.rend(); ++it) {
            if (!(*it)->is_link) {
                stack.push_back(support::join(folder, (*it)->name));
            }
        }
    }
    return std::nullopt;
}

// The "/"-separated components of a page path that needs no normalising (relative, no empty,
// "." or ".." components); none for any other path.
std::optional<std::vector<std::string_view>> plain_components(std::string_view path) {
    std::vector<std::string_view> parts;
    if (path.empty() || path.front() == '/') {
        return std::nullopt;
    }
    while (true) {
        const std::size_t slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        if (part.empty() || part == "." || part == "..") {
            return std::nullopt;
        }
        parts.push_back(part);
        if (slash == std::string_view::npos) {
            return parts;
        }
        path.remove_prefix(slash + 1);
    }
}

std::string relative_from_components(const std::vector<std::string_view>& start_parts,
                                     const std::vector<std::string_view>& path_parts) {
    std::size_t common = 0;
    while (common < start_parts.size() && common < path_parts.size() &&
           start_parts[common] == path_parts[common]) {
        ++common;
    }
    std::string result;
    for (std::size_t i = common; i < start_parts.size(); ++i) {
        result += result.empty() ? ".." : "/..";
    }
    for (std::size_t i = common; i < path_parts.size(); ++i) {
        if (!result.empty()) {
            result += '/';
        }
        result += path_parts[i];
    }
    return result.empty() ? "." : result;
}

// Python's posixpath.relpath: both paths made absolute against the working directory, then the
// shared leading components dropped. Page paths never climb above the docs root, so the
// working directory is only consulted when one of them is absolute or starts with "..".
std::string python_relpath(std::string_view path, std::string_view start) {
    auto needs_cwd = [](std::string_view raw) {
        const std::string normal = support::normpath(raw);
        return support::isabs(normal) || normal == ".." || normal.starts_with("../");
    };
    // support's relpath never reads the working directory: it is given both paths made
    // absolute where Python's would consult it.
    if (needs_cwd(path) || needs_cwd(start)) {
        return support::relpath(support::abspath(path), support::abspath(start));
    }
    return support::relpath(path, start);
}

}  // namespace

const support::Logger& logger() {
    static const support::Logger& instance = support::get_logger("quillmere.src.be.page_atlas");
    return instance;
}

// ---- StemMap ----

StemMap::StemMap(std::initializer_list<Entry> entries) {
    for (const auto& [stem, path] : entries) {
        set(stem, path);
    }
}

std::size_t StemMap::position(std::string_view stem, std::size_t hash) const {
    return index_.find(stem, hash, [this](std::size_t position) -> std::string_view {
        return entries_[position].first;
    });
}

void StemMap::positions(const std::vector<std::string_view>& stems,
                        std::vector<std::size_t>& out) const {
    out.resize(stems.size());
    // Each step fetches what the next step of the same batch reads: the texts to hash, their
    // slots, the entries the slots point to, the entries' keys.
    constexpr std::size_t BATCH = 32;
    std::array<std::size_t, BATCH> hashes{};
    std::array<std::size_t, BATCH> probable{};
    for (std::size_t begin = 0; begin < stems.size(); begin += BATCH) {
        const std::size_t count = std::min(BATCH, stems.size() - begin);
        const std::string_view* batch = stems.data() + begin;
        for (std::size_t i = 0; i < count; ++i) {
            support::prefetch(batch[i].data());
        }
        for (std::size_t i = 0; i < count; ++i) {
            hashes[i] = StringHash{}(batch[i]);
            index_.prefetch(hashes[i]);
        }
        for (std::size_t i = 0; i < count; ++i) {
            probable[i] = index_.probable(hashes[i]);
            if (probable[i] != npos) {
                support::prefetch(&entries_[probable[i]]);
            }
        }
        for (std::size_t i = 0; i < count; ++i) {
            if (probable[i] != npos) {
                support::prefetch(entries_[probable[i]].first.data());
            }
        }
        for (std::size_t i = 0; i < count; ++i) {
            out[begin + i] = position(batch[i], hashes[i]);
        }
    }
}

std::size_t StemMap::prefetch(std::string_view stem) const {
    const std::size_t hash = StringHash{}(stem);
    index_.prefetch(hash);
    return hash;
}

std::size_t StemMap::prefetch_entry(std::size_t hash) const {
    const std::size_t found = index_.probable(hash);
    if (found != npos) {
        support::prefetch(&entries_[found]);
    }
    return found;
}

std::size_t StemMap::position(std::string_view stem) const {
    return position(stem, StringHash{}(stem));
}

const std::string* StemMap::find(std::string_view stem) const {
    const std::size_t found = position(stem);
    return found == npos ? nullptr : &entries_[found].second;
}

const std::string& StemMap::at(std::string_view stem) const {
    const std::string* path = find(stem);
    if (path == nullptr) {
        throw support::KeyError(support::py_repr(stem));
    }
    return *path;
}

void StemMap::set(const std::string& stem, const std::string& path) {
    const std::size_t hash = StringHash{}(stem);
    if (const std::size_t found = position(stem, hash); found != npos) {
        entries_[found].second = path;
        return;
    }
    index_.insert(hash, entries_.size());
    entries_.emplace_back(stem, path);
}

bool StemMap::add_if_absent(const std::string& stem, const std::string& path) {
    const std::size_t hash = StringHash{}(stem);
    if (position(stem, hash) != npos) {
        return false;
    }
    index_.insert(hash, entries_.size());
    entries_.emplace_back(stem, path);
    return true;
}

// ---- Layouts and page paths ----

const std::string& normalize_layout(std::optional<std::string_view> layout) {
    return layout && *layout == LAYOUT_FLAT ? LAYOUT_FLAT : LAYOUT_HIERARCHICAL;
}

const std::string& config_layout(const config::Config& config) {
    return normalize_layout(config.layout);
}

std::string module_doc_relpath(const ModulePath& module_path,
                               std::optional<std::string_view> layout) {
    if (module_path.empty()) {
        return OVERVIEW_FILENAME;
    }
    const std::string file_name = module_path.back() + MD_SUFFIX;
    if (normalize_layout(layout) == LAYOUT_FLAT) {
        return file_name;
    }
    if (module_path.size() == 1) {
        return file_name;
    }
    // support::join of every name in turn, built in one string: a name starting with "/"
    // restarts the path there.
    std::size_t size = file_name.size();
    for (const std::string& name : module_path) {
        size += name.size() + 1;
    }
    std::string path;
    path.reserve(size);
    auto append = [&path](std::string_view part) {
        if (!part.empty() && part.front() == '/') {
            path.assign(part);
            return;
        }
        if (!path.empty() && path.back() != '/') {
            path += '/';
        }
        path += part;
    };
    path = module_path.front();
    for (std::size_t i = 1; i + 1 < module_path.size(); ++i) {
        append(module_path[i]);
    }
    append(file_name);
    return path;
}

std::string module_doc_file(std::string_view module_name,
                            const std::optional<ModulePath>& module_path,
                            std::optional<std::string_view> layout) {
    if (!module_path || module_path->empty()) {
        return std::string(module_name) + MD_SUFFIX;
    }
    return module_doc_relpath(*module_path, layout);
}

void iter_tree_paths(const Json& unit_outline,
                     const std::function<bool(const ModulePath& path)>& visit) {
    std::vector<std::pair<ModulePath, const Json*>> stack;
    stack.emplace_back(ModulePath{}, &unit_outline);
    while (!stack.empty()) {
        auto [prefix, level] = std::move(stack.back());
        stack.pop_back();
        if (!level->is_object()) {
            continue;
        }
        // One path per level: only its last name changes from key to key.
        ModulePath path = std::move(prefix);
        path.emplace_back();
        for (const auto& [name, entry] : level->items()) {
            path.back() = name;
            if (!visit(path)) {
                return;
            }
            if (const Json* children = module_tree::children_of(entry)) {
                stack.emplace_back(path, children);
            }
        }
    }
}

std::vector<ModulePath> iter_tree_paths(const Json& unit_outline) {
    std::vector<ModulePath> paths;
    iter_tree_paths(unit_outline, [&](const ModulePath& path) {
        paths.push_back(path);
        return true;
    });
    return paths;
}

StemMap doc_relpaths(const Json& unit_outline, std::optional<std::string_view> layout) {
    StemMap relpaths;
    relpaths.set(OVERVIEW_STEM, OVERVIEW_FILENAME);
    iter_tree_paths(unit_outline, [&](const ModulePath& path) {
        if (!relpaths.contains(path.back())) {
            relpaths.set(path.back(), module_doc_relpath(path, layout));
        }
        return true;
    });
    return relpaths;
}

Json _load_json(const std::string& path) {
    try {
        return support::load_file(path, {.refuse_bom = true});
    } catch (const support::OSError&) {
        return nullptr;
    } catch (const support::ValueError&) {
        return nullptr;
    }
}

Json load_unit_outline(const std::string& docs_dir) {
    Json document = _load_json(support::join(docs_dir, UNIT_OUTLINE_FILENAME));
    if (!document.is_object()) {
        return Json::object();
    }
    return document;  // moved out, never copied: a tree can be large
}

const std::string& read_layout(const std::string& docs_dir) {
    const Json document = _load_json(support::join(docs_dir, METADATA_FILENAME));
    if (document.is_object()) {
        const auto info = document.find("generation_info");
        if (info != document.end() && info->is_object()) {
            const auto layout = info->find("layout");
            if (layout != info->end() && layout->is_string()) {
                for (const std::string& known : LAYOUTS) {
                    if (layout->get_ref<const std::string&>() == known) {
                        return known;
                    }
                }
            }
        }
    }
    return LAYOUT_FLAT;
}

const std::string& docs_layout(const std::string& docs_dir) {
    if (support::exists(support::join(docs_dir, METADATA_FILENAME))) {
        return read_layout(docs_dir);
    }
    return DEFAULT_LAYOUT;
}

// ---- Finding and listing pages ----

PlaceIndex tree_place_index(const Json& unit_outline) {
    PlaceIndex places;
    iter_tree_paths(unit_outline, [&](const ModulePath& path) {
        if (!places.contains(path.back())) {
            places.emplace(path.back(), module_doc_relpath(path, LAYOUT_HIERARCHICAL));
        }
        return true;
    });
    return places;
}

namespace {

std::vector<std::string> candidates_from(std::string_view name,
                                         const std::optional<std::string>& nested) {
    std::vector<std::string> candidates;
    if (nested) {
        candidates.push_back(*nested);
    }
    std::string root = std::string(name) + MD_SUFFIX;
    if (std::find(candidates.begin(), candidates.end(), root) == candidates.end()) {
        candidates.push_back(std::move(root));
    }
    return candidates;
}

std::optional<std::string> first_existing(const std::string& docs_dir,
                                          const std::vector<std::string>& candidates,
                                          ExistingPages* existing = nullptr) {
    for (const std::string& candidate : candidates) {
        const std::string joined = support::join(docs_dir, candidate);
        std::string path = support::normpath(joined);
        // The set answers for the joined path; a path that normalising changed is asked anew.
        const bool found = existing != nullptr && path == joined ? existing->is_file(candidate)
                                                                 : support::is_file(path);
        if (found) {
            return path;
        }
    }
    return std::nullopt;
}

}  // namespace

std::vector<std::string> _candidate_relpaths(std::string_view name, const Json& unit_outline) {
    if (name == OVERVIEW_STEM) {
        return {OVERVIEW_FILENAME};
    }
    std::optional<std::string> nested;
    iter_tree_paths(unit_outline, [&](const ModulePath& path) {
        if (path.back() == name) {
            nested = module_doc_relpath(path, LAYOUT_HIERARCHICAL);
            return false;
        }
        return true;
    });
    return candidates_from(name, nested);
}

std::vector<std::string> _candidate_relpaths(std::string_view name, const PlaceIndex& places) {
    if (name == OVERVIEW_STEM) {
        return {OVERVIEW_FILENAME};
    }
    std::optional<std::string> nested;
    if (const auto found = places.find(std::string(name)); found != places.end()) {
        nested = found->second;
    }
    return candidates_from(name, nested);
}

std::optional<std::string> find_doc(const std::string& docs_dir, std::string_view name,
                                    const Json* unit_outline, const FindOptions& options) {
    Json read_tree;
    if (unit_outline == nullptr) {
        read_tree = load_unit_outline(docs_dir);
        unit_outline = &read_tree;
    }
    if (auto found = first_existing(docs_dir, _candidate_relpaths(name, *unit_outline))) {
        return found;
    }
    if (options.search && name != OVERVIEW_STEM) {
        return search_docs_folders(docs_dir, std::string(name) + MD_SUFFIX);
    }
    return std::nullopt;
}

std::optional<std::string> find_doc(const std::string& docs_dir, std::string_view name,
                                    const PlaceIndex& places) {
    return first_existing(docs_dir, _candidate_relpaths(name, places));
}

std::optional<std::string> find_doc(const std::string& docs_dir, std::string_view name,
                                    const PlaceIndex& places, ExistingPages& existing) {
    return first_existing(docs_dir, _candidate_relpaths(name, places), &existing);
}

bool ExistingPages::is_file(const std::string& page_rel) {
    if (!is_plain_path(page_rel)) {
        return support::is_file(support::join(docs_dir_, page_rel));
    }
    auto found = known_.find(page_rel);
    if (found == known_.end()) {
        const std::size_t slash = page_rel.rfind('/');
        const std::string folder = slash == std::string::npos ? "" : page_rel.substr(0, slash);
        auto [listed, added] = folders_.try_emplace(folder, false);
        if (added) {
            const std::string path = support::join(docs_dir_, folder);
            std::unique_ptr<DIR, int (*)(DIR*)> handle(::opendir(path.empty() ? "." : path.c_str()),
                                                       ::closedir);
            listed->second = handle != nullptr;
            const std::string prefix = folder.empty() ? "" : folder + "/";
            while (handle) {
                errno = 0;
                const dirent* entry = ::readdir(handle.get());
                if (entry == nullptr) {
                    // A listing cut short says nothing of the names it did not reach.
                    listed->second = errno == 0;
                    break;
                }
                // Only regular files are pages; what a link or an untyped entry is, a stat says.
                if (entry->d_type == DT_REG) {
                    known_.try_emplace(prefix + entry->d_name, Kind::file);
                } else if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
                    known_.try_emplace(prefix + entry->d_name, Kind::ask);
                }
            }
        }
        if (!listed->second) {
            return support::is_file(support::join(docs_dir_, page_rel));
        }
        found = known_.try_emplace(page_rel, Kind::absent).first;
    }
    if (found->second == Kind::ask) {
        found->second =
            support::is_file(support::join(docs_dir_, page_rel)) ? Kind::file : Kind::absent;
    }
    return found->second == Kind::file;
}

void ExistingPages::moved(const std::string& source_rel, const std::string& target_rel) {
    if (is_plain_path(source_rel) && is_plain_path(target_rel)) {
        known_[source_rel] = Kind::absent;
        known_[target_rel] = Kind::file;
    } else {
        forget();
    }
}

void ExistingPages::forget() {
    known_.clear();
    folders_.clear();
}

namespace {

// Which pages exist, as one organize pass sees them: each path is looked up on disk once, and
// the moves the pass has planned but not yet made are answered from the plan. Only plain page
// paths are remembered, since another spelling of the same file could not see an update.
class PageView {
public:
    // The pages that exist are taken from `existing` when given, else from a set of its own.
    PageView(const std::string& docs_dir, ExistingPages* existing)
        : docs_dir_(&docs_dir), own_(docs_dir), existing_(existing ? existing : &own_) {}

    bool is_file(const std::string& page_rel) { return existing_->is_file(page_rel); }
    // The page at source_rel is (or will be) at target_rel.
    void move(const std::string& source_rel, const std::string& target_rel) {
        existing_->moved(source_rel, target_rel);
    }
    // Pages were moved behind the view's back: they are seen afresh on disk.
    void forget() {
        existing_->forget();
        real_.reset();
    }

    // The real places of pages, made at first use: most passes move and follow nothing.
    RealPages& real() {
        if (!real_) {
            real_.emplace(*docs_dir_);
        }
        return *real_;
    }
    // True when the page entry at page_rel really lies inside the docs folder: a linked folder
    // on the way may lead out, whatever the path text says.
    bool entry_inside(const std::string& page_rel) {
        return lies_inside(real().root(), real().page(page_rel));
    }

private:
    const std::string* docs_dir_;
    ExistingPages own_;
    ExistingPages* existing_;
    std::optional<RealPages> real_;
};

// A page relocate_docs moves: from the other layout's place to the place of the layout.
struct PageMove {
    std::string source_rel;
    std::string target_rel;
};

// The move one module's page needs, judged against the view: none when the page is at its
// place already, when there is no page, or when a place lies outside the docs folder.
std::optional<PageMove> module_move(const std::string& docs_dir, const ModulePath& path,
                                    std::optional<std::string_view> layout, PageView& view) {
    std::string target_rel = module_doc_relpath(path, layout);
    if (leaves_docs_folder(target_rel)) {
        warn_outside(target_rel, docs_dir);
        return std::nullopt;
    }
    if (view.is_file(target_rel)) {
        return std::nullopt;
    }
    std::array<std::string, 2> candidates = {module_doc_relpath(path, LAYOUT_HIERARCHICAL),
                                             module_doc_relpath(path, LAYOUT_FLAT)};
    for (std::string& candidate : candidates) {
        if (candidate == target_rel) {
            continue;
        }
        if (leaves_docs_folder(candidate)) {
            warn_outside(candidate, docs_dir);
            continue;
        }
        if (!view.is_file(candidate)) {
            continue;
        }
        // The page entry is moved, not what a link there points to; a linked folder on either
        // side may still lead out.
        for (const std::string* end : {&candidate, &target_rel}) {
            if (!view.entry_inside(*end)) {
                warn_outside(*end, docs_dir);
                return std::nullopt;
            }
        }
        return PageMove{std::move(candidate), std::move(target_rel)};
    }
    return std::nullopt;
}

// Renames the page to its new place, as relocate_docs does.
void make_move(const std::string& docs_dir, const PageMove& move) {
    const std::string target = support::join(docs_dir, move.target_rel);
    const std::string target_folder = support::dirname(target);
    if (!target_folder.empty()) {
        support::make_dirs(target_folder);
    }
    const std::string source = support::join(docs_dir, move.source_rel);
    if (std::rename(source.c_str(), target.c_str()) != 0) {
        support::raise_os_error(errno, source);
    }
    _remove_empty_parents(docs_dir, source);
    logger().info("Moved %s to %s", move.source_rel, move.target_rel);
}

StemMap list_doc_files_in(const std::string& docs_dir, const Json& unit_outline, PageView& view,
                          const std::vector<PageMove>& planned) {
    StemMap files;
    const auto entries = list_dir(docs_dir);
    if (!entries) {
        return files;
    }
    for (const DirEntry& entry : *entries) {
        if (ends_with_md(entry.name) && !entry.name.starts_with(".") && view.is_file(entry.name)) {
            files.set(entry.name.substr(0, entry.name.size() - MD_SUFFIX.size()), entry.name);
        }
    }
    // Planned moves into the root are not in the listing yet.
    for (const PageMove& move : planned) {
        const std::string& name = move.target_rel;
        if (name.find('/') == std::string::npos && ends_with_md(name) && !name.starts_with(".")) {
            files.set(name.substr(0, name.size() - MD_SUFFIX.size()), name);
        }
    }
    iter_tree_paths(unit_outline, [&](const ModulePath& path) {
        std::string place = module_doc_relpath(path, LAYOUT_HIERARCHICAL);
        if (place.find('/') != std::string::npos && view.is_file(place)) {
            files.set(path.back(), place);
        }
        return true;
    });
    return files;
}

}  // namespace

StemMap list_doc_files(const std::string& docs_dir, const Json* unit_outline) {
    Json read_tree;
    if (unit_outline == nullptr) {
        read_tree = load_unit_outline(docs_dir);
        unit_outline = &read_tree;
    }
    PageView view(docs_dir, nullptr);
    return list_doc_files_in(docs_dir, *unit_outline, view, {});
}

StemMap doc_path_map(const std::string& docs_dir, const Json* unit_outline) {
    Json read_tree;
    if (unit_outline == nullptr) {
        read_tree = load_unit_outline(docs_dir);
        unit_outline = &read_tree;
    }
    StemMap paths = doc_relpaths(*unit_outline, read_layout(docs_dir));
    for (const auto& [stem, path] : list_doc_files(docs_dir, unit_outline)) {
        paths.set(stem, path);
    }
    return paths;
}

std::string target_doc_path(const std::string& docs_dir, std::string_view name,
                            std::optional<std::string_view> layout, const Json* unit_outline) {
    if (name == OVERVIEW_STEM) {
        return support::join(docs_dir, OVERVIEW_FILENAME);
    }
    Json read_tree;
    if (unit_outline == nullptr) {
        read_tree = load_unit_outline(docs_dir);
        unit_outline = &read_tree;
    }
    std::optional<std::string> place;
    iter_tree_paths(*unit_outline, [&](const ModulePath& path) {
        if (path.back() == name) {
            place = module_doc_relpath(path, layout);
            return false;
        }
        return true;
    });
    return support::join(docs_dir, place ? *place : std::string(name) + MD_SUFFIX);
}

// ---- Links between pages ----

std::string encode_link_target(std::string_view target) {
    return percent_encode_target(target);
}

std::string relative_link(std::string_view from_rel, std::string_view to_rel) {
    if (to_rel.empty()) {
        throw support::ValueError("no path specified");
    }
    // Page paths as the layouts make them need no normalising: the common case, done without
    // building normalised copies.
    const std::size_t slash = from_rel.rfind('/');
    if (slash != std::string_view::npos && slash > 0) {
        auto start_parts = plain_components(from_rel.substr(0, slash));
        auto path_parts = plain_components(to_rel);
        if (start_parts && path_parts) {
            return relative_from_components(*start_parts, *path_parts);
        }
    } else if (slash == std::string_view::npos) {
        if (auto path_parts = plain_components(to_rel)) {
            return relative_from_components({}, *path_parts);
        }
    }
    std::string start = support::dirname(from_rel);
    if (start.empty()) {
        start = ".";
    }
    return python_relpath(to_rel, start);
}

std::string rewrite_page_links(std::string_view text, std::string_view page_rel,
                               const StemMap& relpaths) {
    LinkIndex index(relpaths, /*shared=*/false);
    std::optional<std::string> rewritten = rewrite_links(text, page_rel, index);
    return rewritten ? std::move(*rewritten) : std::string(text);
}

// ---- Moving and removing pages ----

std::vector<std::string> relocate_docs(const std::string& docs_dir, const Json& unit_outline,
                                       std::optional<std::string_view> layout) {
    support::refuse_null_byte(docs_dir);
    std::vector<std::string> moved;
    PageView view(docs_dir, nullptr);
    iter_tree_paths(unit_outline, [&](const ModulePath& path) {
        if (auto move = module_move(docs_dir, path, layout, view)) {
            make_move(docs_dir, *move);
            view.move(move->source_rel, move->target_rel);
            moved.push_back(std::move(move->target_rel));
        }
        return true;
    });
    return moved;
}

namespace {

// The moves of a layout switch, planned against the view without touching a page, so that each
// moved page can be written once, straight at its new place. None when the plan could differ
// from moving page by page: a page moved twice, or a path spelt in more than one way.
std::optional<std::vector<PageMove>> plan_moves(const std::string& docs_dir,
                                                const Json& unit_outline,
                                                std::optional<std::string_view> layout,
                                                PageView& view) {
    std::vector<PageMove> moves;
    std::unordered_set<std::string_view> touched;
    bool plannable = true;
    iter_tree_paths(unit_outline, [&](const ModulePath& path) {
        auto move = module_move(docs_dir, path, layout, view);
        if (!move) {
            return true;
        }
        if (!is_plain_path(move->source_rel) || !is_plain_path(move->target_rel)) {
            plannable = false;
            return false;
        }
        view.move(move->source_rel, move->target_rel);
        moves.push_back(std::move(*move));
        return true;
    });
    for (const PageMove& move : moves) {
        plannable = plannable && touched.insert(move.source_rel).second &&
                    touched.insert(move.target_rel).second;
    }
    if (!plannable) {
        return std::nullopt;
    }
    return moves;
}

// Makes a planned move with the page's new text: written beside its new place and renamed to
// that free name, then the old page removed; never a rename over a file just made, which the
// file system may answer by flushing the new file first. Without new text the page is renamed.
void move_page(const std::string& docs_dir, const PageMove& move,
               const std::optional<std::string>& text) {
    if (!text) {
        make_move(docs_dir, move);
        return;
    }
    const std::string target = support::join(docs_dir, move.target_rel);
    const std::string target_folder = support::dirname(target);
    if (!target_folder.empty()) {
        support::make_dirs(target_folder);
    }
    const std::string source = support::join(docs_dir, move.source_rel);
    // A page can be regenerated, so it is not synced to disk: waiting for the disk once per page
    // would dominate a layout switch over thousands of pages.
    support::atomic_write(target, *text, /*sync_to_disk=*/false, /*mode_from=*/source);
    if (::unlink(source.c_str()) != 0) {
        support::raise_os_error(errno, source);
    }
    _remove_empty_parents(docs_dir, source);
    logger().info("Moved %s to %s", move.source_rel, move.target_rel);
}

}  // namespace

void organize_docs(const std::string& docs_dir, std::optional<std::string_view> layout,
                   const Json* unit_outline, ExistingPages* existing) {
    Json read_tree;
    if (unit_outline == nullptr) {
        read_tree = load_unit_outline(docs_dir);
        unit_outline = &read_tree;
    }
    PageView view(docs_dir, existing);
    auto planned = plan_moves(docs_dir, *unit_outline, layout, view);
    if (!planned) {
        // Moved one by one, the pages are then seen afresh on disk.
        relocate_docs(docs_dir, *unit_outline, layout);
        view.forget();
        planned.emplace();
    }
    // Where each planned page is read from until it is moved.
    std::unordered_map<std::string_view, const PageMove*> pending;
    for (const PageMove& move : *planned) {
        pending.emplace(move.target_rel, &move);
    }

    StemMap relpaths = doc_relpaths(*unit_outline, layout);
    const StemMap files = list_doc_files_in(docs_dir, *unit_outline, view, *planned);
    std::vector<std::string> pages;
    pages.reserve(files.size());
    for (const auto& [stem, page_rel] : files) {
        relpaths.add_if_absent(stem, page_rel);
        pages.push_back(page_rel);
    }
    std::sort(pages.begin(), pages.end());
    pages.erase(std::unique(pages.begin(), pages.end()), pages.end());

    // One index for every page: the stem map does not change while they are rewritten.
    LinkIndex index(relpaths, /*shared=*/true);
    // Every planned move is made, also for a page that is not rewritten.
    std::unordered_set<const PageMove*> made;
    const auto make = [&](const PageMove& move, const std::optional<std::string>& text) {
        move_page(docs_dir, move, text);
        made.insert(&move);
    };
    for (const std::string& page_rel : pages) {
        const auto found = pending.find(page_rel);
        const PageMove* move = found == pending.end() ? nullptr : found->second;
        if (leaves_docs_folder(page_rel)) {
            warn_outside(page_rel, docs_dir);
            continue;
        }
        // A page reached through a link is rewritten where it really is, and only when that lies
        // inside the docs folder too; the link itself is what a move moves.
        const std::string entry = view.real().page(move == nullptr ? page_rel : move->source_rel);
        std::string path = entry;
        std::optional<std::string> text;
        try {
            text = view.real().read(path);
        } catch (const support::OSError&) {
            if (move != nullptr) {
                make(*move, std::nullopt);
            }
            continue;
        } catch (const support::UnicodeDecodeError&) {
            if (move != nullptr) {
                make(*move, std::nullopt);
            }
            continue;
        }
        if (!text) {
            if (move != nullptr) {
                make(*move, std::nullopt);
            }
            warn_outside(page_rel, docs_dir);
            continue;
        }
        // Written only when a link changed, so pages already right keep their time stamps.
        auto rewritten = rewrite_links(*text, page_rel, index);
        if (move != nullptr && path == entry) {
            make(*move, rewritten);
            continue;
        }
        if (move != nullptr) {
            make(*move, std::nullopt);
        }
        if (rewritten) {
            // A page can be regenerated, so it is not synced to disk: waiting for the disk once
            // per page would dominate a layout switch over thousands of pages.
            support::atomic_write(path, *rewritten, /*sync_to_disk=*/false);
        }
    }
    for (const PageMove& move : *planned) {
        if (!made.contains(&move)) {
            make_move(docs_dir, move);
        }
    }
}

void remove_doc(const std::string& docs_dir, const std::string& path) {
    support::refuse_null_byte(docs_dir);
    support::refuse_null_byte(path);
    const std::string root = support::normpath(support::abspath(docs_dir));
    const std::string page = support::normpath(support::abspath(path));
    // The text must lie inside, and so must the entry it names: a linked folder inside the docs
    // folder may lead out of it. The normalised path is the one removed, so that a ".." after a
    // link cannot lead elsewhere than what was checked.
    if (!page.starts_with(root + "/") || !entry_inside(root, page)) {
        logger().warning("Not removing %s: it lies outside the docs folder %s", path, docs_dir);
        return;
    }
    if (::unlink(page.c_str()) != 0) {
        support::raise_os_error(errno, path);
    }
    _remove_empty_parents(docs_dir, path);
}

void _remove_empty_parents(const std::string& docs_dir, const std::string& path) {
    support::refuse_null_byte(docs_dir);
    support::refuse_null_byte(path);
    const std::string root = support::normpath(support::abspath(docs_dir));
    std::string current = support::normpath(support::abspath(support::dirname(path)));
    const std::string prefix = root + "/";
    // A folder reached through a link may lie outside. Its ancestors lie inside when it does
    // (they are prefixes of it), so only the deepest one is checked.
    if (current.starts_with(prefix) && !entry_inside(root, current)) {
        return;
    }
    while (current != root && current.starts_with(prefix)) {
        if (::rmdir(current.c_str()) != 0) {
            return;
        }
        current = support::dirname(current);
    }
}

}  // namespace quillmere::be::page_atlas
