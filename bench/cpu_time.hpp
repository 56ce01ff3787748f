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

// CPU seconds of this process and of the children it waited for during the run, and wall clock:
// for work that runs in a child process.
inline Timing timed_with_children(const std::function<void()>& run) {
    const double cpu = cpu_with_children_now();
    const double wall = wall_now();
    run();
    return Timing{cpu_with_children_now() - cpu, wall_now() - wall};
}

// Paired runs: each pair times the floor, then the measured run, one after the other.
struct Pairs {
    std::vector<Timing> floor;
    std::vector<Timing> run;

    void add(const Timing& floor_time, const Timing& run_time) {
        floor.push_back(floor_time);
        run.push_back(run_time);
    }
};

// `count` pairs of `floor` and `run`, each timed with `timer`.
inline Pairs paired(int count, const std::function<void()>& floor, const std::function<void()>& run,
                    Timing (*timer)(const std::function<void()>&) = timed) {
    Pairs pairs;
    for (int pair = 0; pair < count; ++pair) {
        const Timing floor_time = timer(floor);
        pairs.add(floor_time, timer(run));
    }
    return pairs;
}

// The CPU seconds of each run.
inline std::vector<double> cpu_of(const std::vector<Timing>& runs) {
    std::vector<double> seconds;
    for (const Timing& run : runs) {
        seconds.push_back(run.cpu);
    }
    return seconds;
}

// Per pair: the run's CPU time over its floor's.
inline std::vector<double> cpu_ratios(const Pairs& pairs) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < pairs.run.size(); ++i) {
        ratios.push_back(pairs.run[i].cpu / pairs.floor[i].cpu);
    }
    return ratios;
}

// Per pair: the run's wall clock over its floor's.
inline std::vector<double> wall_ratios(const Pairs& pairs) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < pairs.run.size(); ++i) {
        ratios.push_back(pairs.run[i].wall / pairs.floor[i].wall);
    }
    return ratios;
}

// Per pair index: the CPU time of the larger workload's run over the smaller one's.
inline std::vector<double> cpu_growth(const std::vector<Timing>& small,
                                      const std::vector<Timing>& large) {
    std::vector<double> growth;
    for (std::size_t i = 0; i < std::min(small.size(), large.size()); ++i) {
        growth.push_back(large[i].cpu / small[i].cpu);
    }
    return growth;
}

// The growth of a ratio from a smaller to a larger workload, pair by pair: large[i] / small[i].
// Each ratio is the operation over its floor, so this is the operation's growth divided by the
// floor's own growth.
inline std::vector<double> ratio_growth(const std::vector<double>& small,
                                        const std::vector<double>& large) {
    std::vector<double> grown;
    for (std::size_t i = 0; i < std::min(small.size(), large.size()); ++i) {
        grown.push_back(large[i] / small[i]);
    }
    return grown;
}

// The growth from a smaller workload to a larger one, pair by pair: the run's growth divided by
// its floor's own growth, so that a load change between the two does not read as scaling.
inline std::vector<double> growth_over_floor(const Pairs& small, const Pairs& large) {
    return ratio_growth(cpu_ratios(small), cpu_ratios(large));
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

// The median of a set of ratios with its min and max.
inline std::string format_ratio(const std::vector<double>& ratios) {
    return format_ratio(spread(ratios));
}

// The median CPU seconds of a set of runs.
inline double median_cpu(const std::vector<Timing>& runs) {
    return spread(cpu_of(runs)).median;
}

}  // namespace quillmere::bench
