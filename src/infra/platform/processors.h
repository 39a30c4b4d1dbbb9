#pragma once
// How many processors this process may run on.

namespace vq_infra::platform {

// The processors of this process's CPU affinity (as taskset or a container's
// cpuset leave it), at least one. Threads sized by the machine's count would
// stack several on each processor the process may use.
unsigned usable_processors();

}  // namespace vq_infra::platform
