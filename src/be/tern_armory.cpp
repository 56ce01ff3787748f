/*
 * Carries out an agent's tool calls against the record of its run, held in _deps. klass() declares
 * three tools whose handlers unpack the Json arguments and call the method of the same name;
 * refusals come back as text the agent can read. A delegation works on a second thread while the
 * calling thread reports progress, and asks the TernBridge to run each accepted sub-module. The
 * bridge gives such a run a record and a TernArmory of its own, so nesting goes through both
 * classes. A delegation changes name, path and depth in the parent's record, then restores them.
 */
#include "src/be/tern_armory.hpp"

#include <algorithm>
#include <thread>

#include "src/be/agent_tools/str_replace_editor.hpp"
#include "src/be/dependency_analyzer/utils/paths.hpp"
#include "src/be/page_atlas.hpp"
#include "src/be/tern_bridge.hpp"
#include "src/be/title_smith.hpp"
#include "src/be/utils.hpp"
#include "support/errors.hpp"
#include "support/paths.hpp"
#include "support/text.hpp"

namespace quillmere::be::tern_armory {

namespace toolkit = tern::toolkit;
using dependency_analyzer::utils::paths::normalize_component_ids;

const support::Logger& logger() {
    return support::get_logger("quillmere.src.be.tern_armory");
}

// The text "[1, 20]" becomes an array of two integers and "12" the number 12, while a text that
// fails to parse is kept for the editor to judge. Only ValueError is caught here.
Json _coerce_json_arg(const Json& value) {
    if (!value.is_string()) {
        return value;
    }
    try {
        return support::loads(value.get_ref<const std::string&>());
    } catch (const support::ValueError&) {
        return value;
    }
}

namespace {

std::string allowed_values(const std::vector<std::string>& values) {
    return support::py_repr(values);
}

bool contains(const std::vector<std::string>& values, const std::string& value) {
    return std::find(values.begin(), values.end(), value) != values.end();
}

// A missing or null argument is none; a text is itself; anything else is refused with a text
// naming the argument, as the agent should read it.
std::optional<std::string> optional_text(const Json& kwargs, const char* name,
                                         std::string& refusal) {
    // A missing argument and one of the wrong type both give nullopt, so the caller has to look at
    // `refusal` to tell them apart.
    auto found = kwargs.find(name);
    if (found == kwargs.end() || found->is_null()) {
        return std::nullopt;
    }
    if (!found->is_string()) {
        refusal = std::string("Error: `") + name + "` must be a string, got " +
                  support::py_type_name(*found) + ".";
        return std::nullopt;
    }
    return found->get<std::string>();
}

Json schema(const char* type) {
    return Json{{"type", type}};
}

Json nullable(std::vector<Json> alternatives) {
    alternatives.push_back(schema("null"));
    return Json{{"anyOf", Json(alternatives)}};
}

toolkit::Parameter optional_parameter(const char* name, Json annotation) {
    return {.name = name, .default_value = Json(nullptr), .annotation = std::move(annotation)};
}

}  // namespace

// The backend is a plain pointer and not owned, so the bridge must outlive this object.
// `allow_subagent` does not remove the delegation tool from the list; it decides whether a call is
// carried out or answered with a refusal.
TernArmory::TernArmory(std::shared_ptr<QuillmereDeps> deps, tern_bridge::TernBridge* backend,
                       bool allow_subagent)
    : _deps(std::move(deps)), _backend(backend), _allow_subagent(allow_subagent) {}

// The description is a function-local static, built once even if several threads arrive together,
// and shared by all instances. That is why the handlers capture nothing and receive the instance
// as `kit`.
const toolkit::ToolKitClass& TernArmory::klass() {
    using toolkit::Method;
    using toolkit::Parameter;
    static const toolkit::ToolKitClass k(
        "TernArmory", &toolkit::ToolKit::root_class(),
        {.server_name = "quillmere_tools", .display_name = "Quillmere Tools"},
        {
            toolkit::tool(std::nullopt, {.description = READ_CODE_COMPONENTS_DESCRIPTION})(Method{
                .name = "read_code_components",
                .parameters = {{.name = "self"},
                               {.name = "component_ids",
                                .annotation = {{"type", "array"}, {"items", schema("string")}}}},
                .return_annotation = "str",
                .plain = toolkit::handler<TernArmory>(
                    [](TernArmory& kit, const Json& kwargs, tern::mcp::Context*) -> Json {
                        const Json& ids = kwargs.at("component_ids");
                        std::vector<std::string> component_ids;
                        for (const Json& id : ids) {
                            if (!id.is_string()) {
                                return "Error: `component_ids` must be a list of strings.";
                            }
                            component_ids.push_back(id.get<std::string>());
                        }
                        return kit.read_code_components(component_ids);
                    }),
            }),
            toolkit::tool(std::nullopt, {.description = STR_REPLACE_EDITOR_DESCRIPTION})(Method{
                .name = "str_replace_editor",
                .parameters = {{.name = "self"},
                               {.name = "working_dir", .annotation = schema("string")},
                               {.name = "command", .annotation = schema("string")},
                               optional_parameter("path", nullable({schema("string")})),
                               optional_parameter("file", nullable({schema("string")})),
                               optional_parameter("file_text", nullable({schema("string")})),
                               optional_parameter(
                                   "view_range",
                                   nullable({Json{{"type", "array"}, {"items", schema("integer")}},
                                             schema("string")})),
                               optional_parameter("old_str", nullable({schema("string")})),
                               optional_parameter("new_str", nullable({schema("string")})),
                               optional_parameter("insert_line",
                                                  nullable({schema("integer"), schema("string")}))},
                .return_annotation = "str",
                .plain = toolkit::handler<TernArmory>(
                    [](TernArmory& kit, const Json& kwargs, tern::mcp::Context*) -> Json {
                        std::string refusal;
                        EditorArguments arguments;
                        const auto working_dir = optional_text(kwargs, "working_dir", refusal);
                        const auto command = optional_text(kwargs, "command", refusal);
                        arguments.path = optional_text(kwargs, "path", refusal);
                        arguments.file = optional_text(kwargs, "file", refusal);
                        arguments.file_text = optional_text(kwargs, "file_text", refusal);
                        arguments.old_str = optional_text(kwargs, "old_str", refusal);
                        arguments.new_str = optional_text(kwargs, "new_str", refusal);
                        // Checked once after all the reads: if `path` and `old_str` are both
                        // numbers, the text names `old_str`, the later of the two.
                        if (!refusal.empty()) {
                            return refusal;
                        }
                        arguments.working_dir = working_dir.value_or("");
                        arguments.command = command.value_or("");
                        arguments.view_range = kwargs.value("view_range", Json(nullptr));
                        arguments.insert_line = kwargs.value("insert_line", Json(nullptr));
                        return kit.str_replace_editor(arguments);
                    }),
            }),
            toolkit::tool(std::nullopt,
                          {.description = GENERATE_SUB_MODULE_DOCUMENTATION_DESCRIPTION})(Method{
                .name = "generate_sub_module_documentation",
                .parameters = {{.name = "self"},
                               {.name = "sub_module_specs",
                                .annotation = {{"type", "object"},
                                               {"additionalProperties",
                                                {{"type", "array"}, {"items", schema("string")}}}}},
                               {.name = "ctx", .annotation = "Context"}},
                .return_annotation = "str",
                .plain = toolkit::handler<TernArmory>(
                    [](TernArmory& kit, const Json& kwargs, tern::mcp::Context* ctx) -> Json {
                        return kit.generate_sub_module_documentation(kwargs.at("sub_module_specs"),
                                                                     ctx);
                    }),
            }),
        });
    return k;
}

// Answers in the order of the request, duplicates included. An id that is not found gets a line
// saying so and does not fail the call; an empty list gives an empty text.
std::string TernArmory::read_code_components(const std::vector<std::string>& component_ids) const {
    // The ids are normalised into one buffer and looked up together; then the answer (megabytes
    // for a few thousand components) is written once into a text of the right size.
    std::string buffer;
    std::size_t bytes = 0;
    for (const std::string& component_id : component_ids) {
        bytes += component_id.size();
    }
    buffer.reserve(bytes);
    // Ends are kept as offsets because the buffer may still move if normalising makes the ids
    // longer than the reserved size. For normalised ids "ab" and "cde" the ends are 2 and 5, and
    // the views below become substr(0, 2) and substr(2, 3).
    std::vector<std::size_t> ends;
    ends.reserve(component_ids.size());
    for (const std::string& component_id : component_ids) {
        dependency_analyzer::utils::paths::append_normalized_component_id(component_id, buffer);
        ends.push_back(buffer.size());
    }
    std::vector<std::string_view> ids;
    ids.reserve(component_ids.size());
    std::size_t begin = 0;
    for (const std::size_t end : ends) {
        ids.push_back(std::string_view(buffer).substr(begin, end - begin));
        begin = end;
    }
    std::vector<dependency_analyzer::models::core::ComponentGraph::Found> found;
    _deps->components->find_all(ids, found);

    // The 32 covers the fixed text of either form: 12 characters for "# Component ", then 10 for "
    // not found" or 4 for the colon and newlines, and 1 for the separator, so at most 23.
    std::size_t size = 0;
    for (std::size_t index = 0; index < ids.size(); ++index) {
        size += ids[index].size() + found[index].stripped_source.size() + 32;
    }
    std::string result;
    result.reserve(size);
    for (std::size_t index = 0; index < ids.size(); ++index) {
        if (index > 0) {
            result += '\n';
        }
        result += "# Component ";
        result += ids[index];
        if (found[index].node == nullptr) {
            result += " not found";
            continue;
        }
        result += ":\n";
        result += found[index].stripped_source;
        result += "\n\n";
    }
    return result;
}

// Each check returns its own text and stops, so the editor runs only after all have passed. The
// order matters: later steps assume a working_dir from the list and a relative path.
std::string TernArmory::str_replace_editor(const EditorArguments& arguments) {
    namespace editor = agent_tools::str_replace_editor;
    const std::string& working_dir = arguments.working_dir;
    const std::string& command = arguments.command;
    if (!contains(detail::VALID_WORKING_DIRS, working_dir)) {
        return "Error: invalid `working_dir`=" + support::py_repr(working_dir) +
               ". Allowed values: " + allowed_values(detail::VALID_WORKING_DIRS) + ".";
    }
    if (!contains(detail::VALID_EDITOR_COMMANDS, command)) {
        return "Error: invalid `command`=" + support::py_repr(command) +
               ". Allowed values: " + allowed_values(detail::VALID_EDITOR_COMMANDS) + ".";
    }
    if (!arguments.path && !arguments.file) {
        return "Error: Either `path` or `file` parameter must be provided.";
    }
    // `path` wins when both are given.
    const std::string path = arguments.path ? *arguments.path : *arguments.file;
    if (command != "view" && working_dir == "repo") {
        return "The `view` command is the only allowed command when `working_dir` is `repo`.";
    }
    if (support::isabs(path)) {
        return "Error: `path` must be relative to `working_dir` (" + support::py_repr(working_dir) +
               "), got absolute path " + support::py_repr(path) +
               ". Pass a relative path like 'module_name.md' (resolved under absolute_docs_path "
               "when working_dir='docs').";
    }
    // Only these two arguments are decoded; file_text, old_str and new_str stay as text, since a
    // page whose content happens to be valid JSON must be written as given.
    const Json view_range = _coerce_json_arg(arguments.view_range);
    const Json insert_line = _coerce_json_arg(arguments.insert_line);

    // The tool lives for this call, so its logs and page_text belong to this command alone, while
    // the registry comes from _deps and is shared by the calls of the run.
    editor::EditTool edit_tool(_deps->registry, _deps->absolute_docs_path);
    const std::string& base =
        working_dir == "docs" ? _deps->absolute_docs_path : _deps->absolute_repo_path;
    const std::string absolute_path = support::join(base, path);

    // A NUL would cut the path short in the system calls below the checks (so that "..\0/x.md"
    // passes them as a name and then writes above the folder): refused before anything resolves.
    if (auto refusal = editor::nul_byte_refusal(absolute_path)) {
        return *refusal;
    }
    // Both sides go through abspath and resolve_path, so they are compared in the same form. With
    // a base of "/w/docs" the path "../x.md" joins to "/w/docs/../x.md" and comes out as
    // "/w/x.md", which is refused; "sub/../x.md" comes out as "/w/docs/x.md" and passes.
    const std::string resolved = editor::resolve_path(support::abspath(absolute_path));
    if (!editor::is_within(resolved, editor::resolve_path(support::abspath(base)))) {
        return "Error: resolved path " + support::py_repr(absolute_path) +
               " escapes working_dir=" + support::py_repr(working_dir) + " root " +
               support::py_repr(base) + ". Pass a path that stays inside the working directory.";
    }
    // Staying inside the folder is not enough for a write: the path must also be accepted against
    // allowed_write_paths.
    if (command != "view") {
        if (auto refusal = editor::check_write_allowed(absolute_path, _deps->allowed_write_paths)) {
            return *refusal;
        }
    }
    edit_tool({.command = command,
               .path = absolute_path,
               .file_text = arguments.file_text,
               .view_range = view_range,
               .old_str = arguments.old_str,
               .new_str = arguments.new_str,
               .insert_line = insert_line});
    std::string result = support::join(edit_tool.logs, "\n");
    // The test is case-sensitive, so "a.md" is validated and "a.MD" is not. It applies to
    // undo_edit too, whatever the editor logged.
    if (command != "view" && path.size() >= 3 && path.compare(path.size() - 3, 3, ".md") == 0) {
        result += "\n---------- Mermaid validation ----------\n";
        // The editor hands over the text it left in the file, so the page is not read again.
        result += edit_tool.page_text ? utils::validate_mermaid_text(*edit_tool.page_text, path)
                                      : utils::validate_mermaid_diagrams(absolute_path, path);
    }
    return result;
}

// With 10-second intervals and work that takes 25 seconds, reports 1 and 2 go out after about 10
// and 20 seconds. Without a context the loop still waits, because returning means the work is
// done.
void _heartbeat(tern::mcp::Context* ctx, const std::shared_future<std::string>& work,
                std::chrono::milliseconds interval) {
    long long counter = 0;
    while (work.wait_for(interval) != std::future_status::ready) {
        ++counter;
        if (ctx == nullptr) {
            continue;
        }
        try {
            ctx->report_progress(static_cast<double>(counter), std::nullopt,
                                 std::string(PROGRESS_MESSAGE));
        } catch (...) {
            // A lost progress report must not end the delegation.
        }
    }
}

// Runs _run_sub_modules on a worker thread and blocks until it ends, so the agent gets the report
// as the answer to one long call. An exception in the worker is stored in the future and thrown
// again by get(). The delegating_ flag belongs to this instance, so a sub-agent that delegates in
// turn uses its own.
std::string TernArmory::generate_sub_module_documentation(const Json& sub_module_specs,
                                                          tern::mcp::Context* ctx) {
    if (!_allow_subagent) {
        const std::string page =
            page_atlas::module_doc_file(_deps->current_module_name, _deps->path_to_current_module,
                                        page_atlas::config_layout(_deps->config));
        return "generate_sub_module_documentation is NOT available for this module (leaf module: "
               "single-file or below the token threshold, or max recursion depth reached). DO NOT "
               "call this tool again for this module. Instead, write the documentation directly "
               "with `str_replace_editor` (create command) as a single `" +
               page +
               "` file covering the provided core components inline (architecture, components, "
               "diagrams, etc.) — no sub-module fan-out.";
    }
    bool expected = false;
    // Testing and setting the flag is one atomic step, so of two calls arriving together only one
    // goes on.
    if (!delegating_.compare_exchange_strong(expected, true)) {
        return DELEGATION_BUSY;
    }
    // Clears the flag on return and on throw. Both paths below join first, so the flag falls only
    // after the worker has stopped changing the record.
    struct Release {
        std::atomic<bool>& flag;
        ~Release() { flag = false; }
    } release{delegating_};

    std::packaged_task<std::string()> task(
        [this, sub_module_specs] { return _run_sub_modules(sub_module_specs); });
    std::shared_future<std::string> work = task.get_future().share();
    std::thread worker(std::move(task));
    try {
        _heartbeat(ctx, work, heartbeat_interval);
    } catch (...) {
        // Destroying a thread that is still joinable ends the program, so the worker is joined
        // before the exception goes on.
        worker.join();
        throw;
    }
    worker.join();
    return work.get();
}

// Throws KeyError if the current path is not in the outline. An exception from one sub-module's
// run stops the loop, so the remaining ones are not run, though their outline entries are already
// in place.
std::string TernArmory::_run_sub_modules(const Json& sub_module_specs) {
    QuillmereDeps& deps = *_deps;
    const std::string parent_name = deps.current_module_name;
    // The record's name, path and depth are the parent's again whatever happens below.
    struct Restore {
        // Puts back only the name; Step undoes path and depth after each run.
        QuillmereDeps& deps;
        std::string name;
        ~Restore() { deps.current_module_name = name; }
    } restore_name{deps, parent_name};

    Json normalized = Json::object();
    for (const auto& [name, ids] : sub_module_specs.items()) {
        std::vector<std::string> id_list;
        for (const Json& id : ids) {
            id_list.push_back(id.get<std::string>());
        }
        normalized[name] = normalize_component_ids(id_list);
    }
    const title_smith::SubModulePlan plan = title_smith::plan_sub_module_specs(
        normalized, parent_name, *deps.unit_outline, deps.absolute_docs_path);
    const std::string layout = page_atlas::config_layout(deps.config);
    const std::vector<std::string> parent_path = deps.path_to_current_module;
    if (plan.name_map.empty()) {
        return title_smith::skipped_report(
            plan.skipped, page_atlas::module_doc_file(parent_name, parent_path, layout));
    }
    // name_map leads from the requested name to the one actually used, so ids are found by the
    // first and stored under the second. Requests missing from the map are left out of the runs.
    std::vector<std::pair<std::string, Json>> final_request;
    for (const auto& [requested, ids] : normalized.items()) {
        if (plan.name_map.contains(requested)) {
            final_request.emplace_back(plan.name_map[requested].get<std::string>(), ids);
        }
    }

    // Walks from the root of the outline to the current module's children. For the path ["a", "b"]
    // it ends at outline["a"]["children"]["b"]["children"]; an empty path stays at the root. The
    // checks come first because operator[] would add a missing key instead of failing.
    Json* children = deps.unit_outline.get();
    for (const std::string& name : deps.path_to_current_module) {
        if (!children->is_object() || !children->contains(name)) {
            throw support::KeyError(support::py_repr(name));
        }
        Json& entry = (*children)[name];
        if (!entry.is_object() || !entry.contains("children")) {
            throw support::KeyError("'children'");
        }
        children = &entry["children"];
    }
    // All entries go in before the first run, so each sub-agent already finds its siblings in the
    // shared outline. An entry of the same name at this level would be replaced, along with its
    // children.
    for (const auto& [name, ids] : final_request) {
        (*children)[name] = Json{{"components", ids}, {"children", Json::object()}};
    }

    for (const auto& [name, ids] : final_request) {
        // At depth 1 the line is indented by two spaces and marked "└─"; at depth 0 it has no
        // indent and the marker "→". max() keeps a negative depth from becoming a huge size_t.
        const std::string indent(2 * static_cast<std::size_t>(std::max(deps.current_depth, 0)),
                                 ' ');
        const char* arrow = deps.current_depth > 0 ? "└─" : "→";
        logger().info("%s%s Generating documentation for sub-module: %s", indent, arrow, name);
        deps.current_module_name = name;
        deps.path_to_current_module.push_back(name);
        deps.current_depth += 1;
        // Undoes the push and the increment at the end of each pass, also when the run throws, so
        // the next sub-module starts from the parent's path and not from its sibling's.
        struct Step {
            QuillmereDeps& deps;
            ~Step() {
                deps.path_to_current_module.pop_back();
                deps.current_depth -= 1;
            }
        } step{deps};
        // Blocks until the sub-module's run is finished. It is handed the same outline pointer, so
        // entries added by deeper delegations are there for the report below.
        _backend->_run_module_agent_sync({
            .module_name = name,
            .components = deps.components,
            .core_component_ids = ids.get<std::vector<std::string>>(),
            .module_path = deps.path_to_current_module,
            .working_dir = deps.absolute_docs_path,
            .start_depth = deps.current_depth,
            .unit_outline = deps.unit_outline,
        });
    }
    return title_smith::sub_module_report(plan.name_map, plan.skipped, deps.absolute_docs_path,
                                          deps.unit_outline.get(), parent_name, parent_path,
                                          layout);
}

}  // namespace quillmere::be::tern_armory
