// Stand-in for the host updater's page helpers: the pages of a docs folder by stem (as
// `page_atlas::list_doc_files` finds them: root pages, and module pages at their hierarchical
// place), reading one, its path, and snapshots of the pages' contents to tell which changed.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "src/be/page_atlas.hpp"

namespace quillmere::be::updater::pages {

// The pages of a docs folder: stem -> docs-relative path.
using PageList = page_atlas::StemMap;

// The stems of all pages of the docs folder, in listing order.
std::vector<std::string> list_pages(const std::string& docs_dir);
// The pages with their paths; the functions below take it to spare a caller that visits every
// page one listing of the folder per page.
PageList list_page_paths(const std::string& docs_dir);

// The page's text (UTF-8, line ends as written); empty for a missing page. UnicodeDecodeError
// for a page that is not UTF-8; OSError for one that exists but cannot be read.
std::string read_page(const std::string& docs_dir, const std::string& stem,
                      const PageList* listed = nullptr);
// The docs-relative path of the page ("payments/ledger.md"); "<stem>.md" for a stem without a
// page.
std::string page_rel(const std::string& docs_dir, const std::string& stem,
                     const PageList* listed = nullptr);
// page_rel joined to the docs folder (as given: a relative folder gives a relative path).
std::string page_path(const std::string& docs_dir, const std::string& stem,
                      const PageList* listed = nullptr);

// Stem -> (size, hash of the bytes) of every page that could be read.
using PageHashes = std::map<std::string, std::pair<std::uint64_t, std::uint64_t>>;
PageHashes page_hashes(const std::string& docs_dir);
// The stems whose page differs between two snapshots (changed, added or gone).
std::set<std::string> changed_pages(const PageHashes& before, const PageHashes& after);

}  // namespace quillmere::be::updater::pages
