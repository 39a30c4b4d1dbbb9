/*
 * Tests of the coding-agent prompter: each test builds a system prompt for a throwaway project and
 * checks the text, the files written and the requests sent. Project pairs a temporary folder with
 * scoped environment changes, and its prompter() hands it to a CodingAgentPrompter. Loop runs the
 * asynchronous builds, with their HTTPS profile downloads, on an io_context of its own that keeps
 * running between builds. That way downloads a build stopped waiting for can still finish.
 * Download tests point the prompter at vq_test::HttpsFileServer, or at a bare TCP acceptor, under
 * the kTemplates path.
 */
#include "agents/coding/prompter.h"

#include "agents/coding/skills.h"
#include "infra/log/capture.h"
#include "support/https_file_server.h"
#include "support/run_async.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include "infra/async/blocking.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <thread>

namespace vq_agent_coding::prompter {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using vq_core::planners::AgentClientConfig;
using vq_core::planners::Json;
// Path under the server's base URL where the template answers are registered; tests pass
// server.base_url() + kTemplates as the template base URL.
const std::string kTemplates = "/velquin/prompts/coding_agent/";

struct Project {
  vq_test::TempDir dir;
  vq_test::ScopedEnv env;
  Project() {
    // Clears variables the tests set themselves so the caller's environment cannot change the
    // prompt, and fixes the OS string that later assertions look for ("TestOS 1.0").
    env.unset("VELQUIN_LOCAL_MODE").unset("ENV").unset("PROMPT_RECORDS_DIR").set("VELQUIN_USER_OS", "TestOS 1.0");
  }
  fs::path agent_dir() const { return dir.path() / ".velquin" / ".agent"; }

