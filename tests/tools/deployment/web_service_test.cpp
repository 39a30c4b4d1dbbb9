/*
 * Tests the deployment tools against fake external programs and small fake node projects. The
 * areas covered are the failure text taken from a dev server's log, npm install followed by dev
 * server start and the readiness wait, the start_web_service and get_all_domains_ports tools run
 * through a ToolExecutor, an in-process tunnel client, and the template project runner. Helpers
 * find a free TCP port, read files whole, and count live processes by scanning procfs for a script
 * argument and a working folder. That count lets tests check that a server started by the code
 * under test ends once its handle or run is over. Some tests hold a FixedPortsLock while they run,
 * as the template runner always uses port 3000.
 */
#include "core/tools/executor.h"
#include "fakes.h"
#include "infra/json/json.h"
#include "infra/platform/procfs.h"
#include "infra/process/run.h"
#include "support/run_async.h"
#include "support/scoped_cwd.h"
#include "tools/deployment/dev_server.h"
#include "tools/deployment/domains.h"
#include "tools/deployment/local_ngrok.h"
#include "tools/deployment/template_project.h"
#include "tools/deployment/web_service_tools.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include <thread>

namespace deployment = vq_tools::deployment;
namespace fs = std::filesystem;
namespace process = vq_infra::process;
using vq_core::tools::Json;

namespace {

// Tests search the fake tools' log for this value and expect it only after "| token=", never as a
// command's argument.
constexpr const char* kNgrokToken = "ngrok_SECRET_456";

// Binds a TCP socket to port 0 so the kernel picks an unused port, reads that port back with
// getsockname and closes the socket, so the port is free but not reserved.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero-initialised, so sin_addr is INADDR_ANY and sin_port is 0, which asks the kernel to choose
  // the port.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // sin_port is in network byte order, so it is converted before returning.
  return ntohs(addr.sin_port);
}

// Reads the file as raw bytes; a file that cannot be opened yields an empty string.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Processes of `script` (an argument) working in `folder`.
int running(const fs::path& folder, const std::string& script) {
  int n = 0;
  // Both tests must match, an argument exactly equal to script and the working folder equal to
  // folder, so servers of other projects in the same temp folder are not counted.
  for (pid_t pid : vq_infra::platform::procfs::process_ids()) {
    const auto args = vq_infra::platform::procfs::arguments(pid);
    if (std::find(args.begin(), args.end(), script) != args.end() &&
        vq_infra::platform::procfs::working_folder(pid) == folder)
      ++n;
  }
  return n;
}

// The same, once the processes that were sent SIGTERM have had up to five
// seconds to end.
int running_after_termination(const fs::path& folder, const std::string& script) {
  // Polls every 10 ms, at most 500 times (about five seconds), and returns as soon as the count is
  // zero; otherwise it returns the last count seen.
  int n = running(folder, script);
  for (int i = 0; i < 500 && n != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    n = running(folder, script);
  }
  return n;
}

TEST(DevServer, FailureTextComesFromTheLog) {
  std::string lines25;
  for (int i = 1; i <= 25; ++i) lines25 += "line " + std::to_string(i) + "\n";
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "Process exited with code Some(1)"},
      {lines25, "line 16\nline 17\nline 18\nline 19\nline 20\nline 21\nline 22\nline 23\nline 24\nline 25"},
      {"a\nError: x\nb\n", "a\nError: x\nb"},  // letter case counts: no error text
      {"fatal: y\n2\n3\n4\n5\n", "fatal: y\n2\n3"},
      {"1\n2\n3\ncannot go\nerror: first\n6\n7\n8\n", "3\ncannot go\nerror: first\n6\n7"},  // "error:" is tried first
  };
  for (const auto& [log, want] : cases)
    EXPECT_EQ(deployment::dev_server_failure("Process exited with code Some(1)", log), want) << want;
  // With no exit code at all, the text is "None".
  EXPECT_EQ(deployment::exit_code_text(std::nullopt), "None");
}

