/*
 * Tests the time zone lookup and the OS description against files made in a temporary folder, so
 * the results do not depend on how the machine itself is set up.
 */
#include "infra/platform/system_info.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace vq_infra::platform {
namespace {

TEST(SystemInfo, TimeZoneComesFromTzThenTheFilesThenUtc) {
  vq_test::TempDir dir;
  auto timezone_file = dir.write("timezone", "Europe/Berlin\n").string();
  auto missing = (dir.path() / "missing").string();
  std::filesystem::create_symlink("/usr/share/zoneinfo/America/New_York", dir.path() / "localtime");
  auto link = (dir.path() / "localtime").string();

  EXPECT_EQ(current_time_zone("Asia/Tokyo", timezone_file, link), "Asia/Tokyo");
  // A TZ value made of a colon and a zoneinfo path yields the part of the path after the zoneinfo
  // folder.
  EXPECT_EQ(current_time_zone(":/usr/share/zoneinfo/Asia/Seoul", timezone_file, link), "Asia/Seoul");
  EXPECT_EQ(current_time_zone(std::nullopt, timezone_file, link), "Europe/Berlin");
  // An empty TZ is treated like an unset one, and with no timezone file the zone is taken from the
  // target of the localtime link.
  EXPECT_EQ(current_time_zone("", missing, link), "America/New_York");
  EXPECT_EQ(current_time_zone(std::nullopt, missing, missing), "UTC");
  // A TZ rule that is no zone name falls through to the files.
  EXPECT_EQ(current_time_zone("EST5EDT,M3.2.0,M11.1.0", timezone_file, link), "Europe/Berlin");
}

TEST(SystemInfo, OsVersionNamesTheDistributionAndKernel) {
  vq_test::TempDir dir;
  auto release = dir.write("os-release", "NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n").string();
  auto info = running_os(release);
  EXPECT_EQ(info.name, "Linux");
  EXPECT_TRUE(info.version.starts_with("Debian GNU/Linux 12 (bookworm), kernel ")) << info.version;
  // Without an os-release file the version still starts with the kernel's name.
  EXPECT_TRUE(running_os((dir.path() / "missing").string()).version.starts_with("Linux "));
}

}  // namespace
}  // namespace vq_infra::platform
