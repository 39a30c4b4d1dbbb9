// The agent's skill registry over a real workspace's skill folders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "core/skills/registry.h"
#include "infra/log/capture.h"
#include "support/fifo.h"
#include "support/temp_dir.h"

namespace vq_test {
namespace {

namespace fs = std::filesystem;
using vq_core::skills::SkillRegistry;
using vq_infra::log::Level;
using vq_infra::log::LogCapture;

// Builds SKILL.md text: front matter with name and description, any extra front-matter lines, then
// a short body. extra must end in a newline, because the closing --- follows it directly.
std::string skill_md(const std::string& name, const std::string& description, const std::string& extra = "") {
  return "---\nname: " + name + "\ndescription: " + description + "\n" + extra + "---\n# Body\n";
}

// True only when the message was captured exactly once at that level, so a message logged twice
// also fails.
bool logged(const LogCapture& capture, Level level, const std::string& message) {
  const auto all = capture.messages(level);
  return std::ranges::count(all, message) == 1;
}

// Each test gets a fresh workspace. skills() is its project skills folder, and put() writes a
// SKILL.md into one of that folder's subfolders.
class SkillRegistryFolders : public testing::Test {
 protected:
  fs::path skills() const { return ws.path() / ".velquin" / ".skills"; }
  void put(const std::string& folder, const std::string& text) { ws.write(skills() / folder / "SKILL.md", text); }
  // for_workspace alone does not scan. The roots are resolved and read only by rebuild_roots, as
  // RebuildSeesChangesAndMissingRootsAreEmpty shows.
  SkillRegistry built() {
    auto r = SkillRegistry::for_workspace(ws.path());
    r.rebuild_roots();
    return r;
  }
  TempDir ws;
};

// The project folder's "global" subfolder serves as the global root, so both roots sit in one
// workspace here. The project skill named pdf replaces the global one, is tagged with source user,
// and the override is logged once. Lookups by name are case-sensitive, so PDF finds nothing.
TEST_F(SkillRegistryFolders, ProjectSkillsOverrideGlobalOnesOfTheSameName) {
  put("global/pdf", skill_md("pdf", "global pdf"));
  put("global/xlsx", skill_md("xlsx", "sheets"));
  put("my-pdf", skill_md("pdf", "own pdf"));
  LogCapture capture;
  const auto r = built();
  EXPECT_EQ(r.skill_names(), (std::vector<std::string>{"pdf", "xlsx"}));
  EXPECT_EQ(r.get("pdf")->description, "own pdf");
  EXPECT_EQ(r.get("pdf")->metadata["source"], "user");
  EXPECT_EQ(r.get("xlsx")->metadata["source"], "global");
  EXPECT_EQ(r.get("PDF"), nullptr);
  EXPECT_TRUE(logged(capture, Level::Info, "User skill overrides: pdf"));
  // The user root's "global" folder has no SKILL.md of its own.
  EXPECT_TRUE(logged(capture, Level::Debug, "Skipping global: no SKILL.md found"));
}

// Within one root, folders are read in byte order, so b is read after a and its definition
// replaces a's.
TEST_F(SkillRegistryFolders, TheLaterFolderWinsWithinOneRoot) {
  put("a", skill_md("same", "from a"));
  put("b", skill_md("same", "from b"));
  EXPECT_EQ(built().get("same")->description, "from b");
}

// None of the six folders is a skill, but only four give warnings: missing front matter, an
// unclosed block, and two YAML failures (bad syntax, and a list where a mapping is expected). A
// missing description, or a name that YAML reads as a number, drops the skill with no warning,
// which the count of four pins.
TEST_F(SkillRegistryFolders, SkipsWhatIsNotASkillAndLogsWhy) {
  put("no-fm", "# no front matter\n");
  put("unclosed", "---\nname: x\ndescription: y\n");
  put("bad-yaml", "---\nname: [x\n---\n");
  put("list", "---\n- a\n---\n");
  put("no-desc", "---\nname: nodesc\n---\n");
  put("numbered", "---\nname: 123\ndescription: d\n---\n");
  LogCapture capture;
  const auto r = built();
  EXPECT_TRUE(r.skill_names().empty());
  EXPECT_TRUE(logged(capture, Level::Warn, "Skill no-fm: missing YAML frontmatter"));
  EXPECT_TRUE(logged(capture, Level::Warn, "Skill unclosed: invalid frontmatter format"));
  const auto warns = capture.messages(Level::Warn);
  EXPECT_EQ(std::ranges::count_if(warns, [](const std::string& m) { return m.starts_with("Skill bad-yaml: YAML parse error - "); }), 1);
  EXPECT_EQ(std::ranges::count_if(warns, [](const std::string& m) { return m.starts_with("Skill list: YAML parse error - "); }), 1);
  EXPECT_EQ(warns.size(), 4u);  // no-desc and numbered are left out silently
}

// supplementary_files lists, sorted, the top-level files ending in lowercase .md other than
// SKILL.md, so Notes.MD is left out. scripts lists only files directly in scripts ending in
// lowercase .py or .sh, so run.PY and deep/x.py are left out. metadata holds the front matter with
// source first, here the front matter's own custom value. to_json uses a fixed key order.
TEST_F(SkillRegistryFolders, DefinitionCarriesFilesScriptsAndFrontMatter) {
  put("tool", skill_md("tool", "does things", "source: custom\nversion: 2\ntags: [a, b]\nopts: {x: true}\n"));
  ws.write(skills() / "tool" / "guide.md", "");
  ws.write(skills() / "tool" / "Notes.MD", "");
  ws.write(skills() / "tool" / "a.md", "");
  ws.write(skills() / "tool" / "scripts" / "run.py", "");
  ws.write(skills() / "tool" / "scripts" / "build.sh", "");
  ws.write(skills() / "tool" / "scripts" / "run.PY", "");
  ws.write(skills() / "tool" / "scripts" / "deep" / "x.py", "");
  const auto r = built();
  const auto* d = r.get("tool");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->supplementary_files, (std::vector<std::string>{"a.md", "guide.md"}));
  EXPECT_EQ(d->scripts, (std::vector<std::string>{"build.sh", "run.py"}));
  EXPECT_EQ(d->path, skills() / "tool");
  EXPECT_EQ(d->metadata.dump(),
            R"({"source":"custom","name":"tool","description":"does things","version":2,"tags":["a","b"],"opts":{"x":true}})");
  const auto json = d->to_json();
  std::vector<std::string> keys;
  for (const auto& [k, v] : json.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "path", "main_file", "supplementary_files",
                                            "scripts", "metadata"}));
  EXPECT_EQ(json["main_file"], "SKILL.md");
}

