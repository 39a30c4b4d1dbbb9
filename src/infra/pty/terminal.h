#pragma once
// A pseudo-terminal running a shell: what the terminal endpoints talk to.
//
// The interface says nothing POSIX-specific, so a Windows pseudo-console can
// implement it later; open_shell() gives the POSIX one (forkpty, the shell
// leading a session of its own, its exit seen through a pidfd).
#include "infra/process/child.h"
#include "infra/process/error.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vq_infra::pty {

using process::ExitStatus;
using process::ProcessError;

struct Size {
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
};

struct ShellOptions {
  std::vector<std::string> argv;  // argv[0] is looked up on the shell's PATH unless it has a '/'
  std::optional<std::filesystem::path> cwd;
  process::EnvChanges env;  // applied to the server's environment for the shell only
  Size size;
  std::chrono::milliseconds kill_grace{2000};  // SIGHUP to SIGKILL when a live terminal is dropped
};

class Terminal {
 public:
  virtual ~Terminal() = default;

  // Reads what the terminal shows; 0 once the shell side has closed.
  virtual boost::asio::awaitable<std::expected<std::size_t, ProcessError>> read_some(std::span<char> buffer) = 0;
  // Types `data` into the terminal.
  virtual boost::asio::awaitable<std::expected<void, ProcessError>> write(std::string_view data) = 0;
  virtual std::expected<void, ProcessError> resize(Size size) = 0;
  // Ends every process of the terminal's session at once.
  virtual void terminate() = 0;
  // Waits for the shell to exit and reaps it.
  virtual boost::asio::awaitable<std::expected<ExitStatus, ProcessError>> wait() = 0;
  virtual std::optional<ExitStatus> try_wait() = 0;
  virtual int pid() const = 0;
};

std::expected<std::unique_ptr<Terminal>, ProcessError> open_shell(const boost::asio::any_io_executor& ex,
                                                                  ShellOptions options);

}  // namespace vq_infra::pty
