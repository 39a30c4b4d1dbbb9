#include "infra/process/group_ledger.h"

#include "infra/log/capture.h"
#include "infra/process/child.h"
#include "support/process_gone.h"
#include "support/temp_dir.h"

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <map>
#include <sstream>

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace proc = vq_infra::process;
using vq_test::eventually_gone;
using vq_test::process_gone;

namespace {

std::string read(const fs::path& p) {
  std::stringstream text;
  text << std::ifstream(p).rdbuf();
  return text.str();
}

std::uint64_t started(pid_t pid) { return proc::process_start_time(pid).value(); }

// The id of this process's pid namespace.
std::uint64_t pid_namespace() {
  const std::string link = fs::read_symlink("/proc/self/ns/pid").string();  // "pid:[4026531836]"
  return std::stoull(link.substr(5, link.size() - 6));
}

// The ledger file of a run of this pid namespace.
fs::path run_file(const fs::path& folder, pid_t pid, std::uint64_t start) {
  return folder / fmt::format("run-{}-{}-{}", pid_namespace(), pid, start);
}

// The environment entry that marks the children of the run `marker`.
std::map<std::string, std::string> marked(const std::string& marker) {
  return {{std::string(proc::kRunMarkerVariable), marker}};
}

}  // namespace

// What a killed run recorded is ended at the next start; a pid the system
// has since given to another program, and the groups of a server still
// running with the same folder, are left alone.
TEST(GroupLedger, StartUpEndsOnlyWhatAKilledRunLeft) {
  vq_test::TempDir temp;
  const fs::path folder = temp.path() / "run";
  fs::create_directories(folder);
  asio::io_context io;
  auto spawn = [&](std::vector<std::string> argv, std::map<std::string, std::string> env = {}) {
    auto child =
        proc::Child::spawn(io.get_executor(), {.argv = std::move(argv), .cwd = temp.path(), .env = {.set = std::move(env)}});
    EXPECT_TRUE(child) << child.error().message;
    return std::move(*child);
  };
  // A dev server's group: its leader and a program the leader started.
  auto left = spawn({"sh", "-c", "sleep 300 & echo $! > member.pid; exec sleep 300"}, marked("dead-run"));
  const pid_t member = vq_test::wait_for_pid((temp.path() / "member.pid").string());
  ASSERT_GT(member, 0);
  auto reused = spawn({"sleep", "300"});
  auto other_servers = spawn({"sleep", "300"});
  auto gone = spawn({"true"});
  const pid_t dead_server = gone.pid();
  while (!gone.try_wait()) usleep(1000);

  std::ofstream(run_file(folder, dead_server, 5))
      << left.pid() << ' ' << started(left.pid()) << '\n'
      << reused.pid() << ' ' << started(reused.pid()) - 1 << '\n'
      << "run dead-run\n";
  const fs::path live_file = run_file(folder, ::getpid(), started(::getpid()));
  std::ofstream(live_file) << other_servers.pid() << ' ' << started(other_servers.pid()) << '\n';

  auto opened = proc::GroupLedger::open(folder);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->ended, 2u);
  EXPECT_TRUE(eventually_gone(left.pid()));
  EXPECT_TRUE(eventually_gone(member));
  EXPECT_FALSE(process_gone(reused.pid()));
  EXPECT_FALSE(process_gone(other_servers.pid()));
  EXPECT_FALSE(fs::exists(run_file(folder, dead_server, 5)));
  EXPECT_TRUE(fs::exists(live_file));

  // This run's children started to end with it are listed while they run.
  // Each child carries the run's marker, which the file names.
  const fs::path own = opened->ledger->file();
  const std::string marker = opened->ledger->marker();
  EXPECT_EQ(marker.size(), 36u);
  EXPECT_EQ(read(own), "run " + marker + "\n");
  proc::install_group_ledger(opened->ledger);
  {
    auto child = proc::Child::spawn(io.get_executor(), {.argv = {"sleep", "300"}, .env = {.set = marked("forged")},
                                                        .end_with_server = true});
    ASSERT_TRUE(child);
    EXPECT_EQ(read(own), fmt::format("run {}\n{} {}\n", marker, child->pid(), started(child->pid())));
    const std::string environ_text = read(fmt::format("/proc/{}/environ", child->pid()));
    EXPECT_NE(environ_text.find(fmt::format("{}={}", proc::kRunMarkerVariable, marker)), std::string::npos);
    EXPECT_EQ(environ_text.find("forged"), std::string::npos);
  }
  EXPECT_EQ(read(own), "run " + marker + "\n");
  proc::install_group_ledger(nullptr);
  opened->ledger.reset();
  EXPECT_FALSE(fs::exists(own));

  // A stop that ended its children and exits at once closes its record.
  auto closing = proc::GroupLedger::open(folder);
  ASSERT_TRUE(closing) << closing.error();
  auto still = spawn({"sleep", "300"});
  closing->ledger->record(still.pid());
  EXPECT_TRUE(fs::exists(closing->ledger->file()));
  closing->ledger->close();
  closing->ledger->record(still.pid());
  EXPECT_FALSE(fs::exists(closing->ledger->file()));
}

