/*
 * One-way shutdown signal and the coroutines that raise it or act on it. Copies of ShutdownHandle
 * share one State: trigger sets the flag and cancels every registered waiter's timer, and wait
 * parks a coroutine on a timer that never expires on its own. The HTTP handler, the Ctrl+C
 * listener and the parent watcher each call trigger; force_exit_after_shutdown waits for it, ends
 * child processes in two steps and ends the process.
 */
#include "server/shutdown.h"

#include "infra/log/log.h"
#include "infra/process/group_ledger.h"
#include "infra/process/started.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <cstdio>
#include <mutex>
#include <unistd.h>
#include <vector>

namespace vq_server {

namespace {
constexpr const char* kTarget = "vq_server::shutdown";
using namespace std::chrono_literals;
}  // namespace

struct ShutdownHandle::State {
  std::mutex mutex;  // guards fired and waiters
  bool fired = false;
  // Weak, so a waiter whose coroutine has gone releases its timer, and trigger then just skips the
  // dead entry.
  std::vector<std::weak_ptr<asio::steady_timer>> waiters;
};

ShutdownHandle::ShutdownHandle() : state_(std::make_shared<State>()) {}

void ShutdownHandle::trigger() const {
  // Taken out under the lock and cancelled after it; a later trigger finds the list empty and
  // wakes nothing twice.
  std::vector<std::weak_ptr<asio::steady_timer>> waiters;
  {
    std::lock_guard lock(state_->mutex);
    state_->fired = true;
    waiters.swap(state_->waiters);
  }
  for (auto& weak : waiters) {
    // The cancel runs on the timer's own executor, since a timer is not used from two threads at
    // once; capturing the shared_ptr keeps it alive until then.
    if (auto timer = weak.lock()) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  }
}

bool ShutdownHandle::triggered() const {
  std::lock_guard lock(state_->mutex);
  return state_->fired;
}

asio::awaitable<void> ShutdownHandle::wait() const {
  // A deadline of time_point::max means only a cancel from trigger ever completes this wait.
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                    asio::steady_timer::time_point::max());
  {
    std::lock_guard lock(state_->mutex);
    // Checking fired and registering under the same lock as trigger means a trigger cannot slip
    // between them: either fired is seen here, or the timer is in the list trigger swaps out.
    if (state_->fired) co_return;
    state_->waiters.push_back(timer);
  }
  boost::system::error_code ec;
  // redirect_error turns the operation_aborted of the cancel into a normal return instead of an
  // exception.
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

http::Handler shutdown_handler(ShutdownHandle handle) {
  return [handle](http::Request&) -> asio::awaitable<http::Response> {
    VQ_INFO(kTarget, "Received shutdown request via HTTP");
    handle.trigger();
    co_return http::Response::json(200, R"({"status":"shutting down","drain_secs":2})");
  };
}

asio::awaitable<void> ctrl_c_listener(ShutdownHandle handle) {
  asio::signal_set signals(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  signals.add(SIGINT, ec);
  if (ec) {
    VQ_ERROR(kTarget, "Failed to install Ctrl+C handler: {}", ec.message());
    co_return;
  }
  co_await signals.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // An error ends the listener without triggering, so only a real interrupt starts the shutdown.
  if (ec) co_return;
  VQ_INFO(kTarget, "Received Ctrl+C, starting graceful shutdown");
  handle.trigger();
}

asio::awaitable<void> parent_process_watcher(int parent_pid, ShutdownHandle handle) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(2s);
    co_await timer.async_wait(asio::use_awaitable);
    // Signal 0 only asks whether the process exists; EPERM still means it does.
    if (::kill(parent_pid, 0) == 0 || errno == EPERM) continue;
    VQ_WARN(kTarget, "Parent process {} exited, triggering graceful shutdown", parent_pid);
    handle.trigger();
    co_return;
  }
}

void end_child_processes(bool force) {
  // The count of groups and sessions signalled; nothing is logged when none were still running.
  if (auto reached = vq_infra::process::signal_all_started(force); reached > 0)
    VQ_INFO(kTarget, "Shutdown: {} {} child process groups and terminal sessions", force ? "killing" : "ending",
            reached);
}

asio::awaitable<void> force_exit_after_shutdown(ShutdownHandle handle) {
  co_await handle.wait();
  // Shells, commands and agent programs are asked to end with the drain, and
  // whatever is left is killed before the exit: nothing the server started
  // may run on without it.
  end_child_processes(false);
  // The grace between the polite signal and the kill.
  asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
  co_await timer.async_wait(asio::use_awaitable);
  end_child_processes(true);
  // What was left running has just been ended: the next start has nothing
  // of this run to end.
  if (auto ledger = vq_infra::process::installed_group_ledger()) ledger->close();
  VQ_INFO(kTarget, "Shutdown: forcing process exit");
  // _exit skips stdio flushing and exit handlers, so buffered log output is flushed first.
  std::fflush(nullptr);
  ::_exit(0);
}

}  // namespace vq_server
