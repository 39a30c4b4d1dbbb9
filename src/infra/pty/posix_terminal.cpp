#include "infra/process/exit_watch.h"
#include "infra/process/exec_image.h"
#include "infra/pty/terminal.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace vq_infra::pty {

namespace asio = boost::asio;

namespace {

// The session id of a process, from /proc; -1 when it cannot be read.
pid_t session_of(const std::filesystem::path& proc_entry) {
  std::ifstream stat(proc_entry / "stat");  // server-owned: /proc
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

// Reads the terminal on a thread of its own, the way a plain program reading
// its own pty does. Reading a pty moves at most a few KiB per call and each
// call waits on the kernel's own worker, so a reader that also encodes and
// sends what it read leaves the shell waiting; here the shell's output is
// read while the event loop sends the previous part. At most kMaxHeld bytes
// wait unread by the server, so a slow client still slows the shell down.
class OutputPump {
 public:
  static constexpr std::size_t kReadSize = 64 * 1024;
  static constexpr std::size_t kMaxHeld = 1024 * 1024;

  OutputPump(const asio::any_io_executor& ex, int master)
      // Close-on-exec from the start: a child another thread starts must not
      // hold the terminal open.
      : shared_(std::make_shared<Shared>(ex)),
        fd_(::fcntl(master, F_DUPFD_CLOEXEC, 0)),
        stop_(::eventfd(0, EFD_CLOEXEC)) {
    if (fd_ < 0 || stop_ < 0) {
      std::lock_guard lock(shared_->mutex);
      shared_->error = ProcessError{ProcessError::Kind::Io, fmt::format("reading the terminal: {}", std::strerror(errno))};
      shared_->ended = true;
      return;
    }
    thread_ = std::thread([this] { run(); });
  }

  ~OutputPump() {
    if (thread_.joinable()) {
      {
        std::lock_guard lock(shared_->mutex);
        shared_->stopping = true;
      }
      shared_->room.notify_all();
      const std::uint64_t one = 1;
      [[maybe_unused]] auto ignored = ::write(stop_, &one, sizeof one);
      thread_.join();
    }
    if (fd_ >= 0) ::close(fd_);
    if (stop_ >= 0) ::close(stop_);
  }

  asio::awaitable<std::expected<std::size_t, ProcessError>> read_some(std::span<char> buffer) {
    auto shared = shared_;
    while (true) {
      shared->woken = false;
      {
        std::lock_guard lock(shared->mutex);
        if (shared->held.size() > shared->taken) {
          const std::size_t n = std::min(buffer.size(), shared->held.size() - shared->taken);
          std::memcpy(buffer.data(), shared->held.data() + shared->taken, n);
          shared->taken += n;
          if (shared->taken == shared->held.size()) {
            shared->held.clear();
            shared->taken = 0;
          }
          shared->room.notify_one();
          co_return n;
        }
        if (shared->ended) {
          if (shared->error) co_return std::unexpected(*shared->error);
          co_return 0;
        }
        shared->waiting = true;
      }
      // The thread wakes us through the executor, after this wait has begun:
      // nothing runs on the executor between the look above and the wait.
      co_await shared->ready.async_wait(asio::as_tuple(asio::use_awaitable));
      if (!shared->woken) {
        std::lock_guard lock(shared->mutex);
        shared->waiting = false;
        co_return std::unexpected(ProcessError{ProcessError::Kind::Cancelled, "reading the terminal was cancelled"});
      }
    }
  }

 private:
  struct Shared {
    explicit Shared(const asio::any_io_executor& ex) : ready(ex, asio::steady_timer::time_point::max()) {}
    std::mutex mutex;
    std::condition_variable room;
    std::string held;       // read and not yet taken
    std::size_t taken = 0;  // the taken front of `held`
    bool ended = false;
    bool stopping = false;  // the pump is being destroyed
    bool waiting = false;   // a reader waits on `ready`
    std::optional<ProcessError> error;
    // Touched on the executor only.
    asio::steady_timer ready;
    bool woken = false;
  };

  // Wakes a waiting reader on its executor.
  void wake(std::unique_lock<std::mutex>& lock) {
    if (!shared_->waiting) return;
    shared_->waiting = false;
    lock.unlock();
    asio::post(shared_->ready.get_executor(), [weak = std::weak_ptr<Shared>(shared_)] {
      if (auto shared = weak.lock()) {
        shared->woken = true;
        shared->ready.cancel();
      }
    });
  }

  void run() {
    auto buffer = std::make_unique_for_overwrite<char[]>(kReadSize);
    while (true) {
      {
        std::unique_lock lock(shared_->mutex);
        shared_->room.wait(lock, [&] { return shared_->held.size() - shared_->taken < kMaxHeld || shared_->stopping; });
        if (shared_->stopping) return;
      }
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return finish(ProcessError{ProcessError::Kind::Io, fmt::format("reading the terminal: {}", std::strerror(errno))});
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      const ssize_t n = ::read(fd_, buffer.get(), kReadSize);
      if (n > 0) {
        std::unique_lock lock(shared_->mutex);
        shared_->held.append(buffer.get(), static_cast<std::size_t>(n));
        wake(lock);
        continue;
      }
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // Linux reports the closed shell side as EIO on the master.
      if (n == 0 || errno == EIO) return finish(std::nullopt);
      return finish(ProcessError{ProcessError::Kind::Io, fmt::format("reading the terminal: {}", std::strerror(errno))});
    }
  }

  void finish(std::optional<ProcessError> error) {
    std::unique_lock lock(shared_->mutex);
    shared_->error = std::move(error);
    shared_->ended = true;
    wake(lock);
  }

  std::shared_ptr<Shared> shared_;
  int fd_ = -1;
  int stop_ = -1;
  std::thread thread_;
};

class PosixTerminal final : public Terminal {
 public:
  PosixTerminal(const asio::any_io_executor& ex, int master, pid_t pid, std::chrono::milliseconds grace)
      : executor_(ex), master_{master}, pump_(ex, master), watch_(ex, pid, process::Leads::Session, signal_session, SIGHUP), grace_(grace) {
    // Written without blocking; the loop watches the descriptor only while
    // the shell leaves no room for input (see write).
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  }

  ~PosixTerminal() override {
    if (watch_.try_reap()) return;
    // What closing a terminal window does, then SIGKILL after the grace.
    signal_session(watch_.pid(), SIGHUP);
    watch_.reap_in_background(grace_);
  }

  asio::awaitable<std::expected<std::size_t, ProcessError>> read_some(std::span<char> buffer) override {
    return pump_.read_some(buffer);
  }

  asio::awaitable<std::expected<void, ProcessError>> write(std::string_view data) override {
    while (!data.empty()) {
      const ssize_t n = ::write(master_.fd, data.data(), data.size());
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN)
        co_return std::unexpected(ProcessError{ProcessError::Kind::Io, fmt::format("writing to the terminal: {}", std::strerror(errno))});
      // A descriptor the loop watched all the time would wake it for every
      // piece of output the pump reads; it is watched for this wait only.
      struct Watch {
        asio::posix::stream_descriptor descriptor;
        ~Watch() { descriptor.release(); }
      } watch{asio::posix::stream_descriptor(executor_, master_.fd)};
      auto [ec] = co_await watch.descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                                                       asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted)
        co_return std::unexpected(ProcessError{ProcessError::Kind::Cancelled, "writing to the terminal was cancelled"});
      if (ec)
        co_return std::unexpected(ProcessError{ProcessError::Kind::Io, fmt::format("writing to the terminal: {}", ec.message())});
    }
    co_return std::expected<void, ProcessError>{};
  }

  std::expected<void, ProcessError> resize(Size size) override {
    winsize ws{size.rows, size.cols, 0, 0};
    // The kernel tells the foreground job with SIGWINCH.
    if (::ioctl(master_.fd, TIOCSWINSZ, &ws) != 0)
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
  struct OwnedFd {
    int fd;
    ~OwnedFd() { ::close(fd); }
  };
  asio::any_io_executor executor_;
  OwnedFd master_;   // written from the event loop
  OutputPump pump_;  // read by a thread of its own; ends before master_ closes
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