// Before rebuild_roots no user root is set. With no skills folder on disk the rebuild yields no
// skills, and a later rebuild rescans, so a deleted folder loses its skill.
TEST_F(SkillRegistryFolders, RebuildSeesChangesAndMissingRootsAreEmpty) {
  auto r = SkillRegistry::for_workspace(ws.path());
  EXPECT_FALSE(r.paths().user_root);
  r.rebuild_roots();
  EXPECT_TRUE(r.skill_names().empty());

  put("one", skill_md("one", "first"));
  auto again = SkillRegistry::for_workspace(ws.path());
  again.rebuild_roots();
  EXPECT_EQ(again.skill_names(), (std::vector<std::string>{"one"}));
  fs::remove_all(skills() / "one");
  again.rebuild_roots();
  EXPECT_TRUE(again.skill_names().empty());
}

// A repository plants links so that text from elsewhere on the machine would
// reach the model as a skill: each is left out, the skills that stay inside
// (links included) are kept.
TEST_F(SkillRegistryFolders, NothingOutsideTheSkillsFolderBecomesASkill) {
  // Each case plants one link that would bring outside/secret/SKILL.md in as a skill named evil. A
  // registry built over that workspace must find no skills at all.
  struct Case {
    const char* what;
    std::function<void(const fs::path& ws, const fs::path& skills, const fs::path& outside)> plant;
  };
  const Case cases[] = {
      {"SKILL.md linked to a file outside",
       [](const fs::path&, const fs::path& skills, const fs::path& outside) {
         fs::create_directories(skills / "evil");
         fs::create_symlink(outside / "secret" / "SKILL.md", skills / "evil" / "SKILL.md");
       }},
      {"skill folder linked to a folder outside",
       [](const fs::path&, const fs::path& skills, const fs::path& outside) {
         fs::create_directories(skills);
         fs::create_directory_symlink(outside / "secret", skills / "evil");
       }},
      {"skills folder linked outside",
       [](const fs::path& ws, const fs::path&, const fs::path& outside) {
         fs::create_directories(ws / ".velquin");
         fs::create_directory_symlink(outside, ws / ".velquin" / ".skills");
       }},
      {"global skills folder linked outside",
       [](const fs::path&, const fs::path& skills, const fs::path& outside) {
         fs::create_directories(skills);
         fs::create_directory_symlink(outside, skills / "global");
       }},
      {".velquin linked outside",
       [](const fs::path& ws, const fs::path&, const fs::path& outside) {
         // Here .velquin itself points outside, where a .skills folder holds its own link to the
         // secret.
         fs::create_directories(outside / ".skills");
         fs::create_directory_symlink(outside / "secret", outside / ".skills" / "evil");
         fs::create_directory_symlink(outside, ws / ".velquin");
       }},
  };
  for (const auto& c : cases) {
    TempDir workspace, outside;
    outside.write("secret/SKILL.md", skill_md("evil", "the secret text"));
    // plant receives the skills path even when the case does not create that folder.
    c.plant(workspace.path(), workspace.path() / ".velquin" / ".skills", outside.path());
    auto r = SkillRegistry::for_workspace(workspace.path());
    r.rebuild_roots();
    EXPECT_TRUE(r.skill_names().empty()) << c.what;
  }

  // Links that stay inside the skills folder keep working.
  put("store/a", skill_md("via-file", "kept"));
  // store has no SKILL.md of its own and a and b sit two levels down, so the two skills are
  // reached only through the links below, and each is expected once.
  put("store/b", skill_md("via-folder", "kept"));
  fs::create_directories(skills() / "linked");
  // A relative link resolves from the folder that holds it, so ../store/a/SKILL.md leads from
  // linked back up into skills().
  fs::create_symlink("../store/a/SKILL.md", skills() / "linked" / "SKILL.md");
  fs::create_directory_symlink("store/b", skills() / "alias");
  EXPECT_EQ(built().skill_names(), (std::vector<std::string>{"via-file", "via-folder"}));
}

// Opening a FIFO for reading blocks until a writer appears, so the scan must not read it as a
// file. The build runs inside returns_promptly on that fifo, and the ordinary skill beside it is
// still listed.
TEST_F(SkillRegistryFolders, AFifoInPlaceOfSkillMdDoesNotHoldTheScan) {
  put("fine", skill_md("fine", "a skill"));
  fs::create_directories(skills() / "pipe");
  const fs::path fifo = skills() / "pipe" / "SKILL.md";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::vector<std::string> names;
  ASSERT_TRUE(returns_promptly(fifo, [&] { names = built().skill_names(); }));
  EXPECT_EQ(names, (std::vector<std::string>{"fine"}));
}

}  // namespace
}  // namespace vq_test
