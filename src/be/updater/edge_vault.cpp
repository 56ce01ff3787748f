/*
 * Derives graph file names from a repository path, finds and prunes the graph files in a folder,
 * and copies, reads and writes them. The name functions build on each other, from sanitised
 * repository name to graph path to snapshot path. list_graph_files feeds both the fallback search
 * and the pruning, so the two agree on what counts as a graph file. A caller has to take the
 * snapshot before save_graph replaces the current file or prune_superseded_graphs deletes a
 * fallback, since the copy is made from whatever is on disk at that moment.
 */
#include "src/be/updater/edge_vault.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/paths.hpp"
#include "support/text.hpp"

namespace quillmere::be::updater::edge_vault {

namespace {

bool ends_with(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// os.path.exists without following the last link, so a dangling link counts as "something".
bool lexists(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

// Follows links, unlike lexists, so a dangling link among several candidates raises here. Seconds
// and nanoseconds are folded into one double, which for present-day times resolves steps of about
// 0.24 microseconds; files written closer together than that can compare as equal.
double modification_time(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        support::raise_os_error(errno, path);
    }
    return static_cast<double>(status.st_mtim.tv_sec) +
           static_cast<double>(status.st_mtim.tv_nsec) / 1e9;
}

std::string base_names(const std::vector<std::string>& paths) {
    std::vector<std::string> names;
    names.reserve(paths.size());
    for (const std::string& path : paths) {
        names.push_back(support::basename(path));
    }
    return support::join(names, ", ");
}

}  // namespace

const support::Logger& logger() {
    static const support::Logger& named =
        support::get_logger("quillmere.src.be.updater.edge_vault");
    return named;
}

std::string sanitize_repo_name(const std::string& repo_path) {
    const std::string name = support::basename(support::normpath(repo_path));
    std::string sanitized;
    sanitized.reserve(name.size());
    // Steps by whole code points, not bytes, so a multi-byte letter is copied intact and any other
    // multi-byte character becomes a single underscore: "my-repo.v2" gives "my_repo_v2".
    for (std::size_t pos = 0; pos < name.size();) {
        const support::CodePoint character = support::code_point_at(name, pos);
        if (support::is_alnum(character.value)) {
            sanitized.append(name, pos, character.length);
        } else {
            sanitized += '_';
        }
        pos += character.length;
    }
    return sanitized;
}

std::string graph_file_path(const std::string& dependency_graph_dir, const std::string& repo_path) {
    return support::join(dependency_graph_dir, sanitize_repo_name(repo_path) + GRAPH_FILE_SUFFIX);
}

std::string prev_graph_path(const std::string& dependency_graph_dir, const std::string& repo_path) {
    const std::string current = graph_file_path(dependency_graph_dir, repo_path);
    // Drops the five characters of ".json", which graph_file_path guarantees are there:
    // "app_dependency_graph.json" becomes "app_dependency_graph.prev.json". That name no longer
    // ends with GRAPH_FILE_SUFFIX, so listing and pruning pass over snapshots.
    return current.substr(0, current.size() - 5) + PREV_SUFFIX;
}

std::vector<std::string> list_graph_files(const std::string& dependency_graph_dir) {
    if (!support::is_dir(dependency_graph_dir)) {
        return {};
    }
    // The owning pointer closes the folder on every way out, including the raises in the loop
    // below.
    const std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir(dependency_graph_dir.c_str()),
                                                     ::closedir);
    if (!folder) {
        support::raise_os_error(errno, dependency_graph_dir);
    }
    std::vector<std::string> paths;
    for (;;) {
        // readdir returns null both at the end and on failure; only errno tells them apart, so it
        // is cleared before each call.
        errno = 0;
        const dirent* entry = ::readdir(folder.get());
        if (entry == nullptr) {
            if (errno != 0) {
                support::raise_os_error(errno, dependency_graph_dir);
            }
            break;
        }
        const std::string name = entry->d_name;
        if (ends_with(name, GRAPH_FILE_SUFFIX)) {
            paths.push_back(support::join(dependency_graph_dir, name));
        }
    }
    // readdir gives no fixed order; sorting makes the tie-break and the log texts repeatable.
    std::sort(paths.begin(), paths.end());
    return paths;
}

std::optional<std::string> find_any_graph_file(const std::string& dependency_graph_dir) {
    const std::vector<std::string> paths = list_graph_files(dependency_graph_dir);
    if (paths.empty()) {
        return std::nullopt;
    }
    if (paths.size() == 1) {
        return paths.front();
    }
    std::vector<double> times;
    times.reserve(paths.size());
    for (const std::string& path : paths) {
        times.push_back(modification_time(path));
    }
    // max_element keeps the first of equal maxima: the earlier listed path wins a tie.
    const std::size_t newest =
        static_cast<std::size_t>(std::max_element(times.begin(), times.end()) - times.begin());
    logger().warning(
        "Several dependency graphs found in %s; using the newest (%s) as the previous graph. "
        "Candidates: %s",
        dependency_graph_dir, support::basename(paths[newest]), base_names(paths));
    return paths[newest];
}

std::vector<std::string> prune_superseded_graphs(const std::string& dependency_graph_dir,
                                                 const std::string& keep) {
    const std::string kept = support::abspath(keep);
    std::vector<std::string> removed;
    // The listing is complete before the first delete, so no entry is unlinked while the folder is
    // still being read.
    for (const std::string& path : list_graph_files(dependency_graph_dir)) {
        if (support::abspath(path) == kept) {
            continue;
        }
        if (::unlink(path.c_str()) != 0) {
            support::raise_os_error(errno, path);
        }
        removed.push_back(path);
    }
    if (!removed.empty()) {
        logger().info("Removed superseded dependency graph(s): %s", base_names(removed));
    }
    return removed;
}

std::optional<std::string> snapshot_old_graph(const std::string& dependency_graph_dir,
                                              const std::string& repo_path) {
    std::optional<std::string> source = graph_file_path(dependency_graph_dir, repo_path);
    // A dangling link under the current name counts as present, so it is not passed over in favour
    // of another checkout's graph.
    if (!lexists(*source)) {
        source = find_any_graph_file(dependency_graph_dir);
    }
    if (!source || !lexists(*source)) {
        return std::nullopt;
    }
    // The target follows repo_path even when the source is a fallback: "old_dependency_graph.json"
    // is saved as "new_dependency_graph.prev.json" for a repository named new. Bytes are copied
    // unparsed, so malformed JSON first shows up in load_graph.
    const std::string target = prev_graph_path(dependency_graph_dir, repo_path);
    support::atomic_write(target, support::read_bytes(*source));
    logger().info("Saved previous dependency graph to %s", target);
    return target;
}

ComponentGraph load_graph(const std::string& path) {
    return dependency_analyzer::models::core::graph_from_json(
        support::load_file(path, {.refuse_bom = true}));
}

void save_graph(const ComponentGraph& graph, const std::string& path) {
    // Every record is dumped before the file is touched, so a failing record leaves it as it was.
    support::Json document = support::Json::object();
    // Keys of a graph are unique: append to the member list directly rather than search it.
    auto& members = static_cast<support::Json::object_t::Container&>(
        document.get_ref<support::Json::object_t&>());
    members.reserve(graph.size());
    for (const auto& [component_id, node] : graph) {
        members.emplace_back(component_id, node.model_dump());
    }
    const std::string text = support::dumps(document, {.indent = 2, .ensure_ascii = false});
    const std::string folder = support::dirname(path);
    // A bare file name has an empty dirname, which stands for the working folder.
    support::make_dirs(folder.empty() ? "." : folder);
    support::atomic_write(path, text);
}

}  // namespace quillmere::be::updater::edge_vault
