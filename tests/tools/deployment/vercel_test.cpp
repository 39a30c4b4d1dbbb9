/*
 * Drives the Vercel deployment tools against scripted HTTP gateways and the fake vercel program
 * from fakes.h. REST backend tests queue one gateway reply per expected request. They then check
 * the exact request sequence, the uploaded file set, the rewritten vercel.json and the deployment
 * log. PollCounter replaces the five-second wait between status polls, so the tests count polls
 * instead of sleeping. CLI backend and VercelCommandTool tests read the fake's run log, which
 * records the arguments and the token received, to show the token travels only in the environment
 * and is redacted from output. run_tool goes through a ToolExecutor, so parameter validation and
 * result shaping apply too.
 */
#include "core/tools/executor.h"
#include "fakes.h"
#include "infra/json/json.h"
#include "infra/text/base64.h"
#include "support/run_async.h"
#include "support/scoped_cwd.h"
#include "support/scripted_gateway.h"
#include "tools/deployment/vercel_tools.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <thread>

namespace deployment = vq_tools::deployment;
namespace fs = std::filesystem;
using vq_core::tools::Json;
using vq_test::GatewayReply;

namespace {

// A recognisable token, so a leak into logs, arguments or output can be found by a plain search.
constexpr const char* kToken = "tok_SECRET_123";

// Only the token and the API base URL are set; the team id seen in the expected request targets
// comes from the remaining settings.
deployment::DeploymentSettings settings_for(const std::string& api) {
  deployment::DeploymentSettings s;
  s.vercel_token = kToken;
  s.vercel_api = api;
  return s;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Counts the status polls instead of sleeping through them.
struct PollCounter {
  std::shared_ptr<int> polls = std::make_shared<int>(0);
  // Each returned function holds the same shared counter, so copies handed to a tool or backend
  // all add to one count.
  deployment::PollSleep sleep() const {
    return [polls = polls](std::chrono::seconds s) -> boost::asio::awaitable<void> {
      // Every wait the backend asks for must be exactly five seconds.
      EXPECT_EQ(s, std::chrono::seconds(5));
      ++*polls;
      co_return;
    };
  }
};

// Registers the one tool in a fresh registry and runs it through an executor under call id
// "call-1", blocking until the coroutine finishes.
vq_core::tools::ToolResult run_tool(std::shared_ptr<vq_core::tools::Tool> tool, Json params) {
  vq_core::tools::ToolRegistry registry;
  const std::string name = tool->name();
  registry.register_tool(std::move(tool));
  vq_core::tools::ToolExecutor executor(std::move(registry));
  return vq_test::run_async(executor.execute("call-1", name, std::move(params)));
}

TEST(VercelDeploy, RestUploadWaitsForReadyAndOpensTheProject) {
  vq_test::TempDir dir;
  vq_test::ScriptedGateway api;
  const fs::path app = dir.path() / "ws" / "My App";
  // Every file's content names its own relative path, so each decoded upload can be compared with
  // the file it came from.
  for (const char* rel : {"package.json", "index.html", "src/app.js", "src/builder.ts", "distance.js", "src/.env",
                          ".env", ".env.local", ".gitignore", "node_modules/x.js", "dist/out.js", "src/build/gen.js",
                          "src/node_modules_notes.md", ".vercel/project.json", ".deployment_logs/old.log"})
    dir.write(fs::path("ws/My App") / rel, std::string("content of ") + rel);
  dir.write("ws/My App/vercel.json", "{}");
  dir.write("outside/secret.txt", "not ours");
  // A link from inside the project to a file outside it, which the upload must leave out.
  fs::create_symlink(dir.path() / "outside" / "secret.txt", app / "linked-secret.txt");

  // Replies are used in order, one per request: the project lookup, the repository unlink, the
  // create call, three status polls, the project read and the protection change.
  api.enqueue(GatewayReply::json(200, R"({"link":{"repo":5}})"));  // project with a connected repository
  api.enqueue(GatewayReply::json(200, "{}"));                      // link removed
  api.enqueue(GatewayReply::json(200, R"({"id":"dpl_1","readyState":"QUEUED","status":"QUEUED","createdAt":17,)"
                                      R"("alias":["my-app.vercel.app","my-app-prod.vercel.app"]})"));
  api.enqueue(GatewayReply::json(404, "{}"));  // a failed poll is only a warning
  api.enqueue(GatewayReply::json(200, R"({"readyState":"BUILDING"})"));
  api.enqueue(GatewayReply::json(200, R"({"readyState":"READY"})"));
  api.enqueue(GatewayReply::json(200, "{}"));                  // project read for the protection switch
  api.enqueue(GatewayReply::json(403, R"({"error":"no"})"));   // refused: still a success

  PollCounter polls;
  auto r = run_tool(std::make_shared<deployment::VercelDeployTool>(dir.path() / "ws", "u1", settings_for(api.base_url()),
                                                                   polls.sleep()),
                    {{"workspace", app.string()}});
  ASSERT_TRUE(r.success) << r.error.value_or("");
  const std::string project = deployment::generate_project_name(app.string());
  ASSERT_TRUE(project.starts_with("my-app-"));
  // One wait precedes each of the three status requests; the QUEUED state in the create answer
  // does not add a wait.
  EXPECT_EQ(*polls.polls, 3);
  const Json& data = *r.result;
  std::vector<std::string> keys;
  // The keys are compared in order, so the result object must keep insertion order.
  for (auto it = data.begin(); it != data.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"backend", "deployment_id", "status", "ready_state", "created_at",
                                            "log_path", "workspace", "project_name", "team", "deployment_url",
                                            "tip_for_llm"}));
  EXPECT_EQ(data["ready_state"], "READY");
  // The URL comes from the alias list of the create answer; UrlFromTheCreateAnswer covers how one
  // alias is chosen.
  EXPECT_EQ(data["deployment_url"], "https://my-app-prod.vercel.app");
  EXPECT_EQ(data["team"], "tovrin1");
  EXPECT_EQ(r.display_to_user, "deployment successful!\n\ndeployment url: https://my-app-prod.vercel.app");

