/*
 * Starts child processes with chosen standard streams, working folder and environment, and keeps
 * them tied to the server. spawn prepares the image and opens each stream end. It then either
 * forks and execs by hand, when the child must die with the server and so needs the parent-death
 * signal, or uses posix_spawn; both paths make the child the head of its own process group or
 * session. The resulting Child owns a State that holds the exit watch, the parent's pipe ends and,
 * when a ledger is installed, an entry that forgets the group. Signals go to the whole group.
 */
#include "infra/process/child.h"

#include "infra/fs/beneath.h"
#include "infra/process/exec_image.h"
#include "infra/process/group_ledger.h"
#include "infra/process/exit_watch.h"
#include "infra/process/secret_settings.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <signal.h>
#include <spawn.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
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

// A normal exit takes precedence over a signal; for a signal, the abbreviation from sigabbrev_np
// is added when known, so 9 gives "killed by signal 9 (SIGKILL)".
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
  // Closes the descriptor it holds before taking the other's, and leaves the source at -1, so only
  // one owner ever closes it.
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  // Hands the descriptor over without closing it.
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// ENOENT maps to NotFound, EACCES and EPERM to Permission, and every other errno to SpawnFailed;
// the message joins the caller's text with strerror.
ProcessError errno_error(int err, std::string what) {
  auto kind = err == ENOENT ? ProcessError::Kind::NotFound
              : (err == EACCES || err == EPERM) ? ProcessError::Kind::Permission
                                                : ProcessError::Kind::SpawnFailed;
  return {kind, fmt::format("{}: {}", what, std::strerror(err))};
}

// Writing to a pipe whose reader has gone must give EPIPE, not kill the
// server. The child gets the default action back (see spawn_attributes).
void ignore_sigpipe_once() {
  // call_once makes this process-wide change happen once, even when many threads spawn at the same
  // time.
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

// The descriptor of a Kind::File stream, or an errno value.
std::expected<int, int> open_file(const Stdio& stdio, int flags) {
  // An empty root opens the path directly. Otherwise the path is opened through Beneath relative
  // to that root, and the descriptor is released from its owner so that StreamEnds takes it.
  if (stdio.root.empty()) {
    const int fd = ::open(stdio.path.c_str(), flags, 0644);
    if (fd < 0) return std::unexpected(errno);
    return fd;
  }
  auto root = vq_infra::fs::Beneath::open_root(stdio.root);
  if (!root) return std::unexpected(root.error().value());
  auto fd = root->open(stdio.path, flags, 0644);
  if (!fd) return std::unexpected(fd.error().value());
  return fd->release();
}

std::expected<StreamEnds, ProcessError> open_stream(const Stdio& stdio, int index) {
  StreamEnds ends;
  // Index 0 is stdin, so it opens read-only and the child gets the pipe's read end; indexes 1 and
  // 2 open for writing.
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
      // Output files are created with mode 0644 and appended to, never truncated.
      const int flags = (input ? O_RDONLY : (O_WRONLY | O_CREAT | O_APPEND)) | O_CLOEXEC;
      auto fd = open_file(stdio, flags);
      if (!fd)
        return std::unexpected(errno_error(fd.error(), fmt::format("cannot open {} for {}",
                                                                   (stdio.root / stdio.path).string(),
                                                                   kStreamNames[index])));
      ends.child = Fd(*fd);
      break;
    }
    case Stdio::Kind::Pipe: {
      int fds[2];
      // Both pipe ends are close-on-exec; the child keeps its end only through the dup2 onto 0, 1
      // or 2.
      if (::pipe2(fds, O_CLOEXEC) != 0)
        return std::unexpected(errno_error(errno, fmt::format("cannot make a pipe for {}", kStreamNames[index])));
      ends.child = Fd(input ? fds[0] : fds[1]);
      ends.parent = Fd(input ? fds[1] : fds[0]);
      break;
    }
  }
  return ends;
}