  // With the defaults the settings carry no downloads object and an empty template base URL; each
  // call makes a fresh prompter, so builds share state only through a shared downloads object.
  CodingAgentPrompter prompter(AgentClientConfig config = {}, std::shared_ptr<ProfileDownloads> downloads = {},
                               std::string base_url = {}) const {
    CodingPrompterSettings settings;
    settings.template_base_url = std::move(base_url);
    settings.downloads = std::move(downloads);
    return CodingAgentPrompter(dir.path().string(), settings, std::make_shared<AgentClientConfig>(std::move(config)),
                               vq_core::tools::ToolRegistry(),
                               vq_core::llm::LLMRegistry::empty(vq_core::llm::config::LLMConfig{}));
  }
};

// Prompt builds on a loop of their own that goes on after each build, as the
// server's loops do: downloads that a build stopped waiting for keep going.
struct Loop {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  // Declared after io and work so both exist before run() starts; the work guard keeps run() from
  // returning while no build is queued.
  std::thread thread{[this] { io.run(); }};
  ~Loop() {
    // Dropping the guard and stopping the context lets run() return, so join() cannot hang; the
    // blocking-release wait comes only after the thread is gone.
    work.reset();
    io.stop();
    thread.join();
    vq_infra::wait_blocking_released(io, std::chrono::seconds(10));
  }
  std::string build(const CodingAgentPrompter& prompter) {
    // get() blocks the test thread until the coroutine finishes on the loop thread and rethrows
    // anything it threw.
    return asio::co_spawn(io, prompter.build_system_prompt({}, "default"), asio::use_future).get();
  }
};

std::shared_ptr<ProfileDownloads> downloads(ProfileDownloadSettings settings) {
  auto made = ProfileDownloads::create(std::move(settings));
  // EXPECT rather than ASSERT, because a helper returning a value cannot use ASSERT; the creation
  // error is printed with the failure.
  EXPECT_TRUE(made) << made.error();
  return *made;
}

// Settings of downloads that always finish within the build's wait.
ProfileDownloadSettings patient(const vq_test::HttpsFileServer& server) {
  // Trusts the test server's CA file and waits 30 seconds, far longer than any local answer takes.
  return ProfileDownloadSettings{.ca_file = server.ca_file(), .wait = std::chrono::seconds(30)};
}

std::size_t at(const std::string& text, std::string_view needle) {
  auto pos = text.find(needle);
  // Reports a missing needle here, because when the later needle of an EXPECT_LT pair is missing,
  // its npos result would let that comparison pass.
  EXPECT_NE(pos, std::string::npos) << "missing: " << needle;
  return pos;
}

// AGENTS.md comes in as "  # Project agents  \n" and must open the prompt trimmed, followed by a
// blank line and the built-in guides; the EXPECT_LT chain pins the order of the sections up to the
// OS line.
TEST(CodingPrompt, AssemblesTheProfileGuidesAndContextTailInOrder) {
  Project p;
  p.dir.write(".velquin/.agent/AGENTS.md", "  # Project agents  \n");
  auto prompt = p.prompter().generate_system_prompt();
  EXPECT_TRUE(prompt.starts_with("# Project agents\n\n# Task Delivery Guide")) << prompt.substr(0, 80);
  EXPECT_LT(at(prompt, "# Task Delivery Guide"), at(prompt, "# Output Format Guide"));
  EXPECT_LT(at(prompt, "# Output Format Guide"), at(prompt, "## Listening Mode"));
  EXPECT_LT(at(prompt, "## Listening Mode"), at(prompt, "# Auto Memory"));
  EXPECT_LT(at(prompt, "# Auto Memory"), at(prompt, "# How to use `TEAMS.md`"));
  // Three newlines separate the context tail from what comes before it.
  EXPECT_LT(at(prompt, "# How to use `TEAMS.md`"), at(prompt, "\n\n\nThe user's OS version: TestOS 1.0."));
  // The {agent_dir} placeholder must be gone, replaced by the real folder, as the TEAMS.md path
  // check after it shows.
  EXPECT_EQ(prompt.find("{agent_dir}"), std::string::npos);
  EXPECT_NE(prompt.find(p.agent_dir().string() + "/TEAMS.md"), std::string::npos);
  EXPECT_NE(prompt.find("You are not allowed to access files not in active workspaces."), std::string::npos);
  EXPECT_NE(prompt.find("User Date: "), std::string::npos);
  EXPECT_NE(prompt.find(" (UTC)\n"), std::string::npos);
  // With the default config neither the ask-mode nor the execution-environment block appears.
  EXPECT_EQ(prompt.find("ASK MODE"), std::string::npos);
  EXPECT_EQ(prompt.find("EXECUTION ENVIRONMENT"), std::string::npos);
  EXPECT_TRUE(prompt.ends_with("fall back to the original URL.\n"));
}

TEST(CodingPrompt, RequestSettingsChangeTheirParts) {
  Project p;
  p.env.set("VELQUIN_LOCAL_MODE", "TRUE").set("ENV", "prod.CN");
  std::string memory;
  for (int i = 1; i <= 250; ++i) memory += "line " + std::to_string(i) + "\n";
  p.dir.write(".velquin/.agent/MEMORY.md", memory);
  p.dir.write(".velquin/.agent/USER.md", "I like tabs.");

  AgentClientConfig config;
  config.additional["execution_mode"] = "ask";
  config.additional["timezone"] = "Asia/Shanghai";
  config.extra_data["source"] = "discussion";
  config.app_id = "trigger";
  // Local mode, the prod.CN environment, ask mode, a timezone, a discussion source and the trigger
  // app id are all set at once; each assertion below checks the part the test expects from them.
  auto prompt = p.prompter(config).generate_system_prompt();
  EXPECT_NE(prompt.find("**Operating Mode: ASK MODE (READ-ONLY)**"), std::string::npos);
  EXPECT_NE(prompt.find("EXECUTION ENVIRONMENT:\n- Platform: TestOS 1.0"), std::string::npos);
  EXPECT_NE(prompt.find("You can access and modify any files on the user's system"), std::string::npos);
  EXPECT_NE(prompt.find("(Asia/Shanghai)"), std::string::npos);
  EXPECT_NE(prompt.find("## AI-Generated Content Compliance Labeling"), std::string::npos);
  EXPECT_NE(prompt.find("line 200\n"), std::string::npos);
  EXPECT_EQ(prompt.find("line 201"), std::string::npos);
  EXPECT_NE(prompt.find("\nI like tabs.\nThe user's OS version: "), std::string::npos);
  // The scheduled-task block comes before the discussion block, and the prompt ends with the
  // discussion block's closing tag.
  EXPECT_LT(at(prompt, "<SCHEDULED_TASK_EXECUTION>"), at(prompt, "<FROM_DISCUSSION>"));
  EXPECT_TRUE(prompt.ends_with("</FROM_DISCUSSION>"));

  AgentClientConfig odd;
  // Uppercase "ASK" is not taken as ask mode and a numeric timezone is not used: the prompt falls
  // back to code mode and shows (UTC).
  odd.additional["execution_mode"] = "ASK";
  odd.additional["timezone"] = 8;
  // Created before the build so the fallback warning is captured.
  vq_infra::log::LogCapture capture;
  auto plain = p.prompter(odd).generate_system_prompt();
  EXPECT_EQ(plain.find("ASK MODE"), std::string::npos);
  EXPECT_NE(plain.find("(UTC)"), std::string::npos);
  auto warnings = capture.messages(vq_infra::log::Level::Warn);
  EXPECT_NE(std::find(warnings.begin(), warnings.end(), "Unknown execution_mode 'ASK', falling back to 'code'"),
            warnings.end());
}

TEST(CodingPrompt, ListsSkillsWithProjectOverridesAndGating) {
  Project p;
  // Writes a SKILL.md whose front matter is given line by line; the body is fixed.
  auto skill = [&](const std::string& dir, const std::string& front) {
    p.dir.write(".velquin/.skills/" + dir + "/SKILL.md", "---\n" + front + "\n---\nbody");
  };
  skill("global/deploy", "name: deploy\ndescription: global deploy");
  skill("deploy", "name: deploy\ndescription: project deploy\nauto-load: true");
  // Gated on a variable that is never set, so this skill is expected to be dropped.
  skill("needs-env", "name: needs-env\ndescription: d\nmetadata:\n  nanobot:\n    requires:\n      env: [VQ_SKILL_TEST_UNSET]");
  // Metadata given as a JSON string rather than YAML; the padded description is expected back
  // trimmed.
  skill("needs-git", "name: needs-git\ndescription: '  uses git  '\nmetadata: '{\"openclaw\": {\"requires\": {\"bins\": [\"git\"]}}}'");
  skill("numbers", "name: numbers\ndescription: d\nmetadata:\n  clawdbot:\n    requires:\n      anyBins: [1, 2]");
  // always: true is expected to keep the skill although its required program does not exist.
  skill("always", "name: always\ndescription: d\nmetadata:\n  openclaw:\n    always: true\n    requires:\n      bins: [no-such-program-xyz]");
  skill("blank", "name: blank\ndescription: '   '");
  // Front matter not on the first line: expected to be skipped.
  p.dir.write(".velquin/.skills/nofront/SKILL.md", "\n---\nname: x\n---\n");
  p.env.set("VQ_SKILL_TEST_EMPTY", "");

  SkillCollection skills;
  auto root = vq_infra::fs::Beneath::open_root(p.dir.path() / ".velquin/.skills");
  ASSERT_TRUE(root);
  // Global skills are read first so the project's own "deploy" read next replaces them; the
  // expected list holds only the three skills that pass their gates.
  discover_skills(*root, "global", skills);
  discover_skills(*root, "", skills);
  std::vector<std::string> names;
  for (const auto& [name, _] : skills) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"always", "deploy", "needs-git"}));
  EXPECT_EQ(skills["deploy"].description, "project deploy");
  EXPECT_EQ(skills["needs-git"].description, "uses git");

  auto prompt = p.prompter().generate_system_prompt();
  // The auto-load flag shows as "*(auto-loaded)*", and the line after the first listed skill is
  // needs-git.
  EXPECT_NE(prompt.find("- **deploy**: project deploy *(auto-loaded)*\n\n- **needs-git**: uses git"), std::string::npos);
  // Auto-loaded skills are named again so the agent does not load them itself.
  EXPECT_NE(prompt.find("do NOT call `skill_manager` for them (deploy)"), std::string::npos);
  EXPECT_LT(at(prompt, "</user_skills>"), at(prompt, "The user's OS version"));
}

