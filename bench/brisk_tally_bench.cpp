// Trajectory statistics over a folder of saved sessions, against the floor of opening every file
// and reading its first and last 4 KiB.
//
// Workload: N generated trajectory files of 16-256 KiB under sessions/<id>/trajectory.json, 1% of
// them written on one line (they miss the head-and-tail reading and are parsed in full). The files
// live in a temporary folder that is removed at the end.
//
//   brisk_tally_bench                  2,000 files (quick)
//   brisk_tally_bench --files=10000    the full workload
//
// Prints the bytes read per file (from the process's read counter, so every byte any read
// returned is counted) and the time ratio directory_total_cost / floor as the median of 5 paired
// runs (the floor and the tally alternated, CPU time) with its min and max, against two floors:
// the fair one does the least physical work of the same job (listing every folder the "**"
// patterns must walk, reading each file's two 4 KiB windows, and reading the one-line files
// whole, since no window holds their fields); the windows-only floor is kept as a diagnostic.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/cpu_time.hpp"
#include "support/json.hpp"
#include "tern/brisk_tally.hpp"
#include "tern/models.hpp"

namespace {

namespace fs = std::filesystem;
using quillmere::tern::brisk_tally::BriskTally;
namespace models = quillmere::tern::models;

struct Workload {
    std::string root;
    std::vector<std::string> files;
    std::size_t single_line = 0;
    std::size_t total_bytes = 0;
};

Workload& workload() {
    static Workload instance;
    return instance;
}

// Bytes this process has read so far through read-like calls.
long long bytes_read_so_far() {
    std::FILE* io = std::fopen("/proc/self/io", "r");
    if (io == nullptr) {
        return -1;
    }
    char line[128];
    long long value = -1;
    while (std::fgets(line, sizeof line, io) != nullptr) {
        if (std::strncmp(line, "rchar:", 6) == 0) {
            value = std::atoll(line + 6);
            break;
        }
    }
    std::fclose(io);
    return value;
}

std::string make_trajectory(std::mt19937& random, std::size_t target_bytes, int index,
                            bool one_line) {
    models::Trajectory trajectory{.agent = "codex",
                                  .model = "gpt-5.1-codex",
                                  .session_id = "session-" + std::to_string(index),
                                  .created_at = "2026-11-20T09:15:02+00:00",
                                  .system_prompt = "You document one module of a repository.",
                                  .reasoning = "medium",
                                  .completed_at = "2026-11-20T09:16:40+00:00"};
    std::uniform_int_distribution<int> tokens(100, 5000);
    std::string chunk(3000, 'x');
    std::size_t estimate = 1500;
    for (int turn = 0; estimate < target_bytes; ++turn) {
        auto tool = models::make_tool_use("call_" + std::to_string(turn), "read_code_components",
                                          {{"component_ids", {"src/a.py::A"}}});
        tool->output = chunk;
        models::UsageStats usage{.input_tokens = tokens(random),
                                 .output_tokens = tokens(random),
                                 .cache_read_tokens = tokens(random),
                                 .cost_usd = 0.001 * (turn % 7)};
        trajectory.turns.push_back(models::Turn{.input = "continue",
                                                .output = {tool, models::TextBlock{"done"}},
                                                .usage = usage,
                                                .duration_ms = 10});
        trajectory.usage += usage;
        trajectory.duration_ms += 10;
        estimate += chunk.size() + 700;
    }
    if (one_line) {
        return quillmere::support::dumps(trajectory.to_dict());
    }
    return trajectory.to_json();
}

void generate(std::size_t count) {
    Workload& work = workload();
    std::string pattern = (fs::temp_directory_path() / "qm-tally-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    work.root = pattern;
    std::mt19937 random(20261120);
    std::uniform_int_distribution<std::size_t> size_kib(16, 256);
    for (std::size_t i = 0; i < count; ++i) {
        bool one_line = i % 100 == 99;
        std::string text =
            make_trajectory(random, size_kib(random) * 1024, static_cast<int>(i), one_line);
        std::string folder = work.root + "/sessions/" + std::to_string(100000 + i);
        fs::create_directories(folder);
        std::string path = folder + "/trajectory.json";
        std::ofstream(path, std::ios::binary) << text;
        work.files.push_back(path);
        work.total_bytes += text.size();
        work.single_line += one_line ? 1 : 0;
    }
}

struct Measure {
    double seconds = 0;
    long long bytes = 0;
    long long runs = 0;
};
Measure floor_measure;
Measure tally_measure;

// Opening each file and reading its first and last 4 KiB: what no cheaper statistics can avoid.
double read_floor() {
    std::string buffer(8192, '\0');
    double checksum = 0;
    for (const std::string& path : workload().files) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        struct stat info {};
        ::fstat(fd, &info);
        ssize_t head = ::pread(fd, buffer.data(), 4096, 0);
        off_t tail_at = info.st_size > 4096 ? info.st_size - 4096 : 0;
        ssize_t tail = ::pread(fd, buffer.data() + 4096, 4096, tail_at);
        ::close(fd);
        checksum += static_cast<double>(head + tail);
    }
    return checksum;
}

// The fair floor: every folder below the root listed once (the walk both "**" patterns need),
// each trajectory file's windows read, and the one-line files read whole.
double fair_floor() {
    std::string buffer(8192, '\0');
    std::string whole;
    double checksum = 0;
    std::vector<std::string> folders{workload().root};
    while (!folders.empty()) {
        const std::string folder = std::move(folders.back());
        folders.pop_back();
        DIR* handle = ::opendir(folder.c_str());
        if (handle == nullptr) {
            continue;
        }
        while (const dirent* entry = ::readdir(handle)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") {
                continue;
            }
            const std::string path = folder + "/" + name;
            if (entry->d_type == DT_DIR) {
                folders.push_back(path);
                continue;
            }
            if (name != "trajectory.json" && !name.ends_with(".traj.json")) {
                continue;
            }
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                continue;
            }
            struct stat info {};
            ::fstat(fd, &info);
            ssize_t head = ::pread(fd, buffer.data(), 4096, 0);
            if (head > 0 &&
                std::memchr(buffer.data(), '\n', static_cast<std::size_t>(head)) == nullptr) {
                // One line: the fields can be anywhere, so the whole file is read.
                whole.resize(static_cast<std::size_t>(info.st_size));
                head += ::pread(fd, whole.data(), whole.size(), 0);
            } else {
                const off_t tail_at = info.st_size > 4096 ? info.st_size - 4096 : 0;
                head += ::pread(fd, buffer.data() + 4096, 4096, tail_at);
            }
            ::close(fd);
            checksum += static_cast<double>(head);
        }
        ::closedir(handle);
    }
    return checksum;
}

