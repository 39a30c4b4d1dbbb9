// The skills endpoints outside local mode: listings and the market from the
// skills root, the store operations answering 501, the framework's refusals,
// and the one refusal table for every name joined to a folder path.
#include "skills_fixture.h"

namespace vq_test {
namespace {

class SkillsFolderMode : public SkillsFixture {
 protected:
  void put_user_skill(const std::string& user, const std::string& folder, const std::string& front) {
    // Writes SKILL.md with front matter between "---" lines and a heading body beneath.
    root.write(skills_root() / user / folder / "SKILL.md", "---\n" + front + "\n---\n# Body\n");
  }
};

TEST_F(SkillsFolderMode, UserSkillsComeFromTheUserFolderWithoutGlobalNames) {
  put_user_skill("u1", "pdf", "name: PDF tools\ndescription: \"Read PDFs\"");
  put_user_skill("u1", "xlsx", "name: xlsx\ndescription: sheets");
  put_user_skill("global", "xlsx", "name: xlsx\ndescription: global sheets");
  // A folder without SKILL.md is not listed.
  root.write(skills_root() / "u1" / "notes" / "readme.md", "not a skill");
  // skill_name is the folder name, display_name comes from name:, quotes around the description
  // are dropped, and version and availability_mode take their defaults. "xlsx" is left out because
  // "global" holds a skill of the same name.
  const std::string pdf =
      R"({"skill_name":"pdf","display_name":"PDF tools","description":"Read PDFs","version":"0.0.0","availability_mode":"general"})";
  // The mode and any extra query fields do not change the user listing.
  for (const std::string query : {"user_id=u1", "user_id=u1&mode=online", "user_id=u1&mode=offline&other=1"}) {
    auto r = get("user-skills?" + query);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"skills":[)" + pdf + "]}") << query;
  }
  EXPECT_EQ(get("user-skills?user_id=nobody").body, R"({"skills":[]})");

  // project-skills: user items carry no id, so enabled skills with an id are "unregistered".
  root.write(project_skills() / "pdf" / "SKILL.md", "---\ndescription: local pdf\n---\n");
  // A .meta.json with a skill_id marks the skill enabled from the store; since user skills carry
  // no id, it is reported as local and not original.
  root.write(project_skills() / "pdf" / ".meta.json", R"({"skill_id":"s1","version":"1.0.0"})");
  auto r = get("project-skills?user_id=u1", in_project());
  ASSERT_EQ(r.status, 200u) << r.body;
  ASSERT_EQ(json(r)["skills"].size(), 1u);
  EXPECT_EQ(json(r)["skills"][0]["source"], "local");
  EXPECT_EQ(json(r)["skills"][0]["is_original"], false);
  EXPECT_EQ(json(r)["skills"][0]["description"], "local pdf");

  // Without SKILLS_PATH the listings answer an empty list, while publish, unpublish and pull fail
  // with 500.
  env.unset("SKILLS_PATH");
  EXPECT_EQ(get("user-skills?user_id=u1").body, R"({"skills":[]})");
  EXPECT_EQ(get("market?user_id=u1").body, R"({"skills":[]})");
  for (const auto& [route, body] : std::vector<std::pair<std::string, Json>>{
           {"publish", {{"user_id", "u1"}, {"user_name", "Ann"}, {"skill_name", "pdf"}}},
           {"unpublish", {{"user_id", "u1"}, {"skill_name", "pdf"}}},
           {"pull", {{"user_id", "u1"}, {"market_skill_name", "pdf-u1"}}}}) {
    auto failed = post(route, body);
    EXPECT_EQ(failed.status, 500u);
    EXPECT_EQ(failed.body, R"({"detail":"SKILLS_PATH not configured"})");
  }
}

