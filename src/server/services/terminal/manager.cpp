#include "server/services/terminal/manager.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <utility>

#include "infra/log/log.h"
#include "infra/process/secret_settings.h"
#include "infra/pty/terminal.h"
#include "infra/text/debug_form.h"
#include "infra/text/utf8.h"

namespace vq_server::services::terminal {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace pty = vq_infra::pty;
constexpr const char* kTarget = "vq_server::services::terminal::manager";
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kMaxQueued = 1024 * 1024;
// How long the exit report waits for the reader to pass on the shell's last
// output. Nothing orders a shell's last output against its exit report; the
// short wait (it ends as soon as the reader reaches the end of the output)
// lets the output come first, as a client reading both expects.
constexpr auto kOutputDrainGrace = std::chrono::milliseconds(200);

struct TerminalSession {
  std::string id;
  std::string workspace_path;
  std::unique_ptr<pty::Terminal> terminal;
  std::uint32_t pid = 0;
  pty::Size size;
  std::atomic<bool> reader_done = false;  // also read by close_session, from any thread
  std::atomic<bool> shell_ended = false;  // reaped by the exit watcher, or its tree ended by a close
  asio::steady_timer reader_finished;  // cancelled when the reader ends

  TerminalSession(const asio::any_io_executor& ex) : reader_finished(ex, asio::steady_timer::time_point::max()) {}
  // A record let go while its shell may still run takes the shell with it.
  // One whose shell has ended never signals: its pid may be another's now.
  ~TerminalSession() {
    if (shell_ended || !terminal) return;
    VQ_INFO(kTarget, "Dropping session {}, killing process {}", id, pid);
    terminal->terminate();
  }
};

namespace {

std::string new_session_id() {
  thread_local boost::uuids::random_generator generator;
  std::string hex;
  for (char c : boost::uuids::to_string(generator()))
    if (c != '-') hex += c;
  return "term_" + hex.substr(0, 8);
}

std::optional<std::string> env(const char* name) {
  const char* v = vq_infra::process::env_setting(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The workspace when it is a folder, else the home folder, else our own;
// relative paths are taken against our working folder.
fs::path working_folder(const std::string& workspace_path) {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  fs::path wanted = workspace_path.empty() ? fs::path() : fs::absolute(workspace_path, ec);
  if (!workspace_path.empty() && fs::is_directory(wanted, ec)) return wanted;
  if (auto home = env("HOME"); home && !home->empty() && fs::is_directory(*home, ec)) return *home;
  return cwd;
}

// Bytes at the end of `s` that begin a character not yet complete.
std::size_t incomplete_tail(std::string_view s) {
  const std::size_t n = s.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto b = static_cast<unsigned char>(s[n - back]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    std::size_t need = 0;
    if ((b & 0xE0) == 0xC0) need = 2;
    else if ((b & 0xF0) == 0xE0) need = 3;
    else if ((b & 0xF8) == 0xF0) need = 4;
    return need > back ? back : 0;
  }
  return 0;
}

std::string preview(const std::string& text) {
  if (text.size() <= 200) return text;
  std::size_t cut = 200;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

// What the reader has taken from the terminal and the sender not yet sent.
// Both run on the session's executor, one thread, so plain fields will do;
// a timer that never expires serves as each side's wake-up call.
struct OutputQueue {
  std::string bytes;
  bool reader_done = false;  // the terminal closed or failed
  bool sender_done = false;  // the connection can take no more
  asio::steady_timer wake_sender;
  asio::steady_timer wake_reader;

  explicit OutputQueue(const asio::any_io_executor& ex)
      : wake_sender(ex, asio::steady_timer::time_point::max()), wake_reader(ex, asio::steady_timer::time_point::max()) {}
};

asio::awaitable<void> sleep_until_woken(asio::steady_timer& timer) {
  boost::system::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// Sends what the reader gathered, all of it as one message, as soon as the
// previous message is written: a fast shell fills large messages while the
// socket is busy, a keystroke's echo goes out alone and at once.
asio::awaitable<void> send_output(std::shared_ptr<TerminalSession> session, std::shared_ptr<OutputQueue> queue,
                                  OutputSink output) {
  Utf8Stream decoder;
  bool open = true;
  while (true) {
    while (queue->bytes.empty() && !queue->reader_done) co_await sleep_until_woken(queue->wake_sender);
    if (queue->bytes.empty()) break;
    std::string bytes = std::exchange(queue->bytes, {});
    queue->wake_reader.cancel();
    const std::size_t read = bytes.size();
    std::string text = decoder.decode(std::move(bytes));
    if (text.empty()) continue;
    VQ_DEBUG(kTarget, "PTY output ({} bytes): {}", read, preview(text));
    auto sending = output(std::move(text));
    if (!co_await std::move(sending)) {
      VQ_WARN(kTarget, "Output channel closed for session {}", session->id);
      open = false;
      break;
    }
  }
  if (open) {
    std::string rest = decoder.finish();
    if (!rest.empty()) {
      auto sending = output(std::move(rest));
      co_await std::move(sending);
    }
  }
  queue->sender_done = true;
  queue->wake_reader.cancel();
  VQ_INFO(kTarget, "PTY reader task exited for session {}", session->id);
  session->reader_done = true;
  session->reader_finished.cancel();
}

// Reads the terminal in large pieces while the sender writes, so the socket
// and the terminal are busy at the same time. At most kMaxQueued bytes wait
// unsent: a slow client slows the shell down instead of filling memory.
asio::awaitable<void> read_output(std::shared_ptr<TerminalSession> session, OutputSink output) {
  const auto ex = co_await asio::this_coro::executor;
  auto queue = std::make_shared<OutputQueue>(ex);
  asio::co_spawn(ex, send_output(session, queue, std::move(output)), asio::detached);
  auto buffer = std::make_unique_for_overwrite<char[]>(kReadChunk);
  while (true) {
    while (queue->bytes.size() >= kMaxQueued && !queue->sender_done) co_await sleep_until_woken(queue->wake_reader);
    if (queue->sender_done) break;
    auto reading = session->terminal->read_some(std::span<char>(buffer.get(), kReadChunk));
    auto n = co_await std::move(reading);
    if (!n) {
      VQ_ERROR(kTarget, "PTY read error for session {}: {}", session->id, n.error().message);
      break;
    }
    if (*n == 0) {
      VQ_INFO(kTarget, "PTY reader EOF for session {}", session->id);
      break;
    }
    if (queue->sender_done) break;
    queue->bytes.append(buffer.get(), *n);
    queue->wake_sender.cancel();
  }
  queue->reader_done = true;
  queue->wake_sender.cancel();
}

asio::awaitable<void> watch_exit(std::shared_ptr<TerminalSession> session,
                                 std::weak_ptr<TerminalManager::Table> table, ExitSink exit) {
  auto status = co_await session->terminal->wait();
  session->shell_ended = true;
  if (!status) {
    VQ_ERROR(kTarget, "Failed to wait for child process: {}", status.error().message);
    co_return;
  }
  // Let the reader pass on what the shell wrote last before the exit goes out.
  if (!session->reader_done) {
    session->reader_finished.expires_after(kOutputDrainGrace);
    boost::system::error_code ignored;
    co_await session->reader_finished.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  const std::int32_t code = status->code ? *status->code : (status->signal ? 128 + *status->signal : -1);
  VQ_INFO(kTarget, "Child process exited for session {} with code {}", session->id, code);
  if (exit) {
    ExitData data{session->id, code,
                  code != 0 ? fmt::format("Shell process exited with error code {}", code)
                            : fmt::format("Shell process exited normally (code {})", code)};
    auto reporting = exit(std::move(data));
    co_await std::move(reporting);
  }
  if (auto t = table.lock()) {
    std::lock_guard lock(t->mutex);
    auto it = t->sessions.find(session->id);
    if (it != t->sessions.end() && it->second == session) t->sessions.erase(it);
  }
  VQ_INFO(kTarget, "Session {} cleaned up", session->id);
}

}  // namespace

std::string choose_shell() {
  if (auto shell = env("TERMINAL_SHELL")) return *shell;
  if (auto shell = env("SHELL"); shell && !shell->empty()) return *shell;
  std::error_code ec;
  if (fs::exists("/bin/bash", ec)) return "/bin/bash";
  return "/bin/sh";
}

std::string Utf8Stream::decode(std::string bytes) {
  if (!pending_.empty()) bytes.insert(0, std::exchange(pending_, {}));
  const std::size_t keep = incomplete_tail(bytes);
  pending_.assign(bytes, bytes.size() - keep);
  bytes.resize(bytes.size() - keep);
  // Terminal output is nearly always valid: then the bytes are the text.
  if (!vq_infra::text::is_valid_utf8(bytes)) bytes = vq_infra::text::utf8_lossy(bytes);
  return bytes;
}

std::string Utf8Stream::finish() {
  std::string text = vq_infra::text::utf8_lossy(pending_);
  pending_.clear();
  return text;
}

}  // namespace vq_server::services::terminal

namespace vq_server {

using namespace services::terminal;

namespace {

std::size_t positive_env(const char* name, std::size_t fallback) {
  const char* v = vq_infra::process::env_setting(name);
  if (!v) return fallback;
  std::size_t n = 0;
  std::string_view text(v);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec == std::errc() && end == text.data() + text.size() && n > 0) return n;
  VQ_WARN(kTarget, "Ignoring {}={}: not a positive whole number", name, text);
  return fallback;
}

}  // namespace

TerminalLimits TerminalLimits::from_env() {
  TerminalLimits limits;
  limits.per_connection = positive_env("MAX_TERMINALS_PER_CONNECTION", limits.per_connection);
  limits.total = positive_env("MAX_TERMINALS", limits.total);
  return limits;
}

std::expected<TerminalManager::StatusData, std::string> TerminalManager::create_session(
    const boost::asio::any_io_executor& ex, const std::string& workspace_path, std::uint16_t cols,
    std::uint16_t rows, OutputSink output, ExitSink exit, std::size_t open_on_connection) {
  if (open_on_connection >= limits_.per_connection) {
    VQ_WARN(kTarget, "Refused a terminal: {} already open on this connection", open_on_connection);
    return std::unexpected(fmt::format("Too many terminals on this connection (at most {})", limits_.per_connection));
  }
  {
    std::lock_guard lock(table_->mutex);
    if (table_->sessions.size() + table_->starting >= limits_.total) {
      VQ_WARN(kTarget, "Refused a terminal: {} already open", table_->sessions.size() + table_->starting);
      return std::unexpected(fmt::format("Too many terminals open (at most {})", limits_.total));
    }
    ++table_->starting;
  }
  struct StartingSlot {
    Table& table;
    ~StartingSlot() {
      std::lock_guard lock(table.mutex);
      --table.starting;
    }
  } slot{*table_};
  const std::string id = new_session_id();
  VQ_INFO(kTarget, "Creating terminal session: {} at {} ({}x{})", id, workspace_path, cols, rows);
  const std::string shell = choose_shell();
  VQ_INFO(kTarget, "Using shell: {}", shell);
  std::vector<std::string> argv = {shell};
  const std::string lowered = lower(shell);
  if (lowered.find("powershell") != std::string::npos || lowered.find("pwsh") != std::string::npos) {
    argv.insert(argv.end(), {"-NoLogo", "-NoExit"});
  }
  auto opened = pty::open_shell(ex, {.argv = std::move(argv), .cwd = working_folder(workspace_path), .size = {cols, rows}});
  if (!opened) {
    VQ_DEBUG(kTarget, "Shell start failed: {}", opened.error().message);
    if (opened.error().message.starts_with("cannot open a pseudo-terminal")) return std::unexpected("Failed to open PTY");
    return std::unexpected("Failed to spawn shell in PTY");
  }
  auto session = std::make_shared<TerminalSession>(ex);
  session->id = id;
  session->workspace_path = workspace_path;
  session->terminal = std::move(*opened);
  session->pid = static_cast<std::uint32_t>(session->terminal->pid());
  session->size = {cols, rows};
  VQ_INFO(kTarget, "Spawned shell: {} in {} (PID: {})", shell, workspace_path, session->pid);
  {
    std::lock_guard lock(table_->mutex);
    table_->sessions[id] = session;
  }
  if (output) {
    asio::co_spawn(ex, read_output(session, std::move(output)), asio::detached);
  } else {
    session->reader_done = true;
  }
  asio::co_spawn(ex, watch_exit(session, table_, std::move(exit)), asio::detached);
  return StatusData{id, workspace_path, session->pid, "connected"};
}

std::shared_ptr<TerminalSession> TerminalManager::find(const std::string& id) const {
  std::lock_guard lock(table_->mutex);
  auto it = table_->sessions.find(id);
  return it == table_->sessions.end() ? nullptr : it->second;
}

boost::asio::awaitable<void> TerminalManager::write_input(std::string session_id, std::string text) {
  auto session = find(session_id);
  if (!session) {
    VQ_WARN(kTarget, "Session not found: {}", session_id);
    co_return;
  }
  auto written = co_await session->terminal->write(text);
  if (!written) {
    VQ_ERROR(kTarget, "Failed to write to session {}: {}", session_id, written.error().message);
  } else {
    VQ_DEBUG(kTarget, "Wrote {} bytes to session {}: {}", text.size(), session_id, vq_infra::text::debug_str(text));
  }
}

std::expected<void, std::string> TerminalManager::resize(const std::string& session_id, std::uint16_t cols,
                                                         std::uint16_t rows) {
  auto session = find(session_id);
  if (!session) {
    VQ_WARN(kTarget, "Session not found for resize: {}", session_id);
    return std::unexpected("Session not found");
  }
  auto resized = session->terminal->resize({cols, rows});
  if (!resized) return std::unexpected(resized.error().message);
  session->size = {cols, rows};
  VQ_INFO(kTarget, "Resized session {} to {}x{}", session_id, cols, rows);
  return {};
}

void TerminalManager::close_session(const std::string& session_id) {
  std::shared_ptr<TerminalSession> session;
  {
    std::lock_guard lock(table_->mutex);
    auto it = table_->sessions.find(session_id);
    if (it != table_->sessions.end()) {
      session = std::move(it->second);
      table_->sessions.erase(it);
    }
  }
  if (!session) {
    VQ_WARN(kTarget, "Session not found for close: {}", session_id);
    return;
  }
  VQ_INFO(kTarget, "Closing session: {}", session_id);
  if (!session->reader_done) VQ_INFO(kTarget, "Aborting PTY reader task for session {}", session_id);
  VQ_INFO(kTarget, "Killing process {} for session {}", session->pid, session_id);
  // Only signals while the shell is unreaped, so a reused pid is never hit;
  // the reader then sees the terminal close and the watcher reaps the shell.
  session->terminal->terminate();
  session->shell_ended = true;
}

std::size_t TerminalManager::session_count() const {
  std::lock_guard lock(table_->mutex);
  return table_->sessions.size();
}

}  // namespace vq_server