// find_free_port returns the asked port when it is free. Then each mode of the fake project runs
// npm_install, start_dev_server on a fresh port and wait_for_service_ready with the case's limit
// in seconds.
TEST(DevServer, StartsNpmDevOnThePortAndWaitsForAnAnswer) {
  vq_test::FakeTools fakes;
  vq_test::TempDir dir;
  const std::uint16_t wanted = free_port();
  EXPECT_EQ(deployment::find_free_port(wanted), wanted);

  // mode is passed to write_node_project to pick the fake server's behaviour. As expected here, a
  // "404" answer never counts as ready and times out after the 4 s limit, while "fatal" gives "Dev
  // server failed:" with the log window around the "fatal:" line.
  struct Case {
    const char* mode;
    std::uint64_t limit;
    std::string error;  // empty: ready
  } cases[] = {
      {"204", 60, ""},
      {"404", 4, "Service startup timeout after 4s"},
      {"fatal", 60,
       "Dev server failed: starting\nloading config\nfatal: cannot read config\nafter 1\nafter 2"},
  };
  for (const auto& c : cases) {
    // A separate project folder per mode (app-204, app-404, app-fatal) keeps logs and processes of
    // the cases apart.
    const auto project = vq_test::write_node_project(dir, std::string("app-") + c.mode, c.mode);
    const auto config = deployment::ServiceConfig::for_workspace(project, "u1");
    fs::create_directories(config.service_dir);
    // Each failing step returns its message with a prefix, so the single comparison below shows
    // which step failed; an empty string means the server was ready.
    auto outcome = vq_test::run_async([&]() -> boost::asio::awaitable<std::string> {
      auto installed = co_await deployment::npm_install(config, 120);
      if (!installed) co_return "install: " + installed.error();
      const std::uint16_t port = free_port();
      auto server = co_await deployment::start_dev_server(config, port);
      if (!server) co_return "start: " + server.error();
      auto ready = co_await deployment::wait_for_service_ready(config, *server, c.limit, port);
      co_return ready ? std::string() : ready.error();
    }());
    EXPECT_EQ(outcome, c.error) << c.mode;
    if (c.error.empty()) {
      // A ready server's own "ready in" output must reach log_path.
      EXPECT_NE(read(config.log_path).find("ready in"), std::string::npos);
    }
    // The server handle went out of scope when the coroutine returned, and no server.js may stay
    // in this project within five seconds.
    EXPECT_EQ(running_after_termination(project, "server.js"), 0) << c.mode << ": a dropped handle ends the server";
  }
}

// A tunnel client that works, for the in-process path.
struct RecordingTunnels : deployment::TunnelClient {
  // Records each listen's domain and target in owner->opened and returns an empty TunnelHandle;
  // owner must outlive the session.
  struct Session : deployment::TunnelSession {
    RecordingTunnels* owner;
    explicit Session(RecordingTunnels* o) : owner(o) {}
    boost::asio::awaitable<std::expected<std::shared_ptr<deployment::TunnelHandle>, std::string>> listen(
        std::string domain, std::string forward_to) override {
      owner->opened.emplace_back(domain, forward_to);
      co_return std::make_shared<deployment::TunnelHandle>();
    }
  };
  // Records the token in order and hands out a Session bound to this client.
  boost::asio::awaitable<std::expected<std::unique_ptr<deployment::TunnelSession>, std::string>> connect(
      std::string token) override {
    tokens.push_back(token);
    co_return std::make_unique<Session>(this);
  }
  std::vector<std::string> tokens;
  // Pairs of (domain, forward_to), one per listen call.
  std::vector<std::pair<std::string, std::string>> opened;
};

