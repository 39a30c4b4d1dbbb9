// The skills endpoints in local mode, with the store operations sent to a
// scripted remote skill service.
#include "skills_fixture.h"

namespace vq_test {
namespace {

// Each test runs with local mode on, so store operations are forwarded to the scripted remote
// instead of the local skills root.
class SkillsLocalMode : public SkillsFixture {
 protected:
  void SetUp() override {
    SkillsFixture::SetUp();
    local_mode(true);
  }
  // Writes a minimal skill whose description is "about <name>". The .meta.json record is written
  // only when meta is given, so nullopt leaves a skill with no record.
  void put_project_skill(const std::string& name, const std::optional<Json>& meta) {
    root.write(project_skills() / name / "SKILL.md", "---\nname: " + name + "\ndescription: about " + name + "\n---\n");
    if (meta) root.write(project_skills() / name / ".meta.json", meta->dump());
  }
};

TEST_F(SkillsLocalMode, ListingsAndStoreReadsAreForwarded) {
  const Json listing = Json::parse(R"({"skills":[{"skill_id":"s1","availability_mode":"offline"}],"total":1})");
  remote.enqueue(GatewayReply::json(200, listing.dump()));
  // The query is decoded and encoded again before it is forwarded: "u%201" reaches the remote as
  // "u+1" while "s%2F1" keeps its escaped slash. The answer is not filtered by mode, so the
  // offline item stays.
  auto r = get("user-skills?user_id=u%201&mode=online");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(json(r), listing);  // unfiltered, unchanged

  remote.enqueue(GatewayReply::json(200, R"({"skills":[]})"));
  EXPECT_EQ(get("market?user_id=u1").status, 200u);
  remote.enqueue(GatewayReply::json(200, R"([{"version":"1.0.0"}])"));
  r = get("versions?skill_id=s%2F1");
  EXPECT_EQ(json(r), Json::parse(R"([{"version":"1.0.0"}])"));

  // requests() lists the forwarded requests in order, one for each call, all under the
  // /api/coding/skills/ prefix.
  const auto sent = remote.requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].target, "/api/coding/skills/user-skills?user_id=u+1&mode=online");
  EXPECT_EQ(sent[1].target, "/api/coding/skills/market?user_id=u1");
  EXPECT_EQ(sent[2].target, "/api/coding/skills/versions?skill_id=s%2F1");
}

TEST_F(SkillsLocalMode, ProjectSkillsMergeTheFourCases) {
  // The four local cases are: a record whose id the remote lists, a record whose id it does not
  // list, no record, and a record with a non-string id.
  put_project_skill("known", Json::parse(R"({"skill_id":"s1","version":"1.2.0"})"));
  put_project_skill("foreign", Json::parse(R"({"skill_id":"s9","version":"2.0.0","source":"market"})"));
  put_project_skill("mine", std::nullopt);
  put_project_skill("numbered", Json::parse(R"({"skill_id":7})"));
  // The "global" folder, a loose file and a folder without SKILL.md are not listed as project
  // skills.
  fs::create_directories(project_skills() / "global" / "pdf");
  root.write(project_skills() / "global" / "pdf" / "SKILL.md", "---\nname: pdf\n---\n");
  root.write(project_skills() / "stray.txt", "");
  fs::create_directories(project_skills() / "no-skill-md");
  // s1 matches "known", s2 exists only remotely, and an item without skill_id is dropped, which
  // gives five items in total.
  remote.enqueue(GatewayReply::json(200, R"({"skills":[
    {"skill_id":"s1","skill_name":"known-remote","description":"remote desc","version":"1.10.0","is_published":true,
     "source_project_name":"P"},
    {"skill_id":"s2","skill_name":"other","version":"3.0.0","availability_mode":"offline"},
    {"skill_name":"no-id"}]})"));

  auto r = get("project-skills?user_id=u1&mode=online", in_project());
  ASSERT_EQ(r.status, 200u) << r.body;
  std::map<std::string, std::string> items;
  const Json answer = json(r);
  // Items are keyed by skill_name and compared as dumps, so the key order of each item is pinned
  // as well.
  for (const auto& item : answer["skills"]) items[item["skill_name"].get<std::string>()] = item.dump();
  EXPECT_EQ(items.size(), 5u);
  // The local folder name wins over the remote skill_name, but the remote description wins over
  // the local one. enabled_version comes from the record and latest_version from the remote, and
  // has_update is true because 1.10.0 is above 1.2.0 numerically.
  EXPECT_EQ(items["known"],
            R"({"skill_id":"s1","skill_name":"known","display_name":"known","description":"remote desc",)"
            R"("availability_mode":"general","is_published":true,"is_original":true,"source_project_name":"P",)"
            R"("source":"user","enabled":true,"enabled_version":"1.2.0","latest_version":"1.10.0","has_update":true})");
  // Because s9 is not in the remote list, the local description is used and the source comes from
  // the record. latest_version repeats the enabled version, so there is no update.
  EXPECT_EQ(items["foreign"],
            R"({"skill_id":"s9","skill_name":"foreign","display_name":"foreign","description":"about foreign",)"
            R"("availability_mode":"general","is_published":false,"is_original":false,"source":"market",)"
            R"("enabled":true,"enabled_version":"2.0.0","latest_version":"2.0.0","has_update":false})");
  // These are the tail keys shared by every item without a string skill_id: source is "local", and
  // there are no version keys and no source_project_name.
  const std::string local_item =
      R"("availability_mode":"general","is_published":false,"is_original":true,"source":"local","enabled":true})";
  EXPECT_EQ(items["mine"], R"({"skill_id":null,"skill_name":"mine","display_name":"mine","description":"about mine",)" +
                               local_item);
  // The numeric skill_id 7 is shown as null in the merged listing, just like a skill without a
  // record.
  EXPECT_EQ(items["numbered"], R"({"skill_id":null,"skill_name":"numbered","display_name":"numbered",)"
                               R"("description":"about numbered",)" + local_item);
  // Not enabled: no version keys, and it survives the "online" filter.
  EXPECT_EQ(items["other"], R"({"skill_id":"s2","skill_name":"other","display_name":"other","description":"",)"
                            R"("is_published":false,"is_original":true,"source_project_name":null,"source":"user",)"
                            R"("enabled":false})");

  // The local listing shows the stored id as it is.
  r = get("local-project-skills", in_project());
  // Only the project's skill folders appear here, which is four, with no remote-only item and no
  // "global" folder.
  std::map<std::string, Json> local;
  const Json local_answer = json(r);
  for (const auto& item : local_answer["skills"]) local[item["skill_name"].get<std::string>()] = item;
  EXPECT_EQ(local.size(), 4u);
  EXPECT_EQ(local["numbered"]["skill_id"], 7);
  EXPECT_EQ(local["foreign"]["source"], "market");
  EXPECT_EQ(local["mine"]["source"], "local");
}

