#include "server/websocket/handler.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "infra/http_client/http_client.h"
#include "infra/log/log.h"
#include "infra/text/utf8.h"
#include "infra/text/base64.h"
#include "server/services/files/multipart.h"
#include "server/websocket/oss.h"

namespace vq_server::websocket {

namespace asio = boost::asio;
namespace http_client = vq_infra::http_client;

MessageHandler MessageHandler::for_port(std::uint16_t port, std::shared_ptr<http_client::HttpClient> client) {
  MessageHandler handler;
  handler.local_base_url = fmt::format("http://127.0.0.1:{}", port);
  handler.local_port = port;
  handler.http_client = std::move(client);
  return handler;
}

void MessageHandler::set_agent_id(std::string agent_id) const {
  std::unique_lock lock(state->mutex);
  state->agent_id = std::move(agent_id);
}

std::string MessageHandler::agent_id() const {
  std::shared_lock lock(state->mutex);
  return state->agent_id.value_or("unknown");
}

namespace handler {

namespace {

constexpr const char* kTarget = "vq_server::websocket::handler";
using protocol::ResponseBody;

constexpr std::array<std::string_view, 11> kBinaryContentTypePrefixes = {
    "multipart/",      "application/octet-stream", "image/",          "audio/",
    "video/",          "font/",                    "application/pdf", "application/zip",
    "application/x-tar", "application/x-rar-compressed", "application/vnd."};
constexpr std::size_t kErrorBodyLogLimit = 10'000;
constexpr std::size_t kErrorBodyLogChars = 500;

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool visible_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return c == '\t' || (c >= 32 && c <= 126); });
}

// Credentials never reach the log, whatever else a request carries.
bool holds_credentials(std::string_view lower_name) {
  return lower_name == "authorization" || lower_name == "proxy-authorization" || lower_name == "cookie" ||
         lower_name == "set-cookie";
}

bool contains_credential_names(std::string_view text) {
  const std::string l = lower(text);
  return l.find("authorization") != std::string::npos || l.find("cookie") != std::string::npos;
}

// An HTTP token: what a method or a header name may be.
bool is_token(std::string_view text) {
  if (text.empty()) return false;
  constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  return std::all_of(text.begin(), text.end(), [&](unsigned char c) {
    return std::isalnum(c) || kSymbols.find(static_cast<char>(c)) != std::string_view::npos;
  });
}

// A header value goes out as one line: no control byte but the tab (a NUL
// would cut it short, a line break would start a header of its own).
bool is_field_value(std::string_view text) {
  return std::none_of(text.begin(), text.end(),
                      [](unsigned char c) { return (c < 32 && c != '\t') || c == 127; });
}

// Fields the relay sets itself: where the request goes, how its body is
// framed (its length, or chunks the HTTP client would then write) and what
// becomes of the connection are not the service's to say.
bool owned_by_relay(std::string_view lower_name) {
  return lower_name == "host" || lower_name == "content-length" || lower_name == "transfer-encoding" ||
         lower_name == "connection";
}

// What a request line carries as it is: the characters of a path and a
// query, and escapes already made.
bool request_line_byte(unsigned char c) {
  constexpr std::string_view kSymbols = "-._~!$&'()*+,;=:@/?";
  return std::isalnum(c) || kSymbols.find(static_cast<char>(c)) != std::string_view::npos;
}

// The path with every byte a request line cannot carry (blanks, controls,
// non-ASCII, "{", "|", a "%" that starts no escape) percent-encoded.
std::string request_line_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto c = static_cast<unsigned char>(path[i]);
    const bool escape = c == '%' && i + 2 < path.size() && std::isxdigit(static_cast<unsigned char>(path[i + 1])) &&
                        std::isxdigit(static_cast<unsigned char>(path[i + 2]));
    if (escape || request_line_byte(c)) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The first `count` characters of UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t seen = 0; i < text.size() && seen < count; ++seen) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return text.substr(0, i);
}

