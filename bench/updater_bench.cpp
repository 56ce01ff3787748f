// Costs of the incremental updater's scans against the floor of touching their input once.
//
//   updater_bench [--phase a|b|c|d] [--pages N] [--scale] [--generate DIR]
//
// --generate only writes phase (a)'s docs folder into DIR (for profiling with other tools).
//
// (a) build_citation_ledger on N generated pages of about 20 KB (links, ids, code spans; a few
//     pages hold a 1 MB run of word characters, 100,000 unclosed "[" or 100,000 "](") with a
//     graph of 200,000 components, against reading every page once, looking each distinct
//     candidate of a page up once and appending what is found to one text (target: at most 3x);
//     --scale also runs 4N pages (target: at most 5x the N-page cost, as the growth divided by
//     the floor's own growth).
// (b) close_ownership on 100,000 components with 8 dependencies each, 2,000 leaves and 10%
//     changed, against one pass over all edges that looks every dependency up once (target: at
//     most 3x).
// (c) parse_verdicts on 1 MB replies of unclosed fences, against one brace-counting pass over
//     the reply (target: at most 3x).
// (d) DriftProber.run on N generated pages of about 20 KB (as in (a)), an old graph of 200,000
//     components, 2,000 renames and 2,000 deletions that no page names (the scan's own cost),
//     against listing the pages and reading every page once (target: at most 3x); --scale also
//     runs 4N pages (target: at most 5x the N-page cost, as the growth divided by the floor's own
//     growth).
// Times are CPU seconds of the process. Each ratio is the median of 5 paired runs, the floor and
// the measured run alternated in the same process so that both see the same load, printed with
// its min and max; a growth pairs the runs of the two sizes in order.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "bench/cpu_time.hpp"
#include "src/be/updater/citation_ledger.hpp"
#include "src/be/updater/drift_probe.hpp"
#include "src/be/updater/ownership.hpp"
#include "src/be/updater/pages.hpp"
#include "src/be/updater/verdicts.hpp"
#include "support/errors.hpp"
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
namespace bench = quillmere::bench;
using support::Json;

constexpr int PAIRS = 5;

std::string component_id(int i) {
    return "src/pkg" + std::to_string(i / 1000) + "/mod" + std::to_string(i / 20) + ".py::Class" +
           std::to_string(i);
}