// What is not a regular file in the ledger folder is read neither by
// following a link nor by waiting on a FIFO: start-up goes on, says what it
// left alone, and a group listed in a file a link leads to is not touched.
TEST(GroupLedger, StartUpLeavesFifosAndLinksAlone) {
  vq_test::TempDir temp;
  const fs::path folder = temp.path() / "run";
  fs::create_directories(folder);
  asio::io_context io;
  auto spawn = [&](std::vector<std::string> argv) {
    auto child = proc::Child::spawn(io.get_executor(), {.argv = std::move(argv)});
    EXPECT_TRUE(child) << child.error().message;
    return std::move(*child);
  };
  auto gone = spawn({"true"});
  const pid_t dead = gone.pid();
  while (!gone.try_wait()) usleep(1000);
  auto outside_group = spawn({"sleep", "300"});
  std::ofstream(temp.path() / "outside") << outside_group.pid() << ' ' << started(outside_group.pid()) << '\n';

  const fs::path fifo = run_file(folder, dead, 5);
  const fs::path link = run_file(folder, dead, 6);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(temp.path() / "outside", link);

  vq_infra::log::LogCapture log;
  auto opening = std::async(std::launch::async, [&] { return proc::GroupLedger::open(folder); });
  if (opening.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Unblocks a reader stuck on the FIFO, so the test fails instead of hanging.
    ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
    opening.wait();
    FAIL() << "start-up waited on a FIFO in the ledger folder";
  }
  auto opened = opening.get();
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->ended, 0u);
  EXPECT_FALSE(process_gone(outside_group.pid()));
  const auto warnings = log.messages(vq_infra::log::Level::Warn);
  for (const fs::path& odd : {fifo, link})
    EXPECT_TRUE(std::ranges::any_of(warnings, [&](const std::string& m) { return m.find(odd.string()) != std::string::npos; }))
        << odd << " is not named in the log";
}

// A group without a leader is what the dead run's leftovers look like, and
// also what a stranger looks like that got the same group id (a daemon that
// called setsid, forked and let its leader exit): only the processes that
// carry the dead run's marker are ended.
TEST(GroupLedger, StartUpEndsOnlyTheDeadRunsDescendants) {
  vq_test::TempDir temp;
  const fs::path folder = temp.path() / "run";
  fs::create_directories(folder);
  asio::io_context io;
  // A session leader that leaves a sleep behind in its group and exits; it
  // is reaped, so the group has no leader at all.
  auto leaderless = [&](const std::string& name, std::map<std::string, std::string> env) {
    auto leader = proc::Child::spawn(io.get_executor(), {.argv = {"sh", "-c", "sleep 300 & echo $! > " + name},
                                                         .cwd = temp.path(),
                                                         .env = {.set = std::move(env)},
                                                         .new_session = true});
    EXPECT_TRUE(leader) << leader.error().message;
    const pid_t member = vq_test::wait_for_pid((temp.path() / name).string());
    while (!leader->try_wait()) usleep(1000);
    EXPECT_EQ(::getpgid(member), leader->pid());
    return std::pair{leader->pid(), member};
  };
  const auto [stranger_group, stranger] = leaderless("stranger.pid", {});
  const auto [leftover_group, leftover] = leaderless("leftover.pid", marked("dead-run"));
  ASSERT_GT(stranger, 0);
  ASSERT_GT(leftover, 0);

  const pid_t dead_server = leftover_group;  // gone, as the server of a killed run is
  std::ofstream(run_file(folder, dead_server, 5))
      << stranger_group << ' ' << started(stranger) << '\n'
      << leftover_group << ' ' << started(leftover) << '\n'
      << "run dead-run\n";
  auto opened = proc::GroupLedger::open(folder);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->ended, 1u);
  EXPECT_TRUE(eventually_gone(leftover));
  EXPECT_FALSE(process_gone(stranger));
  ::kill(stranger, SIGKILL);
}

// A server in another pid namespace (a container sharing this HOME) may be
// running though its pid means nothing here: its file is never read, ended or
// removed, whether it names its namespace or comes from a build that did not.
TEST(GroupLedger, StartUpLeavesOtherNamespacesAlone) {
  vq_test::TempDir temp;
  const fs::path folder = temp.path() / "run";
  fs::create_directories(folder);
  asio::io_context io;
  auto spawn = [&](std::vector<std::string> argv, std::map<std::string, std::string> env = {}) {
    auto child = proc::Child::spawn(io.get_executor(), {.argv = std::move(argv), .env = {.set = std::move(env)}});
    EXPECT_TRUE(child) << child.error().message;
    return std::move(*child);
  };
  auto gone = spawn({"true"});
  const pid_t absent = gone.pid();
  while (!gone.try_wait()) usleep(1000);
  auto theirs = spawn({"sleep", "300"}, marked("their-run"));
  const std::string ledger = fmt::format("{} {}\nrun their-run\n", theirs.pid(), started(theirs.pid()));
  const fs::path named = folder / fmt::format("run-{}-{}-5", pid_namespace() + 1, absent);
  const fs::path unnamed = folder / fmt::format("run-{}-5", absent);
  std::ofstream(named) << ledger;
  std::ofstream(unnamed) << ledger;

  auto opened = proc::GroupLedger::open(folder);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->ended, 0u);
  EXPECT_FALSE(process_gone(theirs.pid()));
  EXPECT_TRUE(fs::exists(named));
  EXPECT_TRUE(fs::exists(unnamed));
  EXPECT_EQ(opened->ledger->file(), run_file(folder, ::getpid(), started(::getpid())));
}
