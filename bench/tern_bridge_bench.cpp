// What the agent backend adds to the agent programs it runs, and what a resumed
// `quillmere document` costs when every page exists.
//
//   tern_bridge_bench [--small N] [--large N] [--pages N]
//
// Fan-out: one module delegates N sub-modules (default 50 and 200) in a tree of 2,000 modules;
// each sub-agent is the test `claude` (tests/fakes/claude) making one `create` over MCP. Floor,
// measured in the same run: the same fake program with the same calls, N times, against one
// tool server that is already running. Targets: fan-out at most 1.25x its floor; the large fan-out
// at most 4.4x the small one, as its growth divided by the floor's own growth in the same run (the
// raw growths are printed beside it). Also printed: the backend's overhead per sub-agent in ms.
//
// Resume: `quillmere document` over a docs folder of 5,000 documented modules (no agent starts),
// against reading every page and the module tree once. Target: at most 3x.
//
// Times are CPU seconds of this process and of its children (the agent programs and `quillmere`
// run as children), with the wall clock printed beside. Each ratio is the median of 5 paired runs,
// the floor and the measured run alternated in this process so that both see the same load,
// printed with its min and max. The default sizes start about 2,500 runs of the test program,
// each about a second of CPU time (it calls jq and curl for every event): allow tens of minutes.
// Needs bash, curl and jq.
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/cpu_time.hpp"
#include "src/be/tern_armory.hpp"
#include "src/be/tern_bridge.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/logging.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
namespace support = quillmere::support;
namespace be = quillmere::be;
namespace bench = quillmere::bench;
using support::Json;

constexpr int TREE_MODULES = 2000;
constexpr int PAIRS = 5;

struct FanOut {
    fs::path root;
    std::shared_ptr<const be::dependency_analyzer::models::core::ComponentGraph> graph;
    Json tree;
    Json specs = Json::object();
};

FanOut make_fan_out(const fs::path& root, int sub_modules) {
    FanOut setup{root, nullptr, Json::object()};
    Json graph = Json::object();
    for (int index = 0; index < TREE_MODULES; ++index) {
        const std::string id = "pkg/m" + std::to_string(index) + ".py::M";
        graph[id] = Json{{"relative_path", "pkg/m" + std::to_string(index) + ".py"},
                         {"source_code", "class M: pass"}};
        setup.tree["m" + std::to_string(index)] =
            Json{{"components", Json::array({id})}, {"children", Json::object()}};
    }
    Json hub_ids = Json::array();
    for (int index = 0; index < sub_modules; ++index) {
        const std::string id = "hub/s" + std::to_string(index) + ".py::S";
        graph[id] = Json{{"relative_path", "hub/s" + std::to_string(index) + ".py"},
                         {"source_code", "class S:\n    def run(self): return 1\n"}};
        hub_ids.push_back(id);
        setup.specs["s" + std::to_string(index)] = Json::array({id});
    }
    // A module whose code lies in one file writes its page itself and may not delegate: the hub
    // keeps a file of its own so that even one sub-module is delegated.
    const std::string hub_own = "hub/__init__.py::Hub";
    graph[hub_own] = Json{{"relative_path", "hub/__init__.py"}, {"source_code", "class Hub: pass"}};
    hub_ids.push_back(hub_own);
    setup.tree["hub"] = Json{{"components", hub_ids}, {"children", Json::object()}};
    setup.graph = std::make_shared<const be::dependency_analyzer::models::core::ComponentGraph>(
        be::dependency_analyzer::models::core::graph_from_json(graph));
    support::write_bytes(
        (root / "scenario").string(),
        "@for hub\n@init\n@mcp-init\n@mcp-call generate_sub_module_documentation " +
            Json{{"sub_module_specs", setup.specs}}.dump() +
            "\n@result hub\n@next\n@init\n@mcp-init\n@create\n@result sub\n");
    // The floor's agents: the same program, each writing its page in one call. A scenario with a
    // section "@for" a module makes the test program read the prompt for the module's name on
    // every run (a subshell, sed and head: tens of milliseconds); the floor's has one as well,
    // so that this lookup is counted on both sides rather than as the backend's overhead.
    support::write_bytes((root / "floor-scenario").string(),
                         "@for hub\n@init\n@mcp-init\n@create\n@result page\n@next\n@init\n"
                         "@mcp-init\n@create\n@result page\n");
    return setup;
}

