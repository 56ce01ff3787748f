// Cost of the cross-link pass on a generated hierarchical docs folder, against the floor of
// touching every page once.
//
//   pagebinder_bench [--pages N] [--runs N] [--no-scale] [--generate DIR]
//
// --generate only writes the docs folder into DIR and its graph file to DIR.graph.json (for
// profiling with other tools).
//
// (a) the first pass (links repaired, mentions linked, blocks added: every page written) against
//     reading every page and writing it once through the same atomic writer (target: at most 5x);
// (b) the first pass on 4x the pages against the first pass on N, divided by the growth of its
//     floor (target: at most 5x, so no quadratic term);
// (c) a second pass that changes nothing against reading every page once (target: at most 2x),
//     on N pages only, to keep the run short (for 4N pages, run with --pages 4N --no-scale).
// Times are CPU seconds of the process. Each ratio is the median of --runs (5) pairs, the floor
// and the pass alternated in the same process, printed with its min and max; (b) is the growth
// of the ratio (a) pair by pair.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench/cpu_time.hpp"
#include "src/be/dependency_analyzer/models/core.hpp"
#include "src/be/page_atlas.hpp"
#include "src/be/pagebinder.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/paths.hpp"

namespace {

namespace page_atlas = quillmere::be::page_atlas;
namespace pagebinder = quillmere::be::pagebinder;
namespace core = quillmere::be::dependency_analyzer::models::core;
namespace support = quillmere::support;
using support::Json;

constexpr int DEPTH = 4;
constexpr int LINKS_PER_PAGE = 100;
constexpr int MENTIONS_PER_PAGE = 50;
constexpr int COMPONENTS_PER_MODULE = 20;

struct Docs {
    std::string dir;
    Json tree = Json::object();
    core::ComponentGraph graph;
    std::vector<std::string> files;
};

// `pages` modules in a tree DEPTH levels deep, one hierarchical page each: links (one in ten
// broken, one in ten with a stale anchor), module mentions, component code spans, headings and
// fences; COMPONENTS_PER_MODULE components a module, each using three of other modules.
Docs generate(const std::string& dir, int pages) {
    Docs docs{dir, Json::object(), {}, {}};
    // Breadth-first with an even fan-out, so that the tree reaches DEPTH levels.
    std::vector<page_atlas::ModulePath> paths;
    const int fanout = static_cast<int>(std::ceil(std::pow(pages, 1.0 / DEPTH)));
    std::vector<page_atlas::ModulePath> parents{{}};
    for (std::size_t next = 0; static_cast<int>(paths.size()) < pages && next < parents.size();
         ++next) {
        for (int i = 0; i < fanout && static_cast<int>(paths.size()) < pages; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "m%05zu", paths.size());
            page_atlas::ModulePath path = parents[next];
            path.emplace_back(name);
            if (static_cast<int>(path.size()) < DEPTH) {
                parents.push_back(path);
            }
            paths.push_back(std::move(path));
        }
    }
    std::mt19937 random(42);
    std::uniform_int_distribution<std::size_t> pick(0, paths.size() - 1);
    const auto component = [](const std::string& module, int k) {
        return module + "/impl.py::" + module + "Part" + std::to_string(k);
    };
    for (const auto& path : paths) {
        Json* level = &docs.tree;
        for (std::size_t i = 0; i + 1 < path.size(); ++i) {
            level = &(*level)[path[i]]["children"];
        }
        Json ids = Json::array();
        for (int k = 0; k < COMPONENTS_PER_MODULE; ++k) {
            const std::string id = component(path.back(), k);
            ids.push_back(id);
            core::Node node;
            node.id = id;
            for (int d = 0; d < 3; ++d) {
                node.depends_on.insert(component(paths[pick(random)].back(), k));
            }
            docs.graph.insert_or_assign(id, std::move(node));
        }
        (*level)[path.back()] = Json{{"components", std::move(ids)}};
    }

    std::filesystem::create_directories(dir);
    for (const auto& path : paths) {
        const std::string page_rel = page_atlas::module_doc_relpath(path, "hierarchical");
        std::string text = "# " + path.back() + "\n\nThis module does one thing well.\n\n";
        for (int link = 0; link < LINKS_PER_PAGE; ++link) {
            const auto& target = paths[pick(random)];
            std::string href = page_atlas::relative_link(
                page_rel, page_atlas::module_doc_relpath(target, "hierarchical"));
            if (link % 10 == 3) {
                href = "../gone/" + target.back() + "x.md";
            } else if (link % 10 == 7) {
                href += "#Old Heading";
                href = "<" + href + ">";
            }
            text += "- It calls [" + target.back() + "](" + href + ")";
            if (link < MENTIONS_PER_PAGE) {
                text += " with " + paths[pick(random)].back() + " and `" +
                        component(paths[pick(random)].back(), link % COMPONENTS_PER_MODULE) + "`";
            }
            text += ".\n";
            if (link % 20 == 19) {
                text += "\n## Part " + std::to_string(link / 20) +
                        "\n\n```python\nresult = call()  # [not a link](x.md)\n```\n\n";
            }
        }
        const std::string file = support::join(dir, page_rel);
        std::filesystem::create_directories(support::dirname(file));
        support::write_bytes(file, text);
        docs.files.push_back(file);
    }
    return docs;
}

namespace bench = quillmere::bench;
using bench::seconds;

