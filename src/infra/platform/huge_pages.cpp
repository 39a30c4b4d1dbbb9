#include "infra/platform/huge_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace vq_infra::platform {

void advise_huge_pages(void* data, std::size_t size) {
  constexpr std::size_t kHugePage = std::size_t{2} << 20;
  if (size < kHugePage) return;
  // Every page the buffer touches: a large allocation starts its own mapping,
  // which the kernel aligns to 2 MiB, so the buffer's first huge page is
  // whole there even though the allocator's header sits before the data.
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = start & ~(page - 1);
  const std::uintptr_t end = (start + size + page - 1) & ~(page - 1);
  // Best effort: a kernel without huge pages refuses, and the buffer is as good.
  ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace vq_infra::platform
