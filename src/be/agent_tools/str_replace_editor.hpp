// Stand-in for the host's file editor of agent runs (`view`, `create`, `str_replace`, `insert`,
// `undo_edit`), confined to a root folder, and the write check of runs with an allow-list.
//
// Confinement: every path component is resolved by hand (dangling symbolic links included), so a
// link cannot lead a change out of the root; changed files are opened by a walk from the root
// with O_NOFOLLOW on every component and replaced through a temporary file renamed over them.
// Only Markdown pages may change, never under temp/ or validation_results/. A path with a NUL
// byte is refused before anything else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "support/json.hpp"

namespace quillmere::be::agent_tools::str_replace_editor {

using support::Json;

// Longest answer of one command; longer output ends with CLIPPED_NOTICE.
inline constexpr std::size_t MAX_RESPONSE_LEN = 16000;
inline constexpr const char* CLIPPED_NOTICE =
    "<response clipped><NOTE>To save on context only part of this file has been shown to you. "
    "Use `view` with a `view_range` to see the rest.</NOTE>";
// Top-level folders of the docs folder that belong to quillmere, never to agents.
inline const std::vector<std::string> PROTECTED_FOLDERS = {"temp", "validation_results"};

// Earlier contents kept per file for undo_edit; older ones are forgotten.
inline constexpr std::size_t MAX_UNDO_DEPTH = 20;
// Bytes of earlier contents one registry keeps in all, so that an agent that edits large pages
// many times cannot grow the run's memory without bound; the oldest entries go first.
inline constexpr std::size_t MAX_UNDO_BYTES = std::size_t{64} << 20;

// The earlier contents of the files of one run, newest last per file, within MAX_UNDO_DEPTH per
// file and MAX_UNDO_BYTES in all.
class UndoHistory {
public:
    // Remembers what `path` held before a change; none: the file did not exist.
    void push(const std::string& path, std::optional<std::string> before);
    // Takes back the newest entry of `path`; none when nothing is kept for it.
    std::optional<std::optional<std::string>> pop(const std::string& path);
    // The bytes of all kept contents.
    std::size_t kept_bytes() const { return kept_bytes_; }
    // Whether nothing is kept for any file.
    bool empty() const { return entries_ == 0; }

private:
    struct Entry {
        std::uint64_t serial = 0;
        std::optional<std::string> before;
    };
    void drop_oldest_while_over_budget();
    void compact_order();

    std::unordered_map<std::string, std::deque<Entry>> files_;
    // (serial, path) of every entry in the order they came; it also names entries already taken
    // back or forgotten, which are skipped (and compacted away when they pile up).
    std::deque<std::pair<std::uint64_t, std::string>> order_;
    std::size_t entries_ = 0;
    std::size_t kept_bytes_ = 0;
    std::uint64_t next_serial_ = 0;
};

// The editor's memory of one agent run: earlier contents per file, for undo_edit. A run's tool
// calls arrive on several threads at once, so every command holds the lock.
struct Registry {
    std::mutex mutex;
    UndoHistory history;
};

struct EditRequest {
    std::string command = "";
    std::string path = "";  // absolute
    std::optional<std::string> file_text = std::nullopt;
    Json view_range = nullptr;  // [start, end] (end -1: to the end), or what the agent sent
    std::optional<std::string> old_str = std::nullopt;
    std::optional<std::string> new_str = std::nullopt;
    Json insert_line = nullptr;  // a whole number, or what the agent sent
};

class EditTool {
public:
    EditTool(std::shared_ptr<Registry> registry, std::string root);

    // Runs one command; its texts (results and "Error: ..." refusals) go to `logs`. Raises only
    // for failures of the machine (an unreadable folder, a full disk): OSError.
    void operator()(const EditRequest& request);

    std::vector<std::string> logs;
    // The file's bytes as the command left them, when it read or wrote the file: what a check of
    // the page after the call reads, without reading the file again.
    std::optional<std::string> page_text;

private:
    std::shared_ptr<Registry> registry_;
    std::string root_;
};

// The refusal of a path that holds a NUL byte, none for any other path. The system calls would
// take the NUL for the path's end and act on a shorter path than the one checked, so such a path
// is refused before anything is resolved.
std::optional<std::string> nul_byte_refusal(const std::string& path);

// The path with every component resolved: "." and ".." applied, symbolic links followed (also
// dangling ones, to where they point); a missing part stays as written. Raises OSError (ELOOP)
// for a link cycle, ValueError for a path with a NUL byte.
std::string resolve_path(const std::string& absolute_path);
// Whether a resolved path is the resolved root or lies below it.
bool is_within(const std::string& resolved_path, const std::string& resolved_root);

// None: the write is allowed. With an allow-list, the resolved path must be one of the resolved
// allowed paths (an empty list refuses everything); without one, nothing is added to the
// editor's own rules.
std::optional<std::string> check_write_allowed(
    const std::string& path, const std::optional<std::vector<std::string>>& allowed_write_paths);

}  // namespace quillmere::be::agent_tools::str_replace_editor
