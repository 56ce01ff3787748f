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

#include "bench/cpu_time.hpp"
#include "src/be/page_atlas.hpp"
#include "src/be/title_smith.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/paths.hpp"
#include "support/text.hpp"

namespace {

using quillmere::bench::best_of;

namespace page_atlas = quillmere::be::page_atlas;
namespace title_smith = quillmere::be::title_smith;
namespace support = quillmere::support;
using support::Json;

constexpr int DEPTH = 3;

Json generate(const std::string& dir, int modules) {
    const int fanout = static_cast<int>(std::ceil(std::pow(modules, 1.0 / DEPTH)));
    std::vector<page_atlas::ModulePath> parents{{}};
    std::vector<page_atlas::ModulePath> paths;
    int made = 0;
    for (std::size_t next = 0; made < modules && next < parents.size(); ++next) {
        for (int i = 0; i < fanout && made < modules; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "Module %05d Core", made++);
            page_atlas::ModulePath path = parents[next];
            path.emplace_back(name);
            paths.push_back(path);
            if (static_cast<int>(path.size()) < DEPTH) {
                parents.push_back(path);
            }
        }
    }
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
