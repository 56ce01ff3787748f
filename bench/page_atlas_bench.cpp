// Cost of organize_docs on a generated hierarchical docs folder, against the floor of touching
// every page once.
//
//   page_atlas_bench [--pages N] [--scale] [--phase a|b] [--generate DIR]
//
// --generate only writes the docs folder into DIR (for profiling with other tools).
//
// (a) organize_docs when nothing needs changing, against reading every page once (target: at
//     most 3x);
// (b) switching the layout (every nested page moved, most links rewritten), against reading and
//     writing every page once (target: at most 5x);
// --scale also runs 4x the pages and compares (target: at most 5x the cost).
// Times are CPU seconds of the process, the best of a few runs.
#include <stdlib.h>
#include <time.h>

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

// CPU time of the process (user and system), so that other load on the machine does not skew
// the ratios; file-system work done on the caller's behalf is system time.
using quillmere::bench::seconds;

namespace page_atlas = quillmere::be::page_atlas;
namespace support = quillmere::support;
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
    double read_floor, no_change, read_write_floor, switch_layout;
};

// Which measurements to take ("a", "b" or both), for profiling one of them.
std::string phase = "ab";

Result measure(int pages) {
    char pattern[] = "/tmp/qm-page-atlas-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    const std::string dir = pattern;
    const Docs docs = generate(dir + "/docs", pages);
    const auto nested = page_files(docs, "hierarchical");

    // Floor and operation runs alternate, so that both see the same conditions; each keeps its
    // best run.
    Result result{1, 1, 1, 1};
    auto read_all = [&] {
        for (const auto& file : nested) {
            support::read_text(file);
        }
    };
    auto read_write_all = [&](const std::vector<std::string>& files) {
        for (const auto& file : files) {
            support::write_bytes(file, support::read_text(file));
        }
    };
    if (phase.find('a') != std::string::npos) {
        result.read_floor = result.no_change = 1e300;
        for (int run = 0; run < 5; ++run) {
            result.read_floor = std::min(result.read_floor, seconds(read_all));
            result.no_change =
                std::min(result.no_change,
                         seconds([&] { page_atlas::organize_docs(docs.dir, "hierarchical"); }));
        }
    }
    if (phase.find('b') != std::string::npos) {
        const auto flat = page_files(docs, "flat");
        result.read_write_floor = result.switch_layout = 1e300;
        // Each switch moves every nested page: to flat, then back to hierarchical.
        for (int run = 0; run < 2; ++run) {
            result.read_write_floor =
                std::min(result.read_write_floor, seconds([&] { read_write_all(nested); }));
            result.switch_layout =
                std::min(result.switch_layout,
                         seconds([&] { page_atlas::organize_docs(docs.dir, "flat"); }));
            result.read_write_floor =
                std::min(result.read_write_floor, seconds([&] { read_write_all(flat); }));
            result.switch_layout =
                std::min(result.switch_layout,
                         seconds([&] { page_atlas::organize_docs(docs.dir, "hierarchical"); }));
        }
    }
    std::filesystem::remove_all(dir);
    return result;
}

void report(int pages, const Result& r) {
    std::printf("%d pages, depth %d, %d links a page\n", pages, DEPTH, LINKS_PER_PAGE);
    std::printf(
        "  (a) organize, nothing to change: %8.3f s; read every page: %8.3f s; ratio %.2f "
        "(target <= 3)\n",
        r.no_change, r.read_floor, r.no_change / r.read_floor);
    std::printf(
        "  (b) organize, switch layout:     %8.3f s; read+write every page: %8.3f s; "
        "ratio %.2f (target <= 5)\n",
        r.switch_layout, r.read_write_floor, r.switch_layout / r.read_write_floor);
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
        } else if (std::strcmp(argv[i], "--scale") == 0) {
            scale = true;
        } else {
            std::fprintf(stderr, "usage: %s [--pages N] [--scale] [--phase a|b] [--generate DIR]\n",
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
        std::printf("scale %dx pages: no-change cost %.2fx, switch cost %.2fx (target <= 5)\n", 4,
                    large.no_change / base.no_change, large.switch_layout / base.switch_layout);
    }
    return 0;
}