template <class Body>
void measured(benchmark::State& state, Measure& measure, Body body) {
    for (auto _ : state) {
        long long before = bytes_read_so_far();
        auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(body());
        auto stop = std::chrono::steady_clock::now();
        measure.seconds += std::chrono::duration<double>(stop - start).count();
        measure.bytes += bytes_read_so_far() - before;
        measure.runs += 1;
    }
    state.counters["files"] = static_cast<double>(workload().files.size());
    state.counters["bytes_per_file"] = static_cast<double>(measure.bytes) /
                                       static_cast<double>(measure.runs) /
                                       static_cast<double>(workload().files.size());
}

void BM_Floor(benchmark::State& state) {
    measured(state, floor_measure, read_floor);
}

void BM_DirectoryTotalCost(benchmark::State& state) {
    measured(state, tally_measure,
             [] { return BriskTally::directory_total_cost(workload().root); });
}

// from_path on each file with no directory walk: the fast-path files alone, then every file (the
// 1% written on one line are parsed in full).
Measure fast_files_measure;
Measure each_file_measure;

double tally_files(bool fast_only) {
    double total = 0;
    const auto& files = workload().files;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (fast_only && i % 100 == 99) {
            continue;
        }
        if (auto record = BriskTally::from_path(files[i])) {
            total += record->cost_usd;
        }
    }
    return total;
}

void BM_FromPathFastFiles(benchmark::State& state) {
    measured(state, fast_files_measure, [] { return tally_files(true); });
}

void BM_FromPathEachFile(benchmark::State& state) {
    measured(state, each_file_measure, [] { return tally_files(false); });
}

