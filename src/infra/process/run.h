#pragma once
// Runs a program to the end and collects what it printed.
//
//   auto out = co_await vq_infra::process::run({"git", "status", "--porcelain"},
//                                              {.cwd = root, .timeout = 30s});
//
// stdout and stderr are drained together, so a child can never stall on a
// full pipe. The run ends when the child exits: a grandchild that keeps a
// pipe open is read for `drain_after_exit` more and then left behind.
// A timeout or a cancellation ends the child's whole process group
// (SIGTERM, then SIGKILL after `kill_grace`). Cancellation comes through the
// awaiting coroutine's Asio cancellation slot or through `stop`.
#include "infra/process/child.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace vq_infra::process {

// Output kept in memory: all of it up to the cap; past the cap, the first and
// the last half of the cap, and how many bytes there were in all.
struct CapturedOutput {
  std::string head;
  std::string tail;  // head + tail is all of it unless truncated
  std::uint64_t total_bytes = 0;

  bool truncated() const { return total_bytes > head.size() + tail.size(); }
  // head + tail; where `truncated()`, `marker` goes between them.
  std::string text(std::string_view marker = {}) const;
};

struct RunOptions {
  std::optional<std::filesystem::path> cwd;
  EnvChanges env;
  std::optional<std::string> stdin_text;  // without it the child's stdin is /dev/null
  std::optional<std::chrono::milliseconds> timeout;  // counted from the start
  std::stop_token stop;
  std::size_t max_output_bytes = 8 * 1024 * 1024;  // per stream
  std::chrono::milliseconds drain_after_exit{200};
  std::chrono::milliseconds kill_grace{2000};
  bool new_session = false;
  // When set, stdout is handed here chunk by chunk as it is read, on the
  // run's strand, and RunOutput::stdout_ stays empty: for output worked on
  // while the program still writes it. It must not throw.
  std::function<void(std::string_view)> on_stdout;
};

struct RunOutput {
  ExitStatus status;
  CapturedOutput stdout_;
  CapturedOutput stderr_;
  bool timed_out = false;  // the timeout ended the child's tree
};

// Fails only when the program cannot be started, or with Kind::Cancelled
// once a cancelled run's tree has been ended. A timeout is a RunOutput with
// `timed_out` set, so the caller keeps what was printed.
boost::asio::awaitable<std::expected<RunOutput, ProcessError>> run(std::vector<std::string> argv,
                                                                   RunOptions options = {});

}  // namespace vq_infra::process
