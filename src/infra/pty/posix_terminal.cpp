#include "infra/process/exit_watch.h"
#include "infra/process/exec_image.h"
#include "infra/pty/terminal.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vq_infra::pty {

namespace asio = boost::asio;

namespace {

// The session id of a process, from /proc; -1 when it cannot be read.
pid_t session_of(const std::filesystem::path& proc_entry) {
  std::ifstream stat(proc_entry / "stat");
  std::string line;
  if (!std::getline(stat, line)) return -1;
  // "pid (comm) state ppid pgrp session ...": comm may hold spaces and ')'.
  auto close = line.rfind(')');
  if (close == std::string::npos) return -1;
  char state;
  long ppid, pgrp, session;
  if (std::sscanf(line.c_str() + close + 1, " %c %ld %ld %ld", &state, &ppid, &pgrp, &session) != 4) return -1;
  return static_cast<pid_t>(session);
}

// A shell with job control puts each job in a process group of its own, so
// ending the session means finding every process whose session is the
// shell's. Called only while the shell is unreaped, so the id is still its.
void signal_session(pid_t sid, int signal) {
  ::kill(-sid, signal);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (session_of(entry.path()) == sid) ::kill(static_cast<pid_t>(std::stol(name)), signal);
  }
}

class PosixTerminal final : public Terminal {
 public:
  PosixTerminal(const asio::any_io_executor& ex, int master, pid_t pid, std::chrono::milliseconds grace)
      : master_(ex, master), watch_(ex, pid), grace_(grace) {}

  ~PosixTerminal() override {
    if (watch_.try_reap()) return;
    // What closing a terminal window does, then SIGKILL after the grace.
    signal_session(watch_.pid(), SIGHUP);
    watch_.reap_in_background(grace_, signal_session);
  }

  asio::awaitable<std::expected<std::size_t, ProcessError>> read_some(std::span<char> buffer) override {
    auto [ec, n] =
        co_await master_.async_read_some(asio::buffer(buffer.data(), buffer.size()), asio::as_tuple(asio::use_awaitable));
    if (n > 0 || !ec) co_return n;
    // Linux reports the closed shell side as EIO on the master.
    if (ec == asio::error::eof || ec.value() == EIO) co_return 0;
    if (ec == asio::error::operation_aborted)
      co_return std::unexpected(ProcessError{ProcessError::Kind::Cancelled, "reading the terminal was cancelled"});
    co_return std::unexpected(ProcessError{ProcessError::Kind::Io, fmt::format("reading the terminal: {}", ec.message())});
  }

  asio::awaitable<std::expected<void, ProcessError>> write(std::string_view data) override {
    auto [ec, n] = co_await asio::async_write(master_, asio::buffer(data.data(), data.size()),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted)
      co_return std::unexpected(ProcessError{ProcessError::Kind::Cancelled, "writing to the terminal was cancelled"});
    if (ec)
      co_return std::unexpected(ProcessError{ProcessError::Kind::Io, fmt::format("writing to the terminal: {}", ec.message())});
    co_return std::expected<void, ProcessError>{};
  }

  std::expected<void, ProcessError> resize(Size size) override {
    winsize ws{size.rows, size.cols, 0, 0};
    // The kernel tells the foreground job with SIGWINCH.
    if (::ioctl(master_.native_handle(), TIOCSWINSZ, &ws) != 0)
      return std::unexpected(ProcessError{ProcessError::Kind::Io, fmt::format("resizing the terminal: {}", std::strerror(errno))});
    return {};
  }

  void terminate() override {
    if (!watch_.status()) signal_session(watch_.pid(), SIGKILL);
  }

  asio::awaitable<std::expected<ExitStatus, ProcessError>> wait() override {
    while (!watch_.try_reap()) {
      auto ended = co_await watch_.wait_ended();
      if (!ended) co_return std::unexpected(ended.error());
    }
    co_return *watch_.status();
  }

  std::optional<ExitStatus> try_wait() override { return watch_.try_reap(); }

  int pid() const override { return watch_.pid(); }

 private:
  asio::posix::stream_descriptor master_;
  process::ExitWatch watch_;
  std::chrono::milliseconds grace_;
};

// Between fork and exec only async-signal-safe calls: the server has other
// threads, whose locks may be held in the copy.
[[noreturn]] void exec_shell(const char* program, char* const* argv, char* const* envp, const char* cwd) {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, nullptr);  // the server ignores it
  ::syscall(SYS_close_range, 3u, ~0u, 0u);
  if (cwd && ::chdir(cwd) != 0) ::_exit(127);
  ::execve(program, argv, envp);
  ::_exit(127);
}

}  // namespace

std::expected<std::unique_ptr<Terminal>, ProcessError> open_shell(const asio::any_io_executor& ex,
                                                                  ShellOptions options) {
  auto image = process::ExecImage::prepare(std::move(options.argv), options.env);
  if (!image) return std::unexpected(image.error());
  if (options.cwd && !std::filesystem::is_directory(*options.cwd))
    return std::unexpected(ProcessError{ProcessError::Kind::NotFound,
                                        fmt::format("no such folder: {}", options.cwd->string())});

  // Everything the child needs is built before the fork.
  char* const* argv = image->argv();
  char* const* envp = image->envp();
  std::string cwd = options.cwd ? options.cwd->string() : std::string();
  winsize ws{options.size.rows, options.size.cols, 0, 0};

  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0)
    return std::unexpected(ProcessError{ProcessError::Kind::SpawnFailed,
                                        fmt::format("cannot open a pseudo-terminal: {}", std::strerror(errno))});
  if (pid == 0) exec_shell(image->program().c_str(), argv, envp, options.cwd ? cwd.c_str() : nullptr);

  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  return std::make_unique<PosixTerminal>(ex, master, pid, options.kill_grace);
}

}  // namespace vq_infra::pty