TEST(StartWebService, StartsOnceThroughTheNgrokProgramAndListsItsTunnel) {
  vq_test::FixedPortsLock lock;
  vq_test::FakeTools fakes;
  vq_test::TempDir dir;
  const auto project = vq_test::write_node_project(dir, "ws/app", "204");
  // The tool's root; the relative workspace "app" below must resolve to ws/app.
  const fs::path workspace = dir.path() / "ws";
  // A relative workspace is the session's folder, never one of the same name
  // under the server's working folder.
  const auto decoy = vq_test::write_node_project(dir, "server/app", "204");
  // With the process's working folder at dir/server, resolving "app" against it would reach the
  // decoy project instead.
  vq_test::ScopedCwd cwd(dir.path() / "server");
  deployment::DeploymentSettings settings;
  settings.ngrok_authtoken = kNgrokToken;
  settings.tunnel_domain = "tunnel.test";
  vq_core::tools::ToolRegistry registry;
  registry.register_tool(std::make_shared<deployment::StartWebServiceLocalTool>(workspace, "u1", settings));
  registry.register_tool(std::make_shared<deployment::GetAllDomainsPortsTool>(project, "u1"));
  vq_core::tools::ToolExecutor executor(std::move(registry));
  const std::uint16_t port = free_port();
  // Expected domain: the stable subdomain of user and project path, followed by the configured
  // tunnel domain.
  const std::string domain = deployment::stable_subdomain("u1", project.string()) + ".tunnel.test";

  vq_test::run_async([&]() -> boost::asio::awaitable<void> {
    // dir itself lies above ws, so this call must fail with a "Startup failed: Path" error.
    auto outside_call = executor.execute("c0", "start_web_service", {{"workspace", dir.path().string()}});
    auto outside = co_await std::move(outside_call);
    EXPECT_FALSE(outside.success);
    EXPECT_TRUE(outside.error.value_or("").starts_with("Startup failed: Path ")) << outside.error.value_or("");

    // The checks below use the port the tool reports in data["port"], not the one asked for.
    auto start_call = executor.execute("c1", "start_web_service", {{"workspace", "app"}, {"timeout", 120}, {"port", port}});
    auto started = co_await std::move(start_call);
    EXPECT_TRUE(started.success) << started.error.value_or("");
    if (!started.success) co_return;
    const Json& data = *started.result;
    // Compared as text, so the key order matters too: browser_url, local_url, port, domain,
    // status, log_path.
    EXPECT_EQ(vq_infra::json::to_string(data),
              R"({"browser_url":"https://)" + domain + R"(","local_url":"http://localhost:)" +
                  std::to_string(data["port"].get<int>()) + R"(","port":)" + std::to_string(data["port"].get<int>()) +
                  R"(,"domain":")" + domain + R"(","status":"running","log_path":")" +
                  (project / ".service" / "service.log").string() + R"("})");
    EXPECT_EQ(started.display_to_user,
              "✅ Website ready at [https://" + domain + "](https://" + domain + "), http code: 200");
    const std::string runs = fakes.log();
    // The fake log records each run as its command line followed by " | token=" and the token it
    // received; both the version check and the http tunnel on the reported port must appear.
    EXPECT_NE(runs.find("ngrok version | token="), std::string::npos) << runs;
    EXPECT_NE(runs.find("ngrok http --domain=" + domain + " " + std::to_string(data["port"].get<int>()) +
                        " | token=" + kNgrokToken),
              std::string::npos)
        << runs;
    // The token followed by " |" would mean it ended a command line as an argument.
    EXPECT_EQ(runs.find(std::string(" ") + kNgrokToken + " |"), std::string::npos) << "token on a command line";
    // No attempt that cannot connect runs before the program's: one dev
    // server, started once.
    EXPECT_EQ(running(project, "server.js"), 1);
    // The fake project appends a line with its port at each start, so one line means one start on
    // the reported port.
    EXPECT_EQ(read(project / "starts.log"), std::to_string(data["port"].get<int>()) + "\n");
    // Nothing was made in the decoy under the working folder.
    EXPECT_FALSE(fs::exists(decoy / ".service"));
    EXPECT_FALSE(fs::exists(decoy / "starts.log"));

    // No parameters; the listing tool was registered with the project folder.
    auto list_call = executor.execute("c2", "get_all_domains_ports", Json::object());
    auto listed = co_await std::move(list_call);
    EXPECT_TRUE(listed.success);
    // One tunnel, with subdomain and name both the domain; port_occupied is true because the
    // server is still running.
    EXPECT_EQ(vq_infra::json::to_string(*listed.result),
              R"({"subdomainlist":[{"subdomain":")" + domain + R"(","port":)" + std::to_string(data["port"].get<int>()) +
                  R"(,"name":")" + domain + R"(","type":"general","port_occupied":true,"workspace_match":true}]})");
    EXPECT_EQ(listed.display_to_user, "✅ [get_all_domains_ports] Found 1 active ngrok tunnels");
  }());
  // The server's end ends what it left running.
  EXPECT_EQ(running_after_termination(project, "server.js"), 0);
}