void reset_docs(const FanOut& setup) {
    fs::remove_all(setup.root / "docs");
    fs::create_directories(setup.root / "docs");
    fs::create_directories(setup.root / "repo");
    support::write_bytes((setup.root / "docs/unit_outline.json").string(), setup.tree.dump());
}

// The backend: the hub's agent delegates; the tool server runs one sub-agent per sub-module.
bench::Timing fan_out(const FanOut& setup, int sub_modules) {
    reset_docs(setup);
    ::setenv("FAKE_CLAUDE_SCENARIO", (setup.root / "scenario").c_str(), 1);
    quillmere::config::Config config;
    config.repo_path = (setup.root / "repo").string();
    config.max_token_per_leaf_module = 1;
    be::tern_bridge::TernBridge bridge(config);
    const auto ids = setup.tree["hub"]["components"].get<std::vector<std::string>>();
    const bench::Timing elapsed = bench::timed_with_children([&] {
        bridge._run_module_agent_sync({.module_name = "hub",
                                       .components = setup.graph,
                                       .core_component_ids = ids,
                                       .module_path = {"hub"},
                                       .working_dir = (setup.root / "docs").string()});
    });
    std::error_code missing;
    const auto pages = std::distance(fs::directory_iterator(setup.root / "docs/hub", missing),
                                     fs::directory_iterator());
    if (pages != sub_modules) {
        std::fprintf(stderr, "fan-out wrote %ld pages, expected %d\n", static_cast<long>(pages),
                     sub_modules);
        std::exit(1);
    }
    return elapsed;
}

// The floor: the same program runs (the delegating agent's own, then one per sub-module, each
// writing one page) against one tool server that is already running.
bench::Timing floor_runs(const FanOut& setup, int sub_modules) {
    reset_docs(setup);
    auto deps = std::make_shared<be::agent_tools::deps::QuillmereDeps>();
    deps->absolute_docs_path = (setup.root / "docs").string();
    deps->absolute_repo_path = (setup.root / "repo").string();
    deps->components = setup.graph;
    auto armory = std::make_shared<be::tern_armory::TernArmory>(deps, nullptr, false);
    auto server = armory->as_server();
    server->start();
    const std::string config_path = (setup.root / "mcp.json").string();
    support::write_bytes(
        config_path,
        Json{{"mcpServers", {{server->server_id(), {{"type", "http"}, {"url", server->url()}}}}}}
            .dump());
    ::setenv("FAKE_CLAUDE_SCENARIO", (setup.root / "floor-scenario").c_str(), 1);
    const bench::Timing elapsed = bench::timed_with_children([&] {
        for (int index = -1; index < sub_modules; ++index) {
            const std::string name = index < 0 ? "hub" : "s" + std::to_string(index);
            const std::string prompt = "Document the module `" + name + "`.\n\nPage to write: `" +
                                       (index < 0 ? "" : "hub/") + name + ".md`\n";
            support::run({.argv = {"claude", "-p", "--mcp-config", config_path},
                          .cwd = (setup.root / "repo").string(),
                          .stdin_data = prompt});
        }
    });
    server->stop();
    return elapsed;
}

// Writes the docs folder of `pages` documented modules that a resumed run finds complete.
void make_resume_docs(const fs::path& root, int pages) {
    const fs::path docs = root / "resume-docs";
    fs::remove_all(docs);
    fs::create_directories(docs);
    Json tree = Json::object();
    const int per_top = 50;
    for (int top = 0; top * per_top < pages; ++top) {
        const std::string top_name = "area" + std::to_string(top);
        Json children = Json::object();
        for (int child = 0; child < per_top && top * per_top + child < pages; ++child) {
            const std::string name = "unit" + std::to_string(top * per_top + child);
            children[name] = Json{{"components", Json::array()}, {"children", Json::object()}};
            fs::create_directories(docs / top_name);
            support::write_bytes((docs / top_name / (name + ".md")).string(),
                                 "# " + name + "\n\nSome text about " + name + ".\n");
        }
        tree[top_name] = Json{{"components", Json::array()}, {"children", children}};
        support::write_bytes((docs / (top_name + ".md")).string(), "# " + top_name + "\n");
    }
    support::write_bytes((docs / "unit_outline.json").string(), tree.dump(2));
    support::write_bytes((docs / "overview.md").string(), "# overview\n");
    support::write_bytes((root / "graph.json").string(), "{}");
    fs::create_directories(root / "repo");
}

