// CPU choice shared by the benchmark programs.
#ifndef UPDATE_BENCH_CPUS_H
#define UPDATE_BENCH_CPUS_H

#include <sched.h>

#include <vector>

namespace bench {

// Fills in the CPUs not given (< 0): the target on the highest CPU the process may use, the
// hosts on the one below it. Leaves them unset on a machine of one CPU.
inline void PickCpus(int* targetCpu, int* hostCpu) {
    if (*targetCpu >= 0 && *hostCpu >= 0) return;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof allowed, &allowed);
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
    }
    if (cpus.size() >= 2) {
        if (*targetCpu < 0) *targetCpu = cpus[cpus.size() - 1];
        if (*hostCpu < 0) *hostCpu = cpus[cpus.size() - 2];
    }
}

}  // namespace bench

#endif
