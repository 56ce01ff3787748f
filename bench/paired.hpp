// Paired measurements for the bench programs: the measured run and its floor alternate in the same
// process, so that both see the same load on a shared machine, and each ratio is reported as the
// median of the per-pair ratios with its min and max.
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

// CPU seconds (user and system) of this process alone; file-system work done on its behalf is
// system time.
inline double own_cpu_now() {
    timespec own{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &own);
    return static_cast<double>(own.tv_sec) + static_cast<double>(own.tv_nsec) * 1e-9;
}

// The same with the waited-for children added, so that work done in a child process counts too.
inline double cpu_now() {
    rusage children{};
    ::getrusage(RUSAGE_CHILDREN, &children);
    const auto tv = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
    };
    return own_cpu_now() + tv(children.ru_utime) + tv(children.ru_stime);
}

inline double wall_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Timing {
    double cpu = 0;
    double wall = 0;
};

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

// "4.29x [4.07-4.45]"
inline std::string format_ratio(const Spread& ratio) {
    char text[96];
    std::snprintf(text, sizeof text, "%.2fx [%.2f-%.2f]", ratio.median, ratio.min, ratio.max);
    return text;
}

}  // namespace quillmere::bench
