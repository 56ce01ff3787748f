// Costs of the incremental updater's scans against the floor of touching their input once.
//
//   updater_bench [--phase a|b|c] [--pages N] [--scale] [--generate DIR]
//
// --generate only writes phase (a)'s docs folder into DIR (for profiling with other tools).
//
// (a) build_citation_ledger on N generated pages of about 20 KB (links, ids, code spans; a few
//     pages hold a 1 MB run of word characters, 100,000 unclosed "[" or 100,000 "](") with a
//     graph of 200,000 components, against reading every page once (target: at most 3x);
//     --scale also runs 4N pages (target: at most 5x the N-page cost).
// (b) close_ownership on 100,000 components with 8 dependencies each, 2,000 leaves and 10%
//     changed, against one pass over all edges that looks every dependency up once (target: at
//     most 3x).
// (c) parse_verdicts on 1 MB replies of unclosed fences, against one brace-counting pass over
//     the reply (target: at most 3x).
// Times are CPU seconds of the process, the best of a few runs.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "src/be/updater/citation_ledger.hpp"
#include "src/be/updater/ownership.hpp"
#include "src/be/updater/verdicts.hpp"
#include "support/files.hpp"
#include "support/logging.hpp"
#include "support/paths.hpp"

namespace {

namespace fs = std::filesystem;
namespace core = quillmere::be::dependency_analyzer::models::core;
namespace cl = quillmere::be::updater::citation_ledger;
namespace own = quillmere::be::updater::ownership;
namespace repair = quillmere::be::updater::tree_repair;
namespace support = quillmere::support;
using support::Json;

constexpr int RUNS = 3;

double cpu_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The best CPU time of RUNS calls.
double best_of(const std::function<void()>& work) {
    double best = 1e100;
    for (int run = 0; run < RUNS; ++run) {
        const double start = cpu_seconds();
        work();
        best = std::min(best, cpu_seconds() - start);
    }
    return best;
}

std::string component_id(int i) {
    return "src/pkg" + std::to_string(i / 1000) + "/mod" + std::to_string(i / 20) + ".py::Class" +
           std::to_string(i);
}

// ---- (a) the index of page references ----

constexpr int LEDGER_COMPONENTS = 200000;

core::ComponentGraph ledger_graph(int components) {
    core::ComponentGraph graph;
    graph.reserve(static_cast<std::size_t>(components));
    for (int i = 0; i < components; ++i) {
        // Every tenth name is shared, as short common names are in real code.
        graph.insert_or_assign(
            component_id(i),
            core::Node{.id = component_id(i),
                       .name = i % 10 == 0 ? "update" : "Class" + std::to_string(i)});
    }
    return graph;
}

std::string generated_page(std::mt19937& random, int pages, int components) {
    std::string page;
    page.reserve(21000);
    while (page.size() < 20000) {
        const int target = static_cast<int>(random() % static_cast<unsigned>(pages));
        const int component = static_cast<int>(random() % static_cast<unsigned>(components));
        page += "## Section " + std::to_string(page.size()) + "\n\nThe [page " +
                std::to_string(target) + "](p" + std::to_string(target) +
                ".md#part) explains how `Class" + std::to_string(component) +
                "` and `update(x)` work; see " + component_id(component) + " and p" +
                std::to_string(target) + ".md for the details of " +
                "the data flow, which is written out in prose to make the page realistic.\n\n";
        if (random() % 4 == 0) {
            page += "```python\nvalue = Class" + std::to_string(component) + "()\n```\n\n";
        }
    }
    return page;
}

void write_docs(const std::string& dir, int pages, int components) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::mt19937 random(static_cast<unsigned>(pages));
    for (int i = 0; i < pages; ++i) {
        std::string page = generated_page(random, pages, components);
        if (i == 1) {
            page += std::string(1 << 20, 'w');
        } else if (i == 2) {
            for (int k = 0; k < 100000; ++k) {
                page += "[";
            }
        } else if (i == 3) {
            for (int k = 0; k < 100000; ++k) {
                page += "](";
            }
        }
        support::write_bytes(dir + "/p" + std::to_string(i) + ".md", page);
    }
}

double read_floor(const std::string& dir) {
    std::vector<std::string> paths;
    for (const auto& entry : fs::directory_iterator(dir)) {
        paths.push_back(entry.path().string());
    }
    std::size_t total = 0;
    const double seconds = best_of([&] {
        for (const std::string& path : paths) {
            total += support::read_text(path).size();
        }
    });
    if (total == 0) {
        std::printf("(no bytes read)\n");
    }
    return seconds;
}

double ledger_seconds(const std::string& dir, const core::ComponentGraph& graph) {
    std::size_t pages = 0;
    const double seconds = best_of([&] { pages = cl::build_citation_ledger(dir, graph).size(); });
    std::printf("  indexed %zu pages\n", pages);
    return seconds;
}

void phase_a(int pages, bool scale) {
    constexpr int COMPONENTS = LEDGER_COMPONENTS;
    const core::ComponentGraph graph = ledger_graph(COMPONENTS);
    const std::string dir = (fs::temp_directory_path() / "qm_updater_bench_docs").string();
    write_docs(dir, pages, COMPONENTS);
    const double floor_seconds = read_floor(dir);
    const double build_seconds = ledger_seconds(dir, graph);
    std::printf(
        "(a) build_citation_ledger, %d pages: %.3f s; reading every page once: %.3f s; "
        "ratio %.2f (target at most 3)\n",
        pages, build_seconds, floor_seconds, build_seconds / floor_seconds);
    if (scale) {
        write_docs(dir, 4 * pages, COMPONENTS);
        const double scaled_seconds = ledger_seconds(dir, graph);
        std::printf("(a) %d pages: %.3f s; ratio to %d pages %.2f (target at most 5)\n", 4 * pages,
                    scaled_seconds, pages, scaled_seconds / build_seconds);
    }
    fs::remove_all(dir);
}

