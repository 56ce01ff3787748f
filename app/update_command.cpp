// quillmere update REPO --docs DIR --graph FILE [...]: the host's update driver in small. It
// takes the update options from a rung, keeps the previous component graph as a snapshot beside
// the current one, gives changed components that no module tracks an owner, has update agents
// fix the pages that name renamed or deleted components or link to missing pages, rebuilds the
// index of page references, and prints what it did as one JSON document.
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/agent_failure.hpp"
#include "app/cli_support.hpp"
#include "app/commands.hpp"
#include "app/run_lock.hpp"
#include "src/be/page_atlas.hpp"
#include "src/be/tern_bridge.hpp"
#include "src/be/updater/citation_ledger.hpp"
#include "src/be/updater/drift_probe.hpp"
#include "src/be/updater/edge_vault.hpp"
#include "src/be/updater/graph_diff.hpp"
#include "src/be/updater/options.hpp"
#include "src/be/updater/ownership.hpp"
#include "src/be/updater/record.hpp"
#include "src/config.hpp"
#include "src/utils.hpp"
#include "support/errors.hpp"
#include "support/json.hpp"
#include "support/paths.hpp"
#include "support/text.hpp"

namespace quillmere::app {

namespace {

namespace core = be::dependency_analyzer::models::core;
namespace updater = be::updater;
using support::Json;

struct UpdateArguments {
    std::string repo;
    std::string docs;
    std::string graph;
    std::string old_graph;
    std::string old_tree;
    std::string rung = "3";
    std::vector<std::string> settings;  // NAME=JSON
    std::string provider = "claude";
    std::string model;
};

// Where the analyser keeps its graph files for this docs folder.
std::string graph_folder(const std::string& docs_dir) {
    return support::join({docs_dir, "temp", "dependency_graphs"});
}

std::vector<updater::options::Override> overrides_of(const std::vector<std::string>& settings) {
    std::vector<updater::options::Override> overrides;
    for (const std::string& setting : settings) {
        const std::size_t equals = setting.find('=');
        if (equals == std::string::npos || equals == 0) {
            throw support::ValueError("--set takes NAME=JSON, got " + support::py_repr(setting));
        }
        const std::string name = setting.substr(0, equals);
        try {
            overrides.emplace_back(name, support::loads(setting.substr(equals + 1)));
        } catch (const support::JSONDecodeError& error) {
            throw support::ValueError("--set " + name + ": the value is not JSON (" +
                                      error.message() + ")");
        }
    }
    return overrides;
}

// The update agents' backend, which stops starting agents once one failed in a way that would
// repeat for every page (the program missing, not logged in, refusing to start): each later page
// is recorded as failed at once, with the first failure's text.
class StopOnRepeatingFailure : public be::backend::LLMBackend {
public:
    StopOnRepeatingFailure(std::shared_ptr<be::tern_bridge::TernBridge> backend,
                           std::string program)
        : backend_(std::move(backend)), program_(std::move(program)) {}

    std::string complete(const std::string& prompt, const std::optional<std::string>& model,
                         const std::optional<std::string>& system_prompt) override {
        return backend_->complete(prompt, model, system_prompt);
    }
    std::future<be::backend::ModuleTree> run_module_agent(
        const std::string& module_name, std::shared_ptr<const core::ComponentGraph> components,
        const std::vector<std::string>& core_component_ids,
        const std::vector<std::string>& module_path, const std::string& working_dir) override {
        return backend_->run_module_agent(module_name, components, core_component_ids, module_path,
                                          working_dir);
    }
    std::future<be::backend::AgentReply> run_update_agent(
        const std::string& system_prompt, const std::string& user_prompt,
        std::shared_ptr<be::agent_tools::deps::QuillmereDeps> deps) override {
        if (std::optional<std::string> first = stopped()) {
            std::promise<be::backend::AgentReply> refused;
            refused.set_exception(std::make_exception_ptr(
                support::RuntimeError("not run: an earlier update agent failed in a way that "
                                      "repeats for every page (" +
                                      *first + ")")));
            return refused.get_future();
        }
        auto running = backend_->run_update_agent(system_prompt, user_prompt, deps);
        return std::async(std::launch::deferred, [this, running = std::move(running)]() mutable {
            try {
                return running.get();
            } catch (const std::exception& error) {
                note(error);
                throw;
            }
        });
    }

private:
    std::optional<std::string> stopped() {
        std::lock_guard guard(lock_);
        return first_repeating_;
    }
    void note(const std::exception& error) {
        const AgentFailure failure = explain_failure(program_, error);
        std::lock_guard guard(lock_);
        // The report on standard output is one JSON document: what the program said goes to
        // standard error.
        std::cerr << "quillmere: an update agent failed: " << error.what() << "\n"
                  << describe_failure(program_, failure, "  ");
        if (failure.repeats && !first_repeating_) {
            first_repeating_ = error.what();
            std::cerr << "quillmere: stopping: " << program_
                      << " would fail the same way for every page; no further update agent "
                         "runs. Pages already fixed are kept.\n";
        }
    }

