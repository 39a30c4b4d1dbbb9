#pragma once
// Outbound HTTP over libcurl's multi interface. One client owns a few curl
// multi handles (each with its connection pool and TLS sessions), each driven
// from an Asio loop thread of its own; a calling thread always sends through
// the same one, so callers on many threads do not queue behind one loop.
// A client made with `on_calling_loop` drives the transfers sent from a loop
// thread marked with `drive_transfers_on_this_thread` on that loop itself,
// with no hand-off between threads on the way out or back.
// Callers on any executor await `send` and then pull the response body piece
// by piece. Dropping a `Response` (or cancelling the awaiting coroutine)
// aborts the transfer at once.
//
// Time limits: a plain exchange is bounded as a whole (`total_timeout`); a
// streamed exchange is bounded by the gap between received pieces
// (`stream_idle_timeout`), so a long answer that keeps delivering data is never
// cut off.
#include <boost/asio/awaitable.hpp>

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace vq_infra::http_client {

struct HttpError {
  std::string message;  // displayed text, e.g. "Couldn't connect to server: ..."
};

// Header fields in arrival order, values without surrounding blanks.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Body bytes received ahead of a reader before the transfer waits for it:
// the reader sets the pace, the body is not read far ahead of it.
inline constexpr std::size_t kDefaultReadAhead = 1024 * 1024;

struct Request {
  std::string method = "POST";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool streaming = false;  // selects the idle limit instead of the whole-exchange limit
  // Follow redirects, allowing HTTPS only for the first request and every
  // redirect (downloads that must never fall back to plain HTTP).
  bool https_only_redirects = false;
  // Object-storage requests: libcurl signs them with AWS Signature V4
  // ("aws:amz:<region>:s3") using `access_key` and `secret_key`.
  struct SigV4 {
    std::string provider;
    std::string access_key;
    std::string secret_key;
  };
  std::optional<SigV4> sigv4;
  // Bounds this plain exchange as a whole instead of the client's `total_timeout`.
  std::optional<std::chrono::milliseconds> timeout;
  // Header fields libcurl adds on its own that must not be sent ("Content-Type"
  // of a body given as data).
  std::vector<std::string> removed_headers;
  // Follow redirects (at most 10) over http and https.
  bool follow_redirects = false;
  // Body bytes received before the reader asks for them. With 0 a piece is
  // received only while the reader waits for one (or reads the body whole):
  // an answer whose reader is not reading yet waits in the socket, and
  // nothing of it is held here.
  std::size_t read_ahead = kDefaultReadAhead;
  // For URLs that come from outside: connect only to public addresses, never
  // to loopback, private, link-local, shared, multicast or unspecified ones,
  // also after a redirect or a name that resolves to one.
  bool public_addresses_only = false;
};

// Whether connecting to `address` reaches only the public internet.
bool is_public_address(const struct sockaddr* address);

struct Options {
  std::chrono::milliseconds total_timeout{std::chrono::seconds(300)};
  std::chrono::milliseconds stream_idle_timeout{std::chrono::seconds(300)};
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  std::chrono::seconds idle_connection_age{90};
  long max_idle_connections = 10;
  std::chrono::seconds tcp_keepalive_idle{60};
  // Certificates trusted for TLS; without one, SSL_CERT_FILE when set, else
  // the system's store. Verification is never switched off.
  std::optional<std::string> ca_file;
  // False: no proxy at all, neither the environment's nor any other.
  bool use_proxy = true;
  // Transfers sent from a marked loop thread run on that loop (see
  // drive_transfers_on_this_thread). The client's multi handle on such a loop,
  // with its pooled connections, stays until the loop's context ends: for a
  // client that lives as long as those loops.
  bool on_calling_loop = false;
};

class OutboundReactor;  // outbound_reactor.h

// Marks the calling thread as the one and only thread running `io`, for the
// whole life of `io`: clients made with `on_calling_loop` then drive the
// transfers that coroutines on `io` send on `io` itself; the connections of
// their plain requests (plain_exchange.h) wait on `reactor`'s thread, which
// is to be halted after `io` stops and before `io` is destroyed.
void drive_transfers_on_this_thread(boost::asio::io_context& io, std::shared_ptr<OutboundReactor> reactor);

struct Transfer;  // one exchange; lives on the client's loop thread
struct PlainExchange;  // one exchange without curl (plain_exchange.h)
class ClientCore;

// The answer of a request whose status line and headers have arrived.
class Response {
 public:
  Response(std::shared_ptr<Transfer> transfer, long status, HeaderList headers = {});
  Response(std::shared_ptr<PlainExchange> exchange, long status, HeaderList headers);
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  long status() const { return status_; }
  // The header fields of the answer (of the final one after redirects or
  // interim 1xx answers), repeated names kept.
  const HeaderList& headers() const { return headers_; }
  // The first value of the header `name`, compared without case.
  std::optional<std::string> header(std::string_view name) const;
  // The next piece of the body; std::nullopt at its end. After the end or an
  // error, further calls give the end again. Cancelling the wait aborts the
  // transfer. A reader may hand back the previous piece as `spare`: the body
  // that comes meanwhile is then written into its room instead of a new
  // string's.
  boost::asio::awaitable<std::expected<std::optional<std::string>, HttpError>> next_piece(std::string spare = {});
  // The body's length as its Content-Length states it; 0 when it states
  // none or no number.
  std::size_t declared_length() const;
  // The rest of the body as one text, written into `room` when it has the
  // capacity (its content is dropped).
  boost::asio::awaitable<std::expected<std::string, HttpError>> read_all(std::string room = {});

 private:
  // Lets the loop go on with a transfer paused for its reader.
  void resume_transfer();

  std::shared_ptr<Transfer> transfer_;
  std::shared_ptr<PlainExchange> plain_;
  long status_ = 0;
  HeaderList headers_;
  bool finished_ = false;
};

class HttpClient {
 public:
  static std::expected<std::shared_ptr<HttpClient>, HttpError> create(Options options = {});
  ~HttpClient();

  // Sends the request; completes once the response's status and headers have
  // arrived (whatever the status), or with the transport error.
  boost::asio::awaitable<std::expected<Response, HttpError>> send(Request request);
  // Transfers the client still drives (sent, not yet finished or aborted).
  std::size_t transfers_in_flight() const;
  // What the client holds for readers that have not asked for it: body
  // bytes received ahead of them, and transfers paused until they ask.
  struct ReadAhead {
    std::size_t bytes = 0;
    std::size_t paused_transfers = 0;
  };
  ReadAhead read_ahead() const;

 private:
  explicit HttpClient(std::shared_ptr<ClientCore> core);
  std::shared_ptr<ClientCore> core_;
};

// The standard reason phrase of an HTTP status ("Unprocessable Entity"), or
// an empty text for a code without one.
std::string_view reason_phrase(long status);

}  // namespace vq_infra::http_client
