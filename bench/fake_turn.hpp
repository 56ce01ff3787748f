// Shared by the provider benchmarks: one long turn replayed by a fake agent program
// (tests/fakes), timed against the floor of parsing the same event lines once in-process in
// paired runs, with the session's peak memory growth measured against the size of the stream.
#pragma once

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench/cpu_time.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/process.hpp"

namespace quillmere::bench {

using support::Json;

inline const std::filesystem::path SOURCE_DIR =
    std::filesystem::path(__FILE__).parent_path().parent_path();

// How many events a benchmark's stream holds: the environment variable `variable` when set
// (at least 100), else 50,000.
inline std::size_t event_count(const char* variable) {
    const char* value = std::getenv(variable);
    return value != nullptr ? std::max<std::size_t>(100, std::stoul(value)) : 50000;
}

inline std::string line_of(const Json& event) {
    return support::dumps(event) + "\n";
}

// About 20 KB of source-like text with a non-ASCII word on every line: a tool's large output.
inline std::string tool_output_text() {
    std::string text;
    for (int line = 0; text.size() < 20 * 1024; ++line) {
        text += std::to_string(line) + "\tconst value = compute(input, \"élan\");\n";
    }
    return text;
}

// The floor: every line parsed once, nothing else.
inline std::size_t parse_lines(const std::string& stream) {
    std::size_t parsed = 0;
    std::size_t start = 0;
    while (start < stream.size()) {
        std::size_t end = stream.find('\n', start);
        if (end == std::string::npos)
            end = stream.size();
        const Json event = support::loads(std::string_view(stream).substr(start, end - start));
        parsed += event.is_object() ? 1 : 0;
        start = end + 1;
    }
    return parsed;
}

inline long proc_status_kb(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0)
            return std::stol(line.substr(std::string(field).size()));
    }
    return -1;
}

// Resets the peak-RSS mark so the next reading covers only what follows; false where the
// kernel does not allow it.
inline bool reset_peak_rss() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

// What one send reports back: how often the step callback ran and the blocks it saw last.
struct SendCounts {
    std::size_t steps = 0;
    std::size_t blocks = 0;
};

// How many paired runs a provider benchmark makes: QM_BENCH_PAIRS when set (at least 5), else 5.
inline int pair_count() {
    const char* value = std::getenv("QM_BENCH_PAIRS");
    return value != nullptr ? std::max(5, std::atoi(value)) : 5;
}

// Replays `stream` through the fake program `program` ("claude", "codex") and times `send`
// (which builds a session, sends one message and returns its counts) against parse_lines on the
// same stream, in paired runs: the floor and the turn alternate in the same process, so that both
// see the same load on a shared machine. The target's measure is this process's CPU time (all its
// threads), where the events are read and parsed; the fake program only copies a file to its
// output, so its CPU time and the wall clock are printed beside it. Prints "<label> send / floor
// ..." with each ratio as the median of the pairs with its min and max, and the session's peak
// memory growth / stream size, and sets the benchmark's counters.
inline void measure_fake_turn(benchmark::State& state, const std::string& label,
                              const std::string& program, const std::string& stream_text,
                              const std::function<SendCounts()>& send) {
    std::string upper = program;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / (program + "_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string stream_path = (dir / "stream.jsonl").string();
    support::write_bytes(stream_path, stream_text);
    const std::size_t stream_size = stream_text.size();
    support::write_bytes((dir / "scenario").string(), "@stream " + stream_path + "\n");
    const std::string path = (SOURCE_DIR / "tests/fakes").string() + ":" +
                             (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    ::setenv("PATH", path.c_str(), 1);
    ::setenv(("FAKE_" + upper + "_SCENARIO").c_str(), (dir / "scenario").c_str(), 1);
    ::unsetenv(("FAKE_" + upper + "_RECORD").c_str());

    std::vector<double> cpu_ratios, with_child_ratios, wall_ratios, memory_ratios;
    double floor_cpu = 0;
    for (auto _ : state) {
        for (int pair = 0; pair < pair_count(); ++pair) {
            // Both runs of a pair start from a trimmed heap.
            Timing floor;
            {
                const std::string stream = support::read_bytes(stream_path);
                ::malloc_trim(0);
                floor = timed([&] { benchmark::DoNotOptimize(parse_lines(stream)); });
            }
            ::malloc_trim(0);
            const bool peak_known = reset_peak_rss();
            const long rss_before = proc_status_kb("VmRSS:");
            const double own_start = cpu_now();
            const double with_child_start = cpu_with_children_now();
            const double wall_start = wall_now();
            const SendCounts counts = send();
            const double wall = wall_now() - wall_start;
            cpu_ratios.push_back((cpu_now() - own_start) / floor.cpu);
            with_child_ratios.push_back((cpu_with_children_now() - with_child_start) / floor.cpu);
            wall_ratios.push_back(wall / floor.wall);
            if (peak_known) {
                memory_ratios.push_back((proc_status_kb("VmHWM:") - rss_before) * 1024.0 /
                                        static_cast<double>(stream_size));
            }
            floor_cpu = floor.cpu;
            state.counters["steps"] = static_cast<double>(counts.steps);
            state.counters["blocks"] = static_cast<double>(counts.blocks);
        }
        state.SetIterationTime(spread(cpu_ratios).median * floor_cpu);
    }
    const Spread cpu = spread(cpu_ratios);
    const Spread memory = spread(memory_ratios);
    state.counters["stream_MB"] = static_cast<double>(stream_size) / (1 << 20);
    state.counters["floor_cpu_s"] = floor_cpu;
    state.counters["send_cpu_vs_floor"] = cpu.median;
    state.counters["peak_mem_vs_stream"] = memory_ratios.empty() ? -1 : memory.max;
    std::printf(
        "%s send / floor (parse once), %zu paired runs: CPU %s (target <= 2); with the fake "
        "program's CPU %s; wall %s; peak memory / stream size %.2f at most (target <= 3)\n",
        label.c_str(), cpu_ratios.size(), format_ratio(cpu).c_str(),
        format_ratio(spread(with_child_ratios)).c_str(), format_ratio(spread(wall_ratios)).c_str(),
        memory_ratios.empty() ? -1.0 : memory.max);
    std::filesystem::remove_all(dir);
}

// main() of a provider benchmark. The benchmark links the heap the quillmere program runs on
// (app/heap.cpp).
inline int fake_turn_main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace quillmere::bench
