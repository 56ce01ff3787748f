// quillmere crosslink DOCS [--tree FILE] [--graph FILE]: weaves the links between the pages of a
// docs folder (repairs, first mentions, related-pages blocks) and prints the pass's summary.
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "app/cli_support.hpp"
#include "app/commands.hpp"
#include "app/run_lock.hpp"
#include "src/be/dependency_analyzer/models/core.hpp"
#include "src/be/pagebinder.hpp"
#include "support/errors.hpp"
#include "support/json.hpp"
#include "support/paths.hpp"

namespace quillmere::app {

namespace {

// Loads the tree and the optional graph, then lets crosslink_docs work on the pages. Both inputs
// are read before that call, so an unreadable file stops the run with the pages untouched.
void run_crosslink(const std::string& docs_dir, const std::string& tree_file,
                   const std::string& graph_file) {
    // The pages may not move under a documentation or update run of the same folder.
    const RunLock lock(support::abspath(docs_dir));
    namespace core = be::dependency_analyzer::models::core;
    // A --tree path is used as given, not joined to the docs folder.
    const std::string tree_path =
        tree_file.empty() ? support::join(docs_dir, be::page_atlas::UNIT_OUTLINE_FILENAME)
                          : tree_file;
    // The reading wrapper puts the path into a parse error's text, so the user can tell which of
    // the two files is at fault.
    const support::Json tree = reading(tree_path, [&] { return support::load_file(tree_path); });
    // Valid JSON may still be a list or a number, which cannot map module names to entries.
    if (!tree.is_object()) {
        throw support::ValueError("the module tree in " + tree_path + " is not a JSON object");
    }
    // Stays empty without --graph, and crosslink_docs then gets a null pointer instead of an empty
    // graph.
    std::optional<core::ComponentGraph> graph;
    if (!graph_file.empty()) {
        graph = reading(graph_file, [&] { return core::load_component_graph(graph_file); });
    }
    const be::pagebinder::CrossLinkReport report =
        be::pagebinder::crosslink_docs(docs_dir, tree, graph ? &*graph : nullptr);
    std::cout << report.summary() << "\n";
}

}  // namespace

void add_crosslink_command(CLI::App& app) {
    CLI::App* command = app.add_subcommand(
        "crosslink",
        "Repair the links between the pages of a docs folder, link first mentions of modules, "
        "pages and components, and rebuild the related-pages blocks");
    // Shared strings, because the options and the callback use them after this function returns.
    auto docs_dir = std::make_shared<std::string>();
    auto tree_file = std::make_shared<std::string>();
    auto graph_file = std::make_shared<std::string>();
    // Only the folder is checked while parsing; a missing tree or graph file shows up when
    // run_crosslink reads it.
    command->add_option("DOCS", *docs_dir, "The docs folder")
        ->required()
        ->check(CLI::ExistingDirectory);
    command->add_option("--tree", *tree_file,
                        "The module tree document (default: unit_outline.json in DOCS)");
    command->add_option("--graph", *graph_file,
                        "The component graph file of the dependency analyser (default: none)");
    add_verbose_flag(command);
    command->callback(
        [docs_dir, tree_file, graph_file] { run_crosslink(*docs_dir, *tree_file, *graph_file); });
}

}  // namespace quillmere::app