// Returns the name part of "NAME=value"; an entry without "=" is taken whole as the name.
std::string_view env_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }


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

// SIGPIPE gets its default action back in the child and the signal mask is emptied, which undoes
// the server's ignore and any signals it had blocked.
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

// A negative pid sends the signal to every process in that group.
void signal_group(pid_t pid, int signal) { ::kill(-pid, signal); }

// What the forked child does before exec; everything is prepared by the
// parent, as only async-signal-safe calls are allowed after a fork in a
// threaded server.
struct ForkPlan {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* cwd;  // or nullptr
  int fds[3];       // the child's end of each standard stream, or -1 to inherit
  bool new_session;
  pid_t parent;
  int report;  // write end of the close-on-exec pipe that carries an exec failure
};

// Sends errno through the report pipe, retrying on EINTR, so the parent can tell a failed step
// from a running child, then exits with 127.
[[noreturn]] void fail_in_child(int report, int err) {
  ssize_t written;
  do written = ::write(report, &err, sizeof err);
  while (written < 0 && errno == EINTR);
  ::_exit(127);
}

[[noreturn]] void exec_in_child(const ForkPlan& plan) {
  // Makes the child a session or group leader first, as the posix_spawn path does.
  if (plan.new_session ? ::setsid() < 0 : ::setpgid(0, 0) != 0) fail_in_child(plan.report, errno);
  // The child gets SIGTERM when its parent dies.
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) fail_in_child(plan.report, errno);
  // The server may have died before the line above took effect.
  if (::getppid() != plan.parent) ::_exit(127);
  for (int i = 0; i < 3; ++i) {
    const int fd = plan.fds[i];
    if (fd < 0) continue;
    // A descriptor already at its target number only needs close-on-exec cleared, because dup2
    // onto itself would leave the flag set.
    if (fd == i ? ::fcntl(i, F_SETFD, 0) != 0 : ::dup2(fd, i) < 0) fail_in_child(plan.report, errno);
  }
  if (plan.cwd && ::chdir(plan.cwd) != 0) fail_in_child(plan.report, errno);
  // Whatever the server has open stays out of the child; the report pipe
  // closes with the exec.
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
    for (int fd = 3; fd < 4096; ++fd)
      if (fd != plan.report) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ::signal(SIGPIPE, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.program, plan.argv, plan.envp);
  // Reached only when execve fails.
  fail_in_child(plan.report, errno);
}

// fork + exec for a child that must end with the server: posix_spawn has no
// way to set the parent-death signal. Returns the pid or the errno of the
// failed step.
std::expected<pid_t, int> fork_exec(ForkPlan plan) {
  // The report pipe is close-on-exec, so a successful exec closes the write end and the parent's
  // read sees end of file with no data.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno);
  plan.report = report[1];
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(err);
  }
  // The child never returns from exec_in_child.
  if (pid == 0) exec_in_child(plan);
  ::close(report[1]);
  // Parent and child both call setpgid, so the group exists whichever of them runs first.
  if (!plan.new_session) ::setpgid(pid, pid);  // the group exists before anyone signals it
  int err = 0;
  ssize_t got;
  // Blocks until the child either execs (end of file, 0 bytes) or reports an errno (exactly sizeof
  // err bytes).
  do got = ::read(report[0], &err, sizeof err);
  while (got < 0 && errno == EINTR);
  ::close(report[0]);
  // The failed child has already exited with 127; it is reaped here so no zombie remains, and its
  // errno is returned.
  if (got == static_cast<ssize_t>(sizeof err)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(err);
  }
  return pid;
}

