/*
 * Looks up, reads and fingerprints the pages of a docs folder, with page_atlas deciding which
 * files count as pages. A stem is turned into a path through the listing, either the caller's or
 * one made on the spot. To learn what a step changed, take one snapshot before it and one after,
 * then compare the two.
 */
#include "src/be/updater/pages.hpp"

#include <functional>
#include <string_view>

#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/paths.hpp"

namespace quillmere::be::updater::pages {

std::vector<std::string> list_pages(const std::string& docs_dir) {
    std::vector<std::string> stems;
    for (const auto& [stem, relpath] : page_atlas::list_doc_files(docs_dir)) {
        stems.push_back(stem);
    }
    return stems;
}

PageList list_page_paths(const std::string& docs_dir) {
    return page_atlas::list_doc_files(docs_dir);
}

std::string read_page(const std::string& docs_dir, const std::string& stem,
                      const PageList* listed) {
    const std::string path = page_path(docs_dir, stem, listed);
    // A missing page and an empty page give the same result, so callers cannot tell them apart
    // from the text alone.
    if (!support::is_file(path)) {
        return "";
    }
    return support::read_text(path, false);
}

std::string page_rel(const std::string& docs_dir, const std::string& stem, const PageList* listed) {
    if (listed == nullptr) {
        const PageList own = list_page_paths(docs_dir);
        // Recurses once at most, since the pointer passed on is never null. The result is returned
        // by value, so it outlives the local listing.
        return page_rel(docs_dir, stem, &own);
    }
    const std::string* relpath = listed->find(stem);
    return relpath != nullptr ? *relpath : stem + ".md";
}

std::string page_path(const std::string& docs_dir, const std::string& stem,
                      const PageList* listed) {
    return support::join(docs_dir, page_rel(docs_dir, stem, listed));
}

PageHashes page_hashes(const std::string& docs_dir) {
    PageHashes hashes;
    for (const auto& [stem, relpath] : page_atlas::list_doc_files(docs_dir)) {
        std::string bytes;
        try {
            bytes = support::read_bytes(support::join(docs_dir, relpath));
        } catch (const support::OSError&) {
            continue;  // gone or unreadable: absent from the snapshot
        }
        // std::hash promises equal results only within one run of the program, so snapshots should
        // not be stored and compared across runs.
        hashes[stem] = {bytes.size(), std::hash<std::string_view>{}(bytes)};
    }
    return hashes;
}

std::set<std::string> changed_pages(const PageHashes& before, const PageHashes& after) {
    std::set<std::string> changed;
    // This pass finds edited and vanished pages, the next one new pages: before {a:1, b:2} and
    // after {b:3, c:4} give a, b and c.
    for (const auto& [stem, fingerprint] : before) {
        const auto later = after.find(stem);
        if (later == after.end() || later->second != fingerprint) {
            changed.insert(stem);
        }
    }
    for (const auto& [stem, fingerprint] : after) {
        if (before.count(stem) == 0) {
            changed.insert(stem);
        }
    }
    return changed;
}

}  // namespace quillmere::be::updater::pages
