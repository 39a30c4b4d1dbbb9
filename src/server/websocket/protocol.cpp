/*
 * Moves chat-socket messages between WsMessage and JSON text. Incoming frames are read by the JSON
 * record reader through a private Envelope; outgoing messages are built as Json and serialized by
 * to_json, which hands the data to envelope_text. The two heavy paths, chunks of a stream and
 * relayed HTTP answers, write the frame text directly in the same member order, so their output
 * matches to_json. A ChunkWriter escapes what all chunks of one request share once, and
 * set_timestamp rebuilds only the part after the id. The builders stamp now_millis, except
 * pong_message, which keeps the timestamp it is given.
 */
#include "server/websocket/protocol.h"

#include <charconv>
#include <chrono>

#include "core/agent_system/agent_message.h"
#include "infra/json/direct_writer.h"
#include "infra/json/reader.h"
#include "infra/platform/huge_pages.h"
#include "infra/text/base64.h"

namespace vq_server::websocket {

namespace {

// Wraps WsMessage so the reader can fill it member by member; from_json moves the message back
// out.
struct Envelope {
  static constexpr std::string_view json_name = "WsMessage";
  WsMessage message;
  static Envelope read_json(vq_infra::json::RecordReader& r) {
    Envelope e;
    e.message.type = r.required<std::string>("type");
    e.message.id = r.required<std::string>("id");
    e.message.trace_id = r.required<std::string>("trace_id");
    e.message.timestamp = r.required<std::int64_t>("timestamp");
    e.message.data = r.required<Json>("data");
    return e;
  }
};

WsMessage make(std::string type, std::string id, std::string trace_id, std::int64_t timestamp, Json data) {
  return WsMessage{std::move(type), std::move(id), std::move(trace_id), timestamp, std::move(data)};
}

}  // namespace

// The data is serialized once and spliced in, so both paths share one layout.
std::string WsMessage::to_json() const {
  return protocol::envelope_text(type, id, trace_id, timestamp, vq_infra::json::to_string(data));
}

std::expected<WsMessage, std::string> WsMessage::from_json(std::string_view text) {
  auto envelope = vq_infra::json::read<Envelope>(text);
  // Only the reader's message text is passed on to the caller.
  if (!envelope) return std::unexpected(envelope.error().message);
  return std::move(envelope->message);
}

namespace protocol {

namespace {

void append_timestamp(std::string& out, std::int64_t timestamp) {
  // 24 bytes always hold an int64: its minimum, sign included, takes 20 characters, so to_chars
  // cannot run out of room.
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, timestamp).ptr);
}

}  // namespace

// Written straight into one string: relayed answers run to megabytes and
// streams to thousands of frames a second, and a Json object around them
// would copy the data once more.
std::string envelope_text(std::string_view type, std::string_view id, std::string_view trace_id,
                          std::int64_t timestamp, std::string_view data_json) {
  std::string out;
  // 80 covers the fixed text: 48 bytes of keys and punctuation, 6 quotes and up to 20 timestamp
  // characters make 74; escaping may still grow the string.
  out.reserve(type.size() + id.size() + trace_id.size() + data_json.size() + 80);
  out += "{\"type\":";
  vq_infra::json::append_quoted(out, type);
  out += ",\"id\":";
  vq_infra::json::append_quoted(out, id);
  out += ",\"trace_id\":";
  vq_infra::json::append_quoted(out, trace_id);
  out += ",\"timestamp\":";
  append_timestamp(out, timestamp);
  out += ",\"data\":";
  // Inserted verbatim: the caller must pass valid JSON.
  out += data_json;
  out += '}';
  return out;
}

// Request "r1" gives the prefix "chunk_r1_".
ChunkWriter::ChunkWriter(std::string_view request_id, std::string_view trace_id)
    : id_prefix_("chunk_" + std::string(request_id) + "_") {
  // Escaping works byte by byte, so the quoted prefix without its closing
  // quote is the start of every quoted chunk id.
  head_ = "{\"type\":\"chat_stream_chunk\",\"id\":";
  vq_infra::json::append_quoted(head_, id_prefix_);
  // Drops the closing quote so the index digits continue the id string; middle_ starts with the
  // quote that closes it.
  head_.pop_back();
  middle_ = "\",\"trace_id\":";
  vq_infra::json::append_quoted(middle_, trace_id);
  middle_ += ",\"timestamp\":";
  // Makes tail_ complete before the first append.
  set_timestamp(0);
}

void ChunkWriter::set_timestamp(std::int64_t timestamp) {
  // Rebuilt from middle_ each time, so the timestamp can be changed any number of times.
  tail_ = middle_;
  append_timestamp(tail_, timestamp);
  tail_ += ",\"data\":";
}

bool ChunkWriter::append(std::string& out, std::uint32_t index, std::string_view line) const {
  // Where this chunk starts, so a rejected line can be cut off without touching earlier chunks in
  // `out`.
  const std::size_t at = out.size();
  out += head_;
  // Index 3 after the prefix "chunk_r1_" gives the id "chunk_r1_3".
  vq_infra::json::append_u64(out, index);
  out += tail_;
  if (!vq_infra::json::append_quoted_utf8(out, line)) {
    out.resize(at);
    return false;
  }
  out += '}';
  return true;
}

