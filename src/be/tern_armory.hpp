// The tool server of documentation and update agents, "quillmere_tools": reading component
// sources, the confined file editor, and delegation of sub-modules to sub-agents.
//
// One instance per agent run. Its calls arrive on the MCP server's threads, several at a time;
// the class is not marked thread-safe, so the tool kit does not serialise them: the editor's
// registry holds its own lock, and a delegation refuses a second one while it runs.
#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/be/agent_tools/deps.hpp"
#include "support/json.hpp"
#include "support/logging.hpp"
#include "tern/mcp.hpp"
#include "tern/toolkit.hpp"

namespace quillmere::be::tern_bridge {
class TernBridge;
}

namespace quillmere::be::tern_armory {

using agent_tools::deps::QuillmereDeps;
using support::Json;

namespace detail {
// Seconds between progress reports while sub-modules are generated.
inline constexpr int HEARTBEAT_INTERVAL_SEC = 10;
inline const std::vector<std::string> VALID_WORKING_DIRS = {"repo", "docs"};
inline const std::vector<std::string> VALID_EDITOR_COMMANDS = {"view", "create", "str_replace",
                                                               "insert", "undo_edit"};
}  // namespace detail

inline constexpr const char* READ_CODE_COMPONENTS_DESCRIPTION =
    "Read the source code of the given component ids. component_ids is a list of strings like "
    "['runner/types.py::RunResult', 'auth/middleware.py::verify_token'] where the part before "
    "'::' is the file path and the part after is the component name.";
inline constexpr const char* STR_REPLACE_EDITOR_DESCRIPTION =
    "Custom editing tool for viewing, creating and editing files.\n"
    "* If `path` is a file, `view` displays the result of applying `cat -n`. If `path` is a "
    "directory, `view` lists non-hidden files and directories (plus `.github`) up to 2 levels "
    "deep.\n"
    "* The `create` command cannot be used if the specified `path` already exists as a file.\n"
    "* If a `command` generates a long output, it will be truncated and marked with `<response "
    "clipped>`.\n"
    "* The `undo_edit` command will revert the last edit made to the file at `path`.\n"
    "* Only `view` command is allowed when `working_dir` is `repo`.";
inline constexpr const char* GENERATE_SUB_MODULE_DOCUMENTATION_DESCRIPTION =
    "Delegate documentation generation of sub-modules to sub-agents. Each sub-module is "
    "documented separately.\n"
    "sub_module_specs: a dictionary mapping sub-module names to their core component IDs. "
    "Example: {'authentication': ['auth_handler.py::AuthHandler'], 'database': "
    "['db_client.py::DBClient']}\n"
    "Sub-module names must be unique across the whole wiki. A name already used by another "
    "module is prefixed with the current module name; a name that is already documented (plain "
    "or prefixed) is SKIPPED, not regenerated. The result reports the files actually saved and "
    "every skipped request.";
// Answer to a delegation call while another delegation of the same tool server runs: both would
// change the run's record (name, path, depth) at once.
inline constexpr const char* DELEGATION_BUSY =
    "Error: sub-module generation is already running for this module; wait for its result "
    "instead of calling generate_sub_module_documentation again.";
inline constexpr const char* PROGRESS_MESSAGE = "sub-module generation in progress";

// The logger named "quillmere.src.be.tern_armory".
const support::Logger& logger();

// A text that decodes as JSON gives the decoded value; anything else comes back unchanged.
Json _coerce_json_arg(const Json& value);

// The editor's arguments as the agent gives them (after the server's schema check).
struct EditorArguments {
    std::string working_dir = "";
    std::string command = "";
    std::optional<std::string> path = std::nullopt;
    std::optional<std::string> file = std::nullopt;
    std::optional<std::string> file_text = std::nullopt;
    Json view_range = nullptr;
    std::optional<std::string> old_str = std::nullopt;
    std::optional<std::string> new_str = std::nullopt;
    Json insert_line = nullptr;
};

class TernArmory : public tern::toolkit::ToolKit {
public:
    TernArmory(std::shared_ptr<QuillmereDeps> deps, tern_bridge::TernBridge* backend,
               bool allow_subagent);

    const tern::toolkit::ToolKitClass& toolkit_class() const override { return klass(); }
    // "TernArmory": server "quillmere_tools", display "Quillmere Tools", three tools.
    static const tern::toolkit::ToolKitClass& klass();

    std::string read_code_components(const std::vector<std::string>& component_ids) const;
    std::string str_replace_editor(const EditorArguments& arguments);
    // `ctx` may be null (no progress is reported then).
    std::string generate_sub_module_documentation(const Json& sub_module_specs,
                                                  tern::mcp::Context* ctx);
    // Plans, inserts and runs the sub-modules one after another; returns the report.
    std::string _run_sub_modules(const Json& sub_module_specs);

    std::shared_ptr<QuillmereDeps> _deps;
    tern_bridge::TernBridge* _backend;
    bool _allow_subagent;
    // How long the delegation waits between progress reports.
    std::chrono::milliseconds heartbeat_interval{detail::HEARTBEAT_INTERVAL_SEC * 1000};

private:
    std::atomic<bool> delegating_{false};
};

// Waits for the work one interval at a time, reporting progress after each interval that ends
// with the work still running (counter 1, 2, ...; a failing report is skipped and uses up its
// number). Returns when the work is done.
void _heartbeat(tern::mcp::Context* ctx, const std::shared_future<std::string>& work,
                std::chrono::milliseconds interval);

}  // namespace quillmere::be::tern_armory
