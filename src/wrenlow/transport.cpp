/*
 * Runs the Claude Code CLI as a child process and links it to the rest of the client through
 * channels. connect spawns the child on a strand and starts four tasks: an exit watcher, a stdin
 * writer fed by queue_line, a stdout reader that routes control lines to the control channels and
 * decodes the rest into messages for a MessageBroadcast, and a stderr collector that logs and
 * finally reports the error output. Callers read control answers through receive_control_response
 * and take_sdk_control_receiver, and messages through receive_messages. disconnect drops the stdin
 * sender, kills the process tree and waits for the exit watcher.
 */
#include "wrenlow/transport.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <csignal>
#include <array>
#include <charconv>

#include "infra/log/log.h"
#include "infra/process/run.h"
#include "wrenlow/command.h"

namespace wrenlow {

using detail::Receiver;
using detail::Sender;
using boost::system::error_code;

namespace detail {
// Resumes once the exit watcher started by connect has set exited and notified; disconnect relies
// on this to know that the child was reaped.
asio::awaitable<bool> wait_exited(std::shared_ptr<ExitState> exit) {
  co_return co_await exit->wait_until([&] { return exit->exited; });
}
}  // namespace detail

// --- Broadcast ---

Receiver<Message> MessageBroadcast::subscribe() {
  // Each subscriber gets its own bounded channel of the broadcast's capacity and sees only
  // messages published after it subscribed.
  auto [tx, rx] = detail::make_channel<Message>(capacity_);
  std::lock_guard lock(mutex_);
  subscribers_.push_back(std::move(tx));
  return std::move(rx);
}

asio::awaitable<void> MessageBroadcast::publish(const Message& message) {
  std::vector<Sender<Message>> targets;
  {
    std::lock_guard lock(mutex_);
    // The list is copied so that the sends, which may wait on a full channel, run without holding
    // mutex_ and without blocking subscribe.
    targets = subscribers_;
  }
  for (auto& target : targets) {
    // A failed send means that this receiver was dropped; every sender whose receiver is gone is
    // erased then, not only this one.
    if (!co_await target.send(message)) {
      // The subscriber is gone: forget it.
      std::lock_guard lock(mutex_);
      std::erase_if(subscribers_, [&](const Sender<Message>& s) { return !s.receiver_alive(); });
    }
  }
}

void MessageBroadcast::close() {
  // dropped is declared before the lock, so the senders are destroyed after mutex_ is released;
  // losing them ends every subscriber's stream.
  std::vector<Sender<Message>> dropped;
  std::lock_guard lock(mutex_);
  dropped.swap(subscribers_);
}

// Copies share one counter that starts at 1, so the broadcast is closed exactly when the last copy
// is destroyed.
MessagePublisher::MessagePublisher(std::shared_ptr<MessageBroadcast> b)
    : broadcast_(std::move(b)), count_(std::make_shared<std::atomic<int>>(1)) {}
MessagePublisher::MessagePublisher(const MessagePublisher& other)
    : broadcast_(other.broadcast_), count_(other.count_) {
  ++*count_;
}
MessagePublisher::~MessagePublisher() {
  if (count_ && --*count_ == 0) broadcast_->close();
}

namespace transport::subprocess {
namespace {

constexpr const char* kTarget = "wrenlow::transport::subprocess";
using namespace asio::experimental::awaitable_operators;

// The child's two output pipes and whether it has exited. Everything that
// touches them runs on the connection's strand.
struct OutputPipes {
  asio::posix::stream_descriptor out;
  asio::posix::stream_descriptor err;
  // Set by the exit watcher; from then on the readers drain what is left instead of waiting.
  bool child_gone = false;
};

// Reads one output stream line by line. When the child has exited, whatever
// is already in the pipe is still read, but the reader no longer waits for a
// descendant that keeps the pipe open: the exit watcher cancels the pending
// read and the reader drains what is left without waiting.
class LineReader {
 public:
  LineReader(std::shared_ptr<OutputPipes> pipes, bool stderr_pipe) : pipes_(std::move(pipes)), err_(stderr_pipe) {}

