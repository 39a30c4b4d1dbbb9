#include "infra/process/child.h"

#include "infra/async/blocking.h"
#include "infra/process/which.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace vq_infra::process {

const char* to_string(ProcessError::Kind kind) {
  switch (kind) {
    case ProcessError::Kind::NotFound: return "not found";
    case ProcessError::Kind::Permission: return "permission denied";
    case ProcessError::Kind::SpawnFailed: return "spawn failed";
    case ProcessError::Kind::Io: return "i/o error";
    case ProcessError::Kind::LineTooLong: return "line too long";
    case ProcessError::Kind::Cancelled: return "cancelled";
  }
  return "unknown";
}

std::string ExitStatus::describe() const {
  if (code) return fmt::format("exit code {}", *code);
  if (signal) {
    const char* name = ::sigabbrev_np(*signal);
    return name ? fmt::format("killed by signal {} (SIG{})", *signal, name)
                : fmt::format("killed by signal {}", *signal);
  }
  return "unknown";
}

namespace {

// Owns one file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

ProcessError errno_error(int err, std::string what) {
  auto kind = err == ENOENT ? ProcessError::Kind::NotFound
              : (err == EACCES || err == EPERM) ? ProcessError::Kind::Permission
                                                : ProcessError::Kind::SpawnFailed;
  return {kind, fmt::format("{}: {}", what, std::strerror(err))};
}

// Writing to a pipe whose reader has gone must give EPIPE, not kill the
// server. The child gets the default action back (see spawn_attributes).
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

constexpr const char* kStreamNames[] = {"stdin", "stdout", "stderr"};

// The child's end of one standard stream (invalid for Inherit) and, for a
// pipe, the parent's end.
struct StreamEnds {
  Fd child;
  Fd parent;
};

std::expected<StreamEnds, ProcessError> open_stream(const Stdio& stdio, int index) {
  StreamEnds ends;
  const bool input = index == 0;
  switch (stdio.kind) {
    case Stdio::Kind::Inherit: break;
    case Stdio::Kind::Null: {
      int fd = ::open("/dev/null", (input ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
      if (fd < 0) return std::unexpected(errno_error(errno, "cannot open /dev/null"));
      ends.child = Fd(fd);
      break;
    }
    case Stdio::Kind::File: {
      int flags = input ? O_RDONLY : (O_WRONLY | O_CREAT | O_APPEND);
      int fd = ::open(stdio.path.c_str(), flags | O_CLOEXEC, 0644);
      if (fd < 0)
        return std::unexpected(errno_error(
            errno, fmt::format("cannot open {} for {}", stdio.path.string(), kStreamNames[index])));
      ends.child = Fd(fd);
      break;
    }
    case Stdio::Kind::Pipe: {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0)
        return std::unexpected(errno_error(errno, fmt::format("cannot make a pipe for {}", kStreamNames[index])));
      ends.child = Fd(input ? fds[0] : fds[1]);
      ends.parent = Fd(input ? fds[1] : fds[0]);
      break;
    }
  }
  return ends;
}

std::string_view env_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

const std::string* find_env(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& e : env)
    if (env_name(e) == name) return &e;
  return nullptr;
}

// posix_spawn's file actions and attributes, released on every path.
struct SpawnPlan {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnPlan() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnPlan() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnPlan(const SpawnPlan&) = delete;
  SpawnPlan& operator=(const SpawnPlan&) = delete;
};

void spawn_attributes(posix_spawnattr_t& attr, bool new_session) {
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (new_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);  // a group of its own, led by the child
  }
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, flags);
}

ExitStatus decode(int raw) {
  ExitStatus status;
  if (WIFEXITED(raw)) status.code = WEXITSTATUS(raw);
  else if (WIFSIGNALED(raw)) status.signal = WTERMSIG(raw);
  return status;
}