  const auto requests = api.requests();
  ASSERT_EQ(requests.size(), 8u);
  const std::string project_target = "/v9/projects/" + project + "?teamId=tovrin1";
  const std::pair<std::string, std::string> want[] = {
      {"GET", project_target},
      {"PATCH", project_target},
      {"POST", "/v13/deployments?teamId=tovrin1&skipAutoDetectionConfirmation=1"},
      {"GET", "/v13/deployments/dpl_1?teamId=tovrin1"},
      {"GET", "/v13/deployments/dpl_1?teamId=tovrin1"},
      {"GET", "/v13/deployments/dpl_1?teamId=tovrin1"},
      {"GET", project_target},
      {"PATCH", project_target}};
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].method, want[i].first) << i;
    EXPECT_EQ(requests[i].target, want[i].second) << i;
    // Every request, polls included, carries the bearer token.
    EXPECT_EQ(requests[i].header("Authorization"), std::string("Bearer ") + kToken) << i;
  }
  // Setting link to null detaches the connected repository before anything is uploaded.
  EXPECT_EQ(requests[1].body, R"({"link":null})");
  // The null ssoProtection is the protection change that the 403 above refuses, without failing
  // the deployment.
  EXPECT_EQ(requests[7].body, R"({"ssoProtection":null})");

  // The upload: no build output, tooling folders, dot entries at the top,
  // .env files anywhere or links out of the project; names match whole.
  auto body = vq_infra::json::parse(requests[2].body).value();
  std::vector<std::string> files;
  for (const auto& f : body["files"]) {
    files.push_back(f["file"].get<std::string>());
    EXPECT_EQ(f["encoding"], "base64");
    // Each file goes as base64 of its bytes on disk, and decoding must return the file exactly.
    EXPECT_EQ(vq_infra::text::base64_decode(f["data"].get<std::string>()).value(), read(app / files.back()));
  }
  std::sort(files.begin(), files.end());
  // vercel.json is sent with the content the tool wrote over the test's "{}", as the check on its
  // text below shows.
  EXPECT_EQ(files, (std::vector<std::string>{"distance.js", "index.html", "package.json", "src/app.js",
                                             "src/builder.ts", "src/node_modules_notes.md", "vercel.json"}));
  EXPECT_EQ(body["name"], project);
  EXPECT_EQ(vq_infra::json::to_string(body["projectSettings"]),
            R"({"installCommand":"npm install --legacy-peer-deps","buildCommand":null,"devCommand":null,)"
            R"("outputDirectory":null,"rootDirectory":null,"framework":null})");
  EXPECT_EQ(body["target"], "production");

  // The .vercel folder the test created is gone after the deployment.
  EXPECT_FALSE(fs::exists(app / ".vercel"));
  EXPECT_EQ(read(app / "vercel.json"), deployment::vercel_json_text());
  // Pinning the length catches any change to the configuration text the tool writes.
  EXPECT_EQ(deployment::vercel_json_text().size(), 231u);
  // The log is written under .deployment_logs inside the project, a folder the upload leaves out.
  const std::string log = read(app / ".deployment_logs" / "vercel_deploy.log");
  EXPECT_TRUE(log.starts_with("=== Vercel REST API Deployment ===\nProject: " + project + "\nTeam: tovrin1\nFiles: 7 items\n"))
      << log;
  EXPECT_NE(log.find("Response Status: 200 OK\n"), std::string::npos);
  EXPECT_TRUE(log.ends_with("\nDeployment final status: READY\n")) << log;
}

