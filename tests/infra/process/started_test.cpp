#include "infra/process/started.h"

#include "infra/process/child.h"
#include "infra/process/line_reader.h"

#include "support/process_gone.h"
#include "support/run_async.h"

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <csignal>
#include <stdexcept>
#include <string>

namespace asio = boost::asio;
namespace proc = vq_infra::process;
using vq_test::eventually_gone;
using vq_test::run_async;

namespace {

// Starts `script` under sh; gives the child and the pids it printed, one a
// line, before "ready".
asio::awaitable<std::pair<proc::Child, std::vector<pid_t>>> start(std::string script) {
  proc::SpawnOptions options{.argv = {"sh", "-c", std::move(script)}};
  auto child = proc::Child::spawn(co_await asio::this_coro::executor, options);
  if (!child) throw std::runtime_error(child.error().message);
  std::vector<pid_t> pids{child->pid()};
  proc::LineReader reader(*child->stdout_pipe());
  while (auto line = co_await reader.next()) {
    if (!line->has_value() || **line == "ready") break;
    pids.push_back(std::stoi(**line));
  }
  co_return std::pair{std::move(*child), std::move(pids)};
}

}  // namespace

// Shutdown reaches every group whose leader the server has not reaped, and
// forgets a group once its leader is reaped: that number may then be given to
// an unrelated process, which a later signal must never reach.
TEST(StartedProcesses, EveryGroupIsReachedWhileItsLeaderIsOurs) {
  const auto before = proc::started_count();
  run_async([&]() -> asio::awaitable<void> {
    auto [running, running_pids] = co_await start("sleep 300 & echo $!; echo ready; exec sleep 300");
    auto [finished, left_pids] = co_await start("sleep 300 & echo $!; echo ready");
    // The second leader exits at once and is reaped.
    co_await finished.wait();
    EXPECT_EQ(proc::started_count(), before + 1);

    EXPECT_EQ(proc::signal_all_started(false), 1u);
    for (pid_t pid : running_pids) EXPECT_TRUE(eventually_gone(pid)) << pid;
    ::kill(left_pids[1], SIGKILL);
    EXPECT_TRUE(eventually_gone(left_pids[1]));
    co_await running.wait();
    EXPECT_EQ(proc::signal_all_started(true), 0u);
  }());
  EXPECT_EQ(proc::started_count(), before);
}