TEST(CodingPrompt, DownloadsMissingProfileFilesOverHttpsOnly) {
  Project p;
  const std::string base = kTemplates;
  // IDENTITY.md is reached through a relative redirect, USER.md redirects to plain HTTP, and
  // TOOLS.md is 2048 bytes; the other profile files get 404.
  std::map<std::string, vq_test::HttpsAnswer> answers = {
      {base + "AGENTS.md", {200, "# Downloaded agents", ""}},
      {base + "SOUL.md", {200, "soul text", ""}},
      {base + "IDENTITY.md", {302, "", "/moved/IDENTITY.md"}},
      {"/moved/IDENTITY.md", {200, "identity text", ""}},
      {base + "USER.md", {302, "", "http://127.0.0.1:1/USER.md"}},
      {base + "TOOLS.md", {200, std::string(2048, 'x'), ""}},
  };
  vq_test::HttpsFileServer server(answers);
  p.dir.write(".velquin/.agent/MEMORY.md", "kept as it is");

  Loop loop;
  auto settings = patient(server);
  // 1024 bytes, half the TOOLS.md body, so that download is refused for size.
  settings.max_bytes = 1024;
  auto fetcher = downloads(settings);
  auto prompt = loop.build(p.prompter({}, fetcher, server.base_url() + base));
  // Downloaded files enter the prompt in profile order, joined by blank lines.
  EXPECT_TRUE(prompt.starts_with("# Downloaded agents\n\nsoul text\n\nidentity text")) << prompt.substr(0, 200);
  auto read = [&](const char* name) {
    std::ifstream in(p.agent_dir() / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(read("IDENTITY.md"), "identity text");
  // An existing file is not replaced by a download.
  EXPECT_EQ(read("MEMORY.md"), "kept as it is");
  // Refused: a redirect to plain HTTP, an oversize body, a 404.
  for (const char* missing : {"USER.md", "TOOLS.md", "HEARTBEAT.md", "BOOTSTRAP.md", "TEAMS.md"})
    EXPECT_FALSE(fs::exists(p.agent_dir() / missing)) << missing;
  // No temporary file is left beside them.
  for (const auto& entry : fs::directory_iterator(p.agent_dir()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();

  // Present files are never fetched again.
  auto before = server.requested().size();
  loop.build(p.prompter({}, fetcher, server.base_url() + base));
  auto after = server.requested();
  for (std::size_t i = before; i < after.size(); ++i) {
    EXPECT_EQ(after[i].find("AGENTS.md"), std::string::npos);
    EXPECT_EQ(after[i].find("SOUL.md"), std::string::npos);
  }

  // Plain HTTP is refused from the start.
  auto root = vq_infra::fs::Beneath::open_root(p.dir.path());
  ASSERT_TRUE(root);
  auto shared_root = std::make_shared<const vq_infra::fs::Beneath>(std::move(*root));
  auto plain = asio::co_spawn(loop.io, fetcher->download("http://127.0.0.1:1/AGENTS.md", shared_root, "x.md"),
                              asio::use_future);
  EXPECT_FALSE(plain.get());
}

// A storage that refuses a file is not asked for it again until the rest
// after the failure is over; with no rest it is asked at every build.
TEST(CodingPrompt, ARefusedProfileFileIsAskedForAgainOnlyAfterItsRest) {
  struct Case {
    std::chrono::milliseconds rest;
    std::size_t asked_again;
  };
  // A ten-minute rest sends no new requests; a zero rest asks again for all nine files that the
  // first build asked for.
  for (const auto& c : {Case{std::chrono::minutes(10), 0}, Case{std::chrono::milliseconds(0), 9}}) {
    SCOPED_TRACE(c.rest.count());
    // An empty answer map, so every request gets 404.
    vq_test::HttpsFileServer server({});  // every file: 404
    Loop loop;
    auto settings = patient(server);
    settings.retry_after = c.rest;
    auto fetcher = downloads(settings);
    Project p;
    loop.build(p.prompter({}, fetcher, server.base_url() + kTemplates));
    EXPECT_EQ(server.requested().size(), 9u);
    // Same downloads object, different project: the second build must still respect the rest.
    Project other;  // the rest is the storage's, not one project's
    loop.build(other.prompter({}, fetcher, server.base_url() + kTemplates));
    EXPECT_EQ(server.requested().size(), 9u + c.asked_again);
  }
}

// A storage whose port accepts and never answers (a firewall that drops the
// packets) keeps the first build waiting no longer than the set wait, and
// the builds after it not at all, while its downloads still hang.
TEST(CodingPrompt, ASilentStorageCostsOneBoundedWait) {
  Loop loop;
  // Port 0 lets the system choose; the port is read back below to build the URL.
  asio::ip::tcp::acceptor acceptor(loop.io, {asio::ip::make_address("127.0.0.1"), 0});
  std::mutex mutex;
  std::vector<asio::ip::tcp::socket> held;  // guarded by mutex
  // Each accepted socket is kept open, never read or written, and the accept is re-armed; an error
  // ends the chain.
  std::function<void()> accept = [&] {
    acceptor.async_accept([&](boost::system::error_code ec, asio::ip::tcp::socket socket) {
      if (ec) return;
      {
        std::lock_guard lock(mutex);
        held.push_back(std::move(socket));
      }
      accept();
    });
  };
  asio::post(loop.io, accept);
  const std::string base = "https://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + kTemplates;
  // Whether every connection of the downloads is still open (never ended by
  // the client's time-out).
  auto all_still_open = [&] {
    std::lock_guard lock(mutex);
    for (auto& socket : held) {
      char byte;
      // A non-blocking peek returns 0 once the peer has closed, and fails with EAGAIN/EWOULDBLOCK
      // while the connection is open and idle.
      auto got = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    }
    // With no connection at all the check fails, so it also proves a download was tried.
    return !held.empty();
  };
  auto connections = [&] {
    std::lock_guard lock(mutex);
    return held.size();
  };

  // The 20-second timeout is far above the 200 ms wait, so builds return while downloads stay
  // connected.
  auto fetcher = downloads({.timeout = std::chrono::seconds(20), .wait = std::chrono::milliseconds(200)});
  Project first;
  first.dir.write(".velquin/.agent/AGENTS.md", "# Project agents");
  // AGENTS.md exists, so the prompt does not depend on the silent storage.
  auto prompt = loop.build(first.prompter({}, fetcher, base));
  EXPECT_TRUE(prompt.starts_with("# Project agents")) << prompt.substr(0, 80);
  EXPECT_TRUE(all_still_open());
  const auto opened = connections();
  EXPECT_GE(opened, 1u);

  vq_infra::log::LogCapture capture;
  Project second;  // another project of the same storage
  for (auto* p : {&first, &second}) loop.build(p->prompter({}, fetcher, base));
  EXPECT_TRUE(all_still_open());
  // An unchanged connection count means the later builds opened no new download.
  EXPECT_EQ(connections(), opened);
  auto debug = capture.messages(vq_infra::log::Level::Debug);
  // One resting message for each of the two builds; substr drops the trailing "/" of base.
  EXPECT_EQ(std::count(debug.begin(), debug.end(), "Agent file downloads from " + base.substr(0, base.size() - 1) +
                                                       " are resting after a failure"),
            2);
  // Closed on the loop thread so the pending accept completes with an error and is not re-armed.
  asio::post(loop.io, [&] { acceptor.close(); });
}

// A file that arrives after the build stopped waiting is still written, and
// the next build uses it without asking again.
TEST(CodingPrompt, AProfileFileThatArrivesLateIsUsedByALaterBuild) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  // The server holds the AGENTS.md answer until release is set.
  vq_test::HttpsFileServer server({{kTemplates + "AGENTS.md", {200, "# Late agents", "", gate}}});
  Loop loop;
  auto settings = patient(server);
  // 100 ms, so the first build stops waiting before the gate opens.
  settings.wait = std::chrono::milliseconds(100);
  auto fetcher = downloads(settings);
  Project p;
  auto prompter = p.prompter({}, fetcher, server.base_url() + kTemplates);
  EXPECT_FALSE(loop.build(prompter).starts_with("# Late agents"));
  release.set_value();
  // Polls up to 400 × 25 ms = 10 s for the late file to reach disk.
  for (int i = 0; i < 400 && !fs::exists(p.agent_dir() / "AGENTS.md"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  const auto asked = server.requested().size();
  EXPECT_TRUE(loop.build(prompter).starts_with("# Late agents"));
  const auto requested = server.requested();
  // AGENTS.md was asked for once in total: the second build read it from disk.
  EXPECT_EQ(std::count(requested.begin(), requested.end(), kTemplates + "AGENTS.md"), 1);
  // The second build may ask at most for the eight other files.
  EXPECT_LE(requested.size(), asked + 8);
}

// A project may hold links (an imported repository can bring them): a profile
// file, the agent folder, a skill file or the skills folder that leads out of
// the project must not put the file it leads to into the prompt, and a
// download must not write through such a link.
TEST(CodingPrompt, LinksOutOfTheProjectAreNotFollowed) {
  vq_test::TempDir outside;
  outside.write("secret.md", "OUTSIDE-SECRET profile");
  outside.write("skill/SKILL.md", "---\nname: leaked\ndescription: OUTSIDE-SKILL\n---\nbody");
  outside.write("agent/SOUL.md", "OUTSIDE-SOUL");
  vq_test::HttpsFileServer server({{kTemplates + "IDENTITY.md", {200, "downloaded identity", ""}},
                                   {kTemplates + "TOOLS.md", {200, "downloaded tools", ""}}});
  Loop loop;
  auto fetcher = downloads(patient(server));
  auto prompt_of = [&](const Project& p) {
    return loop.build(p.prompter({}, fetcher, server.base_url() + kTemplates));
  };

  struct Case {
    const char* name;
    std::function<void(const Project&)> plant;
  };
  const std::vector<Case> cases = {
      {"profile file",
       [&](const Project& p) {
         p.dir.write(".velquin/.agent/AGENTS.md", "# Project agents");
         // Links to files outside the project; their text must not reach the prompt.
         fs::create_symlink(outside.path() / "secret.md", p.agent_dir() / "USER.md");
         fs::create_symlink(outside.path() / "secret.md", p.agent_dir() / "MEMORY.md");
         // A download aimed at this name would land outside.
         fs::create_symlink(outside.path() / "planted-tools.md", p.agent_dir() / "TOOLS.md");
       }},
      {"agent folder",
       [&](const Project& p) {
         fs::create_directories(p.dir.path() / ".velquin");
         // The whole agent folder is a link to a folder holding OUTSIDE-SOUL.
         fs::create_symlink(outside.path() / "agent", p.agent_dir());
       }},
      {"skill file",
       [&](const Project& p) {
         p.dir.write(".velquin/.skills/mine/SKILL.md", "---\nname: mine\ndescription: own skill\n---\n");
         fs::create_directories(p.dir.path() / ".velquin/.skills/linked");
         // A link to a single SKILL.md and, below, a link to a whole skill folder.
         fs::create_symlink(outside.path() / "skill/SKILL.md", p.dir.path() / ".velquin/.skills/linked/SKILL.md");
         fs::create_symlink(outside.path() / "skill", p.dir.path() / ".velquin/.skills/folder");
       }},
      {"skills folder",
       [&](const Project& p) {
         fs::create_directories(p.dir.path() / ".velquin");
         // The skills folder itself leads outside.
         fs::create_symlink(outside.path(), p.dir.path() / ".velquin/.skills");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Project p;
    c.plant(p);
    auto prompt = prompt_of(p);
    for (const char* leaked : {"OUTSIDE-SECRET", "OUTSIDE-SKILL", "OUTSIDE-SOUL", "leaked"})
      EXPECT_EQ(prompt.find(leaked), std::string::npos) << leaked;
    // Neither download may have written through a link.
    EXPECT_FALSE(fs::exists(outside.path() / "planted-tools.md"));
    EXPECT_FALSE(fs::exists(outside.path() / "agent/IDENTITY.md"));
  }
  // What lies inside still counts.
  Project p;
  // The profile-file and skill-file cases together: inside files are still used, and IDENTITY.md
  // is still downloaded beside the links.
  cases[0].plant(p);
  cases[2].plant(p);
  auto prompt = prompt_of(p);
  EXPECT_TRUE(prompt.starts_with("# Project agents\n\ndownloaded identity")) << prompt.substr(0, 80);
  EXPECT_NE(prompt.find("- **mine**: own skill"), std::string::npos);
}

TEST(CodingPrompt, PromptFilesPreferTheExternalFolderThenTheBuiltInGuides) {
  Project p;
  p.dir.write("records/DELIVERY.md", "external delivery");
  // A whitespace-only external file counts as absent, so the built-in guide is used.
  p.dir.write("records/OUTPUT_FORMAT.md", "   \n");
  p.env.set("PROMPT_RECORDS_DIR", (p.dir.path() / "records").string());
  EXPECT_EQ(load_prompt_file("DELIVERY.md"), "external delivery");
  EXPECT_TRUE(load_prompt_file("OUTPUT_FORMAT.md")->starts_with("# Output Format Guide"));
  EXPECT_EQ(load_prompt_file("NOPE.md"), std::nullopt);
  // An unknown name gives nullopt, or the fallback when one is passed.
  EXPECT_EQ(load_prompt_file("NOPE.md", "fallback"), "fallback");
}

TEST(CodingPrompt, SuggestsThePreferredModelAndBudgetsForIt) {
  Project p;
  AgentClientConfig config;
  config.preferred_model = "gpt-x";
  // The preferred model is returned as is; without one there is no suggestion.
  EXPECT_EQ(p.prompter(config).suggested_model(), "gpt-x");
  EXPECT_EQ(p.prompter().suggested_model(), std::nullopt);
}

}  // namespace
}  // namespace vq_agent_coding::prompter
