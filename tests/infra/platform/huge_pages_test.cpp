/*
 * Checks that a 16 MiB vector using HugePageAllocator is backed by transparent huge pages, by
 * reading the AnonHugePages field that /proc/self/smaps gives for the mapping holding the buffer;
 * the test is skipped unless the kernel's mode is madvise.
 */
#include "infra/platform/huge_pages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vq_infra::platform {
namespace {

// The kilobytes of huge pages backing the mapping that holds `address`.
long huge_kb_at(const void* address) {
  std::ifstream smaps("/proc/self/smaps");
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    std::uintptr_t begin = 0, end = 0;
    char dash = 0;
    std::istringstream head(line);
    // Only mapping header lines parse as a hex range joined by a dash, and each one decides which
    // mapping the field lines after it belong to.
    if (head >> std::hex >> begin >> dash >> end && dash == '-') {
      inside = begin <= at && at < end;
    } else if (inside && line.starts_with("AnonHugePages:")) {
      return std::stol(line.substr(std::strlen("AnonHugePages:")));
    }
  }
  // -1 means the address lay in no listed mapping, or its mapping had no AnonHugePages line.
  return -1;
}

TEST(HugePages, LargeBuffersAreBackedByHugePagesWhenAdvised) {
  std::ifstream mode_file("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string mode;
  std::getline(mode_file, mode);
  if (mode.find("[madvise]") == std::string::npos) GTEST_SKIP() << "huge pages are not on advice here: " << mode;
  std::vector<char, HugePageAllocator<char>> buffer(16u << 20, 'x');
  EXPECT_GT(huge_kb_at(buffer.data() + buffer.size() / 2), 0);
  // Small buffers are left alone, and both free cleanly.
  std::vector<int, HugePageAllocator<int>> small(1000, 7);
  EXPECT_EQ(small[999], 7);
}

}  // namespace
}  // namespace vq_infra::platform