TEST(VercelDeploy, RestOutcomesThatAreNotReady) {
  struct Case {
    const char* name;
    std::vector<GatewayReply> replies;
    bool success;
    std::string error_start;
    std::string ready_state;
    int polls;
  };
  // A QUEUED create answer, then 120 BUILDING polls; the wait gives up after the 120th, and 120 ×
  // 5 s is the 10 minutes the error names.
  std::vector<GatewayReply> exhausted{GatewayReply::json(200, R"({"id":"d2","readyState":"QUEUED"})")};
  for (int i = 0; i < 120; ++i) exhausted.push_back(GatewayReply::json(200, R"({"readyState":"BUILDING"})"));
  // Rows: a CANCELED state stops after one poll and is reported as ready_state ERROR, with the
  // message, inspector URL and pretty-printed response in the error; a refused create call fails
  // before any poll; a create answer without an id cannot be polled, yet succeeds with ready_state
  // UNKNOWN.
  std::vector<Case> cases = {
      {"canceled",
       {GatewayReply::json(200, R"({"id":"d1","readyState":"QUEUED"})"),
        GatewayReply::json(200, R"({"readyState":"CANCELED","errorMessage":"stopped","inspectorUrl":"https://i/1"})")},
       false,
       "Failed to wait for deployment ready: Deployment failed with state: CANCELED\nError: stopped\nInspector URL: "
       "https://i/1\n\nDeployment Response:\n{\n  \"readyState\": \"CANCELED\"",
       "ERROR",
       1},
      {"never ready", exhausted, false,
       "Failed to wait for deployment ready: Deployment did not reach READY state within 10 minutes", "BUILDING", 120},
      {"rejected", {GatewayReply::json(403, "nope")}, false, "API request failed: 403 Forbidden - nope", "", 0},
      {"no id", {GatewayReply::json(200, R"({"url":"x.vercel.app"})")}, true, "", "UNKNOWN", 0},
  };
  for (auto& c : cases) {
    vq_test::TempDir dir;
    vq_test::ScriptedGateway api;
    dir.write("index.html", "<p>hi</p>");
    for (auto& reply : c.replies) api.enqueue(reply);
    PollCounter polls;
    deployment::RestApiBackend backend(dir.path(), api.base_url(), polls.sleep());
    auto r = vq_test::run_async(backend.deploy(dir.path(), "proj", kToken, "tovrin1"));
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->success, c.success) << c.name;
    EXPECT_TRUE(r->error.value_or("").starts_with(c.error_start)) << c.name << ": " << r->error.value_or("");
    if (!c.ready_state.empty()) {
      EXPECT_EQ(r->metadata["ready_state"], c.ready_state) << c.name;
    }
    EXPECT_EQ(*polls.polls, c.polls) << c.name;
    EXPECT_EQ(r->metadata["backend"], "rest_api");
    const std::string log = read(deployment::deployment_log_path(dir.path()));
    // Runs that failed after polling also append a "Deployment failed:" line holding the error.
    if (!c.success && c.polls > 0) {
      EXPECT_NE(log.find("\nDeployment failed: " + c.error_start), std::string::npos) << log;
    }
  }

  // Nothing to upload: no request, no log.
  vq_test::TempDir empty;
  empty.write("node_modules/a.js", "x");
  empty.write(".hidden/b.js", "x");
  deployment::RestApiBackend backend(empty.path(), "http://127.0.0.1:1");
  auto r = vq_test::run_async(backend.deploy(empty.path(), "proj", kToken, "tovrin1"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error, "No files found in project directory");
  EXPECT_EQ(vq_infra::json::to_string(r->metadata), R"({"backend":"rest_api"})");
  EXPECT_FALSE(fs::exists(empty.path() / ".deployment_logs"));
}

TEST(VercelDeploy, UrlFromTheCreateAnswer) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"alias":["a.vercel.app","a-prod.vercel.app"],"url":"u.vercel.app"})", "https://a-prod.vercel.app"},
      {R"({"alias":["https://a.example","b.vercel.app"]})", "https://a.example"},
      {R"({"automaticAliases":["auto.vercel.app"],"url":"u.vercel.app"})", "https://auto.vercel.app"},
      {R"({"alias":"not a list","automaticAliases":["ignored"],"url":"http://u.vercel.app"})", "http://u.vercel.app"},
      {R"({"alias":[5]})", std::nullopt},
  };
  for (const auto& [answer, url] : cases)
    EXPECT_EQ(deployment::deployment_url(vq_infra::json::parse(answer).value()), url) << answer;
}