std::optional<std::string> optional_text(const Json& data, const char* key) {
  auto it = data.find(key);
  if (it == data.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

template <class T>
std::expected<T, RelayError> fail(std::string message, std::string cause = {}) {
  return std::unexpected(RelayError{std::move(message), std::move(cause)});
}

struct RelayRequest {
  std::string path;
  std::string method;
  const Json* headers = nullptr;
  std::optional<std::string> encoding;
  std::string body;
};

asio::awaitable<std::expected<RelayRequest, RelayError>> read_relay_request(const Json& data) {
  using Result = RelayRequest;
  if (!data.is_object()) co_return fail<Result>("http_request data must be a JSON object");
  RelayRequest r;
  auto path = optional_text(data, "path");
  if (!path) co_return fail<Result>("missing 'path' field");
  auto method = optional_text(data, "request_method");
  if (!method) co_return fail<Result>("missing 'request_method' field");
  auto headers = data.find("request_headers");
  if (headers == data.end() || !headers->is_object()) co_return fail<Result>("missing 'request_headers' field");
  r.path = std::move(*path);
  r.method = std::move(*method);
  r.headers = &*headers;
  auto body = optional_text(data, "request_body");
  r.encoding = optional_text(data, "body_encoding");
  auto body_url = optional_text(data, "body_oss_url");
  if (r.encoding == "oss") {
    if (!body_url) co_return fail<Result>("body_encoding=oss but body_oss_url is missing");
    VQ_DEBUG(kTarget, "Downloading request body from OSS");
    auto downloaded = co_await oss::download_binary(*body_url);
    if (!downloaded) co_return fail<Result>("Failed to download from OSS", downloaded.error().long_form());
    r.body = std::move(*downloaded);
  } else if (r.encoding == "base64") {
    if (!body) co_return fail<Result>("body_encoding=base64 but request_body is missing");
    VQ_DEBUG(kTarget, "Decoding Base64 request body: {} chars", body->size());
    auto decoded = vq_infra::text::base64_decode(*body);
    if (!decoded) co_return fail<Result>("Invalid Base64 request body", decoded.error());
    r.body = std::move(*decoded);
  } else if (body) {
    r.body = std::move(*body);
  }
  co_return r;
}

// The loopback URL; the path must be a path (and query) of this server, so
// nothing in it can name another host. A fragment is refused: it is never
// part of a request.
std::expected<std::string, RelayError> loopback_url(const MessageHandler& handler, const std::string& path) {
  if (path.empty() || path.front() != '/')
    return fail<std::string>("HTTP forwarding request failed", "path must start with \"/\"");
  if (path.find('#') != std::string::npos)
    return fail<std::string>("HTTP forwarding request failed", "path holds a fragment");
  std::string target = request_line_path(path);
  auto origin = boost::urls::parse_origin_form(target);
  if (!origin) return fail<std::string>("HTTP forwarding request failed", "invalid path: " + origin.error().message());
  return handler.local_base_url + target;
}

struct ForwardedHeaders {
  std::vector<std::pair<std::string, std::string>> fields;
  bool has_content_type = false;
};

std::expected<ForwardedHeaders, RelayError> forwarded_headers(const Json& headers) {
  ForwardedHeaders forwarded;
  auto& out = forwarded.fields;
  for (const auto& [name, value] : headers.items()) {
    if (!is_token(name)) return fail<ForwardedHeaders>("HTTP forwarding request failed", "invalid header name");
    const std::string lower_name = lower(name);
    if (owned_by_relay(lower_name)) {
      VQ_DEBUG(kTarget, "Skipping auto-calculated header: {}={}", lower_name,
               holds_credentials(lower_name) ? "\"***\"" : vq_infra::json::to_string(value));
      continue;
    }
    if (!value.is_string()) continue;
    std::string text = value.get<std::string>();
    if (!is_field_value(text))
      return fail<ForwardedHeaders>("HTTP forwarding request failed", "invalid value for header " + name);
    if (lower_name == "content-type") forwarded.has_content_type = true;
    out.emplace_back(name, std::move(text));
  }
  std::string listed;
  for (const auto& [name, value] : out) {
    if (!listed.empty()) listed += ", ";
    listed += fmt::format("(\"{}\", \"{}\")", name, holds_credentials(lower(name)) ? "***" : value);
  }
  VQ_DEBUG(kTarget, "Forwarding request with {} headers: [{}]", out.size(), listed);
  return forwarded;
}

Json response_headers(const http_client::HeaderList& fields, std::string& content_type) {
  Json out = Json::object();
  for (const auto& [name, value] : fields) {
    if (!visible_ascii(value)) continue;
    const std::string lower_name = lower(name);
    out[lower_name] = value;  // a repeated name keeps its first place and its last value
    if (lower_name == "content-type") content_type = value;
  }
  return out;
}

bool is_binary(const std::string& content_type) {
  if (content_type.empty()) return false;
  const std::string l = lower(content_type);
  return std::any_of(kBinaryContentTypePrefixes.begin(), kBinaryContentTypePrefixes.end(),
                     [&](std::string_view prefix) { return l.starts_with(prefix); });
}

void warn_error_body(long status, const RelayRequest& r, std::string_view body) {
  if (status < 400 || body.size() >= kErrorBodyLogLimit || !vq_infra::text::is_valid_utf8(body)) return;
  VQ_WARN(kTarget, "HTTP {} error response for {} {}: {}", status, r.method, r.path,
          first_chars(body, kErrorBodyLogChars));
}

// What the reply carries: the text, the bytes to send as Base64, or the URL
// of an upload. The bytes stay as they came; they are encoded only into the
// reply's own text.
struct RelayedBody {
  ResponseBody::Kind kind = ResponseBody::Kind::Text;
  std::string content;

  ResponseBody view() const { return {kind, content}; }
  std::string_view encoding_name() const {
    return kind == ResponseBody::Kind::Text ? "none" : kind == ResponseBody::Kind::Base64 ? "base64" : "oss";
  }
};

constexpr const char* kConnectionGone = "the connection the request came on has ended";

// The whole body, counted in the reply's room before it is held: a length
// stated up front is taken at once (and a large body goes into kept
// buffers), a body of unstated length piece by piece as it comes.
asio::awaitable<std::expected<std::string, RelayError>> read_body(BufferPool& buffers, http_client::Response& response,
                                                                  ReplyRoom& room, const char* failure) {
  const std::size_t declared = response.declared_length();
  if (declared > 0) {
    if (!co_await room.grow(declared)) co_return fail<std::string>(failure, kConnectionGone);
    std::string space = declared >= BufferPool::kSmallest ? buffers.take(declared) : std::string();
    auto all = co_await response.read_all(std::move(space));
    if (!all) co_return fail<std::string>(failure, all.error().message);
    co_return std::move(*all);
  }
  std::string body;
  for (;;) {
    auto piece = co_await response.next_piece();
    if (!piece) co_return fail<std::string>(failure, piece.error().message);
    if (!*piece) break;
    if (!co_await room.grow((*piece)->size())) co_return fail<std::string>(failure, kConnectionGone);
    body += **piece;
  }
  co_return body;
}

asio::awaitable<std::expected<RelayedBody, RelayError>> binary_body(const MessageHandler& handler,
                                                                    http_client::Response& response,
                                                                    const RelayRequest& r,
                                                                    const std::string& trace_id,
                                                                    const std::string& content_type,
                                                                    ReplyRoom& room) {
  using Kind = ResponseBody::Kind;
  auto bytes = co_await read_body(*handler.buffers, response, room, "Failed to read binary response");
  if (!bytes) co_return std::unexpected(bytes.error());
  warn_error_body(response.status(), r, *bytes);
  if (bytes->size() > kLargeBinaryThreshold) {
    const std::size_t size = bytes->size();
    // The upload takes its own copy: the body must stay for the fallback.
    if (!co_await room.grow(size)) co_return fail<RelayedBody>("Failed to upload to COS", kConnectionGone);
    auto uploaded = co_await oss::upload_binary(*bytes, trace_id);
    if (uploaded) {
      VQ_DEBUG(kTarget, "Uploaded large binary response to OSS: {} bytes, url={}", size, *uploaded);
      co_return RelayedBody{Kind::Oss, std::move(*uploaded)};
    }
    VQ_ERROR(kTarget, "Failed to upload to OSS, falling back to base64: {}", uploaded.error().message);
    co_return RelayedBody{Kind::Base64, std::move(*bytes)};
  }
  VQ_DEBUG(kTarget, "Encoded binary response: {} bytes -> {} Base64 chars, content-type={}", bytes->size(),
           vq_infra::text::base64_size(bytes->size()), content_type);
  co_return RelayedBody{Kind::Base64, std::move(*bytes)};
}

asio::awaitable<std::expected<RelayedBody, RelayError>> text_body(const MessageHandler& handler,
                                                                  http_client::Response& response,
                                                                  const RelayRequest& r,
                                                                  const std::string& content_type, ReplyRoom& room) {
  auto bytes = co_await read_body(*handler.buffers, response, room, "Failed to read text response");
  if (!bytes) co_return std::unexpected(bytes.error());
  std::optional<std::string_view> declared;
  if (!content_type.empty()) declared = content_type;
  std::string text = services::files::text_in_declared_charset(declared, *bytes);
  handler.buffers->give_back(std::move(*bytes));
  VQ_DEBUG(kTarget, "Text response: {} chars", text.size());
  warn_error_body(response.status(), r, text);
  co_return RelayedBody{ResponseBody::Kind::Text, std::move(text)};
}

}  // namespace

asio::awaitable<std::expected<OutboundFrame, RelayError>> relay_http_request(const MessageHandler& handler,
                                                                            const WsMessage& request,
                                                                            ReplyRoom& room) {
  auto read = co_await read_relay_request(request.data);
  if (!read) co_return std::unexpected(read.error());
  RelayRequest& r = *read;
  VQ_INFO(kTarget, "HTTP request: {} {}, body_encoding={}, body_size={}", r.method, r.path,
          r.encoding.value_or("none"), r.body.size());
  auto url = loopback_url(handler, r.path);
  if (!url) co_return std::unexpected(url.error());
  if (!is_token(r.method)) co_return fail<OutboundFrame>("invalid HTTP method");
  auto fields = forwarded_headers(*r.headers);
  if (!fields) co_return std::unexpected(fields.error());

  http_client::Request outgoing;
  outgoing.method = r.method;
  outgoing.url = std::move(*url);
  outgoing.headers = std::move(fields->fields);
  // The body goes as the service gave it, typed only as it typed it: no
  // form type of the HTTP library's own.
  if (!fields->has_content_type) outgoing.removed_headers.push_back("Content-Type");
  outgoing.body = r.body;
  // The answer stays in the socket until the relay has room for it: what the
  // client read ahead of a relay waiting for room would be held outside the
  // reply queue's bound.
  outgoing.read_ahead = 0;
  auto response = co_await handler.http_client->send(std::move(outgoing));
  if (!response) co_return fail<OutboundFrame>("HTTP forwarding request failed", response.error().message);

  const long status = response->status();
  std::string content_type;
  Json headers = response_headers(response->headers(), content_type);
  std::expected<RelayedBody, RelayError> body;
  if (is_binary(content_type)) {
    body = co_await binary_body(handler, *response, r, request.trace_id, content_type, room);
  } else {
    body = co_await text_body(handler, *response, r, content_type, room);
  }
  if (!body) co_return std::unexpected(body.error());
  VQ_INFO(kTarget, "HTTP response: status={}, body_encoding={}, body_oss_url={}", status, body->encoding_name(),
          body->kind == ResponseBody::Kind::Oss ? "set" : "null");
  std::string id = "resp_" + request.id;
  const std::size_t body_size = body->kind == ResponseBody::Kind::Base64
                                    ? vq_infra::text::base64_size(body->content.size())
                                    : body->content.size();
  // The frame is held beside the body until the body goes back.
  constexpr std::size_t kEnvelopeBytes = 512;
  if (!co_await room.grow(body_size + vq_infra::json::to_string(headers).size() + kEnvelopeBytes))
    co_return fail<OutboundFrame>("Failed to send response", kConnectionGone);
  std::string space = body_size >= BufferPool::kSmallest ? handler.buffers->take(body_size) : std::string();
  std::string text = protocol::http_response_text(id, request.trace_id, protocol::now_millis(),
                                                  static_cast<std::uint16_t>(status), headers, body->view(),
                                                  std::move(space));
  handler.buffers->give_back(std::move(body->content));
  co_return OutboundFrame{"http_response", std::move(id), std::move(text)};
}

namespace {

// The one "error" reply of a failed relay: its outer message alone.
asio::awaitable<void> send_failure(const FrameSender& replies, const WsMessage& request, std::string_view code,
                                  const RelayError& failure) {
  auto error = protocol::error_message("err_" + request.id, request.trace_id, std::string(code), failure.message);
  co_await replies.send(error);
}

}  // namespace

asio::awaitable<void> handle_http_request(MessageHandler handler, WsMessage request, FrameSender replies) {
  ReplyRoom room = replies.open_room();
  auto reply = co_await relay_http_request(handler, request, room);
  if (!reply) {
    room = ReplyRoom();  // the error waits for room like any small reply
    VQ_ERROR(kTarget, "HTTP request failed: {}", reply.error().long_form());
    co_await send_failure(replies, request, protocol::kHttpRequestFailed, reply.error());
    co_return;
  }
  replies.forward_in(std::move(*reply), std::move(room));
}

// ---- chat stream -----------------------------------------------------------

namespace {

// Splits a body into lines: "\n" ends one, a "\r" before it is dropped, and
// a last line without one still counts. Lines are taken without waiting
// while the body read so far holds them; only then is more read. A line
// taken stays valid until the reader is used again.
class LineReader {
 public:
  explicit LineReader(http_client::Response& response) : response_(response) {}

  // Whether `take` has a line (or the end) to give without reading more.
  bool line_ready() {
    drop_taken_carry();
    if (ended_ || newline_ != std::string::npos) return true;
    newline_ = buffer_.find('\n', start_);
    if (newline_ != std::string::npos) return true;
    // A line that goes on in the next piece: its start waits aside, so the
    // piece itself is never copied.
    carry_.append(buffer_, start_);
    start_ = buffer_.size();
    return false;
  }

  // The next line, or nothing at the end of the body; only once line_ready().
  std::optional<std::string_view> take() {
    if (newline_ != std::string::npos) {
      std::string_view line(buffer_.data() + start_, newline_ - start_);
      start_ = newline_ + 1;
      newline_ = std::string::npos;
      if (carry_.empty()) return without_return(line);
      carry_ += line;
      carry_taken_ = true;
      return without_return(carry_);
    }
    if (carry_.empty()) return std::nullopt;
    carry_taken_ = true;
    return without_return(carry_);
  }

  // Reads the next piece of the body. The piece before it is all taken (a
  // line running on was copied aside), so its room goes back to the client
  // for the next one.
  asio::awaitable<std::expected<void, RelayError>> fill() {
    drop_taken_carry();
    auto piece = co_await response_.next_piece(std::move(buffer_));
    buffer_.clear();
    start_ = 0;
    newline_ = std::string::npos;
    if (!piece) co_return fail<void>("SSE read error", piece.error().message);
    if (!*piece) {
      ended_ = true;
    } else {
      buffer_ = std::move(**piece);
    }
    co_return std::expected<void, RelayError>{};
  }

 private:
  // Lines are not checked for UTF-8 here: writing a chunk learns that.
  static std::string_view without_return(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }

  void drop_taken_carry() {
    if (!carry_taken_) return;
    carry_.clear();
    carry_taken_ = false;
  }

  http_client::Response& response_;
  std::string buffer_;  // the last piece read
  std::size_t start_ = 0;                    // where its unread text begins
  std::size_t newline_ = std::string::npos;  // the unread line's end, once found
  std::string carry_;                        // the start of a line that runs on into the next piece
  bool carry_taken_ = false;                 // carry_ was given out as a line
  bool ended_ = false;
};

// Chunks are written into a run while lines are at hand, and the run is
// queued before the relay waits for more of the body (or once it grows
// large): the queue sees one entry per read instead of one per line, and no
// chunk waits behind a line that has not come yet.
class StreamRelay {
 public:
  StreamRelay(const WsMessage& request, const FrameSender& replies)
      : writer_(request.id, request.trace_id), replies_(replies) {}

  // False when the line is not valid UTF-8: nothing is added then.
  bool add(std::string_view line) {
    if (!run_) {
      run_ = OutboundFrame::run("chat_stream_chunk", writer_.id_prefix(), chunks_);
      run_->text.reserve(kRunFlushBytes + 1024);
      writer_.set_timestamp(protocol::now_millis());  // the run's chunks are written within microseconds
    }
    if (!writer_.append(run_->text, chunks_, line)) return false;
    VQ_DEBUG(kTarget, "SSE line: {}", line);
    run_->ends.push_back(run_->text.size());
    ++chunks_;
    return true;
  }

  bool run_is_large() const { return run_ && run_->text.size() >= kRunFlushBytes; }

  asio::awaitable<void> flush() {
    if (!run_) co_return;
    OutboundFrame run = std::move(*run_);
    run_.reset();
    if (run.ends.empty()) co_return;  // opened for a line that was refused
    co_await replies_.forward(std::move(run));  // a gone connection is not this relay's concern
  }

  std::uint32_t chunks() const { return chunks_; }

  static constexpr std::size_t kRunFlushBytes = 64 * 1024;

 private:
  protocol::ChunkWriter writer_;
  const FrameSender& replies_;
  std::optional<OutboundFrame> run_;
  std::uint32_t chunks_ = 0;
};

asio::awaitable<std::expected<std::uint32_t, RelayError>> relay_stream(const MessageHandler& handler,
                                                                      const WsMessage& request,
                                                                      StreamRelay& relay) {
  using Result = std::uint32_t;
  std::optional<std::string> connection_id;
  if (request.data.is_object()) connection_id = optional_text(request.data, "connection_id");
  if (!connection_id) co_return fail<Result>("missing 'connection_id' in chat_stream data");
  VQ_INFO(kTarget, "Chat stream: connection_id={}", *connection_id);
  // One path segment, whatever the id holds.
  const std::string url =
      handler.local_base_url + "/sse/stream/" + boost::urls::encode(*connection_id, boost::urls::pchars);
  http_client::Request get;
  get.method = "GET";
  get.url = url;
  // No further ahead than a run: a relay waiting for room holds little
  // beyond its run.
  get.read_ahead = StreamRelay::kRunFlushBytes;
  auto response = co_await handler.http_client->send(std::move(get));
  if (!response) co_return fail<Result>("Failed to connect to local SSE endpoint", response.error().message);
  // An error page is not the run's stream.
  if (response->status() < 200 || response->status() > 299)
    co_return fail<Result>("Local SSE endpoint answered with an error status",
                           fmt::format("HTTP {} {}", response->status(),
                                       http_client::reason_phrase(response->status())));

  LineReader lines(*response);
  std::string event;
  bool done = false;  // the final event came: one more line, then the end
  for (;;) {
    if (relay.run_is_large()) co_await relay.flush();
    if (!lines.line_ready()) {
      co_await relay.flush();  // what is at hand leaves before the wait
      auto filled = co_await lines.fill();
      if (!filled && done) break;
      if (!filled) co_return std::unexpected(filled.error());
      continue;
    }
    const auto line = lines.take();
    if (!line) break;
    if (done) {
      // The final event's one data line, when it comes (and is text).
      if (!line->empty()) relay.add(*line);
      break;
    }
    if (line->empty()) continue;
    if (line->starts_with("event:")) event = std::string(vq_infra::text::trim_white_space(line->substr(6)));
    if (!relay.add(*line)) co_return fail<Result>("SSE read error", "stream did not contain valid UTF-8");
    done = event == "done";
  }
  co_return relay.chunks();
}

}  // namespace

asio::awaitable<void> handle_chat_stream(MessageHandler handler, WsMessage request, FrameSender replies) {
  StreamRelay relay(request, replies);
  auto relayed = co_await relay_stream(handler, request, relay);
  co_await relay.flush();  // the chunks before a failure stay sent
  if (!relayed) {
    VQ_ERROR(kTarget, "Chat stream failed: {}", relayed.error().long_form());
    co_await send_failure(replies, request, protocol::kChatStreamFailed, relayed.error());
    co_return;
  }
  auto complete = protocol::chat_complete_message("complete_" + request.id, request.trace_id, *relayed);
  co_await replies.send(complete);
  VQ_INFO(kTarget, "Chat stream completed: {} chunks forwarded", *relayed);
}

// ---- dispatch --------------------------------------------------------------

asio::awaitable<void> handle_ping(MessageHandler handler, WsMessage ping, FrameSender replies) {
  VQ_DEBUG(kTarget, "Server ping received: id={}, replying with pong", ping.id);
  auto pong = protocol::pong_message("pong_" + ping.id, ping.trace_id, ping.timestamp, handler.agent_id());
  const bool sent = co_await replies.send(pong);
  if (sent) {
    VQ_DEBUG(kTarget, "Pong sent: id={}", pong.id);
  } else {
    VQ_ERROR(kTarget, "Failed to send pong (non-fatal): {}", "channel closed");
  }
}

asio::awaitable<void> handle_message(MessageHandler handler, std::string text, FrameSender replies) {
  auto parsed = WsMessage::from_json(text);
  if (!parsed) {
    // A frame the service got wrong may still carry a request's credentials.
    const std::string shown = contains_credential_names(text)
                                  ? fmt::format("<{} bytes, withheld: may carry credentials>", text.size())
                                  : text;
    VQ_WARN(kTarget, "Failed to parse WebSocket message ({}): {}", parsed.error(), shown);
    co_return;
  }
  WsMessage& message = *parsed;
  VQ_DEBUG(kTarget, "Received: type={}, id={}, trace_id={}", message.type, message.id, message.trace_id);
  auto ex = co_await asio::this_coro::executor;
  if (message.type == "register_ack") {
    VQ_INFO(kTarget, "Registration acknowledged: {}", vq_infra::json::to_string(message.data));
  } else if (message.type == "pong") {
    VQ_DEBUG(kTarget, "Heartbeat pong: id={}", message.id);
  } else if (message.type == "ping") {
    asio::co_spawn(ex, handle_ping(std::move(handler), std::move(message), std::move(replies)), asio::detached);
  } else if (message.type == "http_request") {
    asio::co_spawn(ex, handle_http_request(std::move(handler), std::move(message), std::move(replies)),
                   asio::detached);
  } else if (message.type == "chat_stream") {
    asio::co_spawn(ex, handle_chat_stream(std::move(handler), std::move(message), std::move(replies)),
                   asio::detached);
  } else if (message.type == "register") {
    VQ_DEBUG(kTarget, "Ignored server-originated '{}' message: id={}", message.type, message.id);
  } else {
    VQ_WARN(kTarget, "Unknown message type: {}", message.type);
  }
}

}  // namespace handler
}  // namespace vq_server::websocket
