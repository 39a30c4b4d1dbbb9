/*
 * Tests that expand_tilde swaps only a leading "~" standing alone or before a separator for the
 * home folder picked by HomeRule. It also checks that the Variable rule tries HOME, then
 * USERPROFILE, then the user database.
 */
#include "infra/fs/home.h"

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/scoped_env.h"

namespace vq_infra::fs {
namespace {

TEST(ExpandTilde, OnlyALeadingTildeOfItsOwnWithTheRulesHome) {
  vq_test::ScopedEnv env;
  env.set("HOME", "/h").unset("USERPROFILE");
  // The System rule's answer comes from the user database entry of the running uid, so
  // expectations are built from it.
  const std::string system = ::getpwuid(::getuid())->pw_dir;
  const struct {
    const char* path;
    HomeRule rule;
    std::string expanded;
  } cases[] = {
      {"~", HomeRule::Variable, "/h"},
      {"~/a/b.db", HomeRule::Variable, "/h/a/b.db"},
      {"~\\a", HomeRule::Variable, "/h\\a"},
      {"~bob/a", HomeRule::Variable, "~bob/a"},  // another user's folder is not ours
      {"a/~/b", HomeRule::Variable, "a/~/b"},
      {"", HomeRule::Variable, ""},
      {"~/a", HomeRule::System, system + "/a"},  // HOME is not consulted
  };
  for (const auto& c : cases) EXPECT_EQ(expand_tilde(c.path, c.rule), c.expanded) << c.path;

  env.unset("HOME");
  EXPECT_EQ(expand_tilde("~/a", HomeRule::Variable), system + "/a");  // unset: the user database's
  // An empty HOME falls through like an unset one, and USERPROFILE is still unset here.
  env.set("HOME", "");
  EXPECT_EQ(home_folder(HomeRule::Variable), system);
  env.set("USERPROFILE", "/profile");
  EXPECT_EQ(expand_tilde("~/a", HomeRule::Variable), "/profile/a");
  env.set("HOME", "/bad\xff");  // not UTF-8: counts as unset
  EXPECT_EQ(home_folder(HomeRule::Variable), "/profile");
}

}  // namespace
}  // namespace vq_infra::fs