  // Returns complete lines in order; once the stream has ended, an unterminated remainder comes
  // back as one last line, then nullopt.
  asio::awaitable<std::optional<std::string>> next() {
    while (lines_.empty()) {
      if (ended_) {
        if (pending_.empty()) co_return std::nullopt;
        lines_.push_back(std::exchange(pending_, {}));
        break;
      }
      co_await fill();
    }
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    co_return line;
  }

 private:
  asio::posix::stream_descriptor& pipe() { return err_ ? pipes_->err : pipes_->out; }

  asio::awaitable<void> fill() {
    if (pipes_->child_gone) {
      drain();
      co_return;
    }
    // Bytes that arrive together with an error are still taken before the error is looked at.
    auto [ec, n] = co_await pipe().async_read_some(asio::buffer(buf_), asio::as_tuple(asio::use_awaitable));
    take(std::string_view(buf_.data(), n));
    // An abort caused by the exit watcher's cancel switches to draining; any other error, end of
    // file included, ends the stream.
    if (ec == asio::error::operation_aborted && pipes_->child_gone) {
      drain();
    } else if (ec) {
      ended_ = true;
    }
  }

  // Reads what the pipe already holds, without waiting, then ends.
  void drain() {
    error_code ec;
    // Non-blocking mode makes read_some fail with would-block instead of waiting once the pipe is
    // empty; that error, like end of file, stops the loop.
    pipe().non_blocking(true, ec);
    while (!ec) {
      std::size_t n = pipe().read_some(asio::buffer(buf_), ec);
      take(std::string_view(buf_.data(), n));
    }
    ended_ = true;
  }

  // split_lines keeps the unfinished tail in pending_ from one chunk to the next.
  void take(std::string_view chunk) {
    for (auto& line : split_lines(pending_, chunk)) lines_.push_back(std::move(line));
  }

