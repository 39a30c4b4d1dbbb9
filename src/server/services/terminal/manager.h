#pragma once
// The server's interactive shells: one pseudo-terminal per session, with a
// reader that forwards what the shell writes and a watcher that reports its
// exit. Sessions run on the executor of the connection that made them;
// what they produce goes to that connection through the two sinks it gives.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "server/services/terminal/protocol.h"

namespace vq_server::services::terminal {

// Takes one chunk of decoded output; false once it can take no more.
using OutputSink = std::function<boost::asio::awaitable<bool>(std::string)>;
using ExitSink = std::function<boost::asio::awaitable<void>(ExitData)>;

struct TerminalSession;

// The shell a new session runs: TERMINAL_SHELL when set (even empty), else
// $SHELL when set and not empty, else /bin/bash when it exists, else /bin/sh.
std::string choose_shell();

// Decodes a byte stream as UTF-8 chunk by chunk: a character split between
// two chunks is carried over whole; invalid bytes become U+FFFD.
class Utf8Stream {
 public:
  std::string decode(std::string bytes);
  // What is left at the end of the stream.
  std::string finish();

 private:
  std::string pending_;
};

}  // namespace vq_server::services::terminal

namespace vq_server {

// How many shells may run at once: a page or a client in a loop must not be
// able to fill the machine with them.
struct TerminalLimits {
  std::size_t per_connection = 16;
  std::size_t total = 64;
  // MAX_TERMINALS_PER_CONNECTION and MAX_TERMINALS (positive whole numbers).
  static TerminalLimits from_env();
};

struct TerminalManager {
  using StatusData = services::terminal::StatusData;

  explicit TerminalManager(TerminalLimits limits = {}) : limits_(limits) {}

  // Starts a shell in a new pseudo-terminal on `ex`; `open_on_connection` is
  // the number of shells the asking connection already runs. Failure texts:
  // "Failed to open PTY", "Failed to spawn shell in PTY", and the two limits'
  // "Too many terminals ...".
  std::expected<StatusData, std::string> create_session(const boost::asio::any_io_executor& ex,
                                                        const std::string& workspace_path, std::uint16_t cols,
                                                        std::uint16_t rows, services::terminal::OutputSink output,
                                                        services::terminal::ExitSink exit,
                                                        std::size_t open_on_connection = 0);
  bool has_session(const std::string& session_id) const { return find(session_id) != nullptr; }
  // Call on the session's executor.
  boost::asio::awaitable<void> write_input(std::string session_id, std::string text);
  std::expected<void, std::string> resize(const std::string& session_id, std::uint16_t cols, std::uint16_t rows);
  // Removes the session and ends every process of its terminal session.
  void close_session(const std::string& session_id);

  std::size_t session_count() const;

  // The session table; shared with every session's exit watcher, which
  // removes its session when the shell ends.
  struct Table {
    mutable std::mutex mutex;
    std::map<std::string, std::shared_ptr<services::terminal::TerminalSession>> sessions;
    std::size_t starting = 0;  // counted against the limit while their shell starts
  };

 private:
  TerminalLimits limits_;
  std::shared_ptr<services::terminal::TerminalSession> find(const std::string& id) const;
  std::shared_ptr<Table> table_ = std::make_shared<Table>();
};

}  // namespace vq_server
