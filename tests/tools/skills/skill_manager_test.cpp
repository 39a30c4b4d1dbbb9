// skill_manager through the executor: local skills of a real workspace, and
// the market of a scripted skill service on loopback.
#include <sys/stat.h>

#include "agents/coding/tools.h"
#include "support/fifo.h"
#include "support/config_document.h"
#include "support/scoped_env.h"
#include "support/scripted_gateway.h"
#include "tools/skills/skill_manager.h"
#include "tools/workspace_fixture.h"

using vq_core::tools::Json;
using vq_core::tools::ToolExecutor;
using vq_core::tools::ToolResult;
using vq_test::GatewayReply;

namespace {

class SkillManager : public WorkspaceTest {
 protected:
  // Each skill is a folder under this path that holds a SKILL.md.
  std::filesystem::path skills() const { return ws_ / ".velquin" / ".skills"; }
  void put_skill(const std::string& folder, const std::string& name, const std::string& body) {
    // Writes SKILL.md with front matter that names the skill. Skills are looked up by this name,
    // not by folder, so the one under "global/" is found as "velquin-skill-guide".
    write(skills() / folder / "SKILL.md", "---\nname: " + name + "\ndescription: about " + name + "\n---\n" + body);
  }

  ToolExecutor tools() {
    // The skill service address points at the scripted gateway. It is set before registration, so
    // the tool built there sees it.
    config_ = std::make_unique<vq_test::ScopedConfigDocument>("skill_service:\n  api_base_url: \"" +
                                                              stub_.base_url() + "\"\n");
    env_.set("VELQUIN_LOCAL_MODE", "TRUE");
    auto request = std::make_shared<vq_agent_coding::tools::CodingToolRequest>();
    // The space in the user id checks encoding: it becomes "u+1" in the market query and stays "u
    // 1" in the JSON body.
    request->human_user_id = "u 1";
    request->workspace = ws_;
    auto registry = vq_test::run_async(vq_agent_coding::tools::register_coding_tools(request));
    if (!registry) throw std::runtime_error(registry.error());
    return ToolExecutor(std::move(*registry));
  }

  static ToolResult run(const ToolExecutor& ex, Json params) {
    return vq_test::run_async(ex.execute("call-1", "skill_manager", std::move(params)));
  }

  vq_test::ScriptedGateway stub_;
  vq_test::ScopedEnv env_;
  std::unique_ptr<vq_test::ScopedConfigDocument> config_;
};

}  // namespace