  std::shared_ptr<OutputPipes> pipes_;
  bool err_;
  std::array<char, 8192> buf_{};
  std::string pending_;
  std::deque<std::string> lines_;
  bool ended_ = false;
};

// Spaces, tabs, CR, LF, form feed and vertical tab count as blank, and so does an empty line.
bool is_blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

// Writes queued lines to the child's stdin until the channel ends or a write fails, then closes
// the pipe so that the child sees the end of its input.
asio::awaitable<void> stdin_writer(asio::posix::stream_descriptor pipe, Receiver<std::string> lines) {
  VQ_DEBUG(kTarget, "Stdin handler started");
  while (auto line = co_await lines.receive()) {
    VQ_DEBUG(kTarget, "Received line from channel: {}", *line);
    // The line and its newline go out in one write, so a reader never sees
    // a line without its end.
    line->push_back('\n');
    auto [ec, n] = co_await asio::async_write(pipe, asio::buffer(*line), asio::as_tuple(asio::use_awaitable));
    // The newline is taken off again only so that the log shows the line as it was queued.
    line->pop_back();
    if (ec) {
      VQ_ERROR(kTarget, "Failed to write to stdin: {}", ec.message());
      break;
    }
    VQ_DEBUG(kTarget, "Successfully sent to Claude process: {}", *line);
  }
  VQ_DEBUG(kTarget, "Stdin handler ended");
  error_code ignored;
  pipe.close(ignored);
}

// taken_by_pending, when set, is asked whether a control response id belongs to a pending request.
struct StdoutRoutes {
  Sender<Json> sdk_control_tx;
  Sender<ControlResponseNotice> control_response_tx;
  MessagePublisher messages;
  std::shared_ptr<std::function<bool(const std::string&)>> taken_by_pending;
};

// Routes one control line; true when the line is done (no message to decode).
asio::awaitable<bool> route_control(const Json& value, StdoutRoutes& r) {
  // A value without a string type is not a control line and goes on to message decoding.
  auto type = string_member(value, "type");
  if (!type) co_return false;
  if (*type == "control_response") {
    VQ_DEBUG(kTarget, "Received control response: {}", compact(value));
    std::optional<ControlResponseNotice> notice;
    if (const Json* response = member(value, "response"); response && response->is_object()) {
      // The id may be spelled request_id or requestId; without a string id no notice is made, but
      // the line is still forwarded.
      const Json* id = member(*response, "request_id");
      if (!id) id = member(*response, "requestId");
      // The notice records whether subtype is exactly "success"; any other or missing subtype
      // gives false.
      if (id && id->is_string())
        notice = ControlResponseNotice{id->get<std::string>(), string_member(*response, "subtype") == "success"};
    }
    // Decide before the control reader can route the answer and forget it.
    if (notice && r.taken_by_pending && (*r.taken_by_pending)(notice->request_id)) notice.reset();
    // The full line always goes to the control reader, and this send may wait while that channel
    // is full.
    co_await r.sdk_control_tx.send(value);
    // Notices never wait: a full channel loses its oldest notice instead.
    if (notice) r.control_response_tx.send_dropping_oldest(std::move(*notice));
    co_return true;
  }
  if (*type == "control_request") {
    VQ_DEBUG(kTarget, "Received control request from CLI: {}", compact(value));
    co_await r.sdk_control_tx.send(value);
    co_return true;
  }
  if (*type == "control") {
    if (const Json* control = member(value, "control")) {
      VQ_DEBUG(kTarget, "Received control message: {}", compact(*control));
      co_await r.sdk_control_tx.send(*control);
      co_return true;
    }
    // A control line without a control member falls through to message decoding.
    co_return false;
  }
  if (*type == "sdk_control_request") {
    VQ_DEBUG(kTarget, "Received SDK control request (legacy): {}", compact(value));
    co_await r.sdk_control_tx.send(value);
    co_return true;
  }
  if (*type == "system") {
    auto subtype = string_member(value, "subtype");
    // These system lines are forwarded but still returned as not done, so they are also decoded
    // into a message.
    if (subtype && subtype->starts_with("sdk_control:")) {
      VQ_DEBUG(kTarget, "Received SDK control message: {}", *subtype);
      co_await r.sdk_control_tx.send(value);
    }
  }
  co_return false;
}

// Each line is skipped if blank, repaired if not valid UTF-8, parsed as JSON, offered to
// route_control and otherwise decoded and published; a bad line is logged and skipped without
// ending the loop.
asio::awaitable<void> stdout_reader(LineReader reader, StdoutRoutes routes) {
  VQ_DEBUG(kTarget, "Stdout handler started");
  while (auto raw = co_await reader.next()) {
    std::string line = std::move(*raw);
    if (is_blank(line)) continue;
    if (auto repaired = repair_utf8(line)) {
      VQ_WARN(kTarget, "Claude output line is not valid UTF-8; invalid bytes replaced");
      line = std::move(*repaired);
    }
    VQ_DEBUG(kTarget, "Claude output: {}", line);
    auto value = parse_json_text(line);
    if (!value) {
      VQ_WARN(kTarget, "Failed to parse JSON: {} - Line: {}", value.error(), line);
      continue;
    }
    if (co_await route_control(*value, routes)) continue;
    auto message = message_parser::parse_message(std::move(*value));
    if (!message) {
      VQ_WARN(kTarget, "Failed to parse message: {}", message.error().display());
      continue;
    }
    // The parser may return no message for a valid line; such lines are dropped.
    if (*message) co_await routes.messages->publish(**message);
  }
  VQ_INFO(kTarget, "Stdout reader ended");
}

// Checks run in order and the first match wins: "Error: model not found" gives 4, not 5, and
// "spawn ENOENT: No such file" gives 1.
int classify_stderr(std::string_view line) {
  auto has = [&](std::string_view s) { return line.find(s) != std::string_view::npos; };
  if (has("command not found") || has("No such file")) return 1;
  if (has("ENOENT") || has("spawn")) return 2;
  if (has("authentication") || has("API key") || has("Unauthorized")) return 3;
  if (has("model") && (has("not available") || has("not found"))) return 4;
  if (has("Error:") || has("error:")) return 5;
  return 0;
}

asio::awaitable<void> stderr_collector(LineReader reader, MessagePublisher messages,
                                       std::shared_ptr<TextSink> debug_stderr,
                                       std::shared_ptr<StderrCallback> callback) {
  std::vector<std::string> collected;
  while (auto raw = co_await reader.next()) {
    // repair_utf8 returns a value only when bytes were replaced, so otherwise the raw line is
    // kept.
    std::string line = repair_utf8(*raw).value_or(std::move(*raw));
    if (is_blank(line)) continue;
    if (debug_stderr) {
      std::lock_guard lock(debug_stderr->mutex);
      // The sink is written under its own mutex, and each line is flushed at once.
      if (debug_stderr->stream) *debug_stderr->stream << line << "\n" << std::flush;
    }
    if (callback && *callback) (*callback)(line);
    VQ_ERROR(kTarget, "Claude CLI stderr: {}", line);
    collected.push_back(line);
    switch (classify_stderr(line)) {
      case 1: VQ_ERROR(kTarget, "Claude CLI binary not found or not executable"); break;
      case 2: VQ_ERROR(kTarget, "Failed to spawn Claude CLI process - binary may not be installed"); break;
      case 3: VQ_ERROR(kTarget, "Claude CLI authentication error - please run 'claude-code api login'"); break;
      case 4: VQ_ERROR(kTarget, "Model not available for your account: {}", line); break;
      case 5: VQ_ERROR(kTarget, "Claude CLI error detected: {}", line); break;
      default: break;
    }
  }
  // Nothing is published when the child wrote no non-blank stderr; otherwise one system error
  // message carries all lines, joined by newlines, after the stream has ended.
  if (collected.empty()) co_return;
  std::string joined;
  for (std::size_t i = 0; i < collected.size(); ++i) joined += (i ? "\n" : "") + collected[i];
  VQ_ERROR(kTarget, "Claude CLI stderr output collected:\n{}", joined);
  Json data = Json::object();
  data["source"] = "stderr";
  data["error"] = "Claude CLI error output";
  data["details"] = joined;
  Message report = SystemMessage{"error", std::move(data)};
  co_await messages->publish(report);
}

}  // namespace

// Appends chunk to pending and returns each line completed by a newline, with one trailing CR
// removed; example: pending "ab" and chunk "c\r\nde" return {"abc"} and leave pending "de".
std::vector<std::string> split_lines(std::string& pending, std::string_view chunk) {
  std::vector<std::string> lines;
  while (!chunk.empty()) {
    auto nl = chunk.find('\n');
    if (nl == std::string_view::npos) {
      pending.append(chunk);
      break;
    }
    pending.append(chunk.substr(0, nl));
    // Checked on pending rather than on the chunk, so a CR that ended an earlier chunk is still
    // removed.
    if (!pending.empty() && pending.back() == '\r') pending.pop_back();
    lines.push_back(std::exchange(pending, {}));
    chunk.remove_prefix(nl + 1);
  }
  return lines;
}

// Returns nullopt when s is already valid UTF-8, else a copy in which each byte that does not
// start a valid sequence becomes U+FFFD and scanning resumes at the next byte.
std::optional<std::string> repair_utf8(std::string_view s) {
  auto valid_at = [&](std::size_t i) -> std::size_t {  // length of a valid sequence at i, or 0
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) return 1;
    // Lead bytes 0x80 to 0xC1 give length 0, since continuation bytes and the overlong leads 0xC0
    // and 0xC1 never start a sequence.
    std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    // Leads above 0xF4 and sequences cut off by the end of s are invalid; example: a lone trailing
    // 0xC3 becomes one U+FFFD.
    if (len == 0 || c > 0xF4 || i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k)
      if ((b(i + k) & 0xC0) != 0x80) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(i + 1) > 0x9F) return 0;   // surrogate
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(i + 1) > 0x8F) return 0;   // above U+10FFFF
    return len;
  };
  std::string out;
  bool changed = false;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = valid_at(i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      changed = true;
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  if (!changed) return std::nullopt;
  return out;
}