// Given a TunnelClient, start_with_ngrok connects in process: one connect with the token, one
// listen forwarding to localhost on the port, no ngrok.log and no ngrok run in the fake log.
TEST(StartWebService, InProcessTunnelNeedsNoProgram) {
  vq_test::FakeTools fakes;
  vq_test::TempDir dir;
  const auto project = vq_test::write_node_project(dir, "app", "204");
  auto tunnels = std::make_shared<RecordingTunnels>();
  deployment::DeploymentSettings settings;
  settings.ngrok_authtoken = kNgrokToken;
  // No tunnel_domain is set, so the test only requires the reported domain to equal the one passed
  // to listen.
  const auto config = deployment::ServiceConfig::for_workspace(project, "u2");
  const std::uint16_t port = free_port();
  auto r = vq_test::run_async(deployment::start_with_ngrok(config, project, 120, port, settings, tunnels));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->port, port);
  EXPECT_EQ(r->log_path, config.log_path);
  EXPECT_EQ(tunnels->tokens, std::vector<std::string>{kNgrokToken});
  ASSERT_EQ(tunnels->opened.size(), 1u);
  EXPECT_EQ(tunnels->opened[0].second, "http://localhost:" + std::to_string(port));
  EXPECT_EQ(tunnels->opened[0].first + "", *r->domain);
  EXPECT_FALSE(fs::exists(config.service_dir / "ngrok.log"));
  EXPECT_EQ(fakes.log().find("ngrok"), std::string::npos);
}

// At port 3000: no injection keeps "npm run dev"; "env" prefixes PORT=, or env_var if given; "arg"
// substitutes every {PORT} in arg_template and appends it, or appends "--port 3000" without one;
// the method "cli" leaves the line unchanged.
TEST(TemplateRunner, CommandLineFromThePortInjection) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({})", "npm run dev"},
      {R"({"port_injection":{"method":"env"}})", "PORT=3000 npm run dev"},
      {R"({"port_injection":{"method":"env","env_var":"APP_PORT"}})", "APP_PORT=3000 npm run dev"},
      {R"({"port_injection":{"method":"arg","arg_template":"-p {PORT} --host {PORT}"}})", "npm run dev -p 3000 --host 3000"},
      {R"({"port_injection":{"method":"arg"},"start_command":"node s.js"})", "node s.js --port 3000"},
      {R"({"port_injection":{"method":"cli"}})", "npm run dev"},
  };
  for (const auto& [config, line] : cases)
    EXPECT_EQ(deployment::service_command_line(vq_infra::json::parse(config).value(), 3000), line) << config;
}