// The --scale line of a phase: the 4x-pages run's ratio, and its growth from `pages` pages over
// the floor's own growth (target: at most 5x), with both raw growths.
void report_growth(const char* phase, const char* what, int pages, const bench::Pairs& base,
                   const bench::Pairs& scaled) {
    std::printf(
        "(%s) %d pages: %.3f s; ratio %s; growth from %d pages over the floor's growth %s "
        "(target at most 5); the %s grew %s, its floor %s\n",
        phase, 4 * pages, bench::median_cpu(scaled.run),
        bench::format_ratio(bench::cpu_ratios(scaled)).c_str(), pages,
        bench::format_ratio(bench::growth_over_floor(base, scaled)).c_str(), what,
        bench::format_ratio(bench::cpu_growth(base.run, scaled.run)).c_str(),
        bench::format_ratio(bench::cpu_growth(base.floor, scaled.floor)).c_str());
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

// The distinct texts of a list, in the order first found.
std::vector<std::string> distinct(const std::vector<std::string_view>& texts) {
    std::vector<std::string> kept;
    std::unordered_set<std::string_view> seen;
    for (const std::string_view text : texts) {
        if (seen.insert(text).second) {
            kept.emplace_back(text);
        }
    }
    return kept;
}

// The floor's input, found before timing: each page's distinct candidates (the matches that no
// correct index can skip looking up) and the known texts they are looked up in.
struct LedgerFloor {
    std::vector<std::string> paths;
    std::vector<std::vector<std::string>> links, ids, names, bare_names;
    cl::KnownSet known_ids, known_names, known_pages;
    std::vector<std::string> stems;
    std::size_t output_bytes = 0;
};

LedgerFloor ledger_floor(const std::string& dir, const core::ComponentGraph& graph) {
    LedgerFloor floor;
    for (const auto& entry : fs::directory_iterator(dir)) {
        floor.paths.push_back(entry.path().string());
        floor.stems.push_back(entry.path().stem().string());
    }
    for (const std::string& stem : floor.stems) {
        floor.known_pages.insert(stem);
    }
    floor.known_ids.reserve(graph.size());
    floor.known_names.reserve(graph.size());
    for (const auto& [id, node] : graph) {
        floor.known_ids.insert(id);
        if (node.name && node.name->size() >= 3) {
            floor.known_names.insert(*node.name);
        }
    }
    for (const std::string& path : floor.paths) {
        const std::string text = support::read_text(path);
        std::vector<std::string_view> links;
        for (const std::string_view target : cl::detail::link_targets(text)) {
            links.push_back(cl::detail::link_stem(target));
        }
        std::vector<std::string_view> words;
        for (const std::string_view span : cl::detail::code_spans(text)) {
            for (const std::string_view word : cl::detail::identifiers(span)) {
                if (word.size() >= 3) {
                    words.push_back(word);
                }
            }
        }
        floor.links.push_back(distinct(links));
        floor.ids.push_back(distinct(cl::detail::component_ids(text)));
        floor.names.push_back(distinct(words));
        floor.bare_names.push_back(distinct(cl::detail::bare_page_names(text)));
        for (const auto* list : {&floor.links.back(), &floor.ids.back(), &floor.names.back(),
                                 &floor.bare_names.back()}) {
            for (const std::string& item : *list) {
                floor.output_bytes += item.size() + 1;
            }
        }
    }
    return floor;
}

// Pairs of the floor and indexing the folder. The floor reads every page once, looks each of its
// distinct candidates up once in the known texts (batched, as cheaply as this project can) and
// appends the links and the known items to one reserved text: work that any correct index does,
// without the scans that find the candidates, the sorting and the index's own structure.
bench::Pairs ledger_against_floor(const std::string& dir, const core::ComponentGraph& graph) {
    const LedgerFloor floor = ledger_floor(dir, graph);
    std::size_t total = 0;
    std::size_t pages = 0;
    const bench::Pairs pairs = bench::paired(
        PAIRS,
        [&] {
            std::string found;
            found.reserve(floor.output_bytes);
            std::vector<std::string_view> asked;
            const auto keep = [&](const std::vector<std::string>& items,
                                  const cl::KnownSet* known) {
                asked.assign(items.begin(), items.end());
                if (known != nullptr) {
                    known->keep_known(asked);
                }
                for (const std::string_view item : asked) {
                    found += item;
                    found += '\n';
                }
            };
            for (std::size_t i = 0; i < floor.paths.size(); ++i) {
                total += support::read_text(floor.paths[i]).size();
                keep(floor.links[i], nullptr);
                keep(floor.bare_names[i], &floor.known_pages);
                keep(floor.ids[i], &floor.known_ids);
                keep(floor.names[i], &floor.known_names);
            }
            total += found.size();
        },
        [&] { pages = cl::build_citation_ledger(dir, graph).size(); });
    if (total == 0) {
        std::printf("(no bytes read)\n");
    }
    std::printf("  indexed %zu pages\n", pages);
    return pairs;
}

void phase_a(int pages, bool scale) {
    constexpr int COMPONENTS = LEDGER_COMPONENTS;
    const core::ComponentGraph graph = ledger_graph(COMPONENTS);
    const std::string dir = (fs::temp_directory_path() / "qm_updater_bench_docs").string();
    write_docs(dir, pages, COMPONENTS);
    const bench::Pairs base = ledger_against_floor(dir, graph);
    std::printf(
        "(a) build_citation_ledger, %d pages: %.3f s; reading every page and one look-up per "
        "distinct candidate: %.3f s; "
        "ratio %s (target at most 3)\n",
        pages, bench::median_cpu(base.run), bench::median_cpu(base.floor),
        bench::format_ratio(bench::cpu_ratios(base)).c_str());
    if (scale) {
        write_docs(dir, 4 * pages, COMPONENTS);
        const bench::Pairs scaled = ledger_against_floor(dir, graph);
        report_growth("a", "build", pages, base, scaled);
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
    std::size_t found = 0;
    const bench::Pairs pairs = bench::paired(
        PAIRS,
        [&] {
            found = 0;
            for (const auto& [id, node] : graph) {
                for (const std::string& dependency : node.depends_on) {
                    found += graph.contains(dependency) ? 1 : 0;
                }
            }
        },
        [&] {
            adopted =
                own::close_ownership({diff, tree, tree, graph, graph, options, router}).size();
        });
    std::printf(
        "(b) close_ownership (%zu adopted): %.3f s; one pass over %zu edges: %.3f s; "
        "ratio %s (target at most 3)\n",
        adopted, bench::median_cpu(pairs.run), found, bench::median_cpu(pairs.floor),
        bench::format_ratio(bench::cpu_ratios(pairs)).c_str());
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
        long long balance = 0;
        const bench::Pairs pairs = bench::paired(
            PAIRS,
            [&] {
                balance = 0;
                for (int i = 0; i < 20; ++i) {
                    balance += brace_balance(reply);
                }
            },
            [&] {
                verdicts = 0;
                for (int i = 0; i < 20; ++i) {
                    verdicts +=
                        quillmere::be::updater::verdicts::parse_verdicts(reply).verdicts.size();
                }
            });
        std::printf(
            "(c) parse_verdicts on 1 MB of \"%s\" (%zu verdicts): %.4f s; one pass: %.4f s "
            "(balance %lld); ratio %s (target at most 3)\n",
            piece.c_str(), verdicts / 20, bench::median_cpu(pairs.run),
            bench::median_cpu(pairs.floor), balance / 20,
            bench::format_ratio(bench::cpu_ratios(pairs)).c_str());
    }
}

// ---- (d) the scan for stale mentions ----

// The scan must find nothing: an agent call would be a fault of the benchmark.
class NoAgent : public quillmere::be::backend::LLMBackend {
public:
    std::string complete(const std::string&, const std::optional<std::string>&,
                         const std::optional<std::string>&) override {
        throw support::RuntimeError("no agent in this benchmark");
    }
    std::future<quillmere::be::backend::ModuleTree> run_module_agent(
        const std::string&, std::shared_ptr<const core::ComponentGraph>,
        const std::vector<std::string>&, const std::vector<std::string>&,
        const std::string&) override {
        throw support::RuntimeError("no agent in this benchmark");
    }
    std::future<quillmere::be::backend::AgentReply> run_update_agent(
        const std::string&, const std::string&,
        std::shared_ptr<quillmere::be::agent_tools::deps::QuillmereDeps>) override {
        throw support::RuntimeError("no agent in this benchmark");
    }
};

// One scan of the docs folder; the number of pages it read.
long long probe_once(const std::string& dir, const core::ComponentGraph& old_graph,
                     const quillmere::be::updater::graph_diff::GraphDiff& diff) {
    namespace dp = quillmere::be::updater::drift_probe;
    dp::DriftProber prober({}, std::make_shared<NoAgent>(), dir,
                           std::make_shared<core::ComponentGraph>(),
                           std::make_shared<Json>(Json::object()),
                           std::make_shared<quillmere::be::updater::record::UpdateRecord>());
    const Json summary = prober.run(diff, old_graph, {}, {}, {}).get();
    if (!summary["pages_with_hits"].empty()) {
        std::printf("  unexpected hits: %s\n", support::dumps(summary["pages_with_hits"]).c_str());
    }
    return summary["scanned"].get<long long>();
}

// Listing the pages and reading each once, as the scan must; the bytes read.
std::size_t read_pages_once(const std::string& dir) {
    namespace P = quillmere::be::updater::pages;
    const P::PageList listed = P::list_page_paths(dir);
    std::size_t total = 0;
    for (const auto& [stem, relpath] : listed) {
        total += P::read_page(dir, stem, &listed).size();
    }
    return total;
}

// Pairs of listing and reading every page once (the floor) and the scan.
bench::Pairs probe_against_floor(const std::string& dir, const core::ComponentGraph& old_graph,
                                 const quillmere::be::updater::graph_diff::GraphDiff& diff) {
    long long scanned = 0;
    std::size_t bytes = 0;
    const bench::Pairs pairs = bench::paired(
        PAIRS, [&] { bytes = read_pages_once(dir); },
        [&] { scanned = probe_once(dir, old_graph, diff); });
    std::printf("  scanned %lld pages, %zu bytes\n", scanned, bytes);
    return pairs;
}

void phase_d(int pages, bool scale) {
    constexpr int COMPONENTS = LEDGER_COMPONENTS;
    constexpr int GONE = 4000;  // the last ids: half renamed, half deleted; pages name none
    const core::ComponentGraph old_graph = ledger_graph(COMPONENTS);
    quillmere::be::updater::graph_diff::GraphDiff diff;
    for (int i = COMPONENTS - GONE; i < COMPONENTS; ++i) {
        if (i % 2 == 0) {
            diff.renamed.emplace_back(component_id(i),
                                      "src/moved/mod.py::Renamed" + std::to_string(i));
        } else {
            diff.deleted.push_back(component_id(i));
        }
    }
    support::set_log_level(support::LogLevel::warning);
    const std::string dir = (fs::temp_directory_path() / "qm_drift_bench_docs").string();
    write_docs(dir, pages, COMPONENTS - GONE);
    const bench::Pairs base = probe_against_floor(dir, old_graph, diff);
    std::printf(
        "(d) DriftProber.run, %d pages: %.3f s; listing and reading every page once: %.3f s; "
        "ratio %s (target at most 3)\n",
        pages, bench::median_cpu(base.run), bench::median_cpu(base.floor),
        bench::format_ratio(bench::cpu_ratios(base)).c_str());
    if (scale) {
        write_docs(dir, 4 * pages, COMPONENTS - GONE);
        const bench::Pairs scaled = probe_against_floor(dir, old_graph, diff);
        report_growth("d", "scan", pages, base, scaled);
    }
    fs::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
    int pages = 5000;
    bool scale = false;
    std::string phase = "abcd";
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
                         "usage: %s [--phase a|b|c|d] [--pages N] [--scale] [--generate DIR]\n",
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
    if (phase.find('d') != std::string::npos) {
        phase_d(pages, scale);
    }
    return 0;
}
