#include "infra/process/secret_settings.h"

#include "infra/process/child.h"
#include "support/scoped_env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace proc = vq_infra::process;

namespace {

bool has_entry(const std::vector<std::string>& env, const std::string& name) {
  return std::ranges::any_of(env, [&](const std::string& e) { return e.starts_with(name + "="); });
}

std::string own_environ() {
  std::stringstream text;
  text << std::ifstream("/proc/self/environ", std::ios::binary).rdbuf();
  return text.str();
}

}  // namespace

// A variable a configuration file takes a value from is kept from children
// like the fixed secrets; once withheld, both leave the environment and are
// still read through env_setting. What the system itself reads is never taken.
TEST(SecretSettings, WithheldSettingsLeaveTheEnvironmentAndStayReadable) {
  vq_test::ScopedEnv env;
  env.set("VQ_TEST_DB_PASSWORD", "db-secret").set("TAVILY_API_KEY", "tavily-secret").set("VQ_TEST_PLAIN", "plain");
  EXPECT_STREQ(proc::configured_setting("VQ_TEST_DB_PASSWORD"), "db-secret");
  EXPECT_STREQ(proc::configured_setting("HOME"), std::getenv("HOME"));
  EXPECT_TRUE(proc::is_secret_setting("VQ_TEST_DB_PASSWORD"));
  EXPECT_TRUE(proc::is_secret_setting("TAVILY_API_KEY"));
  EXPECT_FALSE(proc::is_secret_setting("HOME"));
  EXPECT_FALSE(proc::is_secret_setting("VQ_TEST_PLAIN"));
  for (bool withheld : {false, true}) {
    const auto child = proc::child_environment({});
    EXPECT_FALSE(has_entry(child, "VQ_TEST_DB_PASSWORD")) << withheld;
    EXPECT_FALSE(has_entry(child, "TAVILY_API_KEY")) << withheld;
    EXPECT_TRUE(has_entry(child, "VQ_TEST_PLAIN")) << withheld;
    EXPECT_TRUE(has_entry(child, "HOME")) << withheld;
    if (withheld) break;
    const auto names = proc::withhold_secret_settings();
    EXPECT_NE(std::ranges::find(names, "VQ_TEST_DB_PASSWORD"), names.end());
    EXPECT_NE(std::ranges::find(names, "TAVILY_API_KEY"), names.end());
  }
  EXPECT_EQ(std::getenv("VQ_TEST_DB_PASSWORD"), nullptr);
  EXPECT_EQ(std::getenv("TAVILY_API_KEY"), nullptr);
  EXPECT_STREQ(proc::env_setting("VQ_TEST_DB_PASSWORD"), "db-secret");
  EXPECT_STREQ(proc::env_setting("TAVILY_API_KEY"), "tavily-secret");
  EXPECT_STREQ(proc::env_setting("VQ_TEST_PLAIN"), "plain");
  EXPECT_NE(std::getenv("HOME"), nullptr);
}

// unsetenv leaves the block the process started with, which is what
// /proc/<pid>/environ shows; withholding overwrites it. The check runs in a
// process started with the secret in its environment.
TEST(SecretSettings, WithholdingClearsWhatProcShows) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh exec, whose first environment holds the variable
  vq_test::ScopedEnv env;
  env.set("VQ_TEST_STARTED_WITH", "started-secret");
  EXPECT_EXIT(
      {
        proc::configured_setting("VQ_TEST_STARTED_WITH");
        const bool shown_before = own_environ().find("started-secret") != std::string::npos;
        proc::withhold_secret_settings();
        const bool shown_after = own_environ().find("started-secret") != std::string::npos;
        const char* kept = proc::env_setting("VQ_TEST_STARTED_WITH");
        std::exit(shown_before && !shown_after && kept && std::string(kept) == "started-secret" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}
