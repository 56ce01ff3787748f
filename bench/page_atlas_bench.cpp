// Cost of organize_docs on a generated hierarchical docs folder, against the floor of touching
// every page once.
//
//   page_atlas_bench [--pages N] [--runs N] [--scale] [--phase a|b] [--generate DIR]
//
// --generate only writes the docs folder into DIR (for profiling with other tools).
//
// (a) organize_docs when nothing needs changing, against reading every page once (target: at
//     most 3x);
// (b) switching the layout and back (every nested page moved, most links rewritten), against
//     writing every page at its new place and removing the old one (target: at most 5x); the
//     switch's wall clock over its CPU time is printed too, since renames cost waiting as well;
// --scale also runs 4x the pages: the growth of each ratio, that is the operation's growth
//     divided by its floor's own growth (target: at most 5x).
// Each ratio is the median of --runs (5) pairs of CPU times, the floor and the operation
// alternated in the same process, printed with its min and max.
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
#include "src/be/page_atlas.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/logging.hpp"
#include "support/paths.hpp"

namespace {

namespace page_atlas = quillmere::be::page_atlas;
namespace support = quillmere::support;
namespace bench = quillmere::bench;
using support::Json;

constexpr int DEPTH = 4;
constexpr int LINKS_PER_PAGE = 100;

struct Docs {
    std::string dir;
    Json tree = Json::object();
    std::vector<page_atlas::ModulePath> paths;  // every module, in creation order
};

// A tree of `pages` modules, filled breadth-first with an even fan-out so that it reaches
// DEPTH levels, and one hierarchical page per module with LINKS_PER_PAGE correct links.
Docs generate(const std::string& dir, int pages) {
    Docs docs{dir, Json::object(), {}};
    const int fanout = static_cast<int>(std::ceil(std::pow(pages, 1.0 / DEPTH)));
    // Breadth-first: the parents of module i are met before it.
    std::vector<page_atlas::ModulePath> parents{{}};
    int made = 0;
    for (std::size_t next = 0; made < pages && next < parents.size(); ++next) {
        for (int i = 0; i < fanout && made < pages; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "m%05d", made++);
            page_atlas::ModulePath path = parents[next];
            path.emplace_back(name);
            docs.paths.push_back(path);
            if (static_cast<int>(path.size()) < DEPTH) {
                parents.push_back(path);
            }
        }
    }
    for (const auto& path : docs.paths) {
        Json* level = &docs.tree;
        for (std::size_t i = 0; i + 1 < path.size(); ++i) {
            level = &(*level)[path[i]]["children"];
        }
        (*level)[path.back()] = Json{{"components", Json::array({path.back() + ".py::Thing"})}};
    }

    std::filesystem::create_directories(dir);
    support::write_bytes(support::join(dir, page_atlas::UNIT_OUTLINE_FILENAME),
                         support::dumps(docs.tree, {.indent = 2, .ensure_ascii = false}));
    std::mt19937 random(42);
    std::uniform_int_distribution<std::size_t> pick(0, docs.paths.size() - 1);
    for (const auto& path : docs.paths) {
        const std::string page_rel = page_atlas::module_doc_relpath(path, "hierarchical");
        std::string text = "# " + path.back() + "\n\nThis module does one thing well.\n\n";
        for (int link = 0; link < LINKS_PER_PAGE; link += 2) {
            const auto& first = docs.paths[pick(random)];
            const auto& second = docs.paths[pick(random)];
            text += "- It calls [" + first.back() + "](" +
                    page_atlas::relative_link(
                        page_rel, page_atlas::module_doc_relpath(first, "hierarchical")) +
                    ") and [" + second.back() + "](" +
                    page_atlas::relative_link(
                        page_rel, page_atlas::module_doc_relpath(second, "hierarchical")) +
                    "#usage).\n";
            if (link % 20 == 0) {
                text += "\n```python\nresult = call()  # [not a link](x.md)\n```\n\n";
            }
        }
        const std::string file = support::join(dir, page_rel);
        std::filesystem::create_directories(support::dirname(file));
        support::write_bytes(file, text);
    }
    return docs;
}

std::vector<std::string> page_files(const Docs& docs, const std::string& layout) {
    std::vector<std::string> files;
    for (const auto& path : docs.paths) {
        files.push_back(support::join(docs.dir, page_atlas::module_doc_relpath(path, layout)));
    }
    return files;
}

struct Result {
    // Per-pair ratios of the operation to its floor (CPU time).
    std::vector<double> no_change, switch_layout;
    // The switch's own wall clock over its CPU time, and the floor's, per pair.
    std::vector<double> switch_wall_per_cpu, floor_wall_per_cpu;
    // Medians of the raw CPU seconds, for the report.
    double read_floor = 0, no_change_cpu = 0, move_floor = 0, switch_cpu = 0;
};

// Which measurements to take ("a", "b" or both), for profiling one of them.
std::string phase = "ab";
int runs = 5;