std::string http_response_text(std::string_view id, std::string_view trace_id, std::int64_t timestamp,
                               std::uint16_t status, const Json& headers, const ResponseBody& body,
                               std::string room) {
  using Kind = ResponseBody::Kind;
  std::string data = "{\"response_status\":";
  vq_infra::json::append_u64(data, status);
  data += ",\"response_headers\":";
  data += vq_infra::json::to_string(headers);
  data += ",\"response_body\":";
  // The envelope with the partial data object, then its final brace removed, leaving the text open
  // right after "response_body":.
  std::string head = envelope_text("http_response", id, trace_id, timestamp, data);
  head.pop_back();  // the envelope's closing brace: the data object goes on
  // What follows the body is at most 45 bytes, for example
  // ,"body_encoding":"base64","body_oss_url":null}}.
  constexpr std::size_t kTail = 80;  // the members after the body
  // Base64 needs its encoded length plus two quotes, 3 bytes giving 4 + 2 = 6; text and URLs take
  // the bound of their quoted form.
  const std::size_t body_bound = body.kind == Kind::Base64
                                     ? vq_infra::text::base64_size(body.content.size()) + 2
                                     : vq_infra::json::quoted_size_bound(body.content.size());
  // Megabytes written end to end at once: fresh room is advised before the
  // first byte, so it takes a fault per 2 MiB instead of one per 4 KiB.
  std::string text = std::move(room);
  // Drops the old content but keeps the capacity of `room`.
  text.clear();
  text.reserve(head.size() + body_bound + kTail);
  vq_infra::platform::advise_huge_pages(text.data(), text.capacity());
  text += head;
  switch (body.kind) {
    case Kind::Text: vq_infra::json::append_quoted(text, body.content); break;
    case Kind::Base64: {
      const std::size_t at = text.size();
      const std::size_t encoded = vq_infra::text::base64_size(body.content.size());
      // Quotes and Base64 are written in place; the returned size ends just after the closing
      // quote.
      text.resize_and_overwrite(at + encoded + 2, [&](char* out, std::size_t) {
        out[at] = '"';
        char* end = vq_infra::text::base64_encode_to(out + at + 1, body.content);
        *end++ = '"';
        return static_cast<std::size_t>(end - out);
      });
      break;
    }
    case Kind::Oss: text += "null"; break;
  }
  text += ",\"body_encoding\":";
  // Text leaves the encoding null; the other two kinds name theirs.
  text += body.kind == Kind::Text ? "null" : body.kind == Kind::Base64 ? "\"base64\"" : "\"oss\"";
  text += ",\"body_oss_url\":";
  if (body.kind == Kind::Oss) {
    vq_infra::json::append_quoted(text, body.content);
  } else {
    text += "null";
  }
  // Closes the data object, then the envelope.
  text += "}}";
  return text;
}

std::int64_t now_millis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string new_uuid() { return vq_core::agent_system::new_uuid(); }

// The first 8 characters of a new UUID.
std::string new_message_id() { return new_uuid().substr(0, 8); }

WsMessage register_message(const std::string& agent_id, const std::string& client_id, const std::string& version) {
  Json data = Json::object();
  data["agent_id"] = agent_id;
  data["client_id"] = client_id;
  data["version"] = version;
  // Sent as an explicit null, not left out.
  data["user_id"] = nullptr;
  data["capabilities"] = Json::array({"chat", "code_generation", "file_operation"});
  // The id and the trace id draw fresh random parts on each call, so two registrations never share
  // them.
  return make("register", "reg_" + new_message_id(), "trace_registration_" + new_uuid(), now_millis(),
              std::move(data));
}

WsMessage ping_message(std::string id, std::string trace_id, const std::string& agent_id) {
  return make("ping", std::move(id), std::move(trace_id), now_millis(), Json{{"agent_id", agent_id}});
}

// Unlike ping_message, the timestamp is taken as given, not read from the clock.
WsMessage pong_message(std::string id, std::string trace_id, std::int64_t timestamp, const std::string& agent_id) {
  return make("pong", std::move(id), std::move(trace_id), timestamp, Json{{"agent_id", agent_id}});
}

WsMessage http_response_message(std::string id, std::string trace_id, std::uint16_t status, Json headers,
                                std::optional<std::string> body, std::optional<std::string> body_encoding,
                                std::optional<std::string> body_url) {
  Json data = Json::object();
  data["response_status"] = status;
  data["response_headers"] = std::move(headers);
  data["response_body"] = body ? Json(std::move(*body)) : Json(nullptr);  // megabytes: moved, not copied
  data["body_encoding"] = vq_infra::json::or_null(body_encoding);
  data["body_oss_url"] = vq_infra::json::or_null(body_url);
  return make("http_response", std::move(id), std::move(trace_id), now_millis(), std::move(data));
}

WsMessage chat_chunk_message(std::string id, std::string trace_id, std::string line) {
  return make("chat_stream_chunk", std::move(id), std::move(trace_id), now_millis(), Json(std::move(line)));
}

WsMessage chat_complete_message(std::string id, std::string trace_id, std::uint32_t total_chunks) {
  Json data = Json::object();
  data["status"] = "success";
  data["total_chunks"] = total_chunks;
  return make("chat_complete", std::move(id), std::move(trace_id), now_millis(), std::move(data));
}

WsMessage error_message(std::string id, std::string trace_id, std::string error_code, std::string error_message) {
  Json data = Json::object();
  data["error_code"] = std::move(error_code);
  data["error_message"] = std::move(error_message);
  return make("error", std::move(id), std::move(trace_id), now_millis(), std::move(data));
}

}  // namespace protocol

std::string mask_client_id(std::string_view client_id) {
  constexpr std::size_t kShown = 4;
  // "abcdef" shows "abcd***"; an id of four characters or fewer shows only "***", so nothing of it
  // leaks.
  if (client_id.size() <= kShown) return "***";
  return std::string(client_id.substr(0, kShown)) + "***";
}

}  // namespace vq_server::websocket