TEST_F(SkillsLocalMode, SameVersionWrittenShorterIsNoUpdate) {
  put_project_skill("known", Json::parse(R"({"skill_id":"s1","version":"1.2"})"));
  remote.enqueue(GatewayReply::json(200, R"({"skills":[{"skill_id":"s1","version":"1.2.0"}]})"));
  auto r = get("project-skills?user_id=u1", in_project());
  // "1.2" and "1.2.0" parse to the same triple, so has_update is false.
  EXPECT_EQ(json(r)["skills"][0]["has_update"], false);
}

TEST_F(SkillsLocalMode, EnableInstallsTheDownloadInPlaceOfTheOldCopy) {
  root.write(project_skills() / "pdf" / "SKILL.md", "old");
  root.write(project_skills() / "pdf" / "old.txt", "old");
  Json download = {{"skill_name", "pdf"},
                   {"files", {{"SKILL.md", b64("---\nname: pdf\n---\n")}, {"scripts/tools/run.py", b64("print(1)")}}},
                   {"meta", {{"skill_id", "s1"}, {"version", "1.0.0"}, {"tags", Json::array()}}}};
  remote.enqueue(GatewayReply::json(200, download.dump()));
  // Only user_id and skill_id are forwarded (see the body check below), so the extra field never
  // reaches the remote.
  auto r = post("enable", {{"user_id", "u1"}, {"skill_id", "s1"}, {"extra", 1}}, in_project());
  ASSERT_EQ(r.status, 200u) << r.body;
  // The download has no source of its own, so the answer reports "user".
  EXPECT_EQ(r.body, R"({"success":true,"skill_name":"pdf","source":"user"})");
  EXPECT_EQ(slurp(project_skills() / "pdf" / "scripts" / "tools" / "run.py"), "print(1)");
  // The downloaded files replace the whole folder, which removes old.txt, and nested entry paths
  // create their subfolders.
  EXPECT_FALSE(fs::exists(project_skills() / "pdf" / "old.txt"));
  // meta is written as JSON indented by two spaces, keeping the key order of the download.
  EXPECT_EQ(slurp(project_skills() / "pdf" / ".meta.json"),
            "{\n  \"skill_id\": \"s1\",\n  \"version\": \"1.0.0\",\n  \"tags\": []\n}");
  const auto sent = remote.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].target, "/api/coding/skills/remote-download");
  EXPECT_EQ(sent[0].body, R"({"user_id":"u1","skill_id":"s1"})");
  EXPECT_EQ(sent[0].header("content-type"), "application/json");

  // Without meta no record is written; the answer repeats the source.
  remote.enqueue(GatewayReply::json(200, R"({"skill_name":"pdf","files":{},"source":"market"})"));
  r = post("enable", {{"user_id", "u1"}, {"skill_id", "s1"}}, in_project());
  EXPECT_EQ(r.body, R"({"success":true,"skill_name":"pdf","source":"market"})");
  // The folder is replaced as a whole, so the record written by the first enable is gone too.
  EXPECT_FALSE(fs::exists(project_skills() / "pdf" / ".meta.json"));
}