    std::shared_ptr<be::tern_bridge::TernBridge> backend_;
    std::string program_;
    std::mutex lock_;
    std::optional<std::string> first_repeating_;
};

Json load_tree(const std::string& path) {
    Json tree = reading(path, [&] { return quillmere::utils::file_manager::load_json(path); });
    if (!tree.is_object()) {
        throw support::ValueError("The module tree " + path + " is not a JSON object.");
    }
    return tree;
}

// A --set value that the update would misread (a text for a count, a number for a switch) is a
// usage error: the message names the option and the run ends with status 2 before it starts.
std::optional<int> refuse_bad_values(const std::vector<updater::options::Override>& overrides) {
    try {
        for (const auto& [name, value] : overrides) {
            updater::options::check_override(name, value);
        }
    } catch (const support::ValueError& error) {
        std::cerr << "quillmere: error: " << error.message()
                  << "\nRun 'quillmere update --help' to see the options.\n";
        return EXIT_USAGE;
    }
    return std::nullopt;
}

int run_update(const UpdateArguments& arguments) {
    const std::string& docs = arguments.docs;  // handed on as given, relative or not
    const std::vector<updater::options::Override> overrides = overrides_of(arguments.settings);
    if (const std::optional<int> status = refuse_bad_values(overrides)) {
        return *status;
    }
    RunLock lock(support::abspath(docs));
    const updater::options::UpdateOptions options =
        updater::options::UpdateOptions::from_rung(Json(arguments.rung), overrides);

    // The previous graph: given, or the graph the last successful update saved. It becomes the
    // snapshot, and the current graph the saved one, only when this run succeeds: a failed run
    // leaves both, so that the same command compares the same graphs again.
    const std::string graphs = graph_folder(docs);
    const std::string graph_path = updater::edge_vault::graph_file_path(graphs, arguments.repo);
    core::ComponentGraph old_graph;
    if (!arguments.old_graph.empty()) {
        old_graph = reading(arguments.old_graph,
                            [&] { return updater::edge_vault::load_graph(arguments.old_graph); });
    } else {
        const std::optional<std::string> snapshot =
            support::exists(graph_path) ? std::optional<std::string>(graph_path)
                                        : updater::edge_vault::find_any_graph_file(graphs);
        if (!snapshot) {
            throw support::RuntimeError("No previous component graph in " + graphs +
                                        ": pass the graph the docs were written from with "
                                        "--old-graph FILE.");
        }
        old_graph = reading(*snapshot, [&] { return updater::edge_vault::load_graph(*snapshot); });
    }
    // The current graph goes where the analyser would have written it.
    auto graph = std::make_shared<const core::ComponentGraph>(
        reading(arguments.graph, [&] { return updater::edge_vault::load_graph(arguments.graph); }));
    const updater::graph_diff::GraphDiff diff = updater::graph_diff::diff_graphs(old_graph, *graph);

    auto tree =
        std::make_shared<Json>(load_tree(support::join(docs, config::UNIT_OUTLINE_FILENAME)));
    const Json old_tree = arguments.old_tree.empty() ? *tree : load_tree(arguments.old_tree);
    const updater::ownership::Adoptions adoptions = updater::ownership::close_ownership({
        .diff = diff,
        .old_tree = old_tree,
        .new_tree = *tree,
        .old_graph = old_graph,
        .new_graph = *graph,
        .opts = options,
    });

    auto record = std::make_shared<updater::record::UpdateRecord>();
    Json scan = nullptr;
    if (support::py_truth(options.use_drift_probe)) {
        config::Config config;
        config.provider = backend_provider(arguments.provider);
        config.main_model = arguments.model;
        config.repo_path = arguments.repo;
        config.layout = be::page_atlas::docs_layout(docs);
        auto backend = std::make_shared<StopOnRepeatingFailure>(
            std::make_shared<be::tern_bridge::TernBridge>(config),
            program_name(arguments.provider));
        updater::drift_probe::DriftProber prober(config, backend, docs, graph, tree, record);
        scan = prober.run(diff, old_graph, {}, {}, {}).get();
    }

    const Json index = updater::citation_ledger::build_citation_ledger(docs, *graph, tree.get());
    const std::string index_path = updater::citation_ledger::save_citation_ledger(index, docs);

    Json adopted = Json::object();
    for (const auto& [component_id, adoption] : adoptions) {
        adopted[component_id] = adoption.to_dict();
    }
    const Json report = {{"options", options.to_dict()},
                         {"adoptions", std::move(adopted)},
                         {"scan", std::move(scan)},
                         {"record", record->to_dict()},
                         {"index_path", index_path}};
    std::cout << support::dumps(report, {.indent = 2, .ensure_ascii = false}) << "\n";
    for (const auto& verdict : record->verdicts) {
        if (verdict.verdict == "error") {
            std::cerr << "quillmere: the update did not succeed; the saved component graph in "
                      << graphs << " is left as it was, so the same command tries again.\n";
            return 1;
        }
    }
    // The current graph goes where the analyser would have written it, the one before it to
    // the snapshot.
    updater::edge_vault::snapshot_old_graph(graphs, arguments.repo);
    updater::edge_vault::save_graph(*graph, graph_path);
    updater::edge_vault::prune_superseded_graphs(graphs, graph_path);
    return 0;
}

}  // namespace

void add_update_command(CLI::App& app) {
    CLI::App* command = app.add_subcommand(
        "update", "Bring an existing docs folder up to date after the code changed");
    auto arguments = std::make_shared<UpdateArguments>();
    command->add_option("REPO", arguments->repo, "The repository")
        ->required()
        ->check(CLI::ExistingDirectory);
    command->add_option("--docs", arguments->docs, "The docs folder to update")
        ->required()
        ->check(CLI::ExistingDirectory);
    command
        ->add_option("--graph", arguments->graph,
                     "The current component graph: a JSON object of component records by id, as "
                     "the host's dependency analyser writes it after the code changed")
        ->required()
        ->check(CLI::ExistingFile);
    command
        ->add_option("--old-graph", arguments->old_graph,
                     "The graph the docs were written from (default: the snapshot of the graph "
                     "the last update kept)")
        ->check(CLI::ExistingFile);
    command
        ->add_option("--old-tree", arguments->old_tree,
                     "The previous module tree (default: the docs folder's unit_outline.json)")
        ->check(CLI::ExistingFile);
    command->add_option("--rung", arguments->rung, "The update rung (0, 1, 2, 3, 3b)")
        ->capture_default_str();
    command->add_option("--set", arguments->settings, "Override one update option: NAME=JSON");
    add_provider_option(command, arguments->provider, DOCUMENTING_PROGRAMS);
    command->add_option("--model", arguments->model, "The model (default: the program's own)");
    add_verbose_flag(command);
    command->callback([arguments] {
        const int status = run_update(*arguments);
        if (status != 0) {
            throw CLI::RuntimeError(status);
        }
    });
}

}  // namespace quillmere::app
