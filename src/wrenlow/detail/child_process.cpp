/*
 * Starts a program with all three standard streams on pipes, in a new process group, with the
 * parent's environment plus the requested changes. spawn hands the parent's pipe ends to a
 * ChildProcess and starts a watcher that reaps the child and records its status in the shared
 * ExitState. The watcher is either a pidfd wait on the executor or a blocking thread. wait and
 * wait_exited sleep on that state; kill_tree signals the whole group, and the destructor uses it
 * when the child is still running. run_capture combines these to read one program's output under a
 * time limit.
 */
#include "wrenlow/detail/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/pidfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/redirect_error.hpp>

extern char** environ;

namespace wrenlow::detail {
namespace {

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// Closes its descriptor on scope exit unless release() gave it away, so early returns leak no pipe
// end and the parent drops the child's ends after spawning.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// Inherited variables keep their order, and the first of any duplicate name wins. Changes then
// overwrite a known name or append a new one. For example, A=1 and B=2 inherited, with changes
// (B,x) and (C,y), give A=1, B=x, C=y.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& changes) {
  std::map<std::string, std::string> env;
  std::vector<std::string> order;
  for (char** e = environ; *e; ++e) {
    std::string_view entry = *e;
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(entry.substr(0, eq));
    if (env.emplace(key, std::string(entry.substr(eq + 1))).second) order.push_back(key);
  }
  for (const auto& [k, v] : changes) {
    if (env.emplace(k, v).second) order.push_back(k);
    else env[k] = v;
  }
  std::vector<std::string> out;
  for (const auto& k : order) out.push_back(k + "=" + env[k]);
  return out;
}

// Reaps the child when its pidfd becomes readable and wakes the waiters.
asio::awaitable<void> watch_exit(asio::posix::stream_descriptor pidfd, int pid, std::shared_ptr<ExitState> exit) {
  error_code ec;
  // The wait's error is not checked. waitpid then collects the status, retrying when a signal
  // interrupts it.
  co_await pidfd.async_wait(asio::posix::stream_descriptor::wait_read,
                            asio::redirect_error(asio::use_awaitable, ec));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  {
    std::lock_guard lock(exit->mutex);
    exit->exited = true;
    exit->status = status;
  }
  exit->notify_all();
}

}  // namespace

std::expected<ChildProcess, std::string> ChildProcess::spawn(const SpawnRequest& request,
                                                             const asio::any_io_executor& ex) {
  // A child that exits while we write to it must give EPIPE, not end this process.
  static std::once_flag ignore_sigpipe;
  std::call_once(ignore_sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });
  int in[2], out[2], err[2];
  // O_CLOEXEC keeps every pipe end out of the child, except the copies dup2 places on 0, 1 and 2,
  // which do not carry the flag.
  if (::pipe2(in, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
  Fd in_r{in[0]}, in_w{in[1]};
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
  Fd out_r{out[0]}, out_w{out[1]};
  if (::pipe2(err, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
  Fd err_r{err[0]}, err_w{err[1]};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_r.fd, 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_w.fd, 2);
  if (request.cwd) posix_spawn_file_actions_addchdir_np(&actions, request.cwd->c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 makes the child lead a new group whose id is its pid, which kill_tree targets. The
  // empty mask unblocks every signal. SIGPIPE returns to default because the ignored state set
  // above would otherwise carry into the child.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, defaults;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  std::vector<std::string> args{request.program.string()};
  args.insert(args.end(), request.args.begin(), request.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env = child_environment(request.env);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, request.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn reports failure through its return value, not errno.
  if (rc != 0) return std::unexpected(os_error(rc));

  ChildProcess child;
  child.pid_ = pid;
  child.exit_ = std::make_shared<ExitState>();
  // The parent keeps stdin's write end and the read ends of stdout and stderr; the other three Fd
  // objects close on return.
  child.stdin_.emplace(ex, in_w.release());
  child.stdout_.emplace(ex, out_r.release());
  child.stderr_.emplace(ex, err_r.release());
  int pidfd = ::pidfd_open(pid, 0);
  if (pidfd >= 0) {
    asio::co_spawn(ex, watch_exit(asio::posix::stream_descriptor(ex, pidfd), pid, child.exit_), asio::detached);
  } else {
    // Without a pidfd the exit is reaped by a blocking wait on a thread of its own.
    auto exit = child.exit_;
    std::thread([pid, exit] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      {
        std::lock_guard lock(exit->mutex);
        exit->exited = true;
        exit->status = status;
      }
      exit->notify_all();
    }).detach();
  }
  return child;
}

ChildProcess::~ChildProcess() {
  // A child handle that goes away without a wait still ends the process tree;
  // its exit watcher reaps it.
  if (exit_ && pid_ > 0) {
    bool exited;
    {
      std::lock_guard lock(exit_->mutex);
      exited = exit_->exited;
    }
    // Only a child not yet reaped is killed, since a reaped child's pid may by then belong to
    // another process.
    if (!exited) kill_tree();
  }
}

std::optional<asio::posix::stream_descriptor> ChildProcess::take_stdin() { return std::exchange(stdin_, std::nullopt); }
std::optional<asio::posix::stream_descriptor> ChildProcess::take_stdout() { return std::exchange(stdout_, std::nullopt); }
std::optional<asio::posix::stream_descriptor> ChildProcess::take_stderr() { return std::exchange(stderr_, std::nullopt); }

void ChildProcess::kill_tree() const {
  // A pid of 0 or less would make kill address the caller's own group or every process. Otherwise
  // the negative pid reaches each process in the child's group, and the plain pid reaches the
  // child itself.
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
}

asio::awaitable<bool> wait_exited(std::shared_ptr<ExitState> exit) {
  co_return co_await exit->wait_until([&] { return exit->exited; });
}

asio::awaitable<int> ChildProcess::wait() {
  auto exit = exit_;
  co_await wait_exited(exit);
  std::lock_guard lock(exit->mutex);
  co_return exit->status;
}

asio::awaitable<std::expected<std::string, std::string>> run_capture(const SpawnRequest& request,
                                                                    const asio::any_io_executor& ex,
                                                                    int seconds) {
  using namespace asio::experimental::awaitable_operators;
  auto child = ChildProcess::spawn(request, ex);
  if (!child) co_return std::unexpected(child.error());
  // Dropping stdin's write end at once gives the program end of file if it reads input.
  child->take_stdin().reset();
  auto out = child->take_stdout();
  auto read_all = [](asio::posix::stream_descriptor& pipe) -> asio::awaitable<std::string> {
    std::string text;
    char buf[4096];
    while (true) {
      // Bytes are appended before the error is checked, so the last read keeps what it carried;
      // end of file arrives as an error and ends the loop.
      auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      text.append(buf, n);
      if (ec) break;
    }
    co_return text;
  };
  asio::steady_timer timer(ex, std::chrono::seconds(seconds));
  // The || operator runs both and cancels the loser: index 0 is the full output, and index 1 means
  // the timer fired first.
  auto outcome = co_await (read_all(*out) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  // The group is killed whichever side finished, so neither a timed-out program nor one still
  // running after closing its output outlives the call.
  child->kill_tree();
  if (outcome.index() == 1) co_return std::unexpected(std::string("timeout"));
  co_return std::get<0>(std::move(outcome));
}

}  // namespace wrenlow::detail
