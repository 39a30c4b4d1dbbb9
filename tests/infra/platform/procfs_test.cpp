/*
 * Reads the running test process through the procfs helpers: its pid is in the process list, its
 * working folder and first argument match, its stat file has a first line, and a pid with no
 * process gives empty results instead of an error.
 */
#include "infra/platform/procfs.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>

namespace procfs = vq_infra::platform::procfs;

TEST(Procfs, ReadsThisProcess) {
  const auto ids = procfs::process_ids();
  EXPECT_NE(std::find(ids.begin(), ids.end(), ::getpid()), ids.end());
  EXPECT_EQ(procfs::working_folder(::getpid()), std::filesystem::current_path());
  const auto args = procfs::arguments(::getpid());
  ASSERT_FALSE(args.empty());
  EXPECT_NE(args[0].find("vq_infra_tests"), std::string::npos);
  EXPECT_FALSE(procfs::first_line(::getpid(), "stat").empty());

  // A process that is gone yields nothing rather than failing.
  EXPECT_FALSE(procfs::working_folder(0x3fffffff).has_value());
  EXPECT_TRUE(procfs::arguments(0x3fffffff).empty());
}