TEST(VercelDeploy, CliRunsVercelWithTheTokenOnlyInItsEnvironment) {
  vq_test::FakeTools fakes;
  vq_test::TempDir dir;
  dir.write("index.html", "x");
  deployment::CliBackend backend(dir.path(), "vercel.app");
  EXPECT_TRUE(vq_test::run_async(backend.is_available()));
  // The project name contains ';' and a second command; the run log shows it arrived inside one
  // argument, and the missing file shows no shell parsed it.
  auto r = vq_test::run_async(backend.deploy(dir.path(), "my-app;touch pwned", kToken, "tovrin1"));
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->success) << r->error.value_or("");
  // The Production line gives the URL, with its "[2s]" suffix dropped; both vercel.app URLs go
  // into all_urls, but the example.com one does not.
  EXPECT_EQ(r->url, "https://my-app-prod.vercel.app");
  EXPECT_EQ(vq_infra::json::to_string(r->metadata),
            R"({"backend":"cli","log_path":")" + deployment::deployment_log_path(dir.path()).string() +
                R"(","all_urls":["https://my_app-1x.vercel.app","https://my-app-prod.vercel.app"]})");
  const std::string runs = fakes.log();
  EXPECT_NE(runs.find("vercel --yes --scope=tovrin1 --name=my-app;touch pwned --prod | token=" + std::string(kToken)),
            std::string::npos)
      << runs;
  // The token never appears as a command-line flag, only as VERCEL_TOKEN in the program's
  // environment.
  EXPECT_EQ(runs.find(std::string("--token")), std::string::npos);
  EXPECT_FALSE(fs::exists(dir.path() / "pwned"));
  // The program prints its token; the project's copy of what it printed
  // (which the agent can read) holds it only redacted.
  const auto log_holds_no_token = [&] {
    const std::string log = read(deployment::deployment_log_path(dir.path()));
    EXPECT_NE(log.find("Using token [REDACTED_TOKEN]\nPreview: https://my_app-1x.vercel.app\n"), std::string::npos)
        << log;
    EXPECT_EQ(log.find(kToken), std::string::npos) << log;
  };
  log_holds_no_token();

  // A nonzero exit becomes a failure that points at the log, and that log must still be redacted.
  fakes.env().set("FAKE_VERCEL_EXIT", "1");
  r = vq_test::run_async(backend.deploy(dir.path(), "my-app", kToken, "tovrin1"));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->success);
  EXPECT_EQ(r->error, "CLI deployment failed. Check log: " + deployment::deployment_log_path(dir.path()).string());
  log_holds_no_token();

  // With PATH holding only the project folder, the program cannot be found and is_available
  // reports false.
  fakes.env().set("PATH", dir.path().string());
  EXPECT_FALSE(vq_test::run_async(backend.is_available()));
}