// Forgets a recorded group when its Child goes.
struct LedgerEntry {
  std::shared_ptr<GroupLedger> ledger;
  pid_t group = 0;
  LedgerEntry() = default;
  // Moving clears the source's ledger pointer, so only the final owner forgets the group.
  LedgerEntry(LedgerEntry&& o) noexcept : ledger(std::move(o.ledger)), group(o.group) {}
  LedgerEntry& operator=(LedgerEntry&&) = delete;
  ~LedgerEntry() {
    if (ledger) ledger->forget(group);
  }
};

}  // namespace

// Starts from the server's environment unless changes.clear is set. It then removes secret
// settings, the run marker, every name in remove and every name about to be set, and appends the
// set values. For example, set {"A": "1"} with A=0 inherited gives a single A=1, and the marker is
// appended last when a ledger is installed.
std::vector<std::string> child_environment(const EnvChanges& changes) {
  // The run's marker goes into every child, whatever else it is given: it is
  // how a later start proves that a process left behind is this run's.
  const auto ledger = installed_group_ledger();
  auto marker_here = [&](std::string_view name) { return ledger && name == kRunMarkerVariable; };
  std::vector<std::string> env;
  if (!changes.clear)
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  std::erase_if(env, [&](const std::string& entry) {
    auto name = env_name(entry);
    return is_secret_setting(name) || marker_here(name) ||
           std::ranges::find(changes.remove, name) != changes.remove.end() || changes.set.contains(std::string(name));
  });
  for (const auto& [name, value] : changes.set)
    if (!marker_here(name)) env.push_back(name + "=" + value);
  if (ledger) env.push_back(fmt::format("{}={}", kRunMarkerVariable, ledger->marker()));
  return env;
}

struct Child::State {
  // The watch treats the pid as a group leader and ends the group with signal_group and SIGTERM;
  // because of the member order, the ledger entry is destroyed last.
  State(const asio::any_io_executor& ex, pid_t pid) : watch(ex, pid, Leads::Group, signal_group, SIGTERM) {}
  LedgerEntry recorded;  // first: forgotten only after the rest is gone
  ExitWatch watch;
  std::optional<asio::posix::stream_descriptor> in, out, err;
  bool end_tree_on_exit = false;
  std::chrono::milliseconds kill_grace{2000};
};

