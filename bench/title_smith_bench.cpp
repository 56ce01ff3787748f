// Cost of find_missing_module_docs and extract_page_titles as the module tree grows.
//
//   title_smith_bench [--modules N]
//
// Generates docs folders for N and 4N modules (default 5,000 and 20,000): 90% of the pages at
// their hierarchical place, 5% saved in the docs root under a file-safe variant of the name
// (lower case, spaces as "_"), 5% missing. Target: the 4N case costs at most 5x the N case (no
// walk of the whole tree per name). Times are CPU seconds of the process, the best of 3 runs.
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"
#include "src/be/page_atlas.hpp"
#include "src/be/title_smith.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/paths.hpp"
#include "support/text.hpp"

namespace {

namespace page_atlas = quillmere::be::page_atlas;
namespace title_smith = quillmere::be::title_smith;
namespace support = quillmere::support;
using support::Json;

constexpr int DEPTH = 3;

Json generate(const std::string& dir, int modules) {
    const std::vector<page_atlas::ModulePath> paths =
        quillmere::bench::module_paths(modules, DEPTH, "Module %05d Core");
    Json tree = Json::object();
    for (const auto& path : paths) {
        Json* level = &tree;
        for (std::size_t i = 0; i + 1 < path.size(); ++i) {
            level = &(*level)[path[i]]["children"];
        }
        (*level)[path.back()] = Json{{"components", Json::array()}};
    }
    std::filesystem::create_directories(dir);
    support::write_bytes(support::join(dir, page_atlas::UNIT_OUTLINE_FILENAME),
                         support::dumps(tree, {.indent = 2, .ensure_ascii = false}));
    support::write_bytes(support::join(dir, page_atlas::OVERVIEW_FILENAME), "# Overview\n");
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const std::string text =
            "Intro.\n\n```\n# not a title\n```\n\n# Title of " + paths[i].back() + "\n\nBody.\n";
        if (i % 20 == 7) {
            continue;  // missing
        }
        std::string file;
        if (i % 20 == 13) {
            // Misplaced: a file-safe variant in the docs root.
            file = support::join(
                dir, support::lower(support::replace_all(paths[i].back(), " ", "_")) + ".md");
        } else {
            file = support::join(dir, page_atlas::module_doc_relpath(paths[i], "hierarchical"));
        }
        std::filesystem::create_directories(support::dirname(file));
        support::write_bytes(file, text);
    }
    return tree;
}

using quillmere::bench::cpu_now;

double best_of(int runs, const std::function<void()>& run) {
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        const double start = cpu_now();
        run();
        best = std::min(best, cpu_now() - start);
    }
    return best;
}

struct Result {
    double missing, titles;
};

Result measure(int modules) {
    char pattern[] = "/tmp/qm-title-smith-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    const std::string dir = std::string(pattern) + "/docs";
    const Json tree = generate(dir, modules);
    std::size_t missing_count = 0;
    std::size_t title_count = 0;
    Result result{};
    result.missing = best_of(
        3, [&] { missing_count = title_smith::find_missing_module_docs(tree, dir).size(); });
    result.titles =
        best_of(3, [&] { title_count = title_smith::extract_page_titles(dir, tree).size(); });
    std::printf(
        "%6d modules: find_missing_module_docs %.3f s (%zu missing), "
        "extract_page_titles %.3f s (%zu titles)\n",
        modules, result.missing, missing_count, result.titles, title_count);
    std::filesystem::remove_all(pattern);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    int modules = 5000;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--modules") == 0 && i + 1 < argc) {
            modules = std::max(20, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: %s [--modules N]\n", argv[0]);
            return 2;
        }
    }
    const Result base = measure(modules);
    const Result large = measure(modules * 4);
    std::printf(
        "4x modules: find_missing_module_docs %.2fx, extract_page_titles %.2fx "
        "(target <= 5)\n",
        large.missing / base.missing, large.titles / base.titles);
    return 0;
}