TEST_F(SkillsLocalMode, AFailedEnableLeavesTheOldCopyWhole) {
  root.write(project_skills() / "pdf" / "SKILL.md", "old");
  struct Case {
    std::string download;
    unsigned status;
    std::string detail_prefix;
  };
  // After the first success case, each case fails at a different step: an entry whose base64 does
  // not decode (the detail names a.md), a non-string content, a files value that is not an object,
  // no skill_name, a reply that is not an object, and an entry path that needs SKILL.md to be both
  // a file and a folder.
  const std::vector<Case> cases = {
      {R"({"skill_name":"pdf","files":{"SKILL.md":"bmV3"},"meta":{}})", 200, ""},  // control: "new" installs
      {R"({"skill_name":"pdf","files":{"a.md":"YQ=","SKILL.md":"bmV3"}})", 500,
       "Failed to unpack skill files: Failed to decode base64 for a.md: "},
      {R"({"skill_name":"pdf","files":{"SKILL.md":5}})", 500, "Failed to unpack skill files: "},
      {R"({"skill_name":"pdf","files":"SKILL.md"})", 500, "Failed to unpack skill files: "},
      {R"({"files":{}})", 500, "Remote response missing skill_name"},
      {R"([1])", 500, "Remote response missing skill_name"},
      {R"({"skill_name":"pdf","files":{"SKILL.md":"eA==","SKILL.md/x":"eA=="}})", 500,
       "Failed to unpack skill files: "},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.download);
    // The first case replaced SKILL.md with the new content, so "old" is written back once before
    // the failing cases.
    if (i == 1) root.write(project_skills() / "pdf" / "SKILL.md", "old");
    remote.enqueue(GatewayReply::json(200, c.download));
    auto r = post("enable", {{"user_id", "u1"}, {"skill_id", "s1"}}, in_project());
    EXPECT_EQ(r.status, c.status) << r.body;
    // The first case has an empty prefix, which every detail starts with.
    EXPECT_TRUE(detail(r).starts_with(c.detail_prefix)) << r.body;
    if (i > 0) {
      EXPECT_EQ(slurp(project_skills() / "pdf" / "SKILL.md"), "old");
    }
  }
  // Only the pdf folder remains, so a failed install left no extra folder behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(project_skills()), fs::directory_iterator()), 1);  // no staging left
}

TEST_F(SkillsLocalMode, SyncPacksTheSkillAndRecordsTheAnsweredVersion) {
  root.write(project_skills() / "tool" / "SKILL.md", "---\nname: tool\n---\n");
  root.write(project_skills() / "tool" / "scripts" / "run.sh", "echo hi");
  root.write(project_skills() / "tool" / ".meta.json", R"({"skill_id":"old","version":"1.0.0","source":"user"})");
  remote.enqueue(GatewayReply::json(200, R"({"skill_id":"s7","version":"1.1.0","status":"ok"})"));
  auto headers = in_project();
  // The header value is percent-decoded, and it takes precedence over chat_name for project_name.
  headers.emplace_back("X-Project-Name", "My%20Proj");
  auto r = post("sync",
                {{"user_id", "u1"}, {"skill_name", "tool"}, {"chat_name", "Coding Session"}, {"availability_mode", "private"}},
                headers);
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, R"({"skill_id":"s7","version":"1.1.0","status":"ok"})");
  const auto sent = remote.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/api/coding/skills/remote-sync");
  const Json body = Json::parse(sent[0].body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : body.items()) keys.push_back(k);
  // This pins the body's key order. version defaults to "0.0.0" when none is sent, meta is the
  // existing record, and files holds every file in the folder, .meta.json included, under paths
  // relative to the folder.
  EXPECT_EQ(keys, (std::vector<std::string>{"user_id", "version", "project_name", "meta", "files", "availability_mode"}));
  EXPECT_EQ(body["version"], "0.0.0");
  EXPECT_EQ(body["project_name"], "My Proj");
  EXPECT_EQ(body["meta"]["skill_id"], "old");
  EXPECT_EQ(body["files"].size(), 3u);
  EXPECT_EQ(body["files"]["scripts/run.sh"], b64("echo hi"));
  EXPECT_TRUE(body["files"].contains(".meta.json"));
  // After success the record takes the answered skill_id and version and keeps its other keys,
  // such as source.
  EXPECT_EQ(slurp(project_skills() / "tool" / ".meta.json"),
            "{\n  \"skill_id\": \"s7\",\n  \"version\": \"1.1.0\",\n  \"source\": \"user\"\n}");

  // No record yet, no text version answered: the proposed version is kept.
  fs::remove(project_skills() / "tool" / ".meta.json");
  remote.enqueue(GatewayReply::json(200, R"({"skill_id":"s8","version":3})"));
  r = post("sync", {{"user_id", "u1"}, {"skill_name", "tool"}, {"version", "2.0.0"}, {"chat_name", "Chat A"}}, in_project());
  ASSERT_EQ(r.status, 200u) << r.body;
  const Json second = Json::parse(remote.requests()[1].body);
  // meta is null when the skill has no record, and without the project header project_name falls
  // back to chat_name.
  EXPECT_EQ(second["meta"], nullptr);
  EXPECT_EQ(second["project_name"], "Chat A");
  // availability_mode is forwarded only when the request gives it.
  EXPECT_FALSE(second.contains("availability_mode"));
  // The answered version is a number, so the requested "2.0.0" is recorded together with the
  // answered id.
  EXPECT_EQ(slurp(project_skills() / "tool" / ".meta.json"), "{\n  \"skill_id\": \"s8\",\n  \"version\": \"2.0.0\"\n}");
}