Child::Child(std::unique_ptr<State> state) : state_(std::move(state)) {}
Child::Child(Child&&) noexcept = default;
// The old state moves into a temporary whose destruction ends the old child the same way the
// destructor does, and only then is the new state taken.
Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    Child old(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

// A moved-from Child has no state, and a child that has been reaped needs nothing more. Otherwise
// the group gets SIGTERM, and the watch is left to reap it in the background with kill_grace.
Child::~Child() {
  if (!state_ || try_wait()) return;
  kill_tree(SIGTERM);
  state_->watch.reap_in_background(state_->kill_grace);
}

std::expected<Child, ProcessError> Child::spawn(const asio::any_io_executor& ex, SpawnOptions options) {
  // Preparing the image first makes its errors arrive before any descriptor or pipe is opened.
  auto image = ExecImage::prepare(std::move(options.argv), options.env);
  if (!image) return std::unexpected(image.error());
  ignore_sigpipe_once();

  const Stdio* stdios[] = {&options.stdin_, &options.stdout_, &options.stderr_};
  std::array<StreamEnds, 3> streams;
  SpawnPlan plan;
  for (int i = 0; i < 3; ++i) {
    auto ends = open_stream(*stdios[i], i);
    // An early return closes the ends already opened, because StreamEnds owns them.
    if (!ends) return std::unexpected(ends.error());
    streams[i] = std::move(*ends);
    // These dup2 actions are used only by posix_spawn; the fork path reads the same descriptors
    // from ForkPlan.fds.
    if (streams[i].child.get() >= 0) posix_spawn_file_actions_adddup2(&plan.actions, streams[i].child.get(), i);
  }
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&plan.actions, options.cwd->c_str());
  // Whatever the server has open without close-on-exec stays out of the child.
  posix_spawn_file_actions_addclosefrom_np(&plan.actions, 3);
  spawn_attributes(plan.attr, options.new_session);

  pid_t pid = -1;
  int rc = 0;
  if (options.end_with_server) {
    ForkPlan fork_plan{image->program().c_str(), image->argv(), image->envp(),
                       options.cwd ? options.cwd->c_str() : nullptr,
                       {streams[0].child.get(), streams[1].child.get(), streams[2].child.get()},
                       options.new_session, ::getpid(), -1};
    auto forked = fork_exec(fork_plan);
    if (forked) pid = *forked;
    else rc = forked.error();
  } else {
    rc = ::posix_spawn(&pid, image->program().c_str(), &plan.actions, &plan.attr, image->argv(), image->envp());
  }
  if (rc != 0) {
    std::string what = fmt::format("cannot start {}", image->name());
    // A missing working folder also shows up as ENOENT, so when cwd is not a directory the message
    // names the folder.
    if (rc == ENOENT && options.cwd && !std::filesystem::is_directory(*options.cwd))
      what = fmt::format("cannot start {} in {}", image->name(), options.cwd->string());
    return std::unexpected(errno_error(rc, what));
  }

  auto state = std::make_unique<State>(ex, pid);
  state->kill_grace = options.kill_grace;
  if (options.end_with_server) {
    if (auto ledger = installed_group_ledger()) {
      // Only children that end with the server are recorded, with their pid as the group id.
      ledger->record(pid);
      state->recorded.ledger = std::move(ledger);
      state->recorded.group = pid;
    }
  }
  // The parent's ends become asio descriptors, and release hands over ownership so the Fd no
  // longer closes them; the child's ends close when streams goes out of scope.
  if (streams[0].parent.get() >= 0) state->in.emplace(ex, streams[0].parent.release());
  if (streams[1].parent.get() >= 0) state->out.emplace(ex, streams[1].parent.release());
  if (streams[2].parent.get() >= 0) state->err.emplace(ex, streams[2].parent.release());
  return Child(std::move(state));
}

pid_t Child::pid() const { return state_->watch.pid(); }

asio::posix::stream_descriptor* Child::stdin_pipe() { return state_->in ? &*state_->in : nullptr; }
asio::posix::stream_descriptor* Child::stdout_pipe() { return state_->out ? &*state_->out : nullptr; }
asio::posix::stream_descriptor* Child::stderr_pipe() { return state_->err ? &*state_->err : nullptr; }

asio::awaitable<std::expected<void, ProcessError>> Child::write_stdin(std::string_view data) {
  // Fails with Io when stdin was not a pipe or close_stdin has already run.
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

// Resetting the optional closes the pipe, which gives the child end of file on stdin.
void Child::close_stdin() { state_->in.reset(); }

bool Child::exited() const { return state_->watch.status().has_value(); }

std::optional<ExitStatus> Child::try_wait() {
  auto& s = *state_;
  // The leader is ended but not reaped: the group id is still ours.
  if (s.end_tree_on_exit && s.watch.ended_unreaped()) signal_group(s.watch.pid(), SIGKILL);
  return s.watch.try_reap();
}

asio::awaitable<std::expected<ExitStatus, ProcessError>> Child::wait() {
  // Each wake from wait_ended is followed by another try_wait, so the loop ends only once a status
  // has been reaped, and each pass also applies end_tree_on_exit.
  while (!try_wait()) {
    auto ended = co_await state_->watch.wait_ended();
    if (!ended) co_return std::unexpected(ended.error());
  }
  co_return *state_->watch.status();
}

// Signals the whole group, so grandchildren that stayed in it are reached too.
void Child::kill_tree(int signal) { signal_group(state_->watch.pid(), signal); }

// When on, try_wait sends SIGKILL to the group once the leader has ended but before it is reaped.
void Child::end_tree_on_exit(bool on) { state_->end_tree_on_exit = on; }

}  // namespace vq_infra::process