TEST(VercelDeploy, ToolRefusesFoldersOutsideTheSessionAndFindsTheUrlByListing) {
  vq_test::FakeTools fakes;
  vq_test::TempDir dir;
  vq_test::ScriptedGateway api;
  const auto settings = settings_for(api.base_url());
  auto tool = std::make_shared<deployment::VercelDeployTool>(dir.path() / "ws", "u1", settings);
  // An empty, a non-string and a missing workspace all fail.
  for (const Json& params : {Json{{"workspace", ""}}, Json{{"workspace", 5}}, Json::object()}) {
    auto r = run_tool(tool, params);
    EXPECT_FALSE(r.success);
  }
  // Calling execute directly, without the executor, shows the tool's own error and display texts
  // for the empty case.
  auto direct = vq_test::run_async(tool->execute(Json{{"workspace", ""}}, nullptr));
  EXPECT_EQ(direct->error, "workspace parameter is required");
  EXPECT_EQ(direct->display_to_user, "Parameter error: workspace parameter is required");
  // The parent of the session folder, a sibling reached through "..", and a system folder are all
  // refused, and no API request is made.
  for (const std::string& outside : std::vector<std::string>{dir.path().string(), (dir.path() / "ws" / ".." / "other").string(), "/etc"}) {
    auto r = run_tool(tool, {{"workspace", outside}});
    EXPECT_FALSE(r.success) << outside;
    EXPECT_NE(r.error.value_or("").find("outside allowed directories"), std::string::npos) << outside;
  }
  EXPECT_TRUE(api.requests().empty());

  // A create answer without any URL: the project listing of the vercel program gives it.
  const fs::path app = dir.path() / "ws" / "site";
  dir.write("ws/site/index.html", "x");
  const std::string project = deployment::generate_project_name(app.string());
  fakes.env().set("FAKE_PROJECT", project);
  // A 404 project lookup, a create answer without an id or URL, and a 500 for the next request;
  // the URL then comes from `vercel project ls`, and the BUILDING state adds the note shown below.
  api.enqueue(GatewayReply::json(404, "{}"));
  api.enqueue(GatewayReply::json(200, R"({"readyState":"BUILDING"})"));
  api.enqueue(GatewayReply::json(500, "{}"));
  auto r = run_tool(tool, {{"workspace", app.string()}});
  ASSERT_TRUE(r.success) << r.error.value_or("");
  EXPECT_EQ((*r.result)["deployment_url"], "https://" + project + ".vercel.app");
  EXPECT_EQ(r.display_to_user, "deployment successful!\n\ndeployment url: https://" + project +
                                   ".vercel.app\n\nNote: Deployment state is 'BUILDING'. The site may not be fully "
                                   "accessible yet. Please wait a moment and refresh the page if needed.");
  EXPECT_NE(fakes.log().find("vercel project ls --scope=tovrin1 | token=" + std::string(kToken)), std::string::npos);
}

