// What the benchmarks share: CPU time of the process, and generated module trees.
#pragma once

#include <time.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "src/be/page_atlas.hpp"

namespace quillmere::bench {

// CPU time of the process (user and system), so that other load on the machine does not skew
// the ratios; file-system work done on the caller's behalf is system time.
inline double cpu_now() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

inline double seconds(const std::function<void()>& run) {
    const double start = cpu_now();
    run();
    return cpu_now() - start;
}

// `count` module paths filled breadth-first with an even fan-out, so that the tree reaches
// `depth` levels: the parents of a module come before it. Names follow `format` (one %05d).
inline std::vector<be::page_atlas::ModulePath> module_paths(int count, int depth,
                                                            const char* format = "m%05d") {
    const int fanout = static_cast<int>(std::ceil(std::pow(count, 1.0 / depth)));
    std::vector<be::page_atlas::ModulePath> parents{{}};
    std::vector<be::page_atlas::ModulePath> paths;
    int made = 0;
    for (std::size_t next = 0; made < count && next < parents.size(); ++next) {
        for (int i = 0; i < fanout && made < count; ++i) {
            char name[64];
            std::snprintf(name, sizeof name, format, made++);
            be::page_atlas::ModulePath path = parents[next];
            path.emplace_back(name);
            paths.push_back(path);
            if (static_cast<int>(path.size()) < depth) {
                parents.push_back(path);
            }
        }
    }
    return paths;
}

}  // namespace quillmere::bench
