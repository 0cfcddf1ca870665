// CPU time for benchmarks whose work runs on more than the calling thread.
#pragma once

#include <time.h>

namespace vv::bench {

// CPU seconds used so far by every thread of this process.
inline double process_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace vv::bench