// One resumed `quillmere document` over the docs folder, in a child process.
void resume(const fs::path& root) {
    const fs::path docs = root / "resume-docs";
    auto result =
        support::run({.argv = {QM_BINARY_DIR "/quillmere", "document", (root / "repo").string(),
                               "--graph", (root / "graph.json").string(), "--tree",
                               (docs / "unit_outline.json").string(), "--docs", docs.string()}});
    if (result.returncode != 0) {
        std::fprintf(stderr, "%s%s\n", result.stdout_text.c_str(), result.stderr_text.c_str());
        std::exit(1);
    }
}

// The resume's floor: the module tree and every page read once.
void read_everything(const fs::path& root) {
    const fs::path docs = root / "resume-docs";
    std::size_t bytes = support::load_file((docs / "unit_outline.json").string()).size();
    for (const auto& entry : fs::recursive_directory_iterator(docs)) {
        if (entry.path().extension() == ".md") {
            bytes += support::read_text(entry.path().string()).size();
        }
    }
    if (bytes == 0) {
        std::exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    int small = 50;
    int large = 200;
    int pages = 5000;
    for (int index = 1; index + 1 < argc; index += 2) {
        const std::string flag = argv[index];
        const int value = std::atoi(argv[index + 1]);
        if (flag == "--small") {
            small = value;
        } else if (flag == "--large") {
            large = value;
        } else if (flag == "--pages") {
            pages = value;
        }
    }
    const std::string fakes = std::string(QM_SOURCE_DIR) + "/tests/fakes";
    ::setenv("PATH", (fakes + ":" + ::getenv("PATH")).c_str(), 1);
    support::set_log_level(support::LogLevel::warning);
    char pattern[] = "/tmp/qm-bridge-bench-XXXXXX";
    const fs::path root = ::mkdtemp(pattern);

    std::printf("CPU seconds with children; medians of %d paired runs [min-max]\n", PAIRS);
    bench::Pairs fan[2];
    const int sizes[2] = {small, large};
    for (int which = 0; which < 2; ++which) {
        const FanOut setup = make_fan_out(root, sizes[which]);
        std::vector<double> overhead_ms;
        for (int pair = 0; pair < PAIRS; ++pair) {
            const bench::Timing floor = floor_runs(setup, sizes[which]);
            const bench::Timing run = fan_out(setup, sizes[which]);
            fan[which].add(floor, run);
            overhead_ms.push_back(1000.0 * (run.cpu - floor.cpu) / sizes[which]);
        }
        std::printf(
            "fan-out %4d sub-modules: %.3f s; floor %.3f s; ratio %s (target <= 1.25); wall "
            "ratio %s; backend overhead %.2f ms per sub-agent\n",
            sizes[which], bench::median_cpu(fan[which].run), bench::median_cpu(fan[which].floor),
            bench::format_ratio(bench::cpu_ratios(fan[which])).c_str(),
            bench::format_ratio(bench::wall_ratios(fan[which])).c_str(),
            bench::spread(overhead_ms).median);
        std::fflush(stdout);  // a large fan-out runs for minutes: show each size when it is done
    }
    std::printf(
        "fan-out %d / %d: growth over the floor's growth %s (target <= 4.4); the fan-out grew "
        "%s, its floor %s\n",
        large, small, bench::format_ratio(bench::growth_over_floor(fan[0], fan[1])).c_str(),
        bench::format_ratio(bench::cpu_growth(fan[0].run, fan[1].run)).c_str(),
        bench::format_ratio(bench::cpu_growth(fan[0].floor, fan[1].floor)).c_str());

    make_resume_docs(root, pages);
    const bench::Pairs resumed = bench::paired(
        PAIRS, [&] { read_everything(root); }, [&] { resume(root); }, bench::timed_with_children);
    std::printf(
        "resume over %d documented modules: %.3f s; reading every page and the tree once %.3f s; "
        "ratio %s (target <= 3); wall ratio %s\n",
        pages, bench::median_cpu(resumed.run), bench::median_cpu(resumed.floor),
        bench::format_ratio(bench::cpu_ratios(resumed)).c_str(),
        bench::format_ratio(bench::wall_ratios(resumed)).c_str());
    fs::remove_all(root);
    return 0;
}
