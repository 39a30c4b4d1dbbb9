// The deployment tools keep logs and settings files inside the workspace,
// which an imported repository or the agent fills. Each test plants a link
// where one of those files or folders goes and checks that nothing outside
// the workspace was written, emptied or removed.
#include "core/tools/executor.h"
#include "fakes.h"
#include "infra/json/json.h"
#include "support/run_async.h"
#include "support/scripted_gateway.h"
#include "tools/deployment/dev_server.h"
#include "tools/deployment/local_ngrok.h"
#include "tools/deployment/template_project.h"
#include "tools/deployment/vercel_backend.h"
#include "tools/deployment/vercel_tools.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <iterator>

namespace deployment = vq_tools::deployment;
namespace fs = std::filesystem;
using vq_core::tools::Json;
using vq_test::GatewayReply;

namespace {

constexpr const char* kToken = "tok_SECRET_123";
constexpr const char* kKept = "outside content\n";

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A workspace `ws` beside a folder `outside` holding one file the tests must
// leave as it is.
struct Planted {
  vq_test::TempDir dir;
  fs::path ws = dir.path() / "ws";
  fs::path outside = dir.path() / "outside";
  fs::path kept = dir.write("outside/kept.txt", kKept);

  Planted() { dir.write("ws/index.html", "<p>hi</p>"); }
  void link(const fs::path& rel, const fs::path& to) const {
    fs::create_directories((ws / rel).parent_path());
    fs::create_symlink(to, ws / rel);
  }
  // Only kept.txt, unchanged, is outside.
  void expect_outside_untouched() const {
    EXPECT_EQ(read(kept), kKept);
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(outside)) names.push_back(e.path().lexically_relative(outside).string());
    EXPECT_EQ(names, std::vector<std::string>{"kept.txt"});
  }
};

TEST(DeploymentWorkspaceLinks, VercelFilesAndTheDeploymentLogStayInTheWorkspace) {
  {
    // vercel.json a dangling link out, .vercel a link to an outside folder:
    // both links are removed themselves and vercel.json is written anew.
    vq_test::FakeTools fakes;
    vq_test::ScriptedGateway api;
    Planted p;
    p.link("vercel.json", p.outside / "planted.json");
    p.link(".vercel", p.outside);
    api.enqueue(GatewayReply::json(404, "{}"));
    api.enqueue(GatewayReply::json(200, R"({"id":"dpl_1","readyState":"READY","url":"x.vercel.app"})"));
    api.enqueue(GatewayReply::json(200, R"({"readyState":"READY"})"));
    deployment::DeploymentSettings settings;
    settings.vercel_token = kToken;
    settings.vercel_api = api.base_url();
    auto tool = std::make_shared<deployment::VercelDeployTool>(
        p.ws, "u1", settings, [](std::chrono::seconds) -> boost::asio::awaitable<void> { co_return; });
    vq_core::tools::ToolRegistry registry;
    registry.register_tool(tool);
    vq_core::tools::ToolExecutor executor(std::move(registry));
    Json params{{"workspace", p.ws.string()}};
    auto r = vq_test::run_async(executor.execute("call-1", tool->name(), std::move(params)));
    EXPECT_TRUE(r.success) << r.error.value_or("");
    EXPECT_FALSE(fs::is_symlink(p.ws / "vercel.json"));
    EXPECT_EQ(read(p.ws / "vercel.json"), deployment::vercel_json_text());
    EXPECT_FALSE(fs::exists(fs::symlink_status(p.ws / ".vercel")));
    p.expect_outside_untouched();
  }
  // The deployment log, or its folder, a link out: the deployment goes on
  // without the log (REST) or fails (CLI); nothing outside is written.
  for (const bool folder_link : {false, true}) {
    for (const bool cli : {false, true}) {
      SCOPED_TRACE(std::string(cli ? "cli" : "rest") + (folder_link ? ", folder link" : ", file link"));
      Planted p;
      vq_test::FakeTools fakes;
      vq_test::ScriptedGateway api;
      if (folder_link) p.link(".deployment_logs", p.outside);
      else p.link(".deployment_logs/vercel_deploy.log", p.kept);
      if (cli) {
        deployment::CliBackend backend(p.ws, "vercel.app");
        auto r = vq_test::run_async(backend.deploy(p.ws, "proj", kToken, "tovrin1"));
        EXPECT_FALSE(r && r->success);
      } else {
        api.enqueue(GatewayReply::json(200, R"({"url":"x.vercel.app"})"));
        deployment::RestApiBackend backend(p.ws, api.base_url());
        (void)vq_test::run_async(backend.deploy(p.ws, "proj", kToken, "tovrin1"));
      }
      p.expect_outside_untouched();
    }
  }
}

TEST(DeploymentWorkspaceLinks, ServiceLogsAndTheNextLockStayInTheWorkspace) {
  {
    // .service a link out: the dev server's log is not made there.
    Planted p;
    p.link(".service", p.outside);
    const auto config = deployment::ServiceConfig::for_workspace(p.ws, "u1");
    auto child = vq_test::run_async(deployment::start_dev_server(config, 8000));
    EXPECT_FALSE(child);
    p.expect_outside_untouched();
  }
  for (const bool folder_link : {true, false}) {
    // The tunnel program's log, or its folder, a link out: the log is made
    // anew in the workspace or not at all (the program is not found here).
    Planted p;
    if (folder_link) p.link(".service", p.outside);
    else p.link(".service/ngrok.log", p.kept);
    vq_test::FakeTools fakes;
    fakes.env().set("PATH", "/nonexistent");
    auto child = vq_test::run_async(deployment::start_ngrok_process(p.ws / ".service", p.ws, "d.ngrok.app", 8000, {}));
    EXPECT_FALSE(child);
    p.expect_outside_untouched();
    if (!folder_link) {
      EXPECT_FALSE(fs::is_symlink(p.ws / ".service" / "ngrok.log"));
    }
  }
  {
    // .next a link out: the lock found there is not removed.
    Planted p;
    p.dir.write("outside/dev/lock", "");
    p.link(".next", p.outside);
    vq_test::run_async(deployment::end_stale_next_dev(p.ws, SIGTERM, std::chrono::milliseconds(0)));
    EXPECT_TRUE(fs::exists(p.outside / "dev" / "lock"));
  }
}

TEST(DeploymentWorkspaceLinks, TemplateServiceFolderThatLeadsOutIsRefused) {
  vq_test::FixedPortsLock lock;
  vq_test::FakeTools fakes;
  Planted p;
  p.link(".service", p.outside);
  deployment::TemplateProjectRunner runner{p.ws, "u3", "p1", p.ws / ".service", p.ws / ".service" / "service.log",
                                           nullptr, {}};
  auto r = vq_test::run_async(runner.run(vq_infra::json::parse(R"({"start_command":"true"})").value()));
  EXPECT_FALSE(r && r->running);
  p.expect_outside_untouched();
}

}  // namespace
