/*
 * Serves interactive shells over a WebSocket: the handler checks that a request is a valid
 * version-13 upgrade, answers 101, and hands the socket to a Connection that lives for the
 * socket's lifetime. Connection::run reads text frames, parses each into a terminal message and
 * dispatches it through act. An init creates a session in the shared TerminalManager, whose output
 * and exit callbacks write back to the same socket, while input and resize go to the newest
 * session. When reads stop, every session the connection created is closed.
 */
#include "server/api/terminal.h"

#include <algorithm>
#include <cctype>

#include "infra/log/log.h"
#include "infra/text/debug_form.h"
#include "server/services/terminal/manager.h"

namespace vq_server::api::terminal {
namespace {

namespace term = vq_server::services::terminal;
constexpr const char* kTarget = "vq_server::api::terminal";

// Lowers byte by byte; the cast to unsigned char keeps bytes above 127 from reaching tolower as
// negative values, which is undefined.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Whether a comma-separated header value holds `token` (without case).
bool has_token(std::optional<std::string_view> value, std::string_view token) {
  if (!value) return false;
  std::string v = lower(*value);
  std::size_t start = 0;
  // The bound is <= so a trailing empty part after a final comma is still visited; e.g.
  // "keep-alive, Upgrade" lowers to parts "keep-alive" and " upgrade", which trims to "upgrade"
  // and matches.
  while (start <= v.size()) {
    auto end = v.find(',', start);
    if (end == std::string::npos) end = v.size();
    std::string_view part(v.data() + start, end - start);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (part == token) return true;
    start = end + 1;
  }
  return false;
}

// The WebSocket framework's refusal of a request that is no valid upgrade.
std::optional<http::Response> refuse_upgrade(const http::Request& req) {
  // Checks run in a fixed order and the first failure decides the reply: a non-GET gets 405, and
  // each missing header or wrong version gets 400.
  if (req.method != "GET") return http::Response::text(405, "Request method must be `GET`");
  if (!has_token(req.header("connection"), "upgrade"))
    return http::Response::text(400, "Connection header did not include 'upgrade'");
  if (!has_token(req.header("upgrade"), "websocket"))
    return http::Response::text(400, "`Upgrade` header did not include 'websocket'");
  // Compares the whole header value, so only exactly "13" passes; an absent header also fails.
  if (req.header("sec-websocket-version") != "13")
    return http::Response::text(400, "`Sec-WebSocket-Version` header did not include '13'");
  if (!req.header("sec-websocket-key")) return http::Response::text(400, "`Sec-WebSocket-Key` header missing");
  return std::nullopt;
}

// One connection: its socket and what its sessions report back through.
struct Connection {
  std::shared_ptr<http::WebSocket> ws;
  std::shared_ptr<TerminalManager> manager;
  std::optional<std::string> session_id;  // the newest session
  std::vector<std::string> sessions;      // every session made here, closed at the end
  // Shared rather than a plain bool, so each exit callback handed to the manager holds the flag
  // and can still read and set it through its own copy.
  std::shared_ptr<bool> exit_reported = std::make_shared<bool>(false);

  asio::awaitable<void> send_error(std::string code, std::string message) {
    auto sending = ws->send_text(term::serialize_message(term::ErrorData{std::move(code), std::move(message)}));
    co_await std::move(sending);
  }

  asio::awaitable<void> init(const term::InitData& data) {
    // The callbacks capture their own copy of the socket pointer rather than this, so they stay
    // usable for as long as the manager keeps them.
    auto ws_ref = ws;
    auto output = [ws_ref](std::string chunk) -> asio::awaitable<bool> {
      auto sending = ws_ref->send_text(term::serialize_message(term::OutputText{std::move(chunk)}));
      co_return co_await std::move(sending);
    };
    // Only the first shell on a connection to end is reported.
    auto exit = [ws_ref, reported = exit_reported](term::ExitData data) -> asio::awaitable<void> {
      if (*reported) co_return;
      *reported = true;
      auto sending = ws_ref->send_text(term::serialize_message(data));
      if (!co_await std::move(sending))
        VQ_WARN(kTarget, "Exit channel closed for session {}", data.session_id);
    };
    // Counts only this connection's sessions that the manager still has, so shells that already
    // ended are not counted; the number is passed to create_session.
    const auto open_here = static_cast<std::size_t>(
        std::ranges::count_if(sessions, [&](const std::string& id) { return manager->has_session(id); }));
    auto status =
        manager->create_session(ws->executor(), data.workspace_path, data.cols, data.rows, output, exit, open_here);
    // On failure session_id stays as it was, so later input and resize still reach the previous
    // session if there was one.
    if (!status) {
      VQ_ERROR(kTarget, "Failed to create session: {}", status.error());
      auto sending = send_error("INIT_FAILED", "Failed to create session: " + status.error());
      co_await std::move(sending);
      co_return;
    }
    VQ_INFO(kTarget, "Session created: {}", status->session_id);
    // Input and resize go to this newest session; older ones keep running and are only closed when
    // the connection ends.
    session_id = status->session_id;
    sessions.push_back(status->session_id);
    auto sending = ws->send_text(term::serialize_message(*status));
    if (!co_await std::move(sending)) VQ_ERROR(kTarget, "Init failed: {}", "connection closed");
  }