TEST_F(SkillManager, LoadsSkillTextFilesAndMetadata) {
  put_skill("pdf", "pdf", "# PDF\n\n---\nmore\n");
  write(skills() / "pdf" / "forms.md", "forms text");
  put_skill("global/velquin-skill-guide", "velquin-skill-guide", "guide");
  // "plain" has no front matter and so is left out of the skill list, as the "ghost" case's list
  // of available skills shows.
  write(skills() / "plain" / "SKILL.md", "no front matter");
  // A file outside the workspace, the target of the escape cases below.
  write(outside_ / "secret.md", "secret");
  auto ex = tools();

  const std::string pdf_path = (skills() / "pdf").string();
  auto main = run(ex, {{"skill_name", "pdf"}});
  ASSERT_TRUE(main.success) << main.error.value_or("");
  // A load returns the front matter, then a runtime_config block with the skill's folder, then the
  // body. The body's own "---" line is kept as plain text.
  EXPECT_EQ(*main.result, "---\nname: pdf\ndescription: about pdf\n---\n<runtime_config>\nCURRENT_SKILL_PATH: " +
                              pdf_path + "\n</runtime_config>\n\n# PDF\n\n---\nmore\n");
  EXPECT_EQ(main.display_to_user, "Loaded skill: pdf");
  auto guide = run(ex, {{"skill_name", "velquin-skill-guide"}});
  // The guide skill's block also carries the path of the whole skills folder, ahead of its own
  // path.
  EXPECT_NE(guide.result->get<std::string>().find("\nSKILLS_PATH: " + skills().string() +
                                                  "\nCURRENT_SKILL_PATH: " + (skills() / "global" / "velquin-skill-guide").string()),
            std::string::npos);

  // file reads a supplementary file relative to the skill's folder and returns its text unchanged.
  auto file = run(ex, {{"skill_name", "pdf"}, {"file", "forms.md"}});
  EXPECT_EQ(*file.result, "forms text");
  EXPECT_EQ(file.display_to_user, "Loaded pdf/forms.md");

  // info_only returns metadata instead of text: the files besides SKILL.md, and the scripts, of
  // which there are none here.
  auto info = run(ex, {{"action", "load"}, {"skill_name", "pdf"}, {"info_only", true}});
  EXPECT_EQ((*info.result)["supplementary_files"], Json::array({"forms.md"}));
  EXPECT_EQ(info.display_to_user, "Skill 'pdf' info: 1 supplementary file(s), 0 script(s)");

  struct Case {
    Json args;
    std::string error;
    std::string display;
  } cases[] = {
      {{{"skill_name", "pdf"}, {"file", "nope.md"}},
       "File not found: 'nope.md' in skill 'pdf'. Available files: forms.md",
       "File not found: File not found: 'nope.md' in skill 'pdf'. Available files: forms.md"},
      // The file argument never leaves the skill's folder.
      {{{"skill_name", "pdf"}, {"file", "../../../other/secret.md"}},
       "File '../../../other/secret.md' is outside skill 'pdf'",
       "File not found: File '../../../other/secret.md' is outside skill 'pdf'"},
      {{{"skill_name", "pdf"}, {"file", (outside_ / "secret.md").string()}},
       "File '" + (outside_ / "secret.md").string() + "' is outside skill 'pdf'",
       "File not found: File '" + (outside_ / "secret.md").string() + "' is outside skill 'pdf'"},
      {{{"skill_name", "ghost"}},
       "Skill not found: 'ghost'. Available skills: pdf, velquin-skill-guide",
       "Skill error: Skill not found: 'ghost'. Available skills: pdf, velquin-skill-guide"},
  };
  // Each failure gives an error and a display line that repeats it behind a prefix. Both "../"
  // paths and absolute paths outside the skill folder are refused.
  for (const auto& c : cases) {
    auto r = run(ex, c.args);
    EXPECT_FALSE(r.success) << c.args;
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.display_to_user, c.display);
  }
  // An empty skill_name fails validation.
  EXPECT_FALSE(run(ex, {{"action", "load"}, {"skill_name", ""}}).success);  // refused by validation
}

// A project may bring a SKILL.md that links out of its skills folder: it is
// no skill at all, so neither its description nor the file it leads to
// reaches the model.
TEST_F(SkillManager, ASkillFileLinkedOutOfTheSkillsFolderIsNotRead) {
  write(outside_ / "linked.md", "---\nname: linked\ndescription: d\n---\nOUTSIDE BODY");
  std::filesystem::create_directories(skills() / "linked");
  // SKILL.md is a symlink to a file outside the workspace. The scan rejects it, so no skill named
  // "linked" exists.
  std::filesystem::create_symlink(outside_ / "linked.md", skills() / "linked" / "SKILL.md");
  auto ex = tools();
  auto r = run(ex, {{"skill_name", "linked"}});
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error, "Skill not found: 'linked'. Available skills: none");
  // The outside body appears nowhere in the result, not even in an error.
  EXPECT_EQ(r.result.value_or(Json()).dump().find("OUTSIDE BODY"), std::string::npos);
}

// A FIFO among a skill's files (any agent command can make one) is refused
// at once instead of holding the tool until a writer comes.
TEST_F(SkillManager, AFifoAmongASkillsFilesIsRefusedAtOnce) {
  put_skill("pdf", "pdf", "body");
  const auto fifo = skills() / "pdf" / "pipe.md";
  // Opening a FIFO for reading would block until a writer appears. returns_promptly guards the
  // call, so a hang fails the test instead of stalling it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto ex = tools();
  ToolResult r;
  ASSERT_TRUE(vq_test::returns_promptly(fifo, [&] { r = run(ex, {{"skill_name", "pdf"}, {"file", "pipe.md"}}); }));
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error, "Failed to read 'pipe.md' in skill 'pdf'");
}

