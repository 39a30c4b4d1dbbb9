// One SKILL.md fixture, varied row by row, through the three front-matter
// readers: the agent's registry (strict YAML), the endpoints' line reader and
// the listings' description reader (YAML, then lines). Each row pins where
// they part ways.
#include <gtest/gtest.h>

#include <fstream>

#include "core/skills/registry.h"
#include "server/api/skills_readers.h"
#include "support/temp_dir.h"

namespace vq_test {
namespace {

namespace fs = std::filesystem;
using namespace vq_server::api::skills;
using vq_infra::json::Json;

// Holds one variant of the fixture with each reader's expected output. A registry field of nullopt
// means the registry must skip the skill, and the other fields are compared exactly, using an
// empty string when a reader finds nothing.
struct Row {
  std::string label;
  std::string front;  // the lines between the dashes
  // Registry: nothing when the skill is left out.
  std::optional<std::string> registry_name, registry_description;
  // Line reader.
  std::string line_name, line_description, line_author;
  // Description reader.
  std::string description;
  // When this is set, fixture() turns every LF into CRLF, including those inside front, so the
  // reader answers must match the LF rows.
  bool crlf = false;
};

// Wraps front in dashes and adds a short body. For example, front "name: x" gives "---\nname:
// x\n---\n# Demo\n\nBody text.\n".
std::string fixture(const Row& row) {
  std::string text = "---\n" + row.front + "\n---\n# Demo\n\nBody text.\n";
  if (!row.crlf) return text;
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

// The rows are filled by position: label, front, registry name and description, line name,
// description and author, the description reader's text, and then crlf. In "numeric-name" the
// registry drops the skill while the line reader keeps the text 123.
const std::vector<Row> kRows = {
    {"plain", "name: plain\ndescription: Base description\nauthor: \"Ann\"", "plain", "Base description", "plain",
     "Base description", "Ann", "Base description"},
    // The registry and the description reader end the front matter at any
    // "---"; the line reader needs it at a line start.
    {"dashes", "name: dashes\ndescription: before --- after\nauthor: Ann", "dashes", "before", "dashes",
     "before --- after", "Ann", "before"},
    // Only a lone "|" or ">" opens a block for the line reader.
    {"folded", "name: folded\ndescription: >-\n  folded\n  text\nauthor: Ann", "folded", "folded text", "folded",
     ">-", "Ann", "folded text"},
    {"literal", "name: literal\ndescription: |\n  line one\n  line two\nauthor: Ann", "literal",
     "line one\nline two\n", "literal", "line one line two", "Ann", "line one\nline two"},
    // YAML reads a null description: the registry leaves the skill out, the
    // description reader falls back to the next line, whatever it is.
    {"empty-description", "description:\nname: empty", std::nullopt, std::nullopt, "empty", "", "", "name: empty"},
    {"numeric-name", "name: 123\ndescription: d", std::nullopt, std::nullopt, "123", "d", "", "d"},
    {"crlf", "name: crlf\ndescription: Base description\nauthor: 'Ann'", "crlf", "Base description", "crlf",
     "Base description", "Ann", "Base description", true},
};

TEST(FrontMatterReaders, OneFixtureThroughAllThreeReaders) {
  TempDir ws;
  const fs::path skills = ws.path() / ".velquin" / ".skills";
  // Every row is written before the registry is built, because rebuild_roots scans the folders
  // once.
  for (const auto& row : kRows) ws.write(skills / row.label / "SKILL.md", fixture(row));
  auto registry = vq_core::skills::SkillRegistry::for_workspace(ws.path());
  registry.rebuild_roots();

  for (const auto& row : kRows) {
    SCOPED_TRACE(row.label);
    const fs::path dir = skills / row.label;
    const vq_core::skills::SkillDefinition* found = nullptr;
    // The lookup goes by folder path rather than by name, because a skill's name can differ from
    // its folder label (for example "empty" lives in empty-description) or the skill can be
    // absent.
    for (const auto& name : registry.skill_names())
      if (registry.get(name)->path == dir) found = registry.get(name);
    if (row.registry_name) {
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(found->name, *row.registry_name);
      EXPECT_EQ(found->description, *row.registry_description);
    } else {
      EXPECT_EQ(found, nullptr);
    }
    // This reader takes the skill folder, while front_matter_description below takes the SKILL.md
    // path itself.
    const auto fm = parse_skill_front_matter(dir);
    EXPECT_EQ(fm.name, row.line_name);
    EXPECT_EQ(fm.description, row.line_description);
    EXPECT_EQ(fm.author, row.line_author);
    EXPECT_EQ(front_matter_description(dir / "SKILL.md"), row.description);
  }
}

TEST(FrontMatterReaders, LineReaderDefaultsAndFolding) {
  TempDir t;
  // Without front matter the line reader falls back to the folder name for the name and to an
  // empty description; a folder that does not exist ("missing") also gets its own name.
  t.write("bare/SKILL.md", "# no front matter");
  // The blank line after the dashes is skipped and the later name line wins. The author_id line is
  // not read as author, and the continuation lines are joined with single spaces into "one two"
  // whether they are indented by a tab or by spaces.
  t.write("later/SKILL.md", "---\n\nname: first\nauthor_id: u1\nname: second\ndescription: >\n\tone\n  two\n---\n");
  // A "|" that is followed at once by another key opens a block with no lines, so the description
  // is empty.
  t.write("blank-desc/SKILL.md", "---\ndescription: |\nname: n\n---\n");
  const auto bare = parse_skill_front_matter(t.path() / "bare");
  EXPECT_EQ(bare.name, "bare");
  EXPECT_EQ(bare.description, "");
  EXPECT_EQ(parse_skill_front_matter(t.path() / "missing").name, "missing");
  const auto later = parse_skill_front_matter(t.path() / "later");
  EXPECT_EQ(later.name, "second");
  EXPECT_EQ(later.author, "");  // an author_id line is not an author line
  EXPECT_EQ(later.author_id, "u1");
  EXPECT_EQ(later.description, "one two");
  EXPECT_EQ(parse_skill_front_matter(t.path() / "blank-desc").description, "");
  EXPECT_EQ(front_matter_description(t.path() / "bare" / "SKILL.md"), "");
}

TEST(SkillReaders, VersionsCompareAsNumberTriples) {
  struct Case {
    std::string text;
    std::array<std::uint32_t, 3> parts;
  };
  // These rows pin that parts which are not numbers or do not fit 32 bits are skipped and the next
  // parts move up. Only three parts are kept, and absent parts become 0. So "v1.2.3" gives 2,3,0
  // and "4294967296.1" gives 1,0,0.
  for (const auto& c : std::vector<Case>{{"1.2.0", {1, 2, 0}},
                                         {"1.10.0", {1, 10, 0}},
                                         {"1.2", {1, 2, 0}},
                                         {"", {0, 0, 0}},
                                         {"v1.2.3", {2, 3, 0}},
                                         {"1.x.3.4", {1, 3, 4}},
                                         {"4294967296.1", {1, 0, 0}}}) {
    EXPECT_EQ(parse_version(c.text), c.parts) << c.text;
  }
  // The comparison is numeric part by part: 10 beats 2, and "1.2" equals "1.2.0", so it is not
  // newer.
  EXPECT_TRUE(is_newer_version("1.10.0", "1.2.0"));
  EXPECT_FALSE(is_newer_version("1.2", "1.2.0"));
  EXPECT_FALSE(is_newer_version("1.2.0", "1.10.0"));
}

TEST(SkillReaders, GlobalNamesAndMetaRecords) {
  TempDir t;
  // A folder counts as a global skill when it holds an entry named SKILL.md, even when that entry
  // is a folder ("dir-md"). Loose files and folders without SKILL.md are ignored, and a root that
  // does not exist gives an empty set.
  t.write("global/pdf/SKILL.md", "x");
  fs::create_directories(t.path() / "global" / "dir-md" / "SKILL.md");
  t.write("global/no-skill/readme", "x");
  t.write("global/file", "x");
  EXPECT_EQ(global_skill_names(t.path()), (std::unordered_set<std::string>{"pdf", "dir-md"}));
  EXPECT_TRUE(global_skill_names(t.path() / "nowhere").empty());

  t.write("array.json", "[1,2]");
  t.write("broken.json", "{");
  // Any valid JSON is returned, arrays included, while text that does not parse or a file that
  // does not exist gives an empty result.
  EXPECT_EQ(read_meta_json(t.path() / "array.json"), Json::parse("[1,2]"));
  EXPECT_FALSE(read_meta_json(t.path() / "broken.json"));
  EXPECT_FALSE(read_meta_json(t.path() / "missing.json"));
}

TEST(SkillReaders, StampReplacesAuthorLinesAtTheEnd) {
  TempDir t;
  // The input has trailing spaces on the opening dashes, a blank line, and author lines before and
  // after description. The body also contains a second "---" that must survive.
  t.write("pdf/SKILL.md", "---  \n\nname: pdf\nauthor: Old\ndescription: d\nauthor_id: old\n---\nBody\n---\nmore\n");
  ASSERT_TRUE(stamp_front_matter(t.path() / "pdf", {{"author", "Ann"}, {"author_id", "u1"}}));
  std::ifstream in(t.path() / "pdf" / "SKILL.md");
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  // Stamping rewrites the opening dashes, drops the blank line and the old author lines, and
  // appends the new values double-quoted before the first closing dashes. Only that first closing
  // line ends the front matter.
  EXPECT_EQ(text, "---\nname: pdf\ndescription: d\nauthor: \"Ann\"\nauthor_id: \"u1\"\n---\nBody\n---\nmore\n");

  t.write("plain/SKILL.md", "no front matter\n");
  // Stamping a file without front matter still reports success but leaves the text untouched.
  ASSERT_TRUE(stamp_front_matter(t.path() / "plain", {{"author", "Ann"}}));
  std::ifstream plain(t.path() / "plain" / "SKILL.md");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(plain), {}), "no front matter\n");
}

TEST(SkillReaders, StampedNamesCannotAddKeys) {
  TempDir ws;
  const fs::path dir = ws.path() / ".velquin" / ".skills" / "pdf";
  ws.write(dir / "SKILL.md", "---\nname: pdf\ndescription: d\n---\n");
  // The value contains a quote, a newline followed by a key-like line, a backslash, a tab and
  // other bytes. Quoting must keep all of it inside the author value.
  const std::string hostile = "Ann\"\nauto-load: true\n\\ \t\x01\x7f\xc2\x85 \xc3\xa9";
  ASSERT_TRUE(stamp_front_matter(dir, {{"author", hostile}, {"author_id", "u\"1"}}));
  auto registry = vq_core::skills::SkillRegistry::for_workspace(ws.path());
  registry.rebuild_roots();
  const auto* def = registry.get("pdf");
  ASSERT_NE(def, nullptr);
  // The registry reads back exactly the stamped author value, so the embedded "auto-load: true"
  // line never becomes a key of its own.
  EXPECT_FALSE(def->metadata.contains("auto-load"));
  EXPECT_EQ(def->metadata["author"], hostile);
  EXPECT_EQ(def->metadata["author_id"], "u\"1");
  // Quotes, backslashes and newlines are escaped, so a"b\c plus a newline becomes "a\"b\\c\n"
  // including the outer quotes.
  EXPECT_EQ(yaml_double_quoted("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
}

}  // namespace
}  // namespace vq_test