TEST_F(SkillsFolderMode, PublishStampsPullCopiesUnpublishRemoves) {
  // author and author_id already in the front matter are dropped and restamped at publish.
  put_user_skill("u1", "pdf", "name: pdf\nauthor: Someone\ndescription: Read PDFs\nauthor_id: x");
  root.write(skills_root() / "u1" / "pdf" / "scripts" / "run.py", "print(1)");
  // A user name with quotes exercises the escaping of the stamped author field.
  auto r = post("publish", {{"user_id", "u1"}, {"user_name", "Ann \"the\" Dev"}, {"skill_name", "pdf"}});
  ASSERT_EQ(r.status, 200u) << r.body;
  // The market folder is named skill name, dash, user id: "pdf" by "u1" gives "pdf-u1".
  EXPECT_EQ(r.body, R"({"success":true,"market_name":"pdf-u1"})");
  const fs::path market = skills_root() / "market" / "pdf-u1";
  // The stamped fields follow name and description, each double-quoted with inner quotes escaped,
  // and the body is copied unchanged.
  EXPECT_EQ(slurp(market / "SKILL.md"),
            "---\nname: pdf\ndescription: Read PDFs\nauthor: \"Ann \\\"the\\\" Dev\"\nauthor_id: \"u1\"\n---\n# Body\n");
  EXPECT_EQ(slurp(market / "scripts" / "run.py"), "print(1)");

  // A second publish replaces the market copy as a whole.
  fs::remove(skills_root() / "u1" / "pdf" / "scripts" / "run.py");
  ASSERT_EQ(post("publish", {{"user_id", "u1"}, {"user_name", "Ann"}, {"skill_name", "pdf"}}).status, 200u);
  EXPECT_FALSE(fs::exists(market / "scripts" / "run.py"));
  // Only "pdf-u1" is left in the market folder after the republish.
  EXPECT_EQ(std::distance(fs::directory_iterator(skills_root() / "market"), fs::directory_iterator()), 1);

  // "Zeta" has no front matter, so its folder name serves as skill and display name; "empty" has
  // no SKILL.md and is skipped.
  root.write(skills_root() / "market" / "Zeta" / "SKILL.md", "no front matter");
  root.write(skills_root() / "market" / "empty" / "readme.md", "");
  r = get("market?user_id=u2");
  ASSERT_EQ(r.status, 200u);
  // The test pins "Zeta" ahead of "pdf-u1"; with no front matter author, author_id and description
  // are empty strings.
  EXPECT_EQ(r.body, R"({"skills":[)"
                    R"({"market_name":"Zeta","skill_name":"Zeta","display_name":"Zeta","description":"",)"
                    R"("availability_mode":"general","version":"0.0.0","author":"","author_id":"","is_mine":false,"pulled":false},)"
                    R"({"market_name":"pdf-u1","skill_name":"pdf","display_name":"pdf","description":"Read PDFs",)"
                    R"("availability_mode":"general","version":"0.0.0","author":"Ann","author_id":"u1","is_mine":false,"pulled":false}]})");

  // The copy lands under the skill name "pdf" in u2's folder, not under the market name.
  r = post("pull", {{"user_id", "u2"}, {"market_skill_name", "pdf-u1"}});
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, R"({"success":true,"skill_name":"pdf"})");
  EXPECT_EQ(slurp(skills_root() / "u2" / "pdf" / "SKILL.md"), slurp(market / "SKILL.md"));
  // u2 now holds "pdf", so the market entry at index 1, "pdf-u1", shows as pulled.
  auto listed = json(get("market?user_id=u2&mode=online"))["skills"];
  EXPECT_EQ(listed[1]["pulled"], true);
  // For u1, whose id was stamped as author_id, the same entry is its own.
  EXPECT_EQ(json(get("market?user_id=u1"))["skills"][1]["is_mine"], true);

  EXPECT_EQ(post("pull", {{"user_id", "u2"}, {"market_skill_name", "nope"}}).body,
            R"({"detail":"Market skill not found: nope"})");
  EXPECT_EQ(post("publish", {{"user_id", "u1"}, {"user_name", "A"}, {"skill_name", "nope"}}).body,
            R"({"detail":"Skill not found: nope"})");

  r = post("unpublish", {{"user_id", "u1"}, {"skill_name", "pdf"}});
  EXPECT_EQ(r.body, R"({"success":true,"market_name":"pdf-u1"})");
  EXPECT_FALSE(fs::exists(market));
  // Unpublishing again, with the copy already gone, still answers 200.
  EXPECT_EQ(post("unpublish", {{"user_id", "u1"}, {"skill_name", "pdf"}}).status, 200u);
  EXPECT_TRUE(fs::exists(skills_root() / "u2" / "pdf" / "SKILL.md"));  // the pulled copy stays
}

