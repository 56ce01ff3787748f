// Cost of find_missing_module_docs and extract_page_titles as the module tree grows.
//
//   title_smith_bench [--modules N]
//
// Generates docs folders for N and 4N modules (default 5,000 and 20,000): 90% of the pages at
// their hierarchical place, 5% saved in the docs root under a file-safe variant of the name
// (lower case, spaces as "_"), 5% missing. Each operation has a floor of the least physical work
// of its job: find_missing_module_docs one existence check of every module's hierarchical page,
// extract_page_titles reading every page once. Target: the 4N case costs at most 5x the N case
// (no walk of the whole tree per name), that is the operation's growth divided by its floor's own
// growth. Times are CPU seconds of the process; each operation and its floor alternate on both
// sizes in each of 5 paired runs, and every ratio is the median of the pairs, printed with its
// min and max.
#include <stdlib.h>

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

using quillmere::bench::format_ratio;
using quillmere::bench::ratio_growth;
using quillmere::bench::seconds;
using quillmere::bench::spread;

namespace page_atlas = quillmere::be::page_atlas;
namespace title_smith = quillmere::be::title_smith;
namespace support = quillmere::support;
using support::Json;

constexpr int DEPTH = 3;
constexpr int RUNS = 5;

struct Docs {
    Json tree = Json::object();
    std::vector<std::string> hierarchical;  // every module's hierarchical page, present or not
    std::vector<std::string> pages;         // every page written
};

Docs generate(const std::string& dir, int modules) {
    Docs docs;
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
    for (const auto& path : paths) {
        Json* level = &docs.tree;
        for (std::size_t i = 0; i + 1 < path.size(); ++i) {
            level = &(*level)[path[i]]["children"];
        }
        (*level)[path.back()] = Json{{"components", Json::array()}};
    }
    std::filesystem::create_directories(dir);
    support::write_bytes(support::join(dir, page_atlas::UNIT_OUTLINE_FILENAME),
                         support::dumps(docs.tree, {.indent = 2, .ensure_ascii = false}));
    support::write_bytes(support::join(dir, page_atlas::OVERVIEW_FILENAME), "# Overview\n");
    for (std::size_t i = 0; i < paths.size(); ++i) {
        docs.hierarchical.push_back(
            support::join(dir, page_atlas::module_doc_relpath(paths[i], "hierarchical")));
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
            file = docs.hierarchical.back();
        }
        std::filesystem::create_directories(support::dirname(file));
        support::write_bytes(file, text);
        docs.pages.push_back(file);
    }
    return docs;
}

// One docs folder and its paired CPU times.
struct Sample {
    int modules = 0;
    std::string root;  // the temporary folder holding the docs folder
    std::string dir;
    Docs docs;
    std::size_t missing_count = 0, title_count = 0;
    std::vector<double> exists_floor, missing, read_floor, titles;
    std::vector<double> missing_ratio, titles_ratio;
};

Sample prepare(int modules) {
    char pattern[] = "/tmp/qm-title-smith-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    Sample sample;
    sample.modules = modules;
    sample.root = pattern;
    sample.dir = sample.root + "/docs";
    sample.docs = generate(sample.dir, modules);
    return sample;
}

// One pair for each operation: its floor, then the operation.
void run_pair(Sample& sample) {
    std::size_t present = 0;
    const double exists_floor = seconds([&] {
        for (const std::string& file : sample.docs.hierarchical) {
            present += support::exists(file) ? 1 : 0;
        }
    });
    const double missing = seconds([&] {
        sample.missing_count =
            title_smith::find_missing_module_docs(sample.docs.tree, sample.dir).size();
    });
    std::size_t bytes = 0;
    const double read_floor = seconds([&] {
        for (const std::string& file : sample.docs.pages) {
            bytes += support::read_text(file).size();
        }
    });
    const double titles = seconds([&] {
        sample.title_count = title_smith::extract_page_titles(sample.dir, sample.docs.tree).size();
    });
    if (present == 0 || bytes == 0) {
        std::fprintf(stderr, "the floors found no pages in %s\n", sample.dir.c_str());
        std::exit(1);
    }
    sample.exists_floor.push_back(exists_floor);
    sample.missing.push_back(missing);
    sample.read_floor.push_back(read_floor);
    sample.titles.push_back(titles);
    sample.missing_ratio.push_back(missing / exists_floor);
    sample.titles_ratio.push_back(titles / read_floor);
}

void report(const Sample& sample) {
    std::printf(
        "%6d modules: find_missing_module_docs %.3f s (%zu missing), check every page exists "
        "%.3f s, ratio %s\n",
        sample.modules, spread(sample.missing).median, sample.missing_count,
        spread(sample.exists_floor).median, format_ratio(spread(sample.missing_ratio)).c_str());
    std::printf(
        "%6d modules: extract_page_titles %.3f s (%zu titles), read every page %.3f s, ratio "
        "%s\n",
        sample.modules, spread(sample.titles).median, sample.title_count,
        spread(sample.read_floor).median, format_ratio(spread(sample.titles_ratio)).c_str());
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
    Sample base = prepare(modules);
    Sample large = prepare(modules * 4);
    // Both sizes in every pair, so that the growth compares runs under the same load.
    for (int run = 0; run < RUNS; ++run) {
        run_pair(base);
        run_pair(large);
    }
    std::printf("medians of %d paired runs [min-max]\n", RUNS);
    report(base);
    report(large);
    std::printf(
        "4x modules, growth over the floor's growth: find_missing_module_docs %s, "
        "extract_page_titles %s (target <= 5)\n",
        format_ratio(spread(ratio_growth(base.missing_ratio, large.missing_ratio))).c_str(),
        format_ratio(spread(ratio_growth(base.titles_ratio, large.titles_ratio))).c_str());
    std::printf(
        "4x modules, raw growth: find_missing_module_docs %.2fx, extract_page_titles %.2fx; "
        "floors %.2fx and %.2fx\n",
        spread(large.missing).median / spread(base.missing).median,
        spread(large.titles).median / spread(base.titles).median,
        spread(large.exists_floor).median / spread(base.exists_floor).median,
        spread(large.read_floor).median / spread(base.read_floor).median);
    std::filesystem::remove_all(base.root);
    std::filesystem::remove_all(large.root);
    return 0;
}