TEST(VercelDeploy, RelativeWorkspaceIsTheSessionsFolderNotTheServers) {
  vq_test::FakeTools fakes;
  vq_test::TempDir dir;
  vq_test::ScriptedGateway api;
  dir.write("ws/index.html", "the project");
  dir.write("server/server.log", "the server's own log");
  // The process's working directory is a different folder, so a relative "." must resolve against
  // the session workspace.
  vq_test::ScopedCwd cwd(dir.path() / "server");
  api.enqueue(GatewayReply::json(404, "{}"));
  api.enqueue(GatewayReply::json(200, R"({"id":"dpl_1","readyState":"READY","url":"x.vercel.app"})"));
  api.enqueue(GatewayReply::json(200, R"({"readyState":"READY"})"));
  auto tool = std::make_shared<deployment::VercelDeployTool>(dir.path() / "ws", "u1", settings_for(api.base_url()),
                                                             PollCounter().sleep());
  auto r = run_tool(tool, {{"workspace", "."}});
  ASSERT_TRUE(r.success) << r.error.value_or("");
  const auto requests = api.requests();
  // With the project lookup at 404, the create call is the second request.
  ASSERT_GE(requests.size(), 2u);
  auto body = vq_infra::json::parse(requests[1].body).value();
  std::vector<std::string> files;
  for (const auto& f : body["files"]) files.push_back(f["file"].get<std::string>());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"index.html", "vercel.json"}));
  EXPECT_TRUE(fs::exists(dir.path() / "ws" / "vercel.json"));
  // Neither the configuration file nor the log may appear in the process's own working directory.
  EXPECT_FALSE(fs::exists(dir.path() / "server" / "vercel.json"));
  EXPECT_FALSE(fs::exists(dir.path() / "server" / ".deployment_logs"));
}

TEST(VercelCommand, RefusesDeploymentsCredentialsAndShellSyntax) {
  vq_test::FakeTools fakes;
  // The API URL has no listener; none of these commands should get as far as reaching it.
  auto tool = std::make_shared<deployment::VercelCommandTool>("/tmp", "u1", settings_for("http://127.0.0.1:1"));
  const std::string deploy = "Command contains blocked keyword 'deploy'. For deployment, please use deploy_to_vercel tool.";
  const std::string prod = "Command contains blocked keyword '--prod'. For deployment, please use deploy_to_vercel tool.";
  const std::string creds = "Do not specify --token or --scope manually. Authentication parameters are automatically "
                            "injected for security.";
  // The cases cover "deploy" in any letter case, even inside a word such as "redeployed"; --prod;
  // --token or --scope and the short forms -t and -S, including the bundled -yt; shell separators,
  // substitution and double-quoted expansion; a pipe fed by anything but echo; a command not
  // starting with vercel; and an unbalanced quote.
  const std::pair<const char*, std::string> cases[] = {
      {"vercel deploy", deploy},
      {"VERCEL DEPLOY", deploy},
      {"vercel deploy --prod", deploy},
      {"vercel inspect https://redeployed.vercel.app", deploy},
      {"vercel --prod", prod},
      {"vercel ls --token abc", creds},
      {"vercel ls --Scope other", creds},
      {"vercel ls -t abc", creds},
      {"vercel ls -S other", creds},
      {"vercel ls -yt abc", creds},
      {"vercel ls; touch /tmp/pwned", "Only one vercel command can run, optionally fed by echo '...' |; other shell "
                                      "syntax is not supported"},
      {"vercel ls && id", "Only one vercel command can run, optionally fed by echo '...' |; other shell syntax is not "
                          "supported"},
      {"vercel ls $(id)", "Only one vercel command can run, optionally fed by echo '...' |; other shell syntax is not "
                          "supported"},
      {"vercel ls \"$HOME\"", "Only one vercel command can run, optionally fed by echo '...' |; other shell syntax is "
                              "not supported"},
      {"cat /etc/passwd | vercel env add k production", "Only echo '...' | vercel ... may feed a vercel command"},
      {"ls -la", "The command must start with 'vercel'"},
      {"vercel ls 'unclosed", "Unclosed quote in command"},
  };
  for (const auto& [command, error] : cases) {
    auto r = vq_test::run_async(tool->execute(Json{{"command", command}}, nullptr));
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->success) << command;
    EXPECT_EQ(r->error, error) << command;
    EXPECT_EQ(r->display_to_user, "❌ " + error) << command;
  }
  EXPECT_EQ(fakes.log(), "");  // nothing ran
  auto missing = vq_test::run_async(tool->execute(Json::object(), nullptr));
  EXPECT_EQ(missing->display_to_user, "❌ Invalid parameters: command parameter is required");
}