TEST_F(SkillsFolderMode, DisableRemovesProjectSkillsButNotGlobalOnes) {
  root.write(project_skills() / "pdf" / "SKILL.md", "x");
  put_user_skill("global", "xlsx", "name: xlsx");
  root.write(project_skills() / "xlsx" / "SKILL.md", "x");
  // Disabling deletes the skill's folder from the project.
  auto r = post("disable", {{"skill_name", "pdf"}}, in_project());
  EXPECT_EQ(r.body, R"({"success":true,"skill_name":"pdf"})");
  EXPECT_FALSE(fs::exists(project_skills() / "pdf"));
  EXPECT_EQ(post("disable", {{"skill_name", "pdf"}}, in_project()).status, 200u);
  // A name also found under "global" is refused with 403 and its project folder is kept.
  r = post("disable", {{"skill_name", "xlsx"}}, in_project());
  EXPECT_EQ(r.status, 403u);
  EXPECT_EQ(r.body, R"({"detail":"Cannot disable global skill: xlsx"})");
  EXPECT_TRUE(fs::exists(project_skills() / "xlsx"));
}

// Each store operation answers 501 with a JSON detail naming what it lacks.
TEST_F(SkillsFolderMode, StoreOperationsAnswer501) {
  root.write(project_skills() / "tool" / "SKILL.md", "x");
  struct Case {
    std::string method, route;
    Json body;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"POST", "enable", {{"user_id", "u"}, {"skill_id", "s"}},
       "SkillService.enable_skill() not yet implemented (requires MySQL + COS)"},
      {"POST", "sync", {{"user_id", "u"}, {"skill_name", "tool"}},
       "Skill sync in cloud mode requires SkillService (not yet implemented)"},
      {"GET", "detail?skill_id=s&user_id=u", nullptr,
       "Skill detail endpoint requires SkillService (MySQL + COS) - not yet implemented"},
      {"POST", "edit", {{"user_id", "u"}, {"skill_id", "s"}, {"tag_ids", nullptr}},
       "Skill edit endpoint requires SkillService (MySQL) - not yet implemented"},
      {"POST", "delete", {{"user_id", "u"}, {"skill_id", "s"}},
       "Skill delete endpoint requires SkillService (MySQL + COS) - not yet implemented"},
      {"POST", "purge", {{"user_id", "u"}, {"skill_id", "s"}, {"project_paths", Json::array()}},
       "Skill purge endpoint requires SkillService (MySQL + COS) - not yet implemented"},
      {"POST", "star", {{"user_id", "u"}, {"skill_id", "s"}},
       "Skill star endpoint requires SkillService (MySQL) - not yet implemented"},
      {"POST", "unstar", {{"user_id", "u"}, {"skill_id", "s"}},
       "Skill unstar endpoint requires SkillService (MySQL) - not yet implemented"},
      {"GET", "versions?skill_id=s", nullptr, "Skill versions endpoint requires SkillService (MySQL) - not yet implemented"},
      {"GET", "tags?anything=1", nullptr, "Skill tags endpoint requires SkillService (MySQL) - not yet implemented"},
      {"POST", "set-tags", {{"user_id", "u"}, {"skill_id", "s"}, {"tag_ids", {"t"}}},
       "Skill set-tags endpoint requires SkillService (MySQL) - not yet implemented"},
      {"POST", "remote-sync", {{"user_id", "u"}, {"files", {{"SKILL.md", b64("x")}}}, {"meta", {{"a", 1}}}},
       "SkillService.sync_skill() not yet implemented (requires MySQL + COS)"},
      {"POST", "remote-download", {{"user_id", "u"}, {"skill_id", "s"}},
       "SkillService.enable_skill() not yet implemented (requires MySQL + COS)"},
  };
  for (const auto& c : cases) {
    // GET routes are sent without project headers; POST routes carry the project through
    // in_project().
    auto r = c.method == "GET" ? get(c.route) : post(c.route, c.body, in_project());
    EXPECT_EQ(r.status, 501u) << c.route << " " << r.body;
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.body, Json({{"detail", c.detail}}).dump()) << c.route;
  }
  // No case reached the fake remote service: every refusal happens before any outbound request.
  EXPECT_TRUE(remote.requests().empty());
}