TEST(TemplateRunner, StartsTheServiceOnPort3000AndEndsTheStaleNextDev) {
  vq_test::FixedPortsLock lock;
  vq_test::FakeTools fakes;
  vq_test::TempDir dir;
  // The project runs in mode "404", and the run is still expected to succeed with the health_check
  // path "/health" given below.
  const auto project = vq_test::write_node_project(dir, "proj", "404");
  // "proj-longer" shares the prefix "proj", so a prefix match on folders would wrongly include it.
  const auto decoy = vq_test::write_node_project(dir, "proj-longer", "404");
  // A leftover Next dev lock that the run must remove.
  dir.write("proj/.next/dev/lock", "");
  deployment::DeploymentSettings settings;
  settings.ngrok_authtoken = kNgrokToken;
  // Held by shared_ptr so the callback's capture and the final check share one list.
  auto progress = std::make_shared<std::vector<std::pair<unsigned, std::string>>>();
  deployment::TemplateProjectRunner runner{project, "u3", "p1", project / ".service", project / ".service" / "service.log",
                                           std::make_shared<deployment::ProgressCallback>(
                                               [progress](unsigned p, const std::string& m) { progress->emplace_back(p, m); }),
                                           settings};
  // The install command writes installed.txt in the project, and the timeout is given as the
  // string "60".
  const Json config = vq_infra::json::parse(
      R"({"dependencies":{"install_command":"echo installed > installed.txt","timeout":"60"},)"
      R"("start_command":"node server.js","port_injection":{"method":"env"},"health_check":{"path":"/health"}})").value();

  vq_test::run_async([&]() -> boost::asio::awaitable<void> {
    const auto ex = co_await boost::asio::this_coro::executor;
    const std::string idle = "setInterval(() => {}, 1000)";
    // An idle node process whose arguments include "next dev" and whose working folder is the
    // project looks like a stale Next dev server there.
    auto stale = process::Child::spawn(ex, {.argv = {"node", "-e", idle, "next", "dev"}, .cwd = project});
    // The sibling also carries a path under the decoy as an argument; only the stale process may
    // be found or ended.
    auto sibling = process::Child::spawn(
        ex, {.argv = {"node", "-e", idle, "next", "dev", (decoy / "node_modules").string()}, .cwd = decoy});
    EXPECT_TRUE(stale && sibling);
    if (!stale || !sibling) co_return;
    // Gives both children time to appear in procfs with their arguments and working folders.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(deployment::next_dev_processes(project), std::vector<pid_t>{stale->pid()});

    auto running = runner.run(config);
    auto r = co_await std::move(running);
    EXPECT_TRUE(r && r->running) << (r ? r->error.value_or("") : r.error());
    if (!r || !r->running) co_return;
    EXPECT_EQ(r->port, 3000);
    EXPECT_EQ(r->browser_url, "https://" + *r->domain);
    // Without tunnel_domain in the settings, the domain ends in ".ngrok.app".
    EXPECT_EQ(*r->domain, deployment::stable_subdomain("u3", project.string()) + ".ngrok.app");
    EXPECT_EQ(read(project / "installed.txt"), "installed\n");
    EXPECT_FALSE(fs::exists(project / ".next" / "dev" / "lock"));
    auto ended = co_await stale->wait();
    EXPECT_TRUE(ended && ended->signal == SIGTERM);
    // try_wait having no value means the sibling is still running.
    EXPECT_FALSE(sibling->try_wait().has_value()) << "a folder that only shares a prefix is not this workspace";
    // lsof -t prints the ids of processes listening on TCP port 3000; non-empty output means the
    // service is up.
    std::vector<std::string> lsof{"lsof", "-t", "-i", ":3000", "-sTCP:LISTEN"};
    auto asking = process::run(std::move(lsof));
    auto listens = co_await std::move(asking);
    EXPECT_TRUE(listens && !listens->stdout_.text().empty());
    EXPECT_NE(fakes.log().find("ngrok http --domain=" + *r->domain + " 3000 | token=" + kNgrokToken), std::string::npos);
  }());
  // Progress is reported in this order, at 10, 30, 80 and 100 percent.
  const std::vector<std::pair<unsigned, std::string>> want = {
      {10, "Preparing environment..."},
      {30, "Installing dependencies (this may take 30-60 seconds)..."},
      {80, "Starting service..."},
      {100, "Service ready!"}};
  EXPECT_EQ(*progress, want);
}

// A service that exits fails the port check. Port 3000 and the domain are still reported, and both
// the service log and the fake ngrok log are written.
TEST(TemplateRunner, ServiceThatExitsFailsThePortCheck) {
  vq_test::FixedPortsLock lock;
  vq_test::FakeTools fakes;
  vq_test::TempDir dir;
  const auto project = vq_test::write_node_project(dir, "proj", "fatal");
  // No progress callback and default settings.
  deployment::TemplateProjectRunner runner{project, "u3", "p1", project / ".service", project / ".service" / "service.log",
                                           nullptr, {}};
  auto r = vq_test::run_async(runner.run(vq_infra::json::parse(R"({"start_command":"node server.js"})").value()));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->running);
  EXPECT_EQ(r->error, "Port check failed: Service process exited with code Some(1)");
  EXPECT_EQ(r->port, 3000);
  EXPECT_TRUE(r->domain.has_value());
  EXPECT_NE(read(project / ".service" / "service.log").find("fatal: cannot read config"), std::string::npos);
  EXPECT_NE(read(project / ".service" / "ngrok.log").find("fake ngrok serving"), std::string::npos);

  // With PATH pointing nowhere, ngrok cannot run, so the run stops at the configure step before
  // any port is chosen.
  fakes.env().set("PATH", "/nonexistent");
  r = vq_test::run_async(runner.run(Json::object()));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error, "Failed to configure ngrok: Failed to execute ngrok config");
  EXPECT_FALSE(r->port.has_value());
}

}  // namespace
