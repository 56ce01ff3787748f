// CPU time of the benchmark process, for benchmarks that compare costs measured in one run, and
// paired measurements: the measured run and its floor alternate in the same process, so that both
// see the same load on a shared machine, and each ratio is reported as the median of the per-pair
// ratios with its min and max.
#pragma once

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace quillmere::bench {

// CPU seconds the process has used so far.
inline double cpu_now() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// CPU seconds of one run.
inline double seconds(const std::function<void()>& run) {
    const double start = cpu_now();
    run();
    return cpu_now() - start;
}

// The fastest of `runs` runs, in CPU seconds: the least disturbed by other work on the machine.
inline double best_of(int runs, const std::function<void()>& run) {
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        best = std::min(best, seconds(run));
    }
    return best;
}

// CPU seconds of this process and of its waited-for children, so that work done in a child
// process counts too.
inline double cpu_with_children_now() {
    rusage children{};
    ::getrusage(RUSAGE_CHILDREN, &children);
    const auto tv = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
    };
    return cpu_now() + tv(children.ru_utime) + tv(children.ru_stime);
}

inline double wall_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Timing {
    double cpu = 0;
    double wall = 0;
};

// CPU seconds of this process alone, and wall clock.
inline Timing timed(const std::function<void()>& run) {
    const double cpu = cpu_now();
    const double wall = wall_now();
    run();
    return Timing{cpu_now() - cpu, wall_now() - wall};
}

// Median, min and max of a set of samples.
struct Spread {
    double median = 0;
    double min = 0;
    double max = 0;
};

inline Spread spread(std::vector<double> samples) {
    if (samples.empty()) {
        return {};
    }
    std::sort(samples.begin(), samples.end());
    const std::size_t n = samples.size();
    const double median = n % 2 == 1 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
    return Spread{median, samples.front(), samples.back()};
}

// The growth of a ratio from a smaller to a larger workload, pair by pair: large[i] / small[i].
// Each ratio is the operation over its floor, so this is the operation's growth divided by the
// floor's own growth.
inline std::vector<double> growth(const std::vector<double>& small,
                                  const std::vector<double>& large) {
    std::vector<double> grown;
    for (std::size_t i = 0; i < std::min(small.size(), large.size()); ++i) {
        grown.push_back(large[i] / small[i]);
    }
    return grown;
}

// "4.29x [4.07-4.45]"
inline std::string format_ratio(const Spread& ratio) {
    char text[96];
    std::snprintf(text, sizeof text, "%.2fx [%.2f-%.2f]", ratio.median, ratio.min, ratio.max);
    return text;
}

}  // namespace quillmere::bench
