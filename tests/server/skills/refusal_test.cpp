// One table of names that must never be joined to a folder path, run on
// every endpoint that joins one: each is refused with 400 {"detail"} and the
// sentinel folder beside the roots stays as it was.
#include "skills_fixture.h"

#include <fmt/format.h>

namespace vq_test {
namespace {

// Percent-encodes every byte that is not alphanumeric, so "../x" becomes "%2E%2E%2Fx" and the NUL
// byte becomes "%00", and each id reaches the query intact.
std::string url_encoded(std::string_view text) {
  std::string out;
  for (unsigned char c : text) out += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
  return out;
}

// Every name here fails to be a single plain path component. The NUL names are built with an
// explicit length so the byte is kept.
const std::vector<std::string> kNotPlain = {
    "", ".", "..", "../sentinel", "..\\sentinel", "a/b", "/abs/sentinel", std::string("x\0y", 3),
    "../../../../sentinel"};
// Entry paths that lead out of the skill folder, are absolute, use backslash separators or embed
// NUL; "a/../../b" climbs out only after first going down a level.
const std::vector<std::string> kBadEntries = {
    "", "../sentinel/keep.txt", "../../../../../../sentinel/keep.txt", "..\\..\\x", "/abs", "\\abs", "a/../../b",
    std::string("a\0b", 3), "scripts\\..\\..\\x"};

// Appends reserved names to a copy of a table: "global" for project skills, and "global" and
// "market" for user ids.
std::vector<std::string> with(std::vector<std::string> values, std::initializer_list<const char*> more) {
  values.insert(values.end(), more.begin(), more.end());
  return values;
}

class SkillsRefusals : public SkillsFixture {
 protected:
  // A refusal here means status 400 with a non-empty string detail; what labels the request in the
  // failure message.
  void expect_refused(const HttpResult& r, const std::string& what) {
    EXPECT_EQ(r.status, 400u) << what << ": " << r.body;
    EXPECT_FALSE(detail(r).empty()) << what << ": " << r.body;
  }
  // Builds a remote download reply with the given name and files and a small meta record.
  Json download(const std::string& name, const Json& files = Json::object()) {
    return {{"skill_name", name}, {"files", files}, {"meta", {{"skill_id", "s"}}}};
  }
};

TEST_F(SkillsRefusals, NoNameLeadsOutsideItsRoot) {
  const auto before = sentinel_state();
  const auto project_names = with(kNotPlain, {"global"});
  const auto user_ids = with(kNotPlain, {"global", "market"});
  // A real user skill named pdf gives the publish and pull requests a valid target, so only the
  // name under test differs.
  root.write(skills_root() / "u1" / "pdf" / "SKILL.md", "---\nname: pdf\n---\n");

  local_mode(true);
  for (const auto& name : project_names) {
    remote.enqueue(GatewayReply::json(200, download(name).dump()));
    expect_refused(post("enable", {{"user_id", "u1"}, {"skill_id", "s"}}, in_project()), "enable skill_name " + name);
    expect_refused(post("sync", {{"user_id", "u1"}, {"skill_name", name}}, in_project()), "sync " + name);
  }
  for (const auto& entry : kBadEntries) {
    // Each download pairs a valid SKILL.md with one bad entry, and the whole install must be
    // refused, so no pdf folder appears (checked below).
    remote.enqueue(GatewayReply::json(200, download("pdf", {{"SKILL.md", b64("x")}, {entry, b64("owned")}}).dump()));
    expect_refused(post("enable", {{"user_id", "u1"}, {"skill_id", "s"}}, in_project()), "enable entry " + entry);
    expect_refused(post("remote-sync", {{"user_id", "u1"}, {"files", {{entry, b64("owned")}}}}), "remote-sync " + entry);
  }
  EXPECT_FALSE(fs::exists(project_skills() / "pdf"));

  // Outside local mode the remaining endpoints act on folders under the local skills root.
  local_mode(false);
  for (const auto& name : project_names)
    expect_refused(post("disable", {{"skill_name", name}}, in_project()), "disable " + name);
  for (const auto& id : user_ids) {
    for (const std::string route : {"user-skills", "market"})
      expect_refused(get(route + "?user_id=" + url_encoded(id)), route + " " + id);
    expect_refused(get("project-skills?user_id=" + url_encoded(id), in_project()), "project-skills " + id);
    expect_refused(post("publish", {{"user_id", id}, {"user_name", "A"}, {"skill_name", "pdf"}}), "publish user " + id);
    expect_refused(post("unpublish", {{"user_id", id}, {"skill_name", "pdf"}}), "unpublish user " + id);
    expect_refused(post("pull", {{"user_id", id}, {"market_skill_name", "pdf-u1"}}), "pull user " + id);
  }
  for (const auto& name : kNotPlain) {
    expect_refused(post("publish", {{"user_id", "u1"}, {"user_name", "A"}, {"skill_name", name}}), "publish " + name);
    expect_refused(post("unpublish", {{"user_id", "u1"}, {"skill_name", name}}), "unpublish " + name);
    expect_refused(post("pull", {{"user_id", "u1"}, {"market_skill_name", name}}), "pull " + name);
  }
  // A market copy whose front matter names the pulled copy badly.
  for (std::size_t i = 0; i < kNotPlain.size(); ++i) {
    const std::string market = "bad" + std::to_string(i) + "-u2";
    root.write(skills_root() / "market" / market / "SKILL.md", "---\nname: " + kNotPlain[i] + "\n---\n");
    expect_refused(post("pull", {{"user_id", "u1"}, {"market_skill_name", market}}), "pulled name " + kNotPlain[i]);
  }
  EXPECT_EQ(sentinel_state(), before);
  // The sentinel and everything else outside the roots is unchanged, and no folder named sentinel
  // was created under the user root.
  EXPECT_FALSE(fs::exists(skills_root() / "u1" / "sentinel"));
}

TEST_F(SkillsRefusals, LinksOutOfARootAreRefused) {
  const auto before = sentinel_state();
  fs::create_directories(project_skills());
  // Each root gets a folder link to the sentinel, and the user folder u9 is itself a link.
  fs::create_directory_symlink(sentinel(), project_skills() / "linked");
  fs::create_directories(skills_root() / "u1");
  fs::create_directory_symlink(sentinel(), skills_root() / "u1" / "linked");
  fs::create_directories(skills_root() / "market");
  fs::create_directory_symlink(sentinel(), skills_root() / "market" / "evil-u1");
  fs::create_directory_symlink(sentinel(), skills_root() / "u9");

  expect_refused(post("disable", {{"skill_name", "linked"}}, in_project()), "disable link");
  expect_refused(post("publish", {{"user_id", "u1"}, {"user_name", "A"}, {"skill_name", "linked"}}), "publish link");
  // Market copies here are named skill name plus "-" plus user id, so unpublishing "evil" for u1
  // reaches the linked evil-u1.
  expect_refused(post("unpublish", {{"user_id", "u1"}, {"skill_name", "evil"}}), "unpublish link");
  expect_refused(post("pull", {{"user_id", "u1"}, {"market_skill_name", "evil-u1"}}), "pull link");
  expect_refused(get("user-skills?user_id=u9"), "user folder link");
  local_mode(true);
  expect_refused(post("sync", {{"user_id", "u1"}, {"skill_name", "linked"}}, in_project()), "sync link");
  remote.enqueue(GatewayReply::json(200, download("linked", {{"SKILL.md", b64("x")}}).dump()));
  expect_refused(post("enable", {{"user_id", "u1"}, {"skill_id", "s"}}, in_project()), "enable link");

  EXPECT_EQ(sentinel_state(), before);
  // The refused disable leaves the link itself in place instead of removing it.
  EXPECT_TRUE(fs::is_symlink(project_skills() / "linked"));
}

}  // namespace
}  // namespace vq_test