// Refusals come in a fixed order of checks: content type (415), JSON syntax (400), body shape
// (422), query string (400), then the project path checks.
TEST_F(SkillsFolderMode, MalformedRequestsGetTheFrameworkRefusals) {
  struct Case {
    std::string method, route, content_type, body;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
    std::string body_prefix;
  };
  const std::string project_dir = project().string();
  const std::vector<Case> cases = {
      {"POST", "star", "", R"({"user_id":"u","skill_id":"s"})", {}, 415, "Expected request with `Content-Type: application/json`"},
      {"POST", "star", "application/json", "{", {}, 400, "Failed to parse the request body as JSON: "},
      {"POST", "star", "application/json", R"({"user_id":"u"})", {}, 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"POST", "purge", "application/json", R"({"user_id":"u","skill_id":"s"})", {}, 422, "Failed to deserialize"},
      {"POST", "edit", "application/json", R"({"user_id":"u","skill_id":"s","tag_ids":"t"})", {}, 422, "Failed to deserialize"},
      {"POST", "remote-sync", "application/json", R"({"user_id":"u","files":{"a":1}})", {}, 422, "Failed to deserialize"},
      {"GET", "detail", "", "", {}, 400, "Failed to deserialize query string: missing field `skill_id`"},
      {"GET", "user-skills?mode=online", "", "", {}, 400, "Failed to deserialize query string: missing field `user_id`"},
      {"GET", "market?user_id=a&user_id=b", "", "", {}, 400, "Failed to deserialize query string: duplicate field"},
      {"POST", "enable", "application/json", R"({"user_id":"u","skill_id":"s"})", {}, 400,
       R"({"detail":"X-Project-Path header is required"})"},
      {"POST", "disable", "application/json", R"({"skill_name":"x"})", {{"X-Project-Path", "caf\xc3\xa9"}}, 400,
       R"({"detail":"X-Project-Path header is required"})"},
      {"GET", "local-project-skills", "", "", {{"X-Project-Path", (root.path() / "projects" / "missing").string()}}, 404,
       R"({"detail":"Project path not found: )"},
      {"GET", "local-project-skills", "", "", {{"X-Project-Path", sentinel().string()}}, 403,
       R"({"detail":"Project path is outside the projects base: )"},
      {"GET", "local-project-skills", "", "", {{"X-Project-Path", project_dir + "/../../sentinel"}}, 403, R"({"detail":)"},
      {"GET", "local-project-skills", "", "", {{"X-Project-Path", (root.path() / "projects").string()}}, 403, R"({"detail":)"},
  };
  for (const auto& c : cases) {
    auto headers = c.headers;
    // Content-Type is added only when the case gives one, so the first case arrives without it.
    if (!c.content_type.empty()) headers.emplace_back("Content-Type", c.content_type);
    // Raw requests go through the test server so malformed bodies and headers reach the framework
    // unchanged.
    auto r = server->request(c.method, "/api/coding/skills/" + c.route, headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.route << " " << r.body;
    EXPECT_TRUE(r.body.starts_with(c.body_prefix)) << c.route << " " << r.body;
  }
  // A percent-encoded project path is decoded.
  std::string encoded = project_dir;
  // "/p1" becomes "%2Fp%31", which decodes back to "/p1", so the same project folder is listed.
  encoded.replace(encoded.rfind("/p1"), 3, "%2Fp%31");
  EXPECT_EQ(get("local-project-skills", {{"X-Project-Path", encoded}}).body, R"({"skills":[]})");
}

TEST_F(SkillsFolderMode, DirectProjectPathsMayLieAnywhere) {
  auto state = std::make_shared<vq_server::ProjectPathState>();
  state->base_path = root.path() / "projects";
  // In direct mode the projects base no longer confines X-Project-Path.
  state->use_direct_project_path = true;
  vq_server::http::Router router;
  router.nest("/api/coding", vq_server::api::skills::routes(state));
  TestServer direct(std::move(router));
  // The sentinel path, refused with 403 in folder mode, is accepted here and its empty skill list
  // returned.
  auto r = direct.request("GET", "/api/coding/skills/local-project-skills", {{"X-Project-Path", sentinel().string()}});
  EXPECT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, R"({"skills":[]})");
}

}  // namespace
}  // namespace vq_test
