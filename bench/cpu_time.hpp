// CPU time of the whole process (user and system, every thread), for the benchmarks' ratios:
// other load on the machine does not skew it, and file-system work done on the caller's behalf
// is system time.
#pragma once

#include <time.h>

#include <functional>

namespace quillmere::bench {

inline double cpu_now() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// CPU seconds that `run` took.
inline double seconds(const std::function<void()>& run) {
    const double start = cpu_now();
    run();
    return cpu_now() - start;
}

}  // namespace quillmere::bench