// A skill added after registration is found only by an info_only call, which rescans once on a
// miss. Later plain loads then use that rescan.
TEST_F(SkillManager, InfoOnlyRescansOnceForANewSkill) {
  std::filesystem::create_directories(skills());
  auto ex = tools();
  auto missing = run(ex, {{"skill_name", "late"}, {"info_only", true}});
  // The first info_only miss rescans and still finds nothing, and its error carries the "Execution
  // failed: " prefix.
  EXPECT_EQ(missing.error, "Execution failed: Skill not found: 'late'. Available skills: none");
  put_skill("late", "late", "body");
  auto plain = run(ex, {{"skill_name", "late"}});  // a plain load does not rescan
  EXPECT_FALSE(plain.success);
  auto found = run(ex, {{"skill_name", "late"}, {"info_only", true}});
  ASSERT_TRUE(found.success) << found.error.value_or("");
  EXPECT_EQ((*found.result)["name"], "late");
  // After the info_only rescan, a plain load finds the skill too.
  EXPECT_TRUE(run(ex, {{"skill_name", "late"}}).success);
}

TEST_F(SkillManager, SearchesAndDownloadsThroughTheSkillService) {
  auto ex = tools();
  // The query matches skill_name, display_name or description, ignoring case. The entry whose
  // skill_name is a number is not counted, even though its display name contains "PDF".
  stub_.enqueue(GatewayReply::json(200, R"({"skills":[)"
                                        R"({"skill_name":"pdf-tools","description":"x"},)"
                                        R"({"display_name":"Docs","description":"Read PDF files"},)"
                                        R"({"skill_name":7,"display_name":"PDF by name","description":"y"},)"
                                        R"({"display_name":"\u00c9T\u00c9","description":"z"}]})"));
  auto found = run(ex, {{"action", "search"}, {"query", "PDF"}});
  ASSERT_TRUE(found.success) << found.error.value_or("");
  EXPECT_EQ((*found.result)["total"], 2);
  EXPECT_EQ((*found.result)["skills"][1]["display_name"], "Docs");
  EXPECT_EQ(found.display_to_user, "Found 2 market skill(s) matching 'PDF'");
  // The user id goes form-encoded in the query string, along with mode=offline.
  EXPECT_EQ(stub_.requests().at(0).target, "/api/coding/skills/market?user_id=u+1&mode=offline");

  stub_.enqueue(GatewayReply::json(200, R"({"skills":[{"display_name":"\u00c9T\u00c9"}]})"));
  auto unicode = run(ex, {{"action", "search"}, {"query", "\u00e9t\u00e9"}});  // full Unicode lower-casing
  EXPECT_EQ((*unicode.result)["total"], 1);

  stub_.enqueue(GatewayReply::json(200, R"({"success":true})"));
  auto downloaded = run(ex, {{"action", "download"}, {"skill_id", "market/pdf"}});
  ASSERT_TRUE(downloaded.success);
  // The enable reply names no skill, so the display says 'unknown'.
  EXPECT_EQ(downloaded.display_to_user, "Downloaded skill 'unknown' to project");
  // This is the third request, since two searches came before it.
  const auto enable = stub_.requests().at(2);
  EXPECT_EQ(enable.target, "/api/coding/skills/enable");
  // The project path goes in a header, and the user and skill id go in the JSON body.
  EXPECT_EQ(enable.header("X-Project-Path"), ws_.string());
  EXPECT_EQ(enable.body, R"({"user_id":"u 1","skill_id":"market/pdf"})");

  stub_.enqueue(GatewayReply::json(404, "gone"));
  auto refused = run(ex, {{"action", "download"}, {"skill_id", "x"}});
  // A non-2xx reply puts the status and URL in the error, while the display keeps only the status.
  EXPECT_EQ(refused.error, "HTTP 404 Not Found: " + stub_.base_url() + "/api/coding/skills/enable");
  EXPECT_EQ(refused.display_to_user, "Failed to download skill: HTTP 404 Not Found");
  stub_.enqueue(GatewayReply::json(200, "not json"));
  // A search with no query still calls the service, and the body that is not JSON fails to parse.
  auto garbled = run(ex, {{"action", "search"}});
  EXPECT_FALSE(garbled.success);
  EXPECT_TRUE(garbled.display_to_user->starts_with("Failed to parse market skills response: "));
  EXPECT_FALSE(run(ex, {{"action", "download"}}).success);  // no skill_id: refused by validation
}
