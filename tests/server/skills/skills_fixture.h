/*
 * Serves the skills endpoints over loopback HTTP against real folders in a temporary root, so
 * tests can drive them and then inspect the disk. SetUp points SKILLS_PATH at root/skills and
 * REMOTE_AGENT_URL at the scripted gateway, and it clears the proxy fallback and local mode. It
 * then creates the project folder, the skills root and the sentinel folder, and mounts the skills
 * routes under /api/coding with root/projects as the project base. Tests call get and post with
 * targets relative to /api/coding/skills/ and add in_project() to choose the project. They check
 * the disk with slurp, and check sentinel_state() before and after to see that nothing outside the
 * roots changed.
 */
#pragma once
// The skills endpoints served over HTTP on loopback, with real folders: a
// projects base holding one project, a skills root (`SKILLS_PATH`), a
// sentinel folder beside them that no request may touch, and a scripted
// remote skill service at `REMOTE_AGENT_URL`.
#include <gtest/gtest.h>

#include <fstream>

#include "infra/json/json.h"
#include "server/api/skills.h"
#include "infra/text/base64.h"
#include "support/scoped_env.h"
#include "support/scripted_gateway.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace vq_test {

namespace fs = std::filesystem;
using Json = vq_infra::json::Json;

// The file is read in binary mode, so CRLF line ends and arbitrary bytes come back exactly as
// written.
inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline std::string b64(std::string_view text) { return vq_infra::text::base64_encode(text); }

class SkillsFixture : public testing::Test {
 protected:
  void SetUp() override {
    // Both variables are cleared so that each test starts outside local mode and has a single
    // remote base; tests that need the fallback or local mode set them again.
    env.set("SKILLS_PATH", skills_root().string())
        .set("REMOTE_AGENT_URL", remote.base_url())
        .unset("LITELLM_PROXY_API_BASE")
        .unset("VELQUIN_LOCAL_MODE");
    fs::create_directories(project());
    fs::create_directories(skills_root());
    root.write("sentinel/SKILL.md", "---\nname: sentinel\ndescription: keep\n---\n");
    root.write("sentinel/keep.txt", "keep");
    // The project base is root/projects, so project() lies under it and the X-Project-Path header
    // from in_project() names a folder inside the base.
    auto state = std::make_shared<vq_server::ProjectPathState>();
    state->base_path = root.path() / "projects";
    vq_server::http::Router router;
    router.nest("/api/coding", vq_server::api::skills::routes(state));
    server = std::make_unique<TestServer>(std::move(router));
  }

  void local_mode(bool on) {
    if (on) {
      // Local mode is switched on by the value "True" and switched off by removing the variable
      // rather than setting another value.
      env.set("VELQUIN_LOCAL_MODE", "True");
    } else {
      env.unset("VELQUIN_LOCAL_MODE");
    }
  }

  fs::path project() const { return root.path() / "projects" / "p1"; }
  fs::path project_skills() const { return project() / ".velquin" / ".skills"; }
  fs::path skills_root() const { return root.path() / "skills"; }
  fs::path sentinel() const { return root.path() / "sentinel"; }

  // Every path below the temporary root with its content, to see that nothing
  // outside the roots changed.
  std::map<std::string, std::string> sentinel_state() const {
    std::map<std::string, std::string> out;
    // Paths are skipped by a string-prefix match on the project and skills roots. Folders map to
    // an empty string and files map to their content, so a new, changed or deleted entry anywhere
    // else changes the map.
    for (const auto& e : fs::recursive_directory_iterator(root.path()))
      if (!e.path().string().starts_with(project().string()) && !e.path().string().starts_with(skills_root().string()))
        out[e.path().string()] = e.is_regular_file() ? slurp(e.path()) : "";
    return out;
  }

  HttpResult get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return server->request("GET", "/api/coding/skills/" + target, headers);
  }
  HttpResult post(const std::string& target, const Json& body,
                  std::vector<std::pair<std::string, std::string>> headers = {}) {
    // Every post carries a JSON content type, because each body is sent as the dump of a Json
    // value.
    headers.emplace_back("Content-Type", "application/json");
    return server->request("POST", "/api/coding/skills/" + target, headers, body.dump());
  }
  std::vector<std::pair<std::string, std::string>> in_project() const {
    return {{"X-Project-Path", project().string()}};
  }
  static Json json(const HttpResult& r) { return Json::parse(r.body); }
  // A body that is not an object with a string detail yields an empty string. Callers therefore
  // treat a refusal without a readable detail as a failure.
  static std::string detail(const HttpResult& r) {
    auto j = Json::parse(r.body, nullptr, false);
    return j.is_object() && j.contains("detail") && j["detail"].is_string() ? j["detail"].get<std::string>() : "";
  }

  // remote is a member, so its base_url exists before SetUp copies it into REMOTE_AGENT_URL.
  TempDir root;
  ScopedEnv env;
  ScriptedGateway remote;
  std::unique_ptr<TestServer> server;
};

}  // namespace vq_test
