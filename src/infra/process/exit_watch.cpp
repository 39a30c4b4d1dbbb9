/*
 * Follows one started child until it is reaped. has_ended and ended_unreaped look at the exit with
 * waitid and WNOWAIT, which leaves a zombie whose pid and group id stay reserved. Only try_reap
 * and the background task reap it, through reap_started. Where the kernel offers a pidfd, Asio
 * waits on it; otherwise a 10 ms poll stands in. Once status_ is set, the watch is finished with
 * the process, and try_reap, wait_ended and reap_in_background return at once.
 */
#include "infra/process/exit_watch.h"

#include "infra/async/blocking.h"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace vq_infra::process {

namespace asio = boost::asio;

namespace {

ExitStatus decode(int raw) {
  ExitStatus status;
  if (WIFEXITED(raw)) status.code = WEXITSTATUS(raw);
  else if (WIFSIGNALED(raw)) status.signal = WTERMSIG(raw);
  return status;
}

// With WNOHANG, waitid returns 0 and leaves si_pid zero when nothing has ended yet, so si_pid is
// what tells a real exit apart.
bool has_ended(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Blocks the calling (blocking-pool) thread until `pid` ends or `grace` passes.
void wait_briefly(pid_t pid, int pidfd, std::chrono::milliseconds grace) {
  auto deadline = std::chrono::steady_clock::now() + grace;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      // A ready pidfd, a timeout or any error other than EINTR ends the wait. An interrupted poll
      // loops with the time left recomputed.
      if (::poll(&p, 1, static_cast<int>(left.count())) >= 0 || errno != EINTR) return;
    } else {
      if (has_ended(pid)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

}  // namespace

ExitWatch::ExitWatch(const asio::any_io_executor& ex, pid_t pid, Leads leads, SignalAll signal_all,
                     int polite_signal)
    : pid_(pid), signal_all_(signal_all), ex_(ex) {
  note_started(pid, leads, signal_all, polite_signal);
  // glibc 2.36 declares pidfd_open without C linkage, so call it directly.
  // Without pidfds (old kernels) waiting falls back to polling.
  if (int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); fd >= 0) pidfd_.emplace(ex, fd);
}

bool ExitWatch::ended_unreaped() const { return !status_ && has_ended(pid_); }

std::optional<ExitStatus> ExitWatch::try_reap() {
  if (status_) return status_;
  int raw = 0;
  const pid_t r = reap_started(pid_, &raw, WNOHANG);
  if (r == 0) return std::nullopt;
  status_ = r == pid_ ? decode(raw) : ExitStatus{};  // ECHILD: reaped elsewhere
  pidfd_.reset();
  return status_;
}

asio::awaitable<std::expected<void, ProcessError>> ExitWatch::wait_ended() {
  std::optional<asio::steady_timer> poll_timer;
  // A pidfd wake or a timer tick is only a prompt to check again. has_ended confirms the exit
  // without reaping.
  while (!status_ && !has_ended(pid_)) {
    boost::system::error_code ec;
    if (pidfd_) {
      co_await pidfd_->async_wait(asio::posix::descriptor_base::wait_read,
                                  asio::redirect_error(asio::use_awaitable, ec));
    } else {
      if (!poll_timer) poll_timer.emplace(ex_);
      poll_timer->expires_after(std::chrono::milliseconds(10));
      co_await poll_timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec == asio::error::operation_aborted)
      co_return std::unexpected(ProcessError{ProcessError::Kind::Cancelled, "waiting for the process was cancelled"});
    if (ec) pidfd_.reset();  // a pidfd that cannot be waited on: poll instead
  }
  co_return std::expected<void, ProcessError>{};
}

void ExitWatch::reap_in_background(std::chrono::milliseconds grace) {
  if (status_) return;
  // The raw fd moves into the background task, which closes it after the reap.
  int pidfd = pidfd_ ? pidfd_->release() : -1;
  pidfd_.reset();
  status_ = ExitStatus{};  // this watch is done with the process
  asio::post(blocking_pool(), [pid = pid_, pidfd, grace, signal_all = signal_all_] {
    wait_briefly(pid, pidfd, grace);
    // Sent even if the process ended within the grace. The unreaped leader keeps its group id
    // reserved, so that id cannot yet belong to a stranger.
    signal_all(pid, SIGKILL);
    // Waited for without reaping, so the reap below (under the started
    // list's lock) never blocks.
    siginfo_t info{};
    while (::waitid(P_PID, pid, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    reap_started(pid, nullptr, 0);
    if (pidfd >= 0) ::close(pidfd);
  });
}

}  // namespace vq_infra::process
