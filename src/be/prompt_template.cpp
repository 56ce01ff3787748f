/*
 * Builds the system and user prompts of documentation agents by joining fixed text with the
 * caller's values. Both public system prompt functions go through one shared builder and differ
 * only in the delegation flag they pass. The user prompt is assembled on its own from the
 * component listing, the module path and the rendered module tree. Both kinds take the page path
 * from the same helper, so they name the same page only when the caller gives both the same module
 * name, path and layout.
 */
#include "src/be/prompt_template.hpp"

#include "src/be/cluster_modules.hpp"
#include "src/be/module_tree.hpp"
#include "src/be/page_atlas.hpp"

namespace quillmere::be::prompt_template {

namespace {

std::string page_of(const std::string& module_name, const std::vector<std::string>& module_path,
                    const std::string& layout) {
    return page_atlas::module_doc_file(module_name, module_path, layout);
}

// Speaks of "the page path above", so it has to follow the "Page to write" line in the prompt.
const char* const WRITING_RULES =
    "Write the page with the `str_replace_editor` tool: working_dir \"docs\", command \"create\", "
    "and the page path above as `path`, relative to the docs folder (never an absolute path). "
    "Refine it with `view`, `str_replace`, `insert` and `undo_edit`. Only Markdown pages in the "
    "docs folder can be changed; with working_dir \"repo\" only `view` is allowed, for reading "
    "the repository.\n"
    "Read the source of components with `read_code_components`, giving ids like "
    "`path/to/file.py::Name`.\n";

const char* const MERMAID_RULES =
    "Mermaid diagrams:\n"
    "- put each diagram in a ```mermaid fence and close every fence;\n"
    "- begin with a diagram type (flowchart TD, sequenceDiagram, classDiagram, stateDiagram-v2, "
    "erDiagram, ...);\n"
    "- put a node or edge label that holds parentheses, brackets, braces or quotes in double "
    "quotes: A[\"parse(text)\"], A -->|\"calls (x)\"| B;\n"
    "- never name a node `end`, and end no statement with an arrow;\n"
    "- after every change the editor reports the page's Mermaid problems: fix each one.\n";

std::string system_prompt(const std::string& module_name, const std::string& custom_instructions,
                          const std::vector<std::string>& module_path, const std::string& layout,
                          bool may_delegate) {
    std::string text =
        "You are a documentation agent. You write the documentation page of one module of a code "
        "repository: `" +
        module_name + "`.\n\nPage to write: `" + page_of(module_name, module_path, layout) +
        "`\n\n" + WRITING_RULES + "\n";
    // Just one of the two paragraphs goes in, so the built-in text names the delegation tool only
    // to agents that may delegate.
    if (may_delegate) {
        text +=
            "This module is large. Where parts of it form coherent sub-modules, call "
            "`generate_sub_module_documentation` with a mapping from each sub-module's name to its "
            "core component ids: a sub-agent writes each sub-module's page. Then link the saved "
            "pages from your page as the tool's report says, and document the rest yourself.\n\n";
    } else {
        text += "Write the whole page yourself; this module has no sub-modules to delegate.\n\n";
    }
    text += MERMAID_RULES;
    if (!custom_instructions.empty()) {
        text += "\nAdditional instructions:\n" + custom_instructions + "\n";
    }
    return text;
}

// Appends one line per module, parents before children. `path` is a working buffer shared by the
// whole recursion: each name is pushed before its line is written and popped after its children,
// so the caller gets it back as it was. It must start empty, since its size sets the indent: with
// {"a", "b"} the line for b gets 2 * (2 - 1) = 2 spaces.
void render_tree(const support::Json& level, const std::vector<std::string>& current,
                 std::vector<std::string>& path, std::string& out) {
    if (!level.is_object()) {
        return;
    }
    for (const auto& [name, entry] : level.items()) {
        path.push_back(name);
        out += std::string(2 * (path.size() - 1), ' ') + "- " + name;
        // Compares the whole path, not the name, so a namesake under another parent is not marked.
        // An empty `current` marks nothing, as `path` holds at least one name here.
        if (path == current) {
            out += "  <- current module";
        }
        out += "\n";
        if (const support::Json* children = module_tree::children_of(entry)) {
            render_tree(*children, current, path, out);
        }
        path.pop_back();
    }
}

}  // namespace

std::string format_system_prompt(const std::string& module_name,
                                 const std::string& custom_instructions,
                                 const std::vector<std::string>& module_path,
                                 const std::string& layout) {
    return system_prompt(module_name, custom_instructions, module_path, layout, true);
}

std::string format_leaf_system_prompt(const std::string& module_name,
                                      const std::string& custom_instructions,
                                      const std::vector<std::string>& module_path,
                                      const std::string& layout) {
    return system_prompt(module_name, custom_instructions, module_path, layout, false);
}

std::string format_user_prompt(const UserPromptOptions& options) {
    // Takes the place of a null graph pointer. Both arms of the conditional below are const
    // lvalues of one type, so choosing between them copies no graph.
    static const dependency_analyzer::models::core::ComponentGraph no_components;
    const auto [listing, code] = cluster_modules::format_potential_core_components(
        options.core_component_ids, options.components ? *options.components : no_components);
    std::string text = "Document the module `" + options.module_name + "`";
    // An empty path stands for the whole repository; {"core", "io"} is written as "core / io".
    if (!options.module_path.empty()) {
        std::string joined;
        for (const std::string& name : options.module_path) {
            joined += (joined.empty() ? "" : " / ") + name;
        }
        text += " (module path: " + joined + ")";
    } else {
        text += " (the whole repository)";
    }
    text += ".\n\nPage to write: `" +
            page_of(options.module_name, options.module_path, options.layout) + "`\n\n";
    text += "Core components, by file:\n" + (listing.empty() ? std::string("(none)\n") : listing);
    // The null test must come first, as the later ones dereference the pointer. A null, non-object
    // or empty outline drops the heading along with the tree.
    if (options.unit_outline && options.unit_outline->is_object() &&
        !options.unit_outline->empty()) {
        std::string tree;
        std::vector<std::string> path;
        render_tree(*options.unit_outline, options.module_path, path, tree);
        text += "\nModule tree:\n" + tree;
    }
    return text;
}

}  // namespace quillmere::be::prompt_template
