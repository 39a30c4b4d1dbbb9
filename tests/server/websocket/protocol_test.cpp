// The chat-socket envelope: its exact written form, what a frame must hold to
// be read, and the ids and trace ids of the messages the client builds.
#include "server/websocket/protocol.h"

#include <gtest/gtest.h>

#include "infra/text/base64.h"

#include <regex>

namespace vq_server::websocket {
namespace {

// Members are always written in the fixed order type, id, trace_id, timestamp, data. Object keys
// inside data keep insertion order, so "b" comes before "a". An empty trace_id and null data are
// written, not omitted.
TEST(WsMessage, WritesTheFiveMembersInOrder) {
  WsMessage m{"pong", "pong_p1", "t1", -1, Json::object()};
  m.data["b"] = 1;
  m.data["a"] = nullptr;
  EXPECT_EQ(m.to_json(), R"({"type":"pong","id":"pong_p1","trace_id":"t1","timestamp":-1,"data":{"b":1,"a":null}})");
  WsMessage empty_trace{"ping", "x", "", 5, nullptr};
  EXPECT_EQ(empty_trace.to_json(), R"({"type":"ping","id":"x","trace_id":"","timestamp":5,"data":null})");
}

// The envelope is written without a Json object around it: the text must be
// the one writer's, also for members that need escapes, and a stream chunk
// written straight from its line must read back as the same message.
TEST(WsMessage, DirectlyWrittenEnvelopesMatchTheOneWriter) {
  // This value mixes a quote, a backslash, a newline, a control byte, a valid two-byte sequence
  // and a byte that is not UTF-8, so every escaping path is exercised.
  const std::string awkward = "q\"b\\s\n\x01 \xc3\xa9 \xff end";
  for (const WsMessage& m : {WsMessage{awkward, awkward, awkward, -9'000'000'000'000, Json(awkward)},
                             WsMessage{"t", "", "", 0, Json::array({1, "x", nullptr})}}) {
    Json whole = Json::object();
    whole["type"] = m.type;
    whole["id"] = m.id;
    whole["trace_id"] = m.trace_id;
    whole["timestamp"] = m.timestamp;
    whole["data"] = m.data;
    // vq_infra::json::to_string of an object built member by member is the reference text that the
    // direct envelope writer must reproduce byte for byte.
    EXPECT_EQ(m.to_json(), vq_infra::json::to_string(whole));
  }
  // Chunks share their escaped start; each must still be the writer's own
  // text. A line that is not UTF-8 is refused whole: the relay fails on it.
  protocol::ChunkWriter writer("r\"7", "t\"");
  // The request id and trace id both contain quotes, so the shared escaped start must be escaped
  // correctly too.
  writer.set_timestamp(42);
  const std::string line = "q\"b\\s\n\x01 \xc3\xa9 end";
  // Index 4294967295 is the largest uint32, so the widest index still yields the same id text as
  // the builder's "chunk_<request id>_<index>".
  for (std::uint32_t index : {0u, 1u, 4'294'967'295u}) {
    std::string text = "before";
    // append adds to the end of the existing text, so "before" must remain as the prefix.
    EXPECT_TRUE(writer.append(text, index, line));
    auto built = protocol::chat_chunk_message("chunk_r\"7_" + std::to_string(index), "t\"", line);
    built.timestamp = 42;
    EXPECT_EQ(text, "before" + built.to_json());
    // A line that is not UTF-8 makes append return false and leave the text exactly as it was,
    // with no partial chunk.
    EXPECT_FALSE(writer.append(text, index, awkward));
    EXPECT_EQ(text, "before" + built.to_json());
  }
  // The prefix holds the raw request id, unescaped.
  EXPECT_EQ(writer.id_prefix(), "chunk_r\"7_");
}

// An answer's reply is written with its body encoded in place; it must be the
// text the message builder and the one writer give.
TEST(WsMessage, DirectlyWrittenHttpResponsesMatchTheOneWriter) {
  using Kind = protocol::ResponseBody::Kind;
  const Json headers = {{"content-type", "application/octet-stream"}, {"x-\"q", "v\\"}};
  // The explicit length of 13 is needed because the bytes start with a NUL, which would otherwise
  // end the literal.
  const std::string bytes = std::string("\0\xff\x10 bin\"\\ary\n", 13);
  struct Case {
    Kind kind;
    std::string content;
    std::optional<std::string> body, encoding, url;
  };
  // Text content goes into response_body unencoded. Base64 content is encoded and marked "base64".
  // Oss content is a URL placed in body_oss_url with encoding "oss" and no body. Empty content
  // still writes an empty body string, not null.
  const Case cases[] = {
      {Kind::Text, "caf\xc3\xa9 \"q\"\n\x01", "caf\xc3\xa9 \"q\"\n\x01", std::nullopt, std::nullopt},
      {Kind::Text, "", "", std::nullopt, std::nullopt},
      {Kind::Base64, bytes, vq_infra::text::base64_encode(bytes), "base64", std::nullopt},
      {Kind::Base64, "", "", "base64", std::nullopt},
      {Kind::Oss, "https://files.example.test/a \"b\"", std::nullopt, "oss", "https://files.example.test/a \"b\""},
  };
  for (const Case& c : cases) {
    // The direct writer takes the timestamp 77 as an argument. The builder's message has its
    // timestamp overwritten with the same value so the two texts can be compared.
    const std::string text =
        protocol::http_response_text("resp_\"1", "t\\", 77, 404, headers, protocol::ResponseBody{c.kind, c.content});
    auto built = protocol::http_response_message("resp_\"1", "t\\", 404, headers, c.body, c.encoding, c.url);
    built.timestamp = 77;
    EXPECT_EQ(text, built.to_json()) << static_cast<int>(c.kind);
  }
}

// An envelope needs all five members, in any order, and may carry extra ones; a five-element array
// is read positionally. The timestamp must be an integer that fits int64, so 9223372036854775808
// is refused as one past the maximum. A repeated key, a non-string type and a four-element array
// are also refused.
TEST(WsMessage, ReadsOnlyCompleteEnvelopes) {
  struct Case {
    const char* text;
    bool readable;
  };
  const Case cases[] = {
      {R"({"type":"ping","id":"p","trace_id":"t","timestamp":42,"data":{}})", true},
      {R"({"data":null,"timestamp":-1,"trace_id":"t","id":"p","type":"ping"})", true},
      {R"({"type":"ping","id":"p","trace_id":"t","timestamp":1,"data":1,"foo":[1,{}]})", true},
      {R"(["ping","p","t",42,{"a":1}])", true},
      {R"({"type":"ping","id":"p","timestamp":1,"data":{}})", false},                       // no trace_id
      {R"({"type":"ping","id":"p","trace_id":"t","timestamp":1.5,"data":{}})", false},      // fraction
      {R"({"type":"ping","id":"p","trace_id":"t","timestamp":"1","data":{}})", false},      // text
      {R"({"type":"ping","id":"p","trace_id":"t","timestamp":9223372036854775808,"data":{}})", false},
      {R"({"type":"ping","type":"pong","id":"p","trace_id":"t","timestamp":1,"data":{}})", false},  // repeated
      {R"({"type":1,"id":"p","trace_id":"t","timestamp":1,"data":{}})", false},
      {R"({})", false},
      {R"(not json)", false},
      {R"(["ping","p","t",42])", false},
  };
  for (const auto& c : cases) {
    auto read = WsMessage::from_json(c.text);
    EXPECT_EQ(read.has_value(), c.readable) << c.text << (read ? "" : " -> " + read.error());
  }
  // An envelope read from the array form is written back in object form.
  auto read = WsMessage::from_json(R"(["ping","p","t",42,{"a":1}])");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->to_json(), R"({"type":"ping","id":"p","trace_id":"t","timestamp":42,"data":{"a":1}})");
}

// The id is "reg_" plus eight hex digits, and the trace id is "trace_registration_" plus a
// version-4 UUID text; both differ on every call. The data carries a null user_id and a fixed
// capability list.
TEST(Protocol, RegistrationCarriesNewIdsAndTheFixedData) {
  const std::regex id("reg_[0-9a-f]{8}");
  const std::regex trace("trace_registration_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  auto first = protocol::register_message("agent_12345678", "abc", "1.0.0");
  auto second = protocol::register_message("agent_12345678", "abc", "1.0.0");
  EXPECT_TRUE(std::regex_match(first.id, id)) << first.id;
  EXPECT_TRUE(std::regex_match(first.trace_id, trace)) << first.trace_id;
  EXPECT_NE(first.id, second.id);
  EXPECT_NE(first.trace_id, second.trace_id);
  EXPECT_EQ(vq_infra::json::to_string(first.data),
            R"({"agent_id":"agent_12345678","client_id":"abc","version":"1.0.0","user_id":null,)"
            R"("capabilities":["chat","code_generation","file_operation"]})");
  EXPECT_GT(first.timestamp, 1'700'000'000'000);
}

// The reply builders use the ids they are given. Chunk data is the raw line as a JSON string. The
// HTTP response writes null for an absent encoding and URL rather than leaving them out.
TEST(Protocol, RepliesDeriveTheirIdsFromTheRequest) {
  auto pong = protocol::pong_message("pong_p1", "t1", 42, "unknown");
  EXPECT_EQ(pong.to_json(), R"({"type":"pong","id":"pong_p1","trace_id":"t1","timestamp":42,"data":{"agent_id":"unknown"}})");
  auto error = protocol::error_message("err_abc", "t", "HTTP_REQUEST_FAILED", "boom");
  EXPECT_EQ(vq_infra::json::to_string(error.data), R"({"error_code":"HTTP_REQUEST_FAILED","error_message":"boom"})");
  auto done = protocol::chat_complete_message("complete_r7", "t", 4);
  EXPECT_EQ(vq_infra::json::to_string(done.data), R"({"status":"success","total_chunks":4})");
  auto chunk = protocol::chat_chunk_message("chunk_r7_0", "t", "data: x");
  EXPECT_EQ(vq_infra::json::to_string(chunk.data), R"("data: x")");
  auto response = protocol::http_response_message("resp_1", "t", 200, Json::object(), "hi", std::nullopt, std::nullopt);
  EXPECT_EQ(vq_infra::json::to_string(response.data),
            R"({"response_status":200,"response_headers":{},"response_body":"hi","body_encoding":null,"body_oss_url":null})");
  // new_message_id returns exactly eight lowercase hex digits.
  EXPECT_TRUE(std::regex_match(protocol::new_message_id(), std::regex("[0-9a-f]{8}")));
}

// The first four characters are kept, followed by "***". A three-character id shows none of its
// characters.
TEST(Protocol, ClientIdsAreMaskedForTheLog) {
  EXPECT_EQ(mask_client_id("device-1234567"), "devi***");
  EXPECT_EQ(mask_client_id("abc"), "***");
}

}  // namespace
}  // namespace vq_server::websocket