BENCHMARK(BM_Floor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FromPathFastFiles)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FromPathEachFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirectoryTotalCost)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    std::size_t count = 2000;
    std::vector<char*> passed;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--files=", 8) == 0) {
            count = std::strtoull(argv[i] + 8, nullptr, 10);
        } else {
            passed.push_back(argv[i]);
        }
    }
    int passed_count = static_cast<int>(passed.size());
    benchmark::Initialize(&passed_count, passed.data());

    generate(count);
    Workload& work = workload();
    std::printf("%zu trajectory files (%zu on one line), %.1f MiB in %s\n", work.files.size(),
                work.single_line, static_cast<double>(work.total_bytes) / (1024.0 * 1024.0),
                work.root.c_str());

    // Every file must be read and priced; a check that the workload is what it claims.
    std::size_t records = 0;
    BriskTally::iter_directory(work.root, [&records](BriskTally&) {
        ++records;
        return true;
    });
    if (records != work.files.size()) {
        std::fprintf(stderr, "only %zu of %zu files gave a record\n", records, work.files.size());
    }

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // Paired runs: each floor and the tally alternate, so that all see the same load.
    std::vector<double> fair_ratios;
    std::vector<double> window_ratios;
    for (int run = 0; run < 5; ++run) {
        namespace bench = quillmere::bench;
        const double fair = bench::timed([] { benchmark::DoNotOptimize(fair_floor()); }).cpu;
        const double tally =
            bench::timed([&] {
                benchmark::DoNotOptimize(BriskTally::directory_total_cost(work.root));
            }).cpu;
        const double windows = bench::timed([] { benchmark::DoNotOptimize(read_floor()); }).cpu;
        fair_ratios.push_back(tally / fair);
        window_ratios.push_back(tally / windows);
    }
    std::printf(
        "ratio directory_total_cost / fair floor: %s, median of 5 paired runs, CPU time "
        "(target at most 2)\n",
        quillmere::bench::format_ratio(quillmere::bench::spread(fair_ratios)).c_str());
    std::printf("ratio directory_total_cost / windows-only floor (diagnostic): %s\n",
                quillmere::bench::format_ratio(quillmere::bench::spread(window_ratios)).c_str());

    if (floor_measure.runs > 0 && tally_measure.runs > 0) {
        double floor_time = floor_measure.seconds / static_cast<double>(floor_measure.runs);
        double tally_time = tally_measure.seconds / static_cast<double>(tally_measure.runs);
        double files = static_cast<double>(work.files.size());
        double fast_files = files - static_cast<double>(work.single_line);
        std::printf("floor:                %.2f ms, %.0f bytes read per file\n", floor_time * 1e3,
                    static_cast<double>(floor_measure.bytes) / floor_measure.runs / files);
        std::printf("directory_total_cost: %.2f ms, %.0f bytes read per file\n", tally_time * 1e3,
                    static_cast<double>(tally_measure.bytes) / tally_measure.runs / files);
        // A full parse reads both windows and then the whole file; take those bytes out to see
        // the fast path alone.
        long long parsed_bytes = 0;
        for (std::size_t i = 0; i < work.files.size(); ++i) {
            if (i % 100 == 99) {
                parsed_bytes += 8192 + static_cast<long long>(fs::file_size(work.files[i]));
            }
        }
        double per_run = static_cast<double>(tally_measure.bytes) / tally_measure.runs;
        std::printf("fast-path files:      %.0f bytes read per file (target near 8192)\n",
                    (per_run - static_cast<double>(parsed_bytes)) / fast_files);
        std::printf("single runs, wall clock: directory_total_cost / windows-only floor %.2f\n",
                    tally_time / floor_time);
        auto ratio = [floor_time](const Measure& measure) {
            return measure.runs == 0 ? 0.0 : measure.seconds / measure.runs / floor_time;
        };
        std::printf("  of which: from_path on the fast-path files only, no walk: %.2f x floor\n",
                    ratio(fast_files_measure) * files / fast_files);
        std::printf(
            "            from_path on every file (with the full parses), no walk: "
            "%.2f x floor\n",
            ratio(each_file_measure));
    }
    fs::remove_all(work.root);
    return 0;
}
