// CPU time of the benchmark process, for benchmarks that compare costs measured in one run.
#pragma once

#include <time.h>

#include <algorithm>
#include <functional>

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

}  // namespace quillmere::bench
