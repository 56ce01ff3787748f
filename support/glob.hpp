// Pattern walks below a folder, as pathlib's glob makes them: "*", "?" and "[...]" within one
// name, "**" for any depth, names matched by code point, every folder listed once per walk.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quillmere::support::glob {

struct Entry {
    std::string name;
    unsigned char type;  // d_type
};

// A name as code points for matching; a name that is not UTF-8 is taken byte by byte, so it can
// still match a pattern of plain ASCII characters.
std::u32string code_points_of(std::string_view name);

// fnmatch of a name as it comes from a listing; ASCII names, the common case, are matched as
// they are, without a copy.
bool match_entry_name(std::u32string_view pattern, std::string_view name);

bool has_magic(std::string_view part);

// The entries of a folder in byte order of their names; empty when it cannot be listed.
// The folder's records are read straight into a buffer on the stack: a walk lists one folder per
// session, and a directory stream's own heap buffer and status check cost more than the listing.
std::vector<Entry> list_folder(const std::string& folder);

bool stat_is(const std::string& path, mode_t kind, bool follow);

// One walk of one pattern below the root. `on_match` gets each matched path relative to the
// root and returns false to stop the walk.
class PatternWalk {
public:
    using Listings = std::unordered_map<std::string, std::vector<Entry>>;

    // `listings` keeps the folders listed so far, shared by the walks of one iteration so that
    // each folder is listed once however many patterns visit it.
    PatternWalk(std::string root, std::vector<std::string> parts,
                std::function<bool(const std::string&)> on_match, Listings& listings)
        : root_(std::move(root)),
          parts_(std::move(parts)),
          on_match_(std::move(on_match)),
          listings_(listings) {
        for (const std::string& part : parts_) {
            wide_parts_.push_back(has_magic(part) ? code_points_of(part) : U"");
        }
    }

    // False when the consumer stopped the walk.
    bool run() { return select("", 0); }

private:
    const std::vector<Entry>& list(const std::string& rel) {
        auto found = listings_.find(rel);
        if (found == listings_.end()) {
            found = listings_.emplace(rel, list_folder(full(rel))).first;
        }
        return found->second;
    }
    std::string full(const std::string& rel) const {
        if (rel.empty()) {
            return root_;
        }
        return root_ == "/" ? root_ + rel : root_ + "/" + rel;
    }
    static std::string child_of(const std::string& rel, const std::string& name) {
        return rel.empty() ? name : rel + "/" + name;
    }
    // A directory to descend into: "**" does not follow links to directories (no loops); a named
    // step does, as a path lookup would.
    // An entry the listing already names as no directory and no link needs no path to be told.
    static bool may_be_directory(const Entry& entry) {
        return entry.type == DT_DIR || entry.type == DT_LNK || entry.type == DT_UNKNOWN;
    }
    bool is_directory(const std::string& rel, const Entry& entry, bool follow_links) const {
        if (entry.type == DT_DIR) {
            return true;
        }
        if (entry.type == DT_LNK && !follow_links) {
            return false;
        }
        if (entry.type == DT_UNKNOWN || entry.type == DT_LNK) {
            return stat_is(full(rel), S_IFDIR, follow_links);
        }
        return false;
    }

    bool select(const std::string& rel, std::size_t index) {
        const std::string& part = parts_[index];
        const bool last = index + 1 == parts_.size();
        if (part == "**") {
            if (last) {
                return select_everything(rel);
            }
            if (!select(rel, index + 1)) {
                return false;
            }
            for (const Entry& entry : list(rel)) {
                if (!may_be_directory(entry)) {
                    continue;
                }
                std::string child = child_of(rel, entry.name);
                if (is_directory(child, entry, false) && !select(child, index)) {
                    return false;
                }
            }
            return true;
        }
        if (!has_magic(part)) {
            std::string child = child_of(rel, part);
            if (last) {
                return on_match_(child);
            }
            return !stat_is(full(child), S_IFDIR, true) || select(child, index + 1);
        }
        for (const Entry& entry : list(rel)) {
            if (!match_entry_name(wide_parts_[index], entry.name)) {
                continue;
            }
            std::string child = child_of(rel, entry.name);
            if (last) {
                if (!on_match_(child)) {
                    return false;
                }
            } else if (is_directory(child, entry, true) && !select(child, index + 1)) {
                return false;
            }
        }
        return true;
    }

    // A trailing "**": every entry at any depth below `rel`.
    bool select_everything(const std::string& rel) {
        for (const Entry& entry : list(rel)) {
            std::string child = child_of(rel, entry.name);
            if (!on_match_(child)) {
                return false;
            }
            if (is_directory(child, entry, false) && !select_everything(child)) {
                return false;
            }
        }
        return true;
    }

    std::string root_;
    std::vector<std::string> parts_;
    std::vector<std::u32string> wide_parts_;
    std::function<bool(const std::string&)> on_match_;
    Listings& listings_;
};

// A pattern's components; "." and empty ones dropped, repeated "**" collapsed.
std::vector<std::string> pattern_parts(const std::string& pattern);

}  // namespace quillmere::support::glob
