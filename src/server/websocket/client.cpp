/*
 * Keeps one chat-socket connection alive at a time: run waits for a client id, calls
 * connect_and_run, and uses the outcome to decide whether and when to reconnect. connect_and_run
 * writes the registration message. It then starts a heartbeat coroutine and a send coroutine that
 * share one outbound frame queue, and reads on the calling coroutine until the service closes or a
 * read fails. Each received text message is handled in a detached coroutine whose replies go
 * through a second queue and forward_loop into the outbound queue, so after registration the send
 * loop is the only writer on the socket.
 */
#include "server/websocket/client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/error.hpp>
#include <fmt/format.h>

#include "infra/async/notifier.h"
#include "infra/log/log.h"

namespace vq_server::websocket {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;

namespace {

constexpr const char* kTarget = "vq_server::websocket::client";
constexpr auto kRetryDelay = std::chrono::seconds(2);
// How long teardown waits for the send loop to finish before giving up on it; the warning in
// connect_and_run quotes the same 5 s.
constexpr auto kSendDrainLimit = std::chrono::seconds(5);
// A connection that the service closes this soon was refused in all but
// name: reconnecting at once would spin.
constexpr auto kShortestCleanLife = std::chrono::seconds(2);

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// Stops the heartbeat at its next wait, or at once while it waits.
struct HeartbeatControl {
  explicit HeartbeatControl(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  // Checked after every wake, so a stop() that lands after the timer already expired still ends
  // the loop; cancel alone would miss that case.
  bool stopped = false;
  void stop() {
    stopped = true;
    timer.cancel();
  }
};

// When application pings are disabled it only parks on a timer set to the far end, so stop()
// cancelling that timer is what ends it. In both branches ec absorbs the cancellation instead of
// throwing. Its sender copy is released on return, which the send loop needs before it can see the
// queue end.
asio::awaitable<void> heartbeat_loop(std::string agent_id, std::shared_ptr<const WsClientConfig> config,
                                     FrameSender outbound, std::shared_ptr<HeartbeatControl> control) {
  error_code ec;
  if (!config->enable_application_ping) {
    VQ_INFO(kTarget, "Application-layer ping/pong is DISABLED");
    control->timer.expires_at(asio::steady_timer::time_point::max());
    co_await control->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return;
  }
  VQ_INFO(kTarget, "Application-layer ping/pong is ENABLED (interval={}s)", config->heartbeat_interval.count());
  for (;;) {
    control->timer.expires_after(config->heartbeat_interval);
    co_await control->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (control->stopped) co_return;
    auto ping = protocol::ping_message("ping_" + protocol::new_message_id(), "trace_heartbeat_" + protocol::new_uuid(),
                                       agent_id);
    // try_send returns at once instead of waiting for room, so a backlog cannot hold the loop past
    // stop().
    switch (outbound.try_send(ping)) {
      case PushResult::Queued: VQ_INFO(kTarget, "Heartbeat ping enqueued"); break;
      // A backlog is answer enough that the link lives; the next interval tries again.
      case PushResult::Full: VQ_DEBUG(kTarget, "Heartbeat ping skipped: outbound queue full"); break;
      case PushResult::Closed: co_return;
    }
  }
}

struct SendDone {
  vq_infra::async::Notifier notifier;
};

// One write_text per message, in order; the first failed write stops it and the rest stay unsent.
// Stream chunks log at debug level so a long streamed reply does not flood the info log.
asio::awaitable<bool> write_messages(WsChannel& socket, const OutboundFrame& frame) {
  for (std::size_t i = 0; i < frame.message_count(); ++i) {
    if (frame.type == "chat_stream_chunk") {
      VQ_DEBUG(kTarget, "Message sent: type={}, id={}", frame.type, frame.message_id(i));
    } else {
      VQ_INFO(kTarget, "Message sent: type={}, id={}", frame.type, frame.message_id(i));
    }
    const std::string_view text = frame.message(i);
    const error_code ec = co_await socket.write_text(text);
    if (ec) {
      VQ_DEBUG(kTarget, "Send task: connection closed ({})", ec.message());
      co_return false;
    }
  }
  co_return true;
}

// Each message of the entry as a text frame of its own; false once the
// socket has failed. The messages of a run leave in full segments rather
// than a packet each.
asio::awaitable<bool> write_frames(WsChannel& socket, const OutboundFrame& frame) {
  // The hold is released after write_messages returns whether or not it failed, so a failed write
  // never leaves the socket corked.
  const bool held = frame.message_count() > 1;
  if (held) socket.hold_segments(true);
  const bool written = co_await write_messages(socket, frame);
  if (held) socket.hold_segments(false);
  co_return written;
}

// Takes frames in queue order until pop reports the end or a write fails, then notifies
// connect_and_run. It holds its own socket reference, so the channel stays alive even after
// teardown stops waiting.
asio::awaitable<void> send_loop(std::shared_ptr<WsChannel> socket, FrameReceiver outbound,
                                std::shared_ptr<BufferPool> buffers, std::shared_ptr<SendDone> done) {
  for (;;) {
    auto frame = co_await outbound.receive();
    if (!frame) break;
    const bool written = co_await write_frames(*socket, *frame);
    // Returned before the loop may stop, so a failed write loses no pool buffer.
    buffers->give_back(std::move(frame->text));
    if (!written) break;
  }
  done->notifier.notify_one();
}

// Waits for room with push rather than dropping replies. Ends once every replies sender is gone
// and its queue is empty, or once the outbound queue refuses.
asio::awaitable<void> forward_loop(FrameReceiver replies, FrameSender outbound) {
  for (;;) {
    auto frame = co_await replies.receive();
    if (!frame) co_return;
    const bool forwarded = co_await outbound.forward(std::move(*frame));
    if (!forwarded) co_return;
  }
}

void log_close(const beast::websocket::close_reason& reason) {
  if (reason.code == beast::websocket::close_code::none) {
    VQ_INFO(kTarget, "Server sent Close frame (no details, code unknown)");
    return;
  }
  const unsigned code = reason.code;
  VQ_INFO(kTarget, "Server sent Close frame: code={} ({}), reason='{}'", code, close_code_name(code),
          std::string(reason.reason.data(), reason.reason.size()));
}

// Only a completed closing handshake counts; an end of stream without one is a read error,
// described by read_error_lines.
bool ended_by_service(const error_code& ec) {
  return ec == beast::websocket::error::closed;
}

asio::awaitable<std::expected<void, WsError>> receive_loop(MessageHandler handler, WsChannel& socket,
                                                           const FrameSender& outbound) {
  auto ex = co_await asio::this_coro::executor;
  // Each handler gets a copy of replies; forward_loop ends after this local copy and every running
  // handler's copy are gone.
  auto [replies, replies_receiver] = make_frame_channel();
  asio::co_spawn(ex, forward_loop(std::move(replies_receiver), outbound), asio::detached);
  socket.on_control([](ControlKind kind, std::size_t size) {
    if (kind == ControlKind::Ping) {
      VQ_DEBUG(kTarget, "Protocol-level ping ({} bytes)", size);
    } else {
      VQ_INFO(kTarget, "Received native WebSocket pong ({} bytes)", size);
    }
  });
  for (;;) {
    // A fresh buffer per message; its contents are copied into the handler's string, so the next
    // read shares nothing with it.
    beast::flat_buffer buffer;
    const error_code ec = co_await socket.read(buffer);
    if (ended_by_service(ec)) {
      log_close(socket.close_reason());
      break;
    }
    if (ec) {
      for (const auto& line : read_error_lines(ec)) VQ_ERROR(kTarget, "{}", line);
      // No HTTP status is set, so is_fatal is false and run retries after the delay.
      co_return std::unexpected(WsError{{ec.message()}, ec, std::nullopt});
    }
    if (!socket.got_text()) {
      VQ_WARN(kTarget, "Received unexpected binary frame; ignoring");
      continue;
    }
    // Detached, so a slow handler does not hold up reading.
    asio::co_spawn(ex, handler::handle_message(handler, beast::buffers_to_string(buffer.data()), replies),
                   asio::detached);
  }
  VQ_INFO(kTarget, "WebSocket stream ended (server closed connection or EOF)");
  co_return std::expected<void, WsError>{};
}

std::string io_kind_name(const error_code& ec) {
  if (ec == asio::error::connection_reset) return "ConnectionReset";
  if (ec == asio::error::connection_aborted) return "ConnectionAborted";
  if (ec == asio::error::timed_out) return "TimedOut";
  if (ec == asio::error::broken_pipe) return "BrokenPipe";
  if (ec == asio::error::not_connected) return "NotConnected";
  if (ec == asio::error::operation_aborted) return "Interrupted";
  return "Other";
}

}  // namespace

// Names the RFC 6455 close codes, e.g. 1001 gives Going Away; any other value, including the
// 4000–4999 application range, gives Unknown.
std::string_view close_code_name(unsigned code) {
  switch (code) {
    case 1000: return "Normal Closure";
    case 1001: return "Going Away";
    case 1002: return "Protocol Error";
    case 1003: return "Unsupported Data";
    case 1006: return "Abnormal Closure";
    case 1007: return "Invalid Frame Payload Data";
    case 1008: return "Policy Violation";
    case 1009: return "Message Too Big";
    case 1010: return "Mandatory Extension";
    case 1011: return "Internal Server Error";
    case 1012: return "Service Restart";
    case 1013: return "Try Again Later";
    case 1014: return "Bad Gateway";
    case 1015: return "TLS Handshake Failure";
    default: return "Unknown";
  }
}

// Order matters: eof belongs to the misc category, so it must match before the TCP/IO branch, or a
// peer leaving without a closing handshake would be reported as a TCP error. Anything unmatched is
// named by its category.
std::vector<std::string> read_error_lines(const error_code& ec) {
  namespace wse = beast::websocket;
  const std::string text = ec.message();
  // The peer went away without the closing handshake.
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
    return {"[WebSocket Protocol Error] Connection reset without closing handshake",
            "  Error type: Protocol violation (RFC 6455)", "  Equivalent Close Code: 1002 (Protocol Error)",
            "  Full error: WebSocket protocol error: Connection reset without closing handshake"};
  }
  if (ec == wse::error::bad_frame_payload) {
    return {"[WebSocket Error] UTF-8 encoding error", "  Error type: Invalid UTF-8 in text frame",
            "  Equivalent Close Code: 1007 (Invalid Frame Payload Data)"};
  }
  if (ec == wse::error::message_too_big || ec == wse::error::buffer_overflow) {
    return {"[WebSocket Error] " + text, "  Error type: Capacity error",
            "  Equivalent Close Code: 1009 (Message Too Big)"};
  }
  if (ec == wse::condition::protocol_violation || ec == wse::condition::handshake_failed) {
    return {"[WebSocket Protocol Error] " + text, "  Error type: Protocol violation (RFC 6455)",
            "  Equivalent Close Code: 1002 (Protocol Error)", "  Full error: WebSocket protocol error: " + text};
  }
  if (ec.category() == boost::system::system_category() || ec.category() == asio::error::get_misc_category()) {
    std::vector<std::string> lines{"[TCP/IO Error] " + text, "  Error type: TCP layer (not WebSocket protocol)",
                                   "  IO ErrorKind: " + io_kind_name(ec),
                                   "  Equivalent Close Code: 1006 (Abnormal Closure - no Close frame received)"};
    if (ec == asio::error::connection_reset)
      lines.push_back("  Note: Server closed TCP connection without WebSocket Close frame");
    return lines;
  }
  return {"[WebSocket Error] " + text, std::string("  Error type: ") + ec.category().name(),
          "  Equivalent Close Code: 1006 (Abnormal Closure)"};
}

// A 403 answer to the upgrade is fatal; a 503, a timeout or a read error carries no 4xx status and
// is retried.
bool is_fatal(const WsError& error) {
  return error.http_status && *error.http_status >= 400 && *error.http_status <= 499;
}

asio::awaitable<std::expected<void, WsError>> WsClient::connect_and_run(const std::string& client_id) {
  auto opened = co_await connect(*config_, client_id);
  if (!opened) co_return std::unexpected(opened.error());
  std::shared_ptr<WsChannel> socket = std::move(*opened);
  auto ex = co_await asio::this_coro::executor;

  const std::string agent_id = "agent_" + protocol::new_message_id();
  const WsMessage registration = protocol::register_message(agent_id, client_id, config_->version);
  const std::string text = registration.to_json();
  // Only this masked copy is logged; the unmasked text built above is what goes out.
  WsMessage shown = registration;
  shown.data["client_id"] = mask_client_id(client_id);
  VQ_INFO(kTarget, "Sending register: agent_id={}, client_id={}, message={}", agent_id, mask_client_id(client_id),
          shown.to_json());
  // Written before the send loop exists, so registration is the first message and no other write
  // overlaps it. Failing here returns before anything is spawned.
  const error_code written = co_await socket->write_text(text);
  if (written) co_return std::unexpected(WsError{{"Failed to send register message", written.message()}, written, {}});
  // Stored before anything is read, so no reply of this connection can
  // report another connection's id or none.
  handler_.set_agent_id(agent_id);

  auto [outbound, outbound_receiver] = make_frame_channel();
  auto heartbeat = std::make_shared<HeartbeatControl>(ex);
  asio::co_spawn(ex, heartbeat_loop(agent_id, config_, outbound, heartbeat), asio::detached);
  auto send_done = std::make_shared<SendDone>();
  asio::co_spawn(ex, send_loop(socket, std::move(outbound_receiver), handler_.buffers, send_done), asio::detached);

  auto outcome = co_await receive_loop(handler_, *socket, outbound);
  if (outcome) {
    VQ_INFO(kTarget, "WebSocket receive loop ended cleanly (normal close or stream exhausted)");
  } else {
    VQ_ERROR(kTarget, "WebSocket receive loop terminated with error: {}", outcome.error().long_form());
  }

  // The heartbeat returns and drops its sender, and the reset drops this frame's. The send loop
  // then ends once forward_loop's copy is gone and the queue drains. The bounded wait keeps a
  // stuck write from hanging teardown.
  heartbeat->stop();
  outbound.reset();
  const bool finished = co_await send_done->notifier.wait(kSendDrainLimit);
  if (!finished) VQ_WARN(kTarget, "Send task did not finish within 5 s; dropping");
  handler_.buffers->release_all();
  VQ_INFO(kTarget, "WebSocket connection teardown complete");
  co_return outcome;
}

asio::awaitable<void> WsClient::run() {
  // Consecutive failures, used only in the log; a clean end resets it.
  std::uint32_t attempts = 0;
  for (;;) {
    // Read afresh before each attempt, so a changed variable takes effect on the next connection.
    const std::string client_id = co_await wait_for_client_id(*config_);
    const auto started = std::chrono::steady_clock::now();
    auto outcome = co_await connect_and_run(client_id);
    if (outcome) {
      VQ_INFO(kTarget, "WebSocket connection closed cleanly, will reconnect");
      attempts = 0;
      // A close after 1 s waits 2 s before reconnecting; a close after a minute reconnects at
      // once.
      if (std::chrono::steady_clock::now() - started < kShortestCleanLife) co_await sleep_for(kRetryDelay);
      continue;
    }
    if (is_fatal(outcome.error())) {
      VQ_ERROR(kTarget, "Fatal WebSocket error (4xx), stopping reconnection: {}", outcome.error().short_form());
      co_return;
    }
    VQ_ERROR(kTarget, "WebSocket connection failed: {}, reconnecting in {:.1f}s (attempt {})",
             outcome.error().long_form(), std::chrono::duration<double>(kRetryDelay).count(), attempts + 1);
    co_await sleep_for(kRetryDelay);
    ++attempts;
  }
}

}  // namespace vq_server::websocket
