// Shared by the provider benchmarks: one long turn replayed by a fake agent program
// (tests/fakes), timed against the floor of parsing the same event lines once in-process, with
// the session's peak memory growth measured against the size of the stream.
#pragma once

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "support/files.hpp"
#include "support/json.hpp"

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

// CPU seconds this process (all its threads, not its children) has used so far.
inline double process_cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// What one send reports back: how often the step callback ran and the blocks it saw last.
struct SendCounts {
    std::size_t steps = 0;
    std::size_t blocks = 0;
};

// Replays `stream` through the fake program `program` ("claude", "codex") and times `send`
// (which builds a session, sends one message and returns its counts) against parse_lines on the
// same stream, in the same run. Prints "<label> send: ... ratio ...; peak memory / stream size"
// and sets the benchmark's counters.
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

    double send_seconds = 0, floor_seconds = 0, memory_ratio = -1;
    double send_cpu = 0, floor_cpu = 0;
    for (auto _ : state) {
        using Clock = std::chrono::steady_clock;
        {
            const std::string stream = support::read_bytes(stream_path);
            const double cpu_start = process_cpu_seconds();
            const auto start = Clock::now();
            benchmark::DoNotOptimize(parse_lines(stream));
            floor_seconds = std::chrono::duration<double>(Clock::now() - start).count();
            floor_cpu = process_cpu_seconds() - cpu_start;
        }
        ::malloc_trim(0);
        const bool peak_known = reset_peak_rss();
        const long rss_before = proc_status_kb("VmRSS:");
        const double cpu_start = process_cpu_seconds();
        const auto start = Clock::now();
        const SendCounts counts = send();
        send_seconds = std::chrono::duration<double>(Clock::now() - start).count();
        send_cpu = process_cpu_seconds() - cpu_start;
        if (peak_known) {
            memory_ratio =
                (proc_status_kb("VmHWM:") - rss_before) * 1024.0 / static_cast<double>(stream_size);
        }
        state.SetIterationTime(send_seconds);
        state.counters["steps"] = static_cast<double>(counts.steps);
        state.counters["blocks"] = static_cast<double>(counts.blocks);
    }
    state.counters["stream_MB"] = static_cast<double>(stream_size) / (1 << 20);
    state.counters["floor_s"] = floor_seconds;
    state.counters["send_vs_floor"] = send_seconds / floor_seconds;
    state.counters["send_cpu_vs_floor"] = send_cpu / floor_cpu;
    state.counters["peak_mem_vs_stream"] = memory_ratio;
    // Wall time is the target's measure; on a busy machine the CPU time this process spent
    // (its reading, copying and stderr threads, not the fake program) tells its own cost apart.
    std::printf(
        "%s send: %.3f s, floor (parse once): %.3f s, ratio %.2f (target <= 2); CPU %.3f s vs "
        "%.3f s, ratio %.2f; peak memory / stream size %.2f (target <= 3)\n",
        label.c_str(), send_seconds, floor_seconds, send_seconds / floor_seconds, send_cpu,
        floor_cpu, send_cpu / floor_cpu, memory_ratio);
    std::filesystem::remove_all(dir);
}

}  // namespace quillmere::bench
