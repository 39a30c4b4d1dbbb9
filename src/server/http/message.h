#pragma once
// The server's own request and response types. They keep Beast out of the
// endpoint files: handlers see plain strings and small interfaces.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vq_server {
namespace asio = boost::asio;
}

namespace vq_server::http {

// Header list in arrival order; names compare without regard to case.
class Headers {
 public:
  void add(std::string name, std::string value);
  // Replaces every field of that name with one value.
  void set(std::string name, std::string value);
  void remove(std::string_view name);
  // The first value of the name, if any.
  std::optional<std::string_view> get(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

enum class BodyStatus { Complete, TooLarge, ReadFailed };

// News of a client that went away (its end of the connection closed) while
// its request's handler still runs, so work done only for that client (a
// model call, say) can stop instead of holding the connection's socket and
// its own until it ends.
class Departure {
 public:
  virtual ~Departure() = default;
  // Runs `fn` once, on the connection's executor, when the client goes away
  // before the handler has answered; never once it has. The connection is
  // watched from the first call on; call from the request's executor.
  virtual void on_departure(std::function<void()> fn) = 0;
};

struct Request {
  std::string method;  // upper-case name: "GET", "POST", ...
  std::string target;  // as received: path and query
  std::string path;    // the target before "?", still percent-encoded
  std::string query;   // after "?" (empty when there is none)
  Headers headers;
  std::string body;
  BodyStatus body_status = BodyStatus::Complete;
  // Path parameters by pattern name, percent-decoded; `*rest` captures without the leading "/".
  std::vector<std::pair<std::string, std::string>> params;
  std::string remote_address;
  asio::any_io_executor executor;  // the connection's strand
  // The connection's watch, valid while the handler runs; null for requests
  // that come from no connection.
  Departure* departure = nullptr;

  std::string_view param(std::string_view name) const;
  // As Departure::on_departure; nothing ever runs when there is no connection.
  void on_departure(std::function<void()> fn) const {
    if (departure) departure->on_departure(std::move(fn));
  }
  std::optional<std::string_view> header(std::string_view name) const { return headers.get(name); }
};

// The sink a streaming response writes to, chunk by chunk, after the head.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  // False once the client is gone or the write failed or stalled; stop producing then.
  virtual asio::awaitable<bool> write(std::string_view chunk) = 0;
  virtual bool closed() const = 0;
  // Runs `fn` once when the client goes away (EOF on the read side, a failed write).
  // Runs at once when that already happened. Used to cancel waits tied to the stream.
  virtual void on_close(std::function<void()> fn) = 0;
};

// A WebSocket accepted by the server; reads and writes may run concurrently.
class WebSocket {
 public:
  struct Message {
    std::string data;
    bool binary = false;
  };
  // How reading ended: a close frame, the stream ending without one, or an
  // error (with its text).
  struct Ending {
    enum class Kind { Closed, Eof, Error };
    Kind kind = Kind::Closed;
    std::string error;
  };
  virtual ~WebSocket() = default;
  // The next message; nullopt when the peer closed or the connection failed
  // (ending() then tells which).
  virtual asio::awaitable<std::optional<Message>> read() = 0;
  virtual Ending ending() const = 0;
  // Queued and written in order; false when the connection is gone.
  virtual asio::awaitable<bool> send_text(std::string text) = 0;
  virtual asio::awaitable<bool> send_binary(std::string data) = 0;
  virtual asio::awaitable<void> close(std::uint16_t code = 1000, std::string reason = {}) = 0;
  virtual asio::any_io_executor executor() const = 0;
};

struct Response {
  unsigned status = 200;
  Headers headers;
  std::string body;
  // When set, the head goes out with chunked encoding and this produces the body.
  std::function<asio::awaitable<void>(StreamWriter&)> stream;
  // When set (and the request asked to upgrade), the connection becomes a WebSocket.
  std::function<asio::awaitable<void>(std::shared_ptr<WebSocket>)> websocket;

  static Response text(unsigned status, std::string body);
  static Response json(unsigned status, std::string json_text);
  static Response empty(unsigned status);
};

using Handler = std::function<asio::awaitable<Response>(Request&)>;
using Next = Handler;
// A layer wraps a handler: it may answer by itself or call `next`.
using Layer = std::function<asio::awaitable<Response>(Request&, const Next&)>;

constexpr std::size_t kDefaultBodyLimit = 2 * 1024 * 1024;

// "%41" -> "A"; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text, bool plus_as_space = false);

}  // namespace vq_server::http
