#pragma once
// The chat-socket envelope and the builders of every message the client
// sends. Replies take their ids from the request they answer and carry its
// trace id unchanged; messages the client starts itself draw new ids.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "infra/json/json.h"

namespace vq_server::websocket {

using Json = vq_infra::json::Json;

struct WsMessage {
  std::string type;
  std::string id;
  std::string trace_id;
  std::int64_t timestamp = 0;
  Json data;

  // One compact object: type, id, trace_id, timestamp, data, in that order.
  std::string to_json() const;
  // All five members required (data may be null), none repeated, others
  // skipped; the five-element array in the same order is read too.
  static std::expected<WsMessage, std::string> from_json(std::string_view text);
};

namespace protocol {

// Milliseconds since the Unix epoch, from the system clock.
std::int64_t now_millis();
// 8 lower-case hexadecimal digits: the start of a fresh version-4 UUID.
std::string new_message_id();
// A fresh version-4 UUID in its 36-character dashed form.
std::string new_uuid();

WsMessage register_message(const std::string& agent_id, const std::string& client_id, const std::string& version);
WsMessage ping_message(std::string id, std::string trace_id, const std::string& agent_id);
WsMessage pong_message(std::string id, std::string trace_id, std::int64_t timestamp, const std::string& agent_id);
WsMessage http_response_message(std::string id, std::string trace_id, std::uint16_t status, Json headers,
                                std::optional<std::string> body, std::optional<std::string> body_encoding,
                                std::optional<std::string> body_url);
WsMessage chat_chunk_message(std::string id, std::string trace_id, std::string line);
// The text of the envelope around data already written as JSON, exactly as
// to_json writes it.
std::string envelope_text(std::string_view type, std::string_view id, std::string_view trace_id,
                          std::int64_t timestamp, std::string_view data_json);

// Writes the chunks of one relayed stream straight into frame text, each
// exactly as to_json writes chat_chunk_message("chunk_" + request id + "_" +
// index, trace id, line): what every chunk of the request shares is escaped
// once, so a chunk costs little more than its line.
class ChunkWriter {
 public:
  ChunkWriter(std::string_view request_id, std::string_view trace_id);
  // The timestamp of the chunks appended from now on.
  void set_timestamp(std::int64_t timestamp);
  // False, with `out` unchanged, when the line is not valid UTF-8.
  bool append(std::string& out, std::uint32_t index, std::string_view line) const;
  // "chunk_" + request id + "_": every chunk id of the request starts so.
  const std::string& id_prefix() const { return id_prefix_; }

 private:
  std::string id_prefix_;
  std::string head_;    // the envelope up to the chunk's index, inside the open id string
  std::string middle_;  // from the end of the id to the timestamp's value
  std::string tail_;    // middle_, the timestamp, up to the data's value
};

// The body of an "http_response": text sent as it is, bytes sent as their
// Base64 text, or the URL of an upload.
struct ResponseBody {
  enum class Kind { Text, Base64, Oss };
  Kind kind = Kind::Text;
  std::string_view content;  // the text, the bytes to encode, or the URL
};

// The text of http_response_message(id, trace_id, status, headers, ...)
// stamped `timestamp`, exactly as to_json writes it; bytes are encoded
// straight into it, so a relayed file is not held as Base64 and then copied.
// It is written into `room`, whose content is dropped and whose capacity is
// reused.
std::string http_response_text(std::string_view id, std::string_view trace_id, std::int64_t timestamp,
                               std::uint16_t status, const Json& headers, const ResponseBody& body,
                               std::string room = {});
WsMessage chat_complete_message(std::string id, std::string trace_id, std::uint32_t total_chunks);
WsMessage error_message(std::string id, std::string trace_id, std::string error_code, std::string error_message);

inline constexpr std::string_view kHttpRequestFailed = "HTTP_REQUEST_FAILED";
inline constexpr std::string_view kChatStreamFailed = "CHAT_STREAM_FAILED";

}  // namespace protocol

// The client id as it may appear in a log line: its first four characters
// and a mask, so lines of one machine can still be told apart.
std::string mask_client_id(std::string_view client_id);

}  // namespace vq_server::websocket