  asio::awaitable<void> act(const term::TerminalMessage& message) {
    if (auto* init_data = std::get_if<term::InitData>(&message)) {
      VQ_INFO(kTarget, "Received init message: InitData {{ workspace_path: {}, cols: {}, rows: {}, human_user_id: {} }}",
              vq_infra::text::debug_str(init_data->workspace_path), init_data->cols, init_data->rows,
              vq_infra::text::debug_opt(init_data->human_user_id));
      co_await init(*init_data);
    } else if (auto* input = std::get_if<term::InputText>(&message)) {
      VQ_DEBUG(kTarget, "Received input: {}", vq_infra::text::debug_str(input->text));
      // Input arriving before any successful init is logged and dropped.
      if (!session_id) {
        VQ_WARN(kTarget, "Received input before init");
      } else {
        auto writing = manager->write_input(*session_id, input->text);
        co_await std::move(writing);
      }
    } else if (auto* resize = std::get_if<term::ResizeData>(&message)) {
      if (!session_id) {
        VQ_WARN(kTarget, "Received resize before init");
      } else if (auto resized = manager->resize(*session_id, resize->cols, resize->rows); !resized) {
        VQ_ERROR(kTarget, "Resize failed: {}", resized.error());
      }
    } else {
      VQ_WARN(kTarget, "Unexpected message type from client");
    }
  }

  asio::awaitable<void> run() {
    VQ_INFO(kTarget, "Terminal WebSocket connected");
    // Reads until read() yields nothing, which happens when the socket closes or fails; ending()
    // then says which.
    while (auto frame = co_await ws->read()) {
      if (frame->binary) continue;
      VQ_DEBUG(kTarget, "Received WebSocket text: {}", frame->data);
      auto message = term::parse_message(frame->data);
      if (!message) {
        VQ_ERROR(kTarget, "Failed to parse message: {}", message.error());
        // A malformed message gets a PARSE_ERROR reply but does not end the connection.
        auto sending = send_error("PARSE_ERROR", "Invalid message: " + message.error());
        co_await std::move(sending);
        continue;
      }
      co_await act(*message);
    }
    const auto ending = ws->ending();
    if (ending.kind == http::WebSocket::Ending::Kind::Closed) {
      VQ_INFO(kTarget, "WebSocket close received");
    } else if (ending.kind == http::WebSocket::Ending::Kind::Error) {
      VQ_ERROR(kTarget, "WebSocket error: {}", ending.error);
    }
    // Every shell started here ends with the connection, not only the newest.
    for (const auto& id : sessions) {
      VQ_INFO(kTarget, "Cleaning up session: {}", id);
      manager->close_session(id);
    }
    VQ_INFO(kTarget, "Terminal WebSocket disconnected");
  }
};

}  // namespace

http::Handler terminal_ws_handler(std::shared_ptr<TerminalManager> manager) {
  return [manager](http::Request& req) -> asio::awaitable<http::Response> {
    if (auto refused = refuse_upgrade(req)) co_return std::move(*refused);
    http::Response response;
    response.status = 101;
    response.websocket = [manager](std::shared_ptr<http::WebSocket> ws) -> asio::awaitable<void> {
      // The Connection lives on this coroutine's frame, so its sessions list survives until run
      // has closed them.
      Connection connection{ws, manager};
      co_await connection.run();
    };
    co_return response;
  };
}

}  // namespace vq_server::api::terminal