TEST(VercelCommand, RunsVercelDirectlyAndRedactsEveryStream) {
  vq_test::FakeTools fakes;
  auto tool = std::make_shared<deployment::VercelCommandTool>("/tmp", "u1", settings_for("http://127.0.0.1:1"));

  // Quotes are removed before the program runs, and the scope flag is added after the user's
  // arguments; the command is reported back exactly as given.
  auto r = run_tool(tool, {{"command", "  vercel alias set \"my app\" 'x y'\n"}, {"timeout", 30}});
  ASSERT_TRUE(r.success) << r.error.value_or("");
  const Json& data = *r.result;
  EXPECT_EQ(data["command"], "  vercel alias set \"my app\" 'x y'\n");
  EXPECT_EQ(data["stdout"], "ran alias set my app x y --scope=tovrin1 with [REDACTED_TOKEN]\n");
  EXPECT_EQ(data["output"], data["stdout"]);
  EXPECT_EQ(data["stderr"], "");
  EXPECT_EQ(data["return_code"], 0);
  EXPECT_EQ(fakes.log(), "vercel alias set my app x y --scope=tovrin1 | token=" + std::string(kToken) + "\n");

  // The echoed text reaches the program's standard input, where the fake reads it and prints it
  // back.
  r = run_tool(tool, {{"command", "echo '12345' | vercel env add test_key production"}});
  ASSERT_TRUE(r.success) << r.error.value_or("");
  EXPECT_EQ((*r.result)["stdout"], "stored [12345] for test_key with [REDACTED_TOKEN]\n");

  r = run_tool(tool, {{"command", "vercel fail"}});
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error, "Command failed");
  // A failing command returns no result object; its stderr shows, redacted, in the display text.
  EXPECT_FALSE(r.result.has_value());
  EXPECT_EQ(r.display_to_user, "❌ Vercel command executed: vercel fail\n\nOutput:\nboom with [REDACTED_TOKEN]\n");

  // A time-out ends the program instead of leaving it running.
  r = run_tool(tool, {{"command", "vercel sleep"}, {"timeout", 1}});
  EXPECT_EQ(r.error, "Command timed out after 1s");
  EXPECT_EQ(r.display_to_user, "❌ Vercel command timed out: vercel sleep");
  // The fake writes its shell PID before sleeping for 30 s; the loop allows up to 50 × 100 ms = 5
  // s for the kill to take effect.
  const pid_t pid = std::stoi(read(fakes.log_path().string() + ".pid"));
  bool gone = false;
  for (int i = 0; i < 50 && !gone; ++i) {
    gone = ::kill(pid, 0) != 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(gone);
  // Even the timed-out run passed no token flag on the command line.
  EXPECT_EQ(fakes.log().find("--token"), std::string::npos);
}

}  // namespace
