// Jobs: the bounds on children and the memory its objdumps may take.
#include "proc/jobs.h"

#include <algorithm>

namespace {

// What one objdump -drl takes at its peak, about three times the object's size (docs/design.md
// has the measurements).
uint64_t objdump_peak(uint64_t object_size) { return object_size * 3 + (uint64_t{32} << 20); }

}  // namespace

unsigned jobs_that_fit(uint64_t object_size, std::optional<uint64_t> available) {
  if (!available) return most_jobs;
  return static_cast<unsigned>(
      std::clamp<uint64_t>(*available / 2 / objdump_peak(object_size), 1, most_jobs));
}