// Per-pair CPU seconds, and the ratio of each pass to its floor.
struct Result {
    std::vector<double> first_pass, read_write_floor, second_pass, read_floor;
    std::vector<double> first_ratio, second_ratio;
};

int runs = 5;

Result measure(int pages, bool with_second_pass) {
    char pattern[] = "/tmp/qm-pagebinder-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    const std::string dir = pattern;
    const Docs pristine = generate(dir + "/pristine", pages);
    const std::string work = dir + "/docs";
    std::vector<std::string> work_files;
    for (const std::string& file : pristine.files) {
        work_files.push_back(work + file.substr(pristine.dir.size()));
    }

    Result result;
    for (int run = 0; run < runs; ++run) {
        std::filesystem::remove_all(work);
        std::filesystem::copy(pristine.dir, work, std::filesystem::copy_options::recursive);
        // The copies are put on disk before they are timed: a page of a docs folder holds disk
        // blocks, and replacing it frees them. The pass replaces the floor's pages, which their
        // renaming put on disk; without this the floor would replace files the file system has
        // not placed yet, and free nothing.
        ::sync();
        // The floor rewrites every page unchanged, so the first pass still finds the pristine
        // folder.
        const double read_write_floor = seconds([&] {
            for (const std::string& file : work_files) {
                support::atomic_write(file, support::read_text(file), /*sync_to_disk=*/false);
            }
        });
        pagebinder::CrossLinkReport report;
        const double first_pass = seconds(
            [&] { report = pagebinder::crosslink_docs(work, pristine.tree, &pristine.graph); });
        if (run == 0) {
            std::printf("  first pass: %s\n", report.summary().c_str());
        }
        result.read_write_floor.push_back(read_write_floor);
        result.first_pass.push_back(first_pass);
        result.first_ratio.push_back(first_pass / read_write_floor);
        if (!with_second_pass) {
            continue;
        }
        const double read_floor = seconds([&] {
            for (const std::string& file : work_files) {
                support::read_text(file);
            }
        });
        const double second = seconds(
            [&] { report = pagebinder::crosslink_docs(work, pristine.tree, &pristine.graph); });
        if (!report.pages_changed.empty()) {
            std::printf("  second pass changed pages: %s\n", report.summary().c_str());
        }
        result.read_floor.push_back(read_floor);
        result.second_pass.push_back(second);
        result.second_ratio.push_back(second / read_floor);
    }
    std::filesystem::remove_all(dir);
    return result;
}

void report(int pages, const Result& r) {
    std::printf(
        "%d pages, depth %d, %d links and %d mentions a page, %d components a module; medians of "
        "%d paired runs [min-max]\n",
        pages, DEPTH, LINKS_PER_PAGE, MENTIONS_PER_PAGE, COMPONENTS_PER_MODULE, runs);
    std::printf(
        "  (a) first pass: %8.3f s; read+write every page: %8.3f s; ratio %s (target <= 5)\n",
        bench::spread(r.first_pass).median, bench::spread(r.read_write_floor).median,
        bench::format_ratio(bench::spread(r.first_ratio)).c_str());
    if (r.second_ratio.empty()) {
        return;
    }
    std::printf("  (c) second pass: %8.3f s; read every page: %8.3f s; ratio %s (target <= 2)\n",
                bench::spread(r.second_pass).median, bench::spread(r.read_floor).median,
                bench::format_ratio(bench::spread(r.second_ratio)).c_str());
}

}  // namespace

int main(int argc, char** argv) {
    int pages = 5000;
    bool scale = true;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--pages") == 0 && i + 1 < argc) {
            pages = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--generate") == 0 && i + 1 < argc) {
            // The docs folder with its module tree, and the graph file beside it, for
            // `quillmere crosslink DIR --graph DIR.graph.json`.
            const std::string dir = argv[++i];
            const Docs docs = generate(dir, pages);
            support::write_bytes(support::join(dir, page_atlas::UNIT_OUTLINE_FILENAME),
                                 docs.tree.dump());
            // The graph's ids are distinct: its members go straight into the object's storage,
            // without the ordered object's linear key search per insert (quadratic in the ids).
            Json graph = Json::object();
            auto& members =
                static_cast<Json::object_t::Container&>(graph.get_ref<Json::object_t&>());
            members.reserve(docs.graph.size());
            for (const auto& [id, node] : docs.graph) {
                members.emplace_back(id, node.model_dump());
            }
            support::write_bytes(dir + ".graph.json", graph.dump());
            return 0;
        } else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--no-scale") == 0) {
            scale = false;
        } else {
            std::fprintf(stderr, "usage: %s [--pages N] [--runs N] [--no-scale] [--generate DIR]\n",
                         argv[0]);
            return 2;
        }
    }
    const Result base = measure(pages, true);
    report(pages, base);
    if (scale) {
        const Result large = measure(pages * 4, false);
        report(pages * 4, large);
        std::printf(
            "  (b) first pass, %d pages against %d: growth over its floor's growth %s (target <= "
            "5; the pass %.2fx, its floor %.2fx)\n",
            pages * 4, pages,
            bench::format_ratio(
                bench::spread(bench::ratio_growth(base.first_ratio, large.first_ratio)))
                .c_str(),
            bench::spread(large.first_pass).median / bench::spread(base.first_pass).median,
            bench::spread(large.read_write_floor).median /
                bench::spread(base.read_write_floor).median);
    }
    return 0;
}
