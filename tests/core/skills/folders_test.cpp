// Skill folder listing, copying and replacing on real temporary folders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "core/skills/folders.h"
#include "core/skills/staging.h"
#include "support/fifo.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace vq_test {
namespace {

namespace fs = std::filesystem;
using namespace vq_core::skills;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::string> names(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.filename().string());
  return out;
}

TEST(SkillFolders, ListsSkillFoldersInByteOrder) {
  TempDir t;
  for (const char* n : {"b", "a10", "a2", "A"}) t.write(fs::path(n) / "SKILL.md", "x");
  t.write("no-skill/readme.md", "x");
  t.write("SKILL.md", "a plain file in the listed folder");
  fs::create_directories(t.path() / "dir-skill" / "SKILL.md");  // SKILL.md as a folder still counts
  fs::create_directory_symlink(t.path() / "b", t.path() / "link-to-b");
  EXPECT_EQ(names(list_skill_folders(t.path())),
            (std::vector<std::string>{"A", "a10", "a2", "b", "dir-skill", "link-to-b"}));
  EXPECT_TRUE(list_skill_folders(t.path() / "missing").empty());
}

TEST(SkillFolders, SkillsPathIsTakenAsGiven) {
  ScopedEnv env;
  env.set("SKILLS_PATH", "~/skills");
  EXPECT_EQ(env_skills_path(), fs::path("~/skills"));
  env.set("SKILLS_PATH", "");
  EXPECT_EQ(env_skills_path(), fs::path());
  env.unset("SKILLS_PATH");
  EXPECT_FALSE(env_skills_path());
}

TEST(SkillFolders, CopiesFoldersFilesAndEmptyFolders) {
  TempDir t;
  t.write("src/SKILL.md", "main");
  t.write("src/scripts/run.py", "print(1)");
  fs::create_directories(t.path() / "src" / "empty");
  fs::create_symlink(t.path() / "src" / "SKILL.md", t.path() / "src" / "alias.md");
  t.write("dst/SKILL.md", "old");
  EXPECT_FALSE(copy_skill_folder(t.path() / "src", t.path() / "dst"));
  EXPECT_EQ(slurp(t.path() / "dst" / "SKILL.md"), "main");
  EXPECT_EQ(slurp(t.path() / "dst" / "scripts" / "run.py"), "print(1)");
  EXPECT_TRUE(fs::is_directory(t.path() / "dst" / "empty"));
  EXPECT_FALSE(fs::is_symlink(t.path() / "dst" / "alias.md"));  // links are copied by content
  EXPECT_EQ(slurp(t.path() / "dst" / "alias.md"), "main");

  fs::create_directory_symlink(t.path() / "src" / "scripts", t.path() / "src" / "dirlink");
  EXPECT_TRUE(copy_skill_folder(t.path() / "src", t.path() / "dst2"));  // a link to a folder fails
}

// A skill folder holding links that lead out of it (a system file, a file of
// another user's skill, nowhere) copies without them; a link that stays inside
// is copied by content. The target never writes through a link either.
TEST(SkillFolders, LinksLeadingOutOfTheSkillAreLeftOut) {
  TempDir t;
  const fs::path outside = t.write("other-user/secret.md", "not this skill's");
  t.write("src/SKILL.md", "main");
  t.write("src/docs/guide.md", "guide");
  fs::create_symlink(outside, t.path() / "src" / "notes.md");
  fs::create_symlink("../../other-user/secret.md", t.path() / "src" / "docs" / "relative.md");
  fs::create_symlink(t.path() / "other-user", t.path() / "src" / "folder-out");
  fs::create_symlink(t.path() / "nowhere", t.path() / "src" / "dangling.md");
  fs::create_symlink("docs/guide.md", t.path() / "src" / "inside.md");
  fs::create_symlink(t.path() / "src" / "docs" / "guide.md", t.path() / "src" / "inside-absolute.md");
  // The target already holds a link out where a file is copied.
  const fs::path victim = t.write("victim.txt", "unchanged");
  fs::create_directories(t.path() / "dst");
  fs::create_symlink(victim, t.path() / "dst" / "SKILL.md");

  ASSERT_FALSE(copy_skill_folder(t.path() / "src", t.path() / "dst"));
  std::vector<std::string> copied;
  for (const auto& e : fs::recursive_directory_iterator(t.path() / "dst"))
    copied.push_back(e.path().lexically_relative(t.path() / "dst").string());
  std::ranges::sort(copied);
  EXPECT_EQ(copied, (std::vector<std::string>{"SKILL.md", "docs", "docs/guide.md", "inside-absolute.md", "inside.md"}));
  EXPECT_FALSE(fs::is_symlink(t.path() / "dst" / "SKILL.md"));
  EXPECT_EQ(slurp(t.path() / "dst" / "SKILL.md"), "main");
  EXPECT_EQ(slurp(t.path() / "dst" / "inside.md"), "guide");
  EXPECT_EQ(slurp(t.path() / "dst" / "inside-absolute.md"), "guide");
  EXPECT_EQ(slurp(victim), "unchanged");
  EXPECT_EQ(slurp(outside), "not this skill's");
}