// Ends a dropped child's group and reaps the child. Runs on the blocking
// pool: the grace period is a blocking wait that must not hold an I/O thread.
void end_and_reap(pid_t pid, int pidfd, std::chrono::milliseconds grace) {
  auto deadline = std::chrono::steady_clock::now() + grace;
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) >= 0) break;
      if (errno != EINTR) break;
    }
  } else {
    siginfo_t info{};
    while (std::chrono::steady_clock::now() < deadline) {
      info.si_pid = 0;
      if (::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // The leader is not reaped yet, so its group id cannot belong to anyone
  // else: this reaches only what is left of the child's tree.
  ::kill(-pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (pidfd >= 0) ::close(pidfd);
}

}  // namespace

std::vector<std::string> child_environment(const EnvChanges& changes) {
  std::vector<std::string> env;
  if (!changes.clear)
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  std::erase_if(env, [&](const std::string& entry) {
    auto name = env_name(entry);
    return std::ranges::find(changes.remove, name) != changes.remove.end() || changes.set.contains(std::string(name));
  });
  for (const auto& [name, value] : changes.set) env.push_back(name + "=" + value);
  return env;
}

struct Child::State {
  pid_t pid = -1;
  asio::any_io_executor ex;
  std::optional<asio::posix::stream_descriptor> in, out, err, pidfd;
  std::optional<ExitStatus> status;
  bool end_tree_on_exit = false;
  std::chrono::milliseconds kill_grace{2000};
};

Child::Child(std::unique_ptr<State> state) : state_(std::move(state)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    Child old(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

Child::~Child() {
  if (!state_ || try_wait()) return;
  kill_tree(SIGTERM);
  int pidfd = state_->pidfd ? state_->pidfd->release() : -1;
  asio::post(blocking_pool(), [pid = state_->pid, pidfd, grace = state_->kill_grace] {
    end_and_reap(pid, pidfd, grace);
  });
}

std::expected<Child, ProcessError> Child::spawn(const asio::any_io_executor& ex, SpawnOptions options) {
  if (options.argv.empty()) return std::unexpected(ProcessError{ProcessError::Kind::SpawnFailed, "empty argv"});
  ignore_sigpipe_once();

  std::vector<std::string> env = child_environment(options.env);
  std::optional<std::string_view> path_value;
  if (const auto* entry = find_env(env, "PATH")) path_value = std::string_view(*entry).substr(5);
  else path_value = std::string_view("/usr/local/bin:/usr/bin:/bin");
  auto program = which(options.argv[0], path_value);
  if (!program)
    return std::unexpected(ProcessError{ProcessError::Kind::NotFound,
                                        fmt::format("program not found: {}", options.argv[0])});

  const Stdio* stdios[] = {&options.stdin_, &options.stdout_, &options.stderr_};
  std::array<StreamEnds, 3> streams;
  SpawnPlan plan;
  for (int i = 0; i < 3; ++i) {
    auto ends = open_stream(*stdios[i], i);
    if (!ends) return std::unexpected(ends.error());
    streams[i] = std::move(*ends);
    if (streams[i].child.get() >= 0) posix_spawn_file_actions_adddup2(&plan.actions, streams[i].child.get(), i);
  }
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&plan.actions, options.cwd->c_str());
  // Whatever the server has open without close-on-exec stays out of the child.
  posix_spawn_file_actions_addclosefrom_np(&plan.actions, 3);
  spawn_attributes(plan.attr, options.new_session);

  std::vector<char*> argv;
  for (auto& a : options.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program->c_str(), &plan.actions, &plan.attr, argv.data(), envp.data());
  if (rc != 0) {
    std::string what = fmt::format("cannot start {}", options.argv[0]);
    if (rc == ENOENT && options.cwd && !std::filesystem::is_directory(*options.cwd))
      what = fmt::format("cannot start {} in {}", options.argv[0], options.cwd->string());
    return std::unexpected(errno_error(rc, what));
  }

  auto state = std::make_unique<State>();
  state->pid = pid;
  state->ex = ex;
  state->kill_grace = options.kill_grace;
  // Without pidfds (old kernels) the wait falls back to polling.
  // (glibc 2.36 declares pidfd_open without C linkage, so call it directly)
  if (int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); fd >= 0) state->pidfd.emplace(ex, fd);
  if (streams[0].parent.get() >= 0) state->in.emplace(ex, streams[0].parent.release());
  if (streams[1].parent.get() >= 0) state->out.emplace(ex, streams[1].parent.release());
  if (streams[2].parent.get() >= 0) state->err.emplace(ex, streams[2].parent.release());
  return Child(std::move(state));
}

pid_t Child::pid() const { return state_->pid; }

asio::posix::stream_descriptor* Child::stdin_pipe() { return state_->in ? &*state_->in : nullptr; }
asio::posix::stream_descriptor* Child::stdout_pipe() { return state_->out ? &*state_->out : nullptr; }
asio::posix::stream_descriptor* Child::stderr_pipe() { return state_->err ? &*state_->err : nullptr; }

asio::awaitable<std::expected<void, ProcessError>> Child::write_stdin(std::string_view data) {
  if (!state_->in || !state_->in->is_open())
    co_return std::unexpected(ProcessError{ProcessError::Kind::Io, "the child's stdin is not an open pipe"});
  auto [ec, n] = co_await asio::async_write(*state_->in, asio::buffer(data.data(), data.size()),
                                            asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted)
    co_return std::unexpected(ProcessError{ProcessError::Kind::Cancelled, "writing to the child's stdin was cancelled"});
  if (ec)
    co_return std::unexpected(
        ProcessError{ProcessError::Kind::Io, fmt::format("writing to the child's stdin: {}", ec.message())});
  co_return std::expected<void, ProcessError>{};
}

void Child::close_stdin() { state_->in.reset(); }

bool Child::exited() const { return state_->status.has_value(); }

std::optional<ExitStatus> Child::try_wait() {
  auto& s = *state_;
  if (s.status) return s.status;
  if (s.end_tree_on_exit) {
    siginfo_t info{};
    if (::waitid(P_PID, s.pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == s.pid)
      ::kill(-s.pid, SIGKILL);  // the leader is a zombie: the group id is still ours
  }
  int raw = 0;
  pid_t r;
  do r = ::waitpid(s.pid, &raw, WNOHANG);
  while (r < 0 && errno == EINTR);
  if (r == 0) return std::nullopt;
  s.status = r == s.pid ? decode(raw) : ExitStatus{};  // ECHILD: reaped elsewhere
  s.pidfd.reset();
  return s.status;
}

asio::awaitable<std::expected<ExitStatus, ProcessError>> Child::wait() {
  auto& s = *state_;
  std::optional<asio::steady_timer> poll_timer;
  while (!try_wait()) {
    boost::system::error_code ec;
    if (s.pidfd) {
      co_await s.pidfd->async_wait(asio::posix::descriptor_base::wait_read,
                                   asio::redirect_error(asio::use_awaitable, ec));
    } else {
      if (!poll_timer) poll_timer.emplace(s.ex);
      poll_timer->expires_after(std::chrono::milliseconds(10));
      co_await poll_timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec == asio::error::operation_aborted)
      co_return std::unexpected(ProcessError{ProcessError::Kind::Cancelled, "waiting for the child was cancelled"});
    if (ec) s.pidfd.reset();  // a pidfd that cannot be waited on: poll instead
  }
  co_return *s.status;
}

void Child::kill_tree(int signal) { ::kill(-state_->pid, signal); }

void Child::end_tree_on_exit(bool on) { state_->end_tree_on_exit = on; }

}  // namespace vq_infra::process
