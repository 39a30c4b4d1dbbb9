/*
 * Counts the CPUs in this process's affinity mask. It falls back to the hardware thread count when
 * the mask cannot be read, and never returns less than one.
 */
#include "infra/platform/processors.h"

#include <algorithm>
#include <sched.h>
#include <thread>

namespace vq_infra::platform {

unsigned usable_processors() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return std::max(1u, std::thread::hardware_concurrency());
  return std::max(1, CPU_COUNT(&set));
}

}  // namespace vq_infra::platform
