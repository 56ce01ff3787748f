// quillmere document REPO --graph F --tree F --docs D [...]: documents every module of the tree
// with coding agents, leaf modules first, then the whole repository, and puts the pages where the
// layout expects them. Modules whose page exists are skipped, so a re-run resumes.
#include <errno.h>
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>

#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/agent_failure.hpp"
#include "app/cli_support.hpp"
#include "app/commands.hpp"
#include "app/run_lock.hpp"
#include "src/be/dependency_analyzer/models/core.hpp"
#include "src/be/module_tree.hpp"
#include "src/be/page_atlas.hpp"
#include "src/be/tern_bridge.hpp"
#include "src/be/title_smith.hpp"
#include "src/config.hpp"
#include "src/utils.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/paths.hpp"
#include "support/text.hpp"

namespace quillmere::app {

namespace {

namespace page_atlas = be::page_atlas;
namespace title_smith = be::title_smith;
using support::Json;

struct DocumentOptions {
    std::string repo;
    std::string graph;
    std::string tree;
    std::string docs;
    std::string provider = "claude";
    std::string model;
    std::string layout;
    int max_depth = config::Config{}.max_depth;
    int max_token_per_leaf_module = config::Config{}.max_token_per_leaf_module;
};

std::vector<std::string> core_ids(const Json& tree, const std::vector<std::string>& path) {
    const Json* level = &tree;
    const Json* entry = nullptr;
    for (const std::string& name : path) {
        entry = &(*level)[name];
        if (!entry->contains("children")) {
            break;
        }
        level = &(*entry)["children"];
    }
    std::vector<std::string> ids;
    if (entry != nullptr && entry->contains("components") && (*entry)["components"].is_array()) {
        for (const Json& id : (*entry)["components"]) {
            if (id.is_string()) {
                ids.push_back(id.get<std::string>());
            }
        }
    }
    return ids;
}

// Whether a module tree's entries look like component records (an id or source code, and
// neither "components" nor "children"): the component graph given as the tree.
bool looks_like_components(const Json& tree) {
    bool component = false;
    for (const auto& [name, entry] : tree.items()) {
        if (!entry.is_object()) {
            continue;
        }
        if (entry.contains("components") || entry.contains("children")) {
            return false;
        }
        component = component || entry.contains("id") || entry.contains("source_code");
    }
    return component;
}

Json checked_tree(const std::string& path, const std::string& what) {
    Json tree = reading(path, [&] { return quillmere::utils::file_manager::load_json(path); });
    if (!tree.is_object()) {
        throw support::ValueError("The module tree " + path + " is not a JSON object.");
    }
    if (looks_like_components(tree)) {
        throw support::ValueError(path +
                                  " holds component records (ids and source code), not a "
                                  "module tree" +
                                  what);
    }
    // A module name that would put a page outside the docs folder, or into a folder of
    // quillmere's own, refuses the whole run up front, before any page is looked for.
    if (const auto fault = title_smith::module_name_fault(tree)) {
        throw support::ValueError("Cannot document the module tree " + path + ": " + *fault);
    }
    return tree;
}

// Whether every module of `given`, with its components, is in `saved` (which may hold more:
// the sub-modules that earlier runs added).
bool tree_holds(const Json& saved, const Json& given) {
    if (!saved.is_object() || !given.is_object()) {
        return saved == given;
    }
    for (const auto& [name, entry] : given.items()) {
        const auto found = saved.find(name);
        if (found == saved.end()) {
            return false;
        }
        if (!entry.is_object() || !found->is_object()) {
            if (entry != *found) {
                return false;
            }
            continue;
        }
        if (entry.value("components", Json()) != found->value("components", Json()) ||
            !tree_holds(found->value("children", Json::object()),
                        entry.value("children", Json::object()))) {
            return false;
        }
    }
    return true;
}

// The module tree of the run: the docs folder's own (it holds earlier sub-modules), else the
// given one, saved there with the layout recorded.
Json prepare_docs(const DocumentOptions& options, const Json& given) {
    const std::string tree_path = support::join(options.docs, config::UNIT_OUTLINE_FILENAME);
    if (support::exists(tree_path)) {
        Json saved = checked_tree(tree_path, ": remove it to start over from --tree");
        if (!tree_holds(saved, given)) {
            std::cout << "Note: the docs folder's module tree " << tree_path << " differs from "
                      << options.tree << "; the docs folder's tree is used. To start over from "
                      << options.tree << ", remove " << tree_path
                      << " (or use a new docs folder).\n";
        }
        return saved;
    }
    quillmere::utils::file_manager::save_json(given, tree_path);
    const std::string metadata_path = support::join(options.docs, "metadata.json");
    if (!support::exists(metadata_path)) {
        const std::string layout =
            options.layout.empty() ? page_atlas::DEFAULT_LAYOUT : options.layout;
        quillmere::utils::file_manager::save_json(Json{{"generation_info", {{"layout", layout}}}},
                                                  metadata_path);
    }
    return given;
}

// "1 turn", "3 turns".
std::string counted(long long count, const std::string& noun) {
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

std::string money(const Json& usage) {
    return fmt::format("${:.4f}", usage.value("cost_usd", 0.0));
}

// From its construction on, SIGINT and SIGTERM are blocked in this thread and every thread it
// starts later, and a watcher thread takes them: it calls `report` with the signal, then ends the
// process as the signal would (the agent programs are stopped first, by the handler their
// launcher installed). Construct it before any other thread starts.
class StopOnSignal {
public:
    explicit StopOnSignal(std::function<void(int)> report) {
        sigset_t signals;
        sigemptyset(&signals);
        sigaddset(&signals, SIGINT);
        sigaddset(&signals, SIGTERM);
        ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
        auto state = state_;
        state->report = std::move(report);
        std::thread([state, signals] {
            int signal_number = 0;
            if (::sigwait(&signals, &signal_number) != 0) {
                return;
            }
            {
                std::lock_guard guard(state->lock);
                if (state->report) {
                    state->report(signal_number);
                }
            }
            sigset_t taken;
            sigemptyset(&taken);
            sigaddset(&taken, signal_number);
            ::pthread_sigmask(SIG_UNBLOCK, &taken, nullptr);
            ::raise(signal_number);
        }).detach();
    }
    // The report refers to the run's state: after the run a signal ends the process silently.
    ~StopOnSignal() {
        std::lock_guard guard(state_->lock);
        state_->report = nullptr;
    }
    StopOnSignal(const StopOnSignal&) = delete;
    StopOnSignal& operator=(const StopOnSignal&) = delete;

private:
    struct State {
        std::mutex lock;
        std::function<void(int)> report;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

int run_document(const DocumentOptions& options) {
    // Everything that can be checked is checked before the docs folder is touched: the files,
    // and the agent program (the backend refuses a program that is not on PATH).
    const Json given = checked_tree(options.tree, ": --graph and --tree may be swapped");
    auto components = std::make_shared<const be::dependency_analyzer::models::core::ComponentGraph>(
        reading(options.graph, [&] {
            const Json graph = support::load_file(options.graph);
            if (graph.is_object() && !graph.empty() && !looks_like_components(graph)) {
                throw support::ValueError(
                    options.graph +
                    " holds a module tree, not component records: --graph and "
                    "--tree may be swapped");
            }
            return be::dependency_analyzer::models::core::load_component_graph(options.graph);
        }));
    const std::string docs = support::abspath(options.docs);
    const std::string metadata_path = support::join(docs, "metadata.json");
    const std::string layout = support::exists(metadata_path) ? page_atlas::docs_layout(docs)
                               : options.layout.empty() ? std::string(page_atlas::DEFAULT_LAYOUT)
                                                        : options.layout;

    config::Config config;
    config.provider = backend_provider(options.provider);
    config.main_model = options.model;
    config.repo_path = options.repo;
    config.max_depth = options.max_depth;
    config.max_token_per_leaf_module = options.max_token_per_leaf_module;
    config.layout = layout;
    be::tern_bridge::TernBridge backend(config);

    support::make_dirs(docs);
    RunLock lock(docs);
    const Json tree = prepare_docs(
        {options.repo, options.graph, options.tree, docs, options.provider, options.model,
         options.layout, options.max_depth, options.max_token_per_leaf_module},
        given);

    std::mutex print_lock;
    Json total = Json{{"input_tokens", 0}, {"output_tokens", 0}, {"cost_usd", 0.0}};
    int ran = 0;
    int failed = 0;
    const std::string program = program_name(options.provider);
    // Set when a failure would repeat for every further module: the run stops there.
    bool stop = false;

    std::cout << "Documenting " << support::abspath(options.repo) << " into " << docs << " ("
              << layout << " layout, provider " << program << ")\n";
    // Module paths children first, siblings in key order.
    std::vector<std::vector<std::string>> order;
    be::module_tree::walk_leaf_first(
        tree, [&order](const auto& path, const Json&) { order.push_back(path); });
    const page_atlas::PlaceIndex places = page_atlas::tree_place_index(tree);
    // The pages that exist, each folder listed once; forgotten whenever an agent may have written.
    page_atlas::ExistingPages existing(docs);
    const std::string overview = support::join(docs, config::OVERVIEW_FILENAME);

    // The runs this invocation plans: every module without a page, then the overview. Delegated
    // sub-modules are not planned; they show under the module that hands them on.
    int planned = support::exists(overview) ? 0 : 1;
    for (const auto& module_path : order) {
        planned += page_atlas::find_doc(docs, module_path.back(), places, existing) ? 0 : 1;
    }
    int started = 0;
    std::vector<std::string> current;  // the planned run going on
    const auto is_planned = [&current](const std::vector<std::string>& module_path) {
        return module_path == current;
    };
    const auto shown = [](const std::vector<std::string>& module_path) {
        return module_path.empty() ? std::string("overview (the whole repository)")
                                   : support::join(module_path, "/");
    };
    backend.on_module_start = [&](const std::string& /*module_name*/,
                                  const std::vector<std::string>& module_path) {
        std::lock_guard guard(print_lock);
        if (is_planned(module_path)) {
            std::cout << "[" << ++started << "/" << planned << "] " << shown(module_path) << "\n";
        } else {
            std::cout << "      ↳ " << shown(module_path) << " (sub-module)\n";
        }
    };
    backend.on_module_run = [&](const be::tern_bridge::RunReport& report) {
        std::lock_guard guard(print_lock);
        const std::string indent = is_planned(report.module_path) ? "      " : "        ";
        if (!report.completed) {
            ++failed;
            const AgentFailure failure = explain_failure(
                program, report.error, report.program_message, report.program_started);
            std::cout << indent << "failed after " << fmt::format("{:.1f}", report.seconds)
                      << " s: " << report.error << "\n"
                      << describe_failure(program, failure, indent + "  ");
            stop = stop || failure.repeats;
            return;
        }
        ++ran;
        total["input_tokens"] =
            total["input_tokens"].get<long long>() + report.usage.value("input_tokens", 0LL);
        total["output_tokens"] =
            total["output_tokens"].get<long long>() + report.usage.value("output_tokens", 0LL);
        total["cost_usd"] = total["cost_usd"].get<double>() + report.usage.value("cost_usd", 0.0);
        std::cout << indent << "done in " << fmt::format("{:.1f}", report.seconds)
                  << " s: " << counted(report.meta.value("turns", 0), "turn") << ", "
                  << counted(report.meta.value("tool_calls", 0), "tool call") << ", "
                  << report.usage.value("input_tokens", 0LL) << " in / "
                  << report.usage.value("output_tokens", 0LL) << " out tokens, "
                  << money(report.usage) << " (run so far " << money(total) << ")\n";
    };

    // Ended by SIGINT or SIGTERM: say what is kept and how to go on, then end by the signal.
    const StopOnSignal on_signal([&](int signal_number) {
        std::lock_guard guard(print_lock);
        std::cout << "\nInterrupted by " << (signal_number == SIGINT ? "SIGINT" : "SIGTERM")
                  << " after writing " << counted(ran, "page")
                  << " in this run; the pages written are kept. Run the same command again to "
                     "resume."
                  << std::endl;
    });

    int skipped = 0;
    int errors = 0;
    // A resumed run skips thousands of modules in a row: their lines go out together, not one
    // write each, before the next agent starts and at the end.
    std::string skipped_lines;
    const auto print_skipped = [&] {
        std::cout << skipped_lines << std::flush;
        skipped_lines.clear();
    };
    for (const auto& module_path : order) {
        if (stop) {
            break;
        }
        const std::string& name = module_path.back();
        if (page_atlas::find_doc(docs, name, places, existing)) {
            ++skipped;
            skipped_lines += "  skipped " + support::join(module_path, "/") + " (page exists)\n";
            continue;
        }
        print_skipped();
        {
            std::lock_guard guard(print_lock);
            current = module_path;
        }
        try {
            backend
                .run_module_agent(name, components, core_ids(tree, module_path), module_path, docs)
                .get();
        } catch (const std::exception&) {
            ++errors;  // reported by on_module_run; the next module goes on
        }
        existing.forget();
    }
    print_skipped();

    // The whole repository, under the repository folder's name made unique in the tree.
    std::string repo_name = title_smith::sanitize_module_name(
        support::path_name(support::normpath(support::abspath(options.repo))));
    Json current_tree = page_atlas::load_unit_outline(docs);
    repo_name = title_smith::resolve_unique_name(
        repo_name, std::nullopt, title_smith::collect_unit_outline_names(current_tree));
    if (stop) {
        std::cout << "Stopped after the first failure: " << program
                  << " would fail the same way for every module. The pages written so far are "
                     "kept; run the same command again to go on.\n";
    } else if (support::exists(overview)) {
        ++skipped;
        std::cout << "  skipped " << repo_name << " (whole repository: overview.md exists)\n";
    } else {
        {
            std::lock_guard guard(print_lock);
            current.clear();
        }
        try {
            backend.run_module_agent(repo_name, components, {}, {}, docs).get();
            const std::string written = support::join(docs, repo_name + ".md");
            if (support::is_file(written)) {
                if (::rename(written.c_str(), overview.c_str()) != 0) {
                    support::raise_os_error(errno, written);
                }
            }
        } catch (const std::exception&) {
            ++errors;
        }
        existing.forget();
        // The overview's agent may have saved another outline.
        current_tree = page_atlas::load_unit_outline(docs);
    }
    // Organizing moves pages, never the outline: the tree read here holds for both steps.
    page_atlas::organize_docs(docs, layout, &current_tree, &existing);

    const std::vector<std::string> missing = title_smith::find_missing_module_docs(
        current_tree, docs, /*overview_required=*/true, &existing);
    std::cout << "Total: " << ran << " ran, " << skipped << " skipped, " << failed << " failed; "
              << total["input_tokens"].get<long long>() << " in / "
              << total["output_tokens"].get<long long>() << " out tokens, " << money(total) << "\n";
    if (missing.empty()) {
        std::cout << "All pages are present.\n";
        if (errors == 0 && failed == 0) {
            // The agents' pages do not link to one another yet.
            std::cout << "To link the pages to one another, run: quillmere crosslink " << docs
                      << "\n";
        }
    } else {
        std::cout << "Missing pages: " << support::join(missing, ", ") << "\n";
    }
    return missing.empty() && errors == 0 && failed == 0 ? 0 : 1;
}

// The docs folder may be missing, since the run makes it, but what stands at its place or at the
// place of a folder above it (a dangling link included) must be a folder.
std::string refuse_non_folder(std::string& path) {
    const std::string absolute = support::abspath(path);
    for (std::string place = absolute;; place = support::dirname(place)) {
        if (support::exists(place) || support::is_symlink(place)) {
            return support::is_dir(place) ? ""
                                          : (place == absolute ? path : place) + " is not a folder";
        }
        if (place == "/") {
            return "";
        }
    }
}

}  // namespace

void add_document_command(CLI::App& app) {
    CLI::App* command = app.add_subcommand(
        "document",
        "Document every module of a module tree with coding agents, then the whole repository");
    auto options = std::make_shared<DocumentOptions>();
    command->add_option("REPO", options->repo, "The repository to document")
        ->required()
        ->check(CLI::ExistingDirectory);
    command
        ->add_option("--graph", options->graph,
                     "The component graph: a JSON object of component records by id, as the "
                     "host's dependency analyser writes it (examples/shop-graph.json is one)")
        ->required()
        ->check(CLI::ExistingFile);
    command
        ->add_option("--tree", options->tree,
                     "The module tree: a JSON object of modules with their \"components\" and "
                     "\"children\", as the host's clustering writes it (examples/shop-tree.json is "
                     "one); once saved in the docs folder as unit_outline.json, that copy is used")
        ->required()
        ->check(CLI::ExistingFile);
    command->add_option("--docs", options->docs, "The docs folder (created when missing)")
        ->required()
        ->check(CLI::Validator(refuse_non_folder, "DIR"));
    add_provider_option(command, options->provider, DOCUMENTING_PROGRAMS);
    command->add_option("--model", options->model, "The model (default: the program's own)");
    command
        ->add_option("--layout", options->layout,
                     "Page layout of new docs (default: hierarchical; a recorded layout stays)")
        ->check(CLI::IsMember({page_atlas::LAYOUT_HIERARCHICAL, page_atlas::LAYOUT_FLAT}));
    command->add_option("--max-depth", options->max_depth, "Deepest level of sub-modules")
        ->capture_default_str();
    command
        ->add_option("--max-token-per-leaf-module", options->max_token_per_leaf_module,
                     "Modules whose core code has fewer tokens write their page alone")
        ->capture_default_str();
    add_verbose_flag(command);
    command->callback([options] {
        const int status = run_document(*options);
        if (status != 0) {
            throw CLI::RuntimeError(status);
        }
    });
}

}  // namespace quillmere::app