// Skill publishing copies whatever a project's skill folder holds: a FIFO
// there (or a link to one) is left out at once, never waited on.
TEST(SkillFolders, FifosAreLeftOutWithoutWaiting) {
  TempDir t;
  t.write("src/SKILL.md", "main");
  const fs::path fifo = t.path() / "src" / "pipe.md";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink("pipe.md", t.path() / "src" / "pipe-link.md");
  std::error_code ec = std::make_error_code(std::errc::interrupted);
  ASSERT_TRUE(returns_promptly(fifo, [&] { ec = copy_skill_folder(t.path() / "src", t.path() / "dst"); }));
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(slurp(t.path() / "dst" / "SKILL.md"), "main");
  EXPECT_FALSE(fs::exists(fs::symlink_status(t.path() / "dst" / "pipe.md")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(t.path() / "dst" / "pipe-link.md")));
}

TEST(SkillFolders, ReplaceKeepsTheOldCopyWholeWhenBuildingFails) {
  TempDir t;
  auto area = vq_infra::fs::Beneath::open_root(t.path());
  ASSERT_TRUE(area);
  using Staging = const vq_infra::fs::Beneath&;
  const fs::path target = t.path() / "skills" / "pdf";
  t.write("skills/pdf/SKILL.md", "old");
  auto failed = replace_folder(*area, "skills/pdf", [](Staging staging) -> std::expected<void, std::string> {
    (void)staging.replace_file("SKILL.md", "half");
    return std::unexpected(std::string("disk full"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().stage, ReplaceError::Stage::Build);
  EXPECT_EQ(slurp(target / "SKILL.md"), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(t.path() / "skills"), fs::directory_iterator()), 1);

  auto done = replace_folder(*area, "skills/pdf", [](Staging staging) -> std::expected<void, std::string> {
    if (auto ec = staging.replace_file("NEW.md", "new")) return std::unexpected(ec.message());
    return {};
  });
  ASSERT_TRUE(done);
  EXPECT_FALSE(fs::exists(target / "SKILL.md"));  // replaced as a whole
  EXPECT_EQ(slurp(target / "NEW.md"), "new");
  EXPECT_EQ(std::distance(fs::directory_iterator(t.path() / "skills"), fs::directory_iterator()), 1);

  // A link in the target's place is replaced, its own target left alone.
  auto nothing = [](Staging) -> std::expected<void, std::string> { return {}; };
  t.write("elsewhere/keep.txt", "keep");
  fs::create_directory_symlink(t.path() / "elsewhere", t.path() / "skills" / "linked");
  ASSERT_TRUE(replace_folder(*area, "skills/linked", nothing));
  EXPECT_FALSE(fs::is_symlink(t.path() / "skills" / "linked"));
  EXPECT_EQ(slurp(t.path() / "elsewhere" / "keep.txt"), "keep");

  // A name as long as a name may be still has room for its staging names.
  const std::string longest(255, 'n');
  ASSERT_TRUE(replace_folder(*area, fs::path("skills") / longest, nothing));
  ASSERT_TRUE(replace_folder(*area, fs::path("skills") / longest, nothing));
  EXPECT_TRUE(fs::is_directory(t.path() / "skills" / longest));

  // A folder above the target that leads out of the area is never written
  // through: nothing is made outside.
  TempDir outside;
  fs::create_directory_symlink(outside.path(), t.path() / "out");
  auto refused = replace_folder(*area, "out/pdf", nothing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().stage, ReplaceError::Stage::Swap);
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

}  // namespace
}  // namespace vq_test
