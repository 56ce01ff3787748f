// The ownership checker on a large module tree, against the floor of reading and parsing the
// document once and writing a file of the report's size.
//
// Workload (scale 1): 1,000 top-level modules, 50,000 modules (each top-level module has 7
// children with 6 children each), 20 id listings per module, 1,000,000 listings in all, of which
// 10% repeat an id listed earlier anywhere in the tree (about 40 MB of JSON). Scale 4 has four
// times as many top-level modules. Each figure is the best of five runs, each in a fresh process
// (this program started again) as a run of the checker is, in processor time.
//
//   lineage_audit_bench            scales 1 and 4
//   lineage_audit_bench --scale=1  scale 1 only
//
// Prints both times and the ratios (targets: at most 3 at scale 1, at most 5 at scale 4).
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/json.hpp"
#include "support/process.hpp"
#include "templates/docs/lineage_audit.hpp"

namespace {

namespace fs = std::filesystem;
using quillmere::support::Json;

std::string generate(int scale) {
    std::mt19937 random(20261217);
    std::bernoulli_distribution repeat(0.10);
    std::vector<std::string> listed;
    listed.reserve(1'000'000 * static_cast<std::size_t>(scale));
    std::size_t fresh = 0;
    const auto components = [&](const std::string& file) {
        Json ids = Json::array();
        for (int i = 0; i < 20; ++i) {
            if (!listed.empty() && repeat(random)) {
                std::uniform_int_distribution<std::size_t> pick(0, listed.size() - 1);
                ids.push_back(listed[pick(random)]);
            } else {
                listed.push_back(file + "::S" + std::to_string(fresh++) + ".run");
                ids.push_back(listed.back());
            }
        }
        return ids;
    };
    Json tree = Json::object();
    for (int top = 0; top < 1000 * scale; ++top) {
        const std::string top_name = "m" + std::to_string(top);
        Json children = Json::object();
        for (int child = 0; child < 7; ++child) {
            const std::string child_name = top_name + "_" + std::to_string(child);
            Json leaves = Json::object();
            for (int leaf = 0; leaf < 6; ++leaf) {
                const std::string leaf_name = child_name + "_" + std::to_string(leaf);
                leaves[leaf_name] = {
                    {"components", components("src/" + top_name + "/" + leaf_name + ".py")}};
            }
            children[child_name] = {
                {"components", components("src/" + top_name + "/" + child_name + ".py")},
                {"children", std::move(leaves)}};
        }
        tree[top_name] = {{"components", components("src/" + top_name + "/__init__.py")},
                          {"children", std::move(children)}};
    }
    return quillmere::support::dumps(tree, {.indent = 1, .ensure_ascii = false});
}

// Processor time (user and system) of this process: steadier than the wall clock on a machine
// shared with other work.
double cpu_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Runs this program again with one argument; the child measures its own work and prints the
// seconds. Each measured run is a fresh process, as a run of the checker is: no memory is left
// over from earlier runs.
double child_seconds(const std::string& argument) {
    const auto result = quillmere::support::run({.argv = {"/proc/self/exe", argument}});
    if (result.returncode != 0) {
        std::fprintf(stderr, "%s failed: %s\n", argument.c_str(), result.stderr_text.c_str());
        std::exit(1);
    }
    return std::atof(result.stdout_text.c_str());
}

// The floor, in a child: read and parse the document, write a file of the report's size (the
// bytes are made before the clock starts).
int run_floor(const std::string& folder) {
    const std::size_t report_size =
        fs::file_size(folder + "/validation_results/unit_outline_ownership.md");
    const std::string filler(report_size, 'x');
    const double start = cpu_seconds();
    {
        const Json tree =
            quillmere::support::loads(quillmere::support::read_text(folder + "/unit_outline.json"));
        quillmere::support::atomic_write(folder + "/floor.md", filler);
    }
    std::printf("%.6f\n", cpu_seconds() - start);
    return 0;
}

// The checker, in a child: everything the program does but finding its own folder.
int run_audit(const std::string& folder) {
    const double start = cpu_seconds();
    std::ostringstream quiet;
    std::streambuf* const saved = std::cout.rdbuf(quiet.rdbuf());
    lineage_audit::audit_docs_folder(folder);
    std::cout.rdbuf(saved);
    std::printf("%.6f\n", cpu_seconds() - start);
    return 0;
}

struct Result {
    double floor = 0;
    double audit = 0;
};

Result measure(int scale) {
    std::string folder = (fs::temp_directory_path() / "qm-lineage-bench-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    const std::string text = generate(scale);
    quillmere::support::write_bytes(folder + "/unit_outline.json", text);

    // One run to learn the report's size.
    child_seconds("--audit=" + folder);
    const std::size_t report_size =
        fs::file_size(folder + "/validation_results/unit_outline_ownership.md");
    std::printf("scale %d: %.1f MB document, %.1f MB report\n", scale,
                static_cast<double>(text.size()) / 1e6, static_cast<double>(report_size) / 1e6);

    // Floor and audit alternate, so that both meet the same load from other work; each keeps
    // its best run.
    Result result{1e300, 1e300};
    for (int run = 0; run < 5; ++run) {
        result.floor = std::min(result.floor, child_seconds("--floor=" + folder));
        result.audit = std::min(result.audit, child_seconds("--audit=" + folder));
    }
    fs::remove_all(folder);
    std::printf("scale %d: floor %.3f s, audit %.3f s, ratio %.2f\n", scale, result.floor,
                result.audit, result.audit / result.floor);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> scales = {1, 4};
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--scale=", 8) == 0) {
            scales = {std::atoi(argv[i] + 8)};
        } else if (std::strncmp(argv[i], "--floor=", 8) == 0) {
            return run_floor(argv[i] + 8);
        } else if (std::strncmp(argv[i], "--audit=", 8) == 0) {
            return run_audit(argv[i] + 8);
        }
    }
    std::vector<Result> results;
    for (const int scale : scales) {
        results.push_back(measure(scale));
    }
    for (std::size_t i = 0; i < scales.size(); ++i) {
        std::printf("ratio audit / floor at scale %d: %.2f (target at most %d)\n", scales[i],
                    results[i].audit / results[i].floor, scales[i] == 1 ? 3 : 5);
    }
    if (results.size() == 2) {
        std::printf("audit time scale %d / scale %d: %.2f\n", scales[1], scales[0],
                    results[1].audit / results[0].audit);
    }
    return 0;
}