TEST_F(SkillsLocalMode, RemoteFailuresKeepTheirStatusAndDetail) {
  GatewayReply html;
  html.status = 500;
  html.content_type = "text/html";
  html.pieces = {"<html>oops</html>"};
  GatewayReply empty;
  empty.pieces = {};
  GatewayReply dropped;
  dropped.drop_without_answer = true;
  struct Case {
    GatewayReply reply;
    unsigned status;
    std::string detail;  // a prefix
  };
  // A string detail passes through with its status. An HTML body or a non-string detail keeps the
  // status but uses a generic detail, an empty body gives 502 for a parse failure, and a dropped
  // connection gives 502.
  const std::vector<Case> cases = {
      {GatewayReply::json(404, R"({"detail":"Skill gone"})"), 404, "Skill gone"},
      {html, 500, "Remote request failed"},
      {GatewayReply::json(422, R"({"detail":[{"loc":["x"]}]})"), 422, "Remote request failed"},
      {empty, 502, "Failed to parse remote response: "},
      {dropped, 502, "Remote request failed: "},
  };
  for (const auto& c : cases) {
    remote.enqueue(c.reply);
    auto r = get("user-skills?user_id=u1");
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_TRUE(detail(r).starts_with(c.detail)) << r.body;
    // The 502 details append the underlying error text, so only their prefix is fixed.
    if (c.status != 502) {
      EXPECT_EQ(detail(r), c.detail);
    }
  }
  // The same answers reach the project-changing endpoints unchanged, before any change.
  root.write(project_skills() / "tool" / "SKILL.md", "x");
  remote.enqueue(GatewayReply::json(409, R"({"detail":"Version exists"})"));
  auto r = post("sync", {{"user_id", "u1"}, {"skill_name", "tool"}}, in_project());
  EXPECT_EQ(r.status, 409u);
  EXPECT_EQ(detail(r), "Version exists");
  // The remote refusal arrives before anything is written, so the skill gets no record.
  EXPECT_FALSE(fs::exists(project_skills() / "tool" / ".meta.json"));

  env.unset("REMOTE_AGENT_URL");
  r = get("market?user_id=u1");
  EXPECT_EQ(r.status, 503u);
  EXPECT_EQ(detail(r), "REMOTE_AGENT_URL not configured");
  // With REMOTE_AGENT_URL unset the proxy base is used, and its trailing "/v1/v1/" is removed, so
  // the request reaches the same skills path.
  env.set("LITELLM_PROXY_API_BASE", remote.base_url() + "/v1/v1/");
  remote.enqueue(GatewayReply::json(200, "{}"));
  EXPECT_EQ(get("market?user_id=u1").status, 200u);
  EXPECT_EQ(remote.requests().back().target, "/api/coding/skills/market?user_id=u1");
  // A set but empty value does not produce the 503 for an unconfigured URL; the request fails with
  // 502.
  env.set("REMOTE_AGENT_URL", "");
  r = get("market?user_id=u1");
  EXPECT_EQ(r.status, 502u);
  EXPECT_TRUE(detail(r).starts_with("Remote request failed: ")) << r.body;
}

}  // namespace
}  // namespace vq_test