// ---- (b) the ownership closure ----

void phase_b() {
    constexpr int COMPONENTS = 100000;
    constexpr int LEAVES = 2000;
    constexpr int DEPENDENCIES = 8;
    std::mt19937 random(2);
    core::ComponentGraph graph;
    graph.reserve(COMPONENTS);
    for (int i = 0; i < COMPONENTS; ++i) {
        core::Node node{.id = component_id(i)};
        while (node.depends_on.size() < DEPENDENCIES) {
            node.depends_on.insert(component_id(static_cast<int>(random() % COMPONENTS)));
        }
        const std::string id = node.id;
        graph.insert_or_assign(id, std::move(node));
    }
    // Leaves of 50 components each under 40 parents. Every twentieth component is untracked, and
    // so is every component of one file in a hundred (those need a dependency's owner).
    const auto tracked = [](int i) { return i % 20 != 7 && i / 20 % 100 != 0; };
    Json tree = Json::object();
    for (int leaf = 0; leaf < LEAVES; ++leaf) {
        Json components = Json::array();
        for (int i = leaf * (COMPONENTS / LEAVES); i < (leaf + 1) * (COMPONENTS / LEAVES); ++i) {
            if (tracked(i)) {
                components.push_back(component_id(i));
            }
        }
        tree["parent" + std::to_string(leaf % 40)]["children"]["leaf" + std::to_string(leaf)]
            ["components"] = std::move(components);
    }
    quillmere::be::updater::graph_diff::GraphDiff diff;
    for (int i = 0; i < COMPONENTS; i += 10) {
        diff.changed_ids.insert(component_id(i % 20 == 0 ? i + 7 : i));  // untracked and tracked
    }
    const quillmere::be::updater::options::UpdateOptions options;
    const repair::OrphanRouter router = [](const std::vector<std::string>& unplaced,
                                           const repair::RoutingContext&) {
        std::vector<repair::Decision> answers;
        for (const std::string& id : unplaced) {
            answers.push_back(std::make_shared<repair::RoutingDecision>(
                repair::RoutingDecision{id, std::vector<std::string>{"parent0", "leaf0"}}));
        }
        return answers;
    };
    support::set_log_level(support::LogLevel::warning);  // one summary line per run is enough
    std::size_t adopted = 0;
    const double closure_seconds = best_of([&] {
        adopted = own::close_ownership({diff, tree, tree, graph, graph, options, router}).size();
    });
    std::size_t found = 0;
    const double floor_seconds = best_of([&] {
        for (const auto& [id, node] : graph) {
            for (const std::string& dependency : node.depends_on) {
                found += graph.contains(dependency) ? 1 : 0;
            }
        }
    });
    std::printf(
        "(b) close_ownership (%zu adopted): %.3f s; one pass over %zu edges: %.3f s; "
        "ratio %.2f (target at most 3)\n",
        adopted, closure_seconds, found / RUNS, floor_seconds, closure_seconds / floor_seconds);
}

// ---- (c) the verdict block ----

// One pass over the reply that looks at every character: the brace count a depth scan keeps.
long long brace_balance(const std::string& reply) {
    long long depth = 0;
    for (const char c : reply) {
        depth += c == '{' ? 1 : c == '}' ? -1 : 0;
    }
    return depth;
}

void phase_c() {
    const std::vector<std::string> openings = {
        "```{",
        "``` { } x",
    };
    for (const std::string& piece : openings) {
        std::string reply;
        while (reply.size() < (1u << 20)) {
            reply += piece;
        }
        std::size_t verdicts = 0;
        const double parse_seconds = best_of([&] {
            for (int i = 0; i < 20; ++i) {
                verdicts += quillmere::be::updater::verdicts::parse_verdicts(reply).verdicts.size();
            }
        });
        long long balance = 0;
        const double floor_seconds = best_of([&] {
            for (int i = 0; i < 20; ++i) {
                balance += brace_balance(reply);
            }
        });
        std::printf(
            "(c) parse_verdicts on 1 MB of \"%s\" (%zu verdicts): %.4f s; one pass: %.4f s "
            "(balance %lld); ratio %.2f (target at most 3)\n",
            piece.c_str(), verdicts / RUNS, parse_seconds, floor_seconds, balance,
            parse_seconds / floor_seconds);
    }
}

}  // namespace

int main(int argc, char** argv) {
    int pages = 5000;
    bool scale = false;
    std::string phase = "abc";
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--pages") == 0 && i + 1 < argc) {
            pages = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--phase") == 0 && i + 1 < argc) {
            phase = argv[++i];
        } else if (std::strcmp(argv[i], "--scale") == 0) {
            scale = true;
        } else if (std::strcmp(argv[i], "--generate") == 0 && i + 1 < argc) {
            write_docs(argv[++i], pages, LEDGER_COMPONENTS);
            return 0;
        } else {
            std::fprintf(stderr,
                         "usage: %s [--phase a|b|c] [--pages N] [--scale] [--generate DIR]\n",
                         argv[0]);
            return 2;
        }
    }
    if (phase.find('a') != std::string::npos) {
        phase_a(pages, scale);
    }
    if (phase.find('b') != std::string::npos) {
        phase_b();
    }
    if (phase.find('c') != std::string::npos) {
        phase_c();
    }
    return 0;
}
