// 200 MB of program output through the pseudo-terminal driver, keeping the last 16 MiB against
// keeping all of it. The driver runs in a child whose terminal is a fresh pseudo-terminal; this
// process plays the user's terminal and drains it. Prints the ratio of the best times.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

#include "tern/_pty.hpp"

namespace {

// In SI megabytes, well above the 16,777,216 bytes of the limit below, so the limited run has to
// drop output.
constexpr std::int64_t OUTPUT_BYTES = 200'000'000;
constexpr std::int64_t CAPTURE_LIMIT = 16 * 1024 * 1024;

// Crosses the pipe as raw bytes, which works because the forked child shares this layout. Keep it
// free of pointers and owning members. The -1 exit code marks a run that never reported, and run()
// rejects it.
struct Report {
    double seconds = 0;
    std::int64_t output_bytes = 0;
    int exit_code = -1;
};

void write_report(int fd, const Report& report) {
    const char* data = reinterpret_cast<const char*>(&report);
    // A write may take only part of the struct, so the loop advances by what was taken and retries
    // after an interrupting signal.
    std::size_t left = sizeof report;
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written <= 0 && errno != EINTR) {
            return;
        }
        if (written > 0) {
            data += written;
            left -= static_cast<std::size_t>(written);
        }
    }
}

// One run of the driver, timed inside the child around the call itself.
Report timed_run(std::int64_t capture_bytes) {
    int master = -1;
    int slave = -1;
    struct winsize size {};
    size.ws_row = 24;
    size.ws_col = 80;
    ::openpty(&master, &slave, nullptr, nullptr, &size);
    int report_pipe[2];
    ::pipe2(report_pipe, O_CLOEXEC);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(master);
        ::close(report_pipe[0]);
        ::setsid();
        ::ioctl(slave, TIOCSCTTY, 0);
        ::dup2(slave, STDIN_FILENO);
        ::dup2(slave, STDOUT_FILENO);
        ::close(slave);
        // Declared outside the try so that a throwing driver still leaves the defaults to send.
        Report report;
        try {
            const auto start = std::chrono::steady_clock::now();
            const auto result = quillmere::tern::_pty::drive_interactive_pty(
                {"head", "-c", std::to_string(OUTPUT_BYTES), "/dev/zero"},
                {.capture_bytes = capture_bytes});
            // The clock stops before the result is inspected, and fork and terminal setup came
            // before the start, so neither is counted.
            report.seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            report.output_bytes = static_cast<std::int64_t>(result.output.size());
            report.exit_code = result.exit_code;
        } catch (...) {
        }
        write_report(report_pipe[1], report);
        ::_exit(0);
    }
    ::close(slave);
    ::close(report_pipe[1]);
    static char buffer[1 << 16];
    // Draining comes before the report is read, since a full terminal buffer would block the
    // child. The loop ends when read fails after the last slave descriptor closes, which is why
    // the parent closed its own copy first.
    while (::read(master, buffer, sizeof buffer) > 0 || errno == EINTR) {
    }
    Report report;
    std::size_t got = 0;
    while (got < sizeof report) {
        const ssize_t n =
            ::read(report_pipe[0], reinterpret_cast<char*>(&report) + got, sizeof report - got);
        // End of file before a whole report means the child died early.
        if (n <= 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    ::waitpid(pid, nullptr, 0);
    ::close(master);
    ::close(report_pipe[0]);
    return report;
}

// Infinity means no run has succeeded yet; main prints no ratio while either value still holds it.
double best_limited = std::numeric_limits<double>::infinity();
double best_unlimited = std::numeric_limits<double>::infinity();

void run(benchmark::State& state, std::int64_t capture_bytes, std::int64_t expected_output,
         double& best) {
    for (auto _ : state) {
        const Report report = timed_run(capture_bytes);
        // A limited run must return exactly 16,777,216 bytes and an unlimited one all 200,000,000,
        // so a truncated run never counts as a fast one.
        if (report.exit_code != 0 || report.output_bytes != expected_output) {
            state.SkipWithError("the run did not pass the whole output");
            return;
        }
        state.SetIterationTime(report.seconds);
        best = std::min(best, report.seconds);
    }
    // Counts bytes produced, not kept: three iterations give 600,000,000 in both cases.
    state.SetBytesProcessed(state.iterations() * OUTPUT_BYTES);
}

void BM_DriveCaptureLimit16MiB(benchmark::State& state) {
    run(state, CAPTURE_LIMIT, CAPTURE_LIMIT, best_limited);
}

void BM_DriveNoCaptureLimit(benchmark::State& state) {
    run(state, 0, OUTPUT_BYTES, best_unlimited);
}

// Manual time makes the library use the child's own measurement instead of timing the fork and
// drain.
BENCHMARK(BM_DriveCaptureLimit16MiB)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DriveNoCaptureLimit)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // A command-line filter can leave one case unrun. With both, 0.30 s against 0.25 s prints
    // 1.20x.
    if (best_limited < std::numeric_limits<double>::infinity() &&
        best_unlimited < std::numeric_limits<double>::infinity()) {
        std::printf(
            "best time with a 16 MiB capture limit / without a limit: %.2fx (target: at most "
            "1.5x)\n",
            best_limited / best_unlimited);
    }
    return 0;
}
