// The dependency graph files of the analyser's graph folder: the current graph of a repository,
// the snapshot of the previous one taken before the analyser overwrites it, the fallback to a
// graph left under another checkout's name, the pruning of such leftovers, and reading and
// writing graph files.
//
// The current graph file is "<repository name>_dependency_graph.json" in the graph folder; its
// snapshot has ".prev.json" in place of the final ".json". Errors of the file system, the UTF-8
// decoder and the JSON reader reach the caller unchanged.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "src/be/dependency_analyzer/models/core.hpp"
#include "support/logging.hpp"

namespace quillmere::be::updater::edge_vault {

using dependency_analyzer::models::core::ComponentGraph;

inline const std::string PREV_SUFFIX = ".prev.json";
// What every graph file name ends with (snapshot files do not).
inline const std::string GRAPH_FILE_SUFFIX = "_dependency_graph.json";

// The logger named "quillmere.src.be.updater.edge_vault".
const support::Logger& logger();

// The last component of the lexically normalised path, every character that is not a Unicode
// letter or number replaced by "_" ("/work/my-repo/" -> "my_repo"; "/" -> "").
std::string sanitize_repo_name(const std::string& repo_path);
std::string graph_file_path(const std::string& dependency_graph_dir, const std::string& repo_path);
std::string prev_graph_path(const std::string& dependency_graph_dir, const std::string& repo_path);

// The folder's entries (one level, any kind) whose name ends with GRAPH_FILE_SUFFIX, joined to
// the folder, in code-point order. Empty when the folder is not a directory; OSError when its
// entries cannot be read.
std::vector<std::string> list_graph_files(const std::string& dependency_graph_dir);
// The only graph file, or the newest of several (the earlier listed on a tie, with a warning);
// none when there is none. OSError when a modification time cannot be read.
std::optional<std::string> find_any_graph_file(const std::string& dependency_graph_dir);
// Deletes every graph file of the folder but `keep` (compared as absolute, normalised paths) and
// returns the deleted paths as listed. A failed delete raises at once; earlier deletions stay.
std::vector<std::string> prune_superseded_graphs(const std::string& dependency_graph_dir,
                                                 const std::string& keep);
// Copies the current graph file (or, when it is absent, `find_any_graph_file`'s) to the current
// name's snapshot file and returns that path; none, with nothing written, when there is no graph.
// The copy replaces the snapshot atomically.
std::optional<std::string> snapshot_old_graph(const std::string& dependency_graph_dir,
                                              const std::string& repo_path);

// Reads a graph file by the analyser's reading rules (`graph_from_json`). OSError,
// UnicodeDecodeError and JSONDecodeError (a byte-order mark included), AttributeError for a
// document that is not an object, TypeError for array or object ids, and Node's own errors.
ComponentGraph load_graph(const std::string& path);
// Writes the graph in the graph file format (indent 2, non-ASCII kept, no final newline),
// creating the folder; the file is replaced atomically, so a failure leaves the old one whole.
void save_graph(const ComponentGraph& graph, const std::string& path);

}  // namespace quillmere::be::updater::edge_vault