// Trims whitespace, strips leading v characters and everything up to the last slash, then splits
// on dots; example: "tool/2.5" gives 2.5.0 and "v1.2.3" gives 1.2.3.
std::optional<CliVersion> parse_cli_version(std::string_view output) {
  std::string_view s = output;
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  while (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  if (auto slash = s.rfind('/'); slash != std::string_view::npos) s.remove_prefix(slash + 1);
  std::vector<std::string_view> parts;
  while (true) {
    auto dot = s.find('.');
    // With no dot left the whole rest is the last part, so a bare "2" yields one part and is
    // rejected below.
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  auto number = [](std::string_view p) -> std::optional<std::uint32_t> {
    std::uint32_t v = 0;
    auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
    // A part must be digits only and fit in 32 bits; an empty part, a sign or a suffix makes it
    // invalid.
    if (p.empty() || ec != std::errc() || ptr != p.data() + p.size()) return std::nullopt;
    return v;
  };
  if (parts.size() < 2) return std::nullopt;
  auto major = number(parts[0]), minor = number(parts[1]);
  if (!major || !minor) return std::nullopt;
  CliVersion v{*major, *minor, 0};
  // Major and minor must parse, but a patch that does not becomes 0, so "2.1.x" gives 2.1.0.
  if (parts.size() > 2) v.patch = number(parts[2]).value_or(0);
  return v;
}

SubprocessTransport::SubprocessTransport(ClaudeCodeOptions options, std::filesystem::path cli_path,
                                         asio::any_io_executor ex)
    : options_(std::move(options)), cli_path_(std::move(cli_path)), ex_(std::move(ex)) {}

SubprocessTransport::~SubprocessTransport() {
  // The child and its descendants end with the transport; the exit watcher reaps it.
  if (child_) child_->kill_tree(SIGKILL);
}

// Only logs: a failed run, a timeout after five seconds or an unparsable answer never stops
// connect, and a major version below 2 gets a warning.
asio::awaitable<void> SubprocessTransport::check_version() {
  vq_infra::process::RunOptions run_options;
  run_options.cwd = options_.cwd;
  run_options.timeout = std::chrono::seconds(5);
  // With no CLI path a nonexistent path is run, so the failure is logged like any other.
  std::vector<std::string> argv{cli_path_.empty() ? "/nonexistent/claude" : cli_path_.string(), "--version"};
  auto output = co_await vq_infra::process::run(std::move(argv), std::move(run_options));
  if (!output) {
    VQ_WARN(kTarget, "Failed to check CLI version: {}", output.error().message);
    co_return;
  }
  if (output->timed_out) {
    VQ_WARN(kTarget, "CLI version check timed out after 5 seconds");
    co_return;
  }
  std::string raw = output->stdout_.text();
  std::string text = repair_utf8(raw).value_or(raw);
  auto version = parse_cli_version(text);
  if (!version) {
    auto trimmed = text;
    trimmed.erase(0, trimmed.find_first_not_of(" \t\r\n"));
    trimmed.erase(trimmed.find_last_not_of(" \t\r\n") + 1);
    VQ_DEBUG(kTarget, "Could not parse CLI version: {}", trimmed);
  } else if (version->major >= 2) {
    VQ_INFO(kTarget, "Claude CLI version: {}.{}.{}", version->major, version->minor, version->patch);
  } else {
    VQ_WARN(kTarget, "⚠️  Claude CLI version {}.{}.{} is below minimum required version {}.{}.{}", version->major,
            version->minor, version->patch, 2, 0, 0);
    VQ_WARN(kTarget,
            "   Some features may not work correctly. Please upgrade with: npm install -g "
            "@anthropic-ai/claude-code@latest");
  }
}

asio::awaitable<std::expected<void, SdkError>> SubprocessTransport::connect() {
  // Calling connect while connected returns at once without spawning a new child.
  if (state_ == TransportState::Connected) co_return std::expected<void, SdkError>{};
  co_await check_version();
  state_ = TransportState::Connecting;
  ProcessCommand command = build_command(options_, cli_path_);
  VQ_INFO(kTarget, "Starting Claude CLI with command: {} {}", command.program.string(), command.redacted_args());
  // Any user setting ends connect with an error: a blank one gives config_error, any other
  // not_supported.
  if (options_.user) {
    std::string trimmed = *options_.user;
    trimmed.erase(0, trimmed.find_first_not_of(" \t\r\n"));
    if (trimmed.empty())
      co_return std::unexpected(SdkError::config_error("options.user must be a non-empty username or uid"));
    co_return std::unexpected(SdkError::not_supported("options.user is only supported on Unix platforms"));
  }
  // Each connection's tasks share one strand, so the exit watch and the
  // pipe reads never run at the same time.
  asio::any_io_executor strand = asio::make_strand(ex_);
  vq_infra::process::SpawnOptions spawn;
  spawn.argv.push_back(command.program.string());
  spawn.argv.insert(spawn.argv.end(), command.args.begin(), command.args.end());
  spawn.cwd = command.cwd;
  for (const auto& [name, value] : command.env) spawn.env.set[name] = value;  // a later step wins
  spawn.stdin_ = vq_infra::process::Stdio::pipe();
  if (command.program.empty()) spawn.argv[0] = "/nonexistent/claude";  // discovery failed: fail at the spawn
  auto spawned = vq_infra::process::Child::spawn(strand, std::move(spawn));
  if (!spawned) {
    VQ_ERROR(kTarget, "Failed to spawn Claude CLI: {}", spawned.error().message);
    co_return std::unexpected(SdkError::process_error(spawned.error().message));
  }
  // The child is shared with the exit watcher, which keeps it alive until its wait completes.
  auto child = std::make_shared<vq_infra::process::Child>(std::move(*spawned));
  if (!child->stdin_pipe()) co_return std::unexpected(SdkError::connection_error("Failed to get stdin"));
  if (!child->stdout_pipe()) co_return std::unexpected(SdkError::connection_error("Failed to get stdout"));
  if (!child->stderr_pipe()) co_return std::unexpected(SdkError::connection_error("Failed to get stderr"));
  auto in = std::move(*child->stdin_pipe());
  auto out = std::move(*child->stdout_pipe());
  auto err = std::move(*child->stderr_pipe());
  // Watches for the exit, so the readers stop waiting on pipes that a
  // descendant of the program may keep open.
  auto exit = std::make_shared<detail::ExitState>();
  // Both readers and the exit watcher hold these pipes through one shared pointer.
  auto pipes = std::make_shared<OutputPipes>(OutputPipes{std::move(out), std::move(err), false});
  // The watcher first marks the child gone and cancels the pending reads, so the readers drain and
  // end, then sets exited under the mutex and wakes waiters such as disconnect.
  asio::co_spawn(
      strand,
      [child, exit, pipes]() -> asio::awaitable<void> {
        co_await child->wait();
        pipes->child_gone = true;
        error_code ignored;
        pipes->out.cancel(ignored);
        pipes->err.cancel(ignored);
        {
          std::lock_guard lock(exit->mutex);
          exit->exited = true;
        }
        exit->notify_all();
      },
      asio::detached);

  // One capacity bounds the stdin, notice and SDK control channels and every subscriber channel.
  std::size_t capacity = options_.capacity();
  auto [stdin_tx, stdin_rx] = detail::make_channel<std::string>(capacity);
  MessagePublisher messages(std::make_shared<MessageBroadcast>(capacity));
  auto [notice_tx, notice_rx] = detail::make_channel<ControlResponseNotice>(capacity);
  asio::co_spawn(strand, stdin_writer(std::move(in), std::move(stdin_rx)), asio::detached);
  auto [sdk_tx, sdk_rx] = detail::make_channel<Json>(capacity);
  // The transport's notice_filter becomes taken_by_pending for the stdout router.
  StdoutRoutes routes{std::move(sdk_tx), std::move(notice_tx), messages, notice_filter};
  asio::co_spawn(strand, stdout_reader(LineReader(pipes, false), std::move(routes)), asio::detached);
  asio::co_spawn(strand,
                 stderr_collector(LineReader(pipes, true), messages,
                                  options_.debug_stderr, options_.stderr_callback),
                 asio::detached);

  // Any earlier child is killed before the new one takes its place.
  if (child_) child_->kill_tree(SIGKILL);
  child_ = child;
  child_exit_ = exit;
  stdin_tx_ = std::move(stdin_tx);
  message_tx_.emplace(messages);
  control_response_rx_ = std::move(notice_rx);
  sdk_control_rx_ = std::move(sdk_rx);
  state_ = TransportState::Connected;
  VQ_INFO(kTarget, "Connected to Claude CLI");
  co_return std::expected<void, SdkError>{};
}

asio::awaitable<std::expected<void, SdkError>> SubprocessTransport::queue_line(std::string line) {
  if (!stdin_tx_) co_return std::unexpected(SdkError::invalid_state("Stdin channel not available"));
  // The copy keeps this send's sender alive even if end_input or disconnect resets stdin_tx_
  // meanwhile; a failed send means the stdin writer has ended.
  auto tx = *stdin_tx_;  // a send may wait while the transport is released
  if (!co_await tx.send(std::move(line))) co_return std::unexpected(SdkError::channel_send_error());
  co_return std::expected<void, SdkError>{};
}

asio::awaitable<std::expected<void, SdkError>> SubprocessTransport::send_message(const InputMessage& message) {
  if (state_ != TransportState::Connected) co_return std::unexpected(SdkError::invalid_state("Not connected"));
  std::string line = compact(message.to_json());
  VQ_DEBUG(kTarget, "Serialized message: {}", line);
  VQ_DEBUG(kTarget, "Sending message to stdin channel");
  auto sent = co_await queue_line(std::move(line));
  if (sent) VQ_DEBUG(kTarget, "Message sent to channel");
  co_return sent;
}

// Before connect there is no broadcast, so the caller gets an already ended stream; after it, each
// call adds a new subscriber.
detail::Receiver<Message> SubprocessTransport::receive_messages() {
  if (!message_tx_) {
    auto [tx, rx] = detail::make_channel<Message>(1);
    return std::move(rx);  // the sender is gone: an empty, ended stream
  }
  return (*message_tx_)->subscribe();
}

// Whatever else r holds, the line asks for an interrupt; only its request_id is used.
asio::awaitable<std::expected<void, SdkError>> SubprocessTransport::send_control_request(const ControlRequest& r) {
  if (state_ != TransportState::Connected) co_return std::unexpected(SdkError::invalid_state("Not connected"));
  Json request = Json::object();
  request["type"] = "interrupt";
  request["request_id"] = r.request_id;
  Json line = Json::object();
  line["type"] = "control_request";
  line["request"] = std::move(request);
  co_return co_await queue_line(compact(line));
}

// Before connect this returns nullopt at once; after it, it waits for the next notice from the
// stdout router.
asio::awaitable<std::optional<ControlResponseNotice>> SubprocessTransport::receive_control_response() {
  if (!control_response_rx_) co_return std::nullopt;
  co_return co_await control_response_rx_->receive();
}

// The request goes out as given, without the control_response wrapping that responses get.
asio::awaitable<std::expected<void, SdkError>> SubprocessTransport::send_sdk_control_request(const Json& request) {
  co_return co_await queue_line(compact(request));
}

asio::awaitable<std::expected<void, SdkError>> SubprocessTransport::send_sdk_control_response(const Json& response) {
  Json line = Json::object();
  line["type"] = "control_response";
  line["response"] = response;
  co_return co_await queue_line(compact(line));
}

// Only the first call after a connect gets the receiver; later calls get nullopt until the next
// connect.
std::optional<detail::Receiver<Json>> SubprocessTransport::take_sdk_control_receiver() {
  return std::exchange(sdk_control_rx_, std::nullopt);
}

asio::awaitable<std::expected<void, SdkError>> SubprocessTransport::disconnect() {
  if (state_ != TransportState::Connected) co_return std::expected<void, SdkError>{};
  state_ = TransportState::Disconnecting;
  // Dropping the stored stdin sender lets the writer end and close the child's stdin.
  stdin_tx_.reset();
  if (!child_) {
    state_ = TransportState::Disconnected;
    co_return std::expected<void, SdkError>{};
  }
  auto child = std::exchange(child_, nullptr);
  auto exit = std::exchange(child_exit_, nullptr);
  child->kill_tree(SIGKILL);
  // Waits for the exit watcher, so Disconnected is set only after the child has been reaped.
  co_await detail::wait_exited(exit);
  VQ_INFO(kTarget, "Claude CLI process terminated");
  state_ = TransportState::Disconnected;
  co_return std::expected<void, SdkError>{};
}

// Only the stdin sender is dropped; the child and the readers keep running until they end or
// disconnect is called.
asio::awaitable<std::expected<void, SdkError>> SubprocessTransport::end_input() {
  stdin_tx_.reset();
  co_return std::expected<void, SdkError>{};
}

}  // namespace transport::subprocess
}  // namespace wrenlow