Result measure(int pages) {
    char pattern[] = "/tmp/qm-page-atlas-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    const std::string dir = pattern;
    const Docs docs = generate(dir + "/docs", pages);
    const auto nested = page_files(docs, "hierarchical");
    const auto flat = page_files(docs, "flat");

    // The measured run and its floor alternate in pairs, so that both see the same load.
    Result result;
    std::vector<double> read_floor, no_change, move_floor, switch_cpu;
    auto read_all = [&] {
        for (const auto& file : nested) {
            support::read_text(file);
        }
    };
    // The least a layout switch must do: write each page at its new place and remove the old one
    // (the folders stay, so the way back needs none made).
    auto move_all = [&](const std::vector<std::string>& from, const std::vector<std::string>& to) {
        for (std::size_t i = 0; i < from.size(); ++i) {
            if (from[i] == to[i]) {
                continue;  // a top-level page has one place in both layouts
            }
            support::write_bytes(to[i], support::read_text(from[i]));
            ::unlink(from[i].c_str());
        }
    };
    for (int run = 0; run < runs && phase.find('a') != std::string::npos; ++run) {
        const bench::Timing floor = bench::timed(read_all);
        const bench::Timing organize =
            bench::timed([&] { page_atlas::organize_docs(docs.dir, "hierarchical"); });
        read_floor.push_back(floor.cpu);
        no_change.push_back(organize.cpu);
        result.no_change.push_back(organize.cpu / floor.cpu);
    }
    // Each switch moves every nested page: to flat, then back to hierarchical.
    for (int run = 0; run < runs && phase.find('b') != std::string::npos; ++run) {
        const bench::Timing floor = bench::timed([&] {
            move_all(nested, flat);
            move_all(flat, nested);
        });
        const bench::Timing switched = bench::timed([&] {
            page_atlas::organize_docs(docs.dir, "flat");
            page_atlas::organize_docs(docs.dir, "hierarchical");
        });
        move_floor.push_back(floor.cpu);
        switch_cpu.push_back(switched.cpu);
        result.switch_layout.push_back(switched.cpu / floor.cpu);
        result.switch_wall_per_cpu.push_back(switched.wall / switched.cpu);
        result.floor_wall_per_cpu.push_back(floor.wall / floor.cpu);
    }
    result.read_floor = bench::spread(read_floor).median;
    result.no_change_cpu = bench::spread(no_change).median;
    result.move_floor = bench::spread(move_floor).median;
    result.switch_cpu = bench::spread(switch_cpu).median;
    std::filesystem::remove_all(dir);
    return result;
}

void report(int pages, const Result& r) {
    std::printf("%d pages, depth %d, %d links a page; medians of %d paired runs [min-max]\n", pages,
                DEPTH, LINKS_PER_PAGE, runs);
    if (!r.no_change.empty()) {
        std::printf(
            "  (a) organize, nothing to change: %.3f s CPU; read every page: %.3f s; ratio %s "
            "(target <= 3)\n",
            r.no_change_cpu, r.read_floor, bench::format_ratio(bench::spread(r.no_change)).c_str());
    }
    if (!r.switch_layout.empty()) {
        std::printf(
            "  (b) switch layout and back: %.3f s CPU; move every page by hand: %.3f s; ratio %s "
            "(target <= 5)\n",
            r.switch_cpu, r.move_floor,
            bench::format_ratio(bench::spread(r.switch_layout)).c_str());
        std::printf("      wall/CPU of the switch %s; of its floor %s\n",
                    bench::format_ratio(bench::spread(r.switch_wall_per_cpu)).c_str(),
                    bench::format_ratio(bench::spread(r.floor_wall_per_cpu)).c_str());
    }
}

// The growth of an operation's ratio to its floor from the smaller to the larger size: the
// operation's growth divided by the floor's own growth in the same run.
void report_scale(const char* what, const std::vector<double>& small,
                  const std::vector<double>& large) {
    if (small.empty() || large.empty()) {
        return;
    }
    std::printf("  %s: cost growth over the floor's growth %.2fx (target <= 5)\n", what,
                bench::spread(large).median / bench::spread(small).median);
}

}  // namespace

int main(int argc, char** argv) {
    int pages = 5000;
    bool scale = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--pages") == 0 && i + 1 < argc) {
            pages = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--generate") == 0 && i + 1 < argc) {
            generate(argv[++i], pages);
            return 0;
        } else if (std::strcmp(argv[i], "--phase") == 0 && i + 1 < argc) {
            phase = argv[++i];
        } else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--scale") == 0) {
            scale = true;
        } else {
            std::fprintf(
                stderr,
                "usage: %s [--pages N] [--runs N] [--scale] [--phase a|b] [--generate DIR]\n",
                argv[0]);
            return 2;
        }
    }
    // The moves are logged at info level; thousands of lines would only slow the runs.
    support::set_log_level(support::LogLevel::warning);

    const Result base = measure(pages);
    report(pages, base);
    if (scale) {
        const Result large = measure(pages * 4);
        report(pages * 4, large);
        std::printf("scale 4x pages:\n");
        report_scale("(a) nothing to change", base.no_change, large.no_change);
        report_scale("(b) switch layout", base.switch_layout, large.switch_layout);
    }
    return 0;
}
