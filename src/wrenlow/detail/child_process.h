#pragma once
// A child process with piped standard streams, in its own process group, with
// its environment given only to the child. Until the platform layer offers a
// process runner, the client keeps this small one of its own.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "wrenlow/detail/signal.h"

namespace wrenlow::detail {

struct SpawnRequest {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::optional<std::filesystem::path> cwd;
  std::vector<std::pair<std::string, std::string>> env;  // applied over the inherited environment
};

// Exit bookkeeping shared by the child handle and its exit watcher.
struct ExitState : SignalCore {
  bool exited = false;
  int status = 0;  // as from waitpid
};

class ChildProcess {
 public:
  // Starts the child and its exit watcher on `ex`. The error is the OS error text.
  static std::expected<ChildProcess, std::string> spawn(const SpawnRequest& request,
                                                        const asio::any_io_executor& ex);
  ChildProcess(ChildProcess&&) = default;
  ChildProcess& operator=(ChildProcess&&) = default;
  ~ChildProcess();

  int pid() const { return pid_; }
  // The streams; each can be taken once.
  std::optional<asio::posix::stream_descriptor> take_stdin();
  std::optional<asio::posix::stream_descriptor> take_stdout();
  std::optional<asio::posix::stream_descriptor> take_stderr();
  std::shared_ptr<ExitState> exit_state() const { return exit_; }

  // Sends SIGKILL to the whole process group (the child and its descendants).
  void kill_tree() const;
  // Waits until the child has exited and been reaped; gives its wait status.
  asio::awaitable<int> wait();

 private:
  ChildProcess() = default;
  int pid_ = -1;
  std::optional<asio::posix::stream_descriptor> stdin_, stdout_, stderr_;
  std::shared_ptr<ExitState> exit_;
  bool released_ = false;
};

// Waits until `exit` records the child's exit; false when cancelled first.
asio::awaitable<bool> wait_exited(std::shared_ptr<ExitState> exit);

// Runs a program to completion within `seconds`, giving its standard output.
// The error is "timeout" or the OS error text; the exit status is not looked at.
asio::awaitable<std::expected<std::string, std::string>> run_capture(const SpawnRequest& request,
                                                                    const asio::any_io_executor& ex,
                                                                    int seconds);

}  // namespace wrenlow::detail
