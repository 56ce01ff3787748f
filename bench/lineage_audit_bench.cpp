// The ownership checker on a large module tree, against the floor of reading and parsing the
// document once and writing a file of the report's size.
//
// Workload (scale 1): 1,000 top-level modules, 50,000 modules (each top-level module has 7
// children with 6 children each), 20 id listings per module, 1,000,000 listings in all, of which
// 10% repeat an id listed earlier anywhere in the tree (about 40 MB of JSON). Scale 4 has four
// times as many top-level modules. Every run is a fresh process (this program started again) as
// a run of the checker is, timed in processor time of the child process as a whole (this process
// and its waited-for children); the floor and the checker alternate on every scale in each of 5
// paired runs, and every ratio is the median of the pairs, printed with its min and max.
//
//   lineage_audit_bench            scales 1 and 4
//   lineage_audit_bench --scale=1  scale 1 only
//
// Prints both times and the ratios (targets: at most 3 at scale 1, at most 5 at scale 4), the
// same ratios as each child times its own work alone (without starting the process), the
// checker's growth from scale 1 to 4 divided by its floor's own growth, and the checker's peak
// resident memory beside the sizes of the document and the report.
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench/cpu_time.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/process.hpp"
#include "templates/docs/lineage_audit.hpp"

namespace {

namespace fs = std::filesystem;
namespace bench = quillmere::bench;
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

// Processor time of one child run: the whole process as this process sees it, and the work
// alone as the child timed it.
struct ChildTime {
    double whole = 0;
    double work = 0;
    double peak_mb = 0;  // the child's peak resident memory, as it reports it
};

// Runs this program again with one argument; the child measures its own work and prints the
// seconds. Each measured run is a fresh process, as a run of the checker is: no memory is left
// over from earlier runs.
ChildTime child_seconds(const std::string& argument) {
    const double start = bench::cpu_with_children_now();
    const auto result = quillmere::support::run({.argv = {"/proc/self/exe", argument}});
    const double whole = bench::cpu_with_children_now() - start;
    if (result.returncode != 0) {
        std::fprintf(stderr, "%s failed: %s\n", argument.c_str(), result.stderr_text.c_str());
        std::exit(1);
    }
    double work = 0;
    double peak_mb = 0;
    std::sscanf(result.stdout_text.c_str(), "%lf %lf", &work, &peak_mb);
    return ChildTime{whole, work, peak_mb};
}

// The floor, in a child: read and parse the document, write a file of the report's size (the
// bytes are made before the clock starts).
int run_floor(const std::string& folder) {
    const std::size_t report_size =
        fs::file_size(folder + "/validation_results/unit_outline_ownership.md");
    const std::string filler(report_size, 'x');
    const double start = bench::cpu_now();
    {
        const Json tree =
            quillmere::support::loads(quillmere::support::read_text(folder + "/unit_outline.json"));
        quillmere::support::atomic_write(folder + "/floor.md", filler);
    }
    std::printf("%.6f\n", bench::cpu_now() - start);
    return 0;
}

// The checker, in a child: everything the program does but finding its own folder.
int run_audit(const std::string& folder) {
    const double start = bench::cpu_now();
    std::ostringstream quiet;
    std::streambuf* const saved = std::cout.rdbuf(quiet.rdbuf());
    lineage_audit::audit_docs_folder(folder);
    std::cout.rdbuf(saved);
    const double seconds = bench::cpu_now() - start;
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("%.6f %.1f\n", seconds, static_cast<double>(usage.ru_maxrss) / 1024);
    return 0;
}

constexpr int RUNS = 5;

// One generated document in its own folder, and its paired processor times.
struct Sample {
    int scale = 0;
    std::string folder;
    std::vector<double> floor, audit, ratio;  // the whole child process
    std::vector<double> work_ratio;           // the work alone, as the child timed it
    std::vector<double> audit_peak_mb;
    double document_mb = 0;
    double report_mb = 0;
};

Sample prepare(int scale) {
    Sample sample;
    sample.scale = scale;
    sample.folder = (fs::temp_directory_path() / "qm-lineage-bench-XXXXXX").string();
    if (::mkdtemp(sample.folder.data()) == nullptr) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    const std::string text = generate(scale);
    quillmere::support::write_bytes(sample.folder + "/unit_outline.json", text);

    // One run to learn the report's size.
    child_seconds("--audit=" + sample.folder);
    const std::size_t report_size =
        fs::file_size(sample.folder + "/validation_results/unit_outline_ownership.md");
    sample.document_mb = static_cast<double>(text.size()) / 1e6;
    sample.report_mb = static_cast<double>(report_size) / 1e6;
    std::printf("scale %d: %.1f MB document, %.1f MB report\n", scale, sample.document_mb,
                sample.report_mb);
    return sample;
}

// One pair: the floor, then the checker.
void run_pair(Sample& sample) {
    const ChildTime floor = child_seconds("--floor=" + sample.folder);
    const ChildTime audit = child_seconds("--audit=" + sample.folder);
    sample.floor.push_back(floor.whole);
    sample.audit.push_back(audit.whole);
    sample.ratio.push_back(audit.whole / floor.whole);
    sample.work_ratio.push_back(audit.work / floor.work);
    sample.audit_peak_mb.push_back(audit.peak_mb);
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
    std::vector<Sample> samples;
    for (const int scale : scales) {
        samples.push_back(prepare(scale));
    }
    // Every scale in every pair, so that the growth compares runs under the same load.
    for (int run = 0; run < RUNS; ++run) {
        for (Sample& sample : samples) {
            run_pair(sample);
        }
    }
    std::printf("medians of %d paired runs [min-max], processor time with the child process\n",
                RUNS);
    for (const Sample& sample : samples) {
        std::printf("scale %d: floor %.3f s, audit %.3f s\n", sample.scale,
                    bench::spread(sample.floor).median, bench::spread(sample.audit).median);
    }
    for (const Sample& sample : samples) {
        std::printf(
            "ratio audit / floor at scale %d: %s (target at most %d); the work alone, as the "
            "child times it: %s\n",
            sample.scale, bench::format_ratio(bench::spread(sample.ratio)).c_str(),
            sample.scale == 1 ? 3 : 5,
            bench::format_ratio(bench::spread(sample.work_ratio)).c_str());
    }
    for (const Sample& sample : samples) {
        std::printf(
            "peak resident memory of the audit at scale %d: %.1f MB (document %.1f MB, report "
            "%.1f MB)\n",
            sample.scale, bench::spread(sample.audit_peak_mb).median, sample.document_mb,
            sample.report_mb);
    }
    if (samples.size() == 2) {
        std::printf(
            "audit growth scale %d / scale %d over the floor's growth: %s (audit %.2fx, floor "
            "%.2fx)\n",
            samples[1].scale, samples[0].scale,
            bench::format_ratio(
                bench::spread(bench::ratio_growth(samples[0].ratio, samples[1].ratio)))
                .c_str(),
            bench::spread(samples[1].audit).median / bench::spread(samples[0].audit).median,
            bench::spread(samples[1].floor).median / bench::spread(samples[0].floor).median);
    }
    for (const Sample& sample : samples) {
        fs::remove_all(sample.folder);
    }
    return 0;
}
