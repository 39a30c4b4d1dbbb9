/*
 * Checks how SSERequest and ThreadPositionUpdate bodies are read through vq_infra::json::read, and
 * how the JSON extractor turns a failed read into an HTTP response. A read returns a result that
 * is either the value or an error carrying a message. agent_error collapses that result so cases
 * can compare error prefixes. The SSERequest cases cover defaults, exact failure texts, a lenient
 * timestamp and an 18-field positional array form. The extractor case covers the 422 rejection and
 * the separate text given when the body could not be buffered.
 */
#include "server/middleware/json_extractor.h"
#include "server/types/requests.h"

#include <gtest/gtest.h>

using vq_server::types::SSERequest;
using vq_server::types::ThreadPositionUpdate;
namespace extractor = vq_server::middleware::json_extractor;

namespace {

// Yields the literal "ok" on success, otherwise the read error's message.
std::string agent_error(const std::string& body) {
  auto r = vq_infra::json::read<SSERequest>(body);
  return r ? std::string("ok") : r.error().message;
}

}  // namespace

// Five string fields take demo defaults only because their keys are absent, and the three optional
// fields stay unset. Writing back produces all 18 fields. agent_id is the fourth member and is
// written as null rather than omitted.
TEST(SSERequest, DefaultsApplyOnlyToAbsentKeys) {
  auto r = vq_infra::json::read<SSERequest>(R"({"agent_type":"coding","chat_id":"c1","data":{}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->org_id, "org_demo");
  EXPECT_EQ(r->human_user_id, "user_demo");
  EXPECT_EQ(r->session_id, "session_demo");
  EXPECT_EQ(r->agent_engine, "TovrinAgent");
  EXPECT_EQ(r->message_type, "user_request");
  EXPECT_FALSE(r->agent_id || r->restart_before_timestamp || r->enable_sensitive_filter);
  auto written = r->to_json();
  EXPECT_EQ(written.size(), 18u);
  EXPECT_EQ(std::next(written.begin(), 3).key(), "agent_id");
  EXPECT_TRUE(written["agent_id"].is_null());
}

// An explicit null for a defaulted string is refused, so defaults never cover null.
// restart_before_timestamp takes a number or a numeric string: a non-numeric string reports a
// failed f64 parse and a boolean reports "expected number or string". A short array reports the
// expected count of 18, and an empty body reports EOF at column 0.
TEST(SSERequest, FailureTextsFollowTheReadingRules) {
  struct Case {
    std::string body, error_prefix;
  } cases[] = {
      {R"({"data":{}})", "missing field `agent_type`"},
      {R"({"agent_type":"a","data":{}})", "missing field `chat_id`"},
      {R"({"agent_type":"a","chat_id":"c"})", "missing field `data`"},
      {R"({"org_id":null,"agent_type":"a","chat_id":"c","data":{}})", "invalid type: null, expected a string"},
      {R"({"agent_type":"a","chat_id":"c","data":[]})", "invalid type: sequence, expected a map"},
      {R"({"agent_type":"a","chat_id":"c","data":{},"timestamp":5})", "invalid type: integer `5`, expected a string"},
      {R"({"agent_type":"a","agent_type":"b","chat_id":"c","data":{}})", "duplicate field `agent_type`"},
      {R"({"agent_type":"a","chat_id":"c","data":{},"restart_before_timestamp":"abc"})",
       "failed to parse string as f64: "},
      {R"({"agent_type":"a","chat_id":"c","data":{},"restart_before_timestamp":true})",
       "expected number or string"},
      {R"(["o","u","s"])", "invalid length 3, expected struct SSERequest with 18 elements"},
      {R"({"agent_type":"a","chat_id":"c","data":{}} {})", "trailing characters"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    auto got = agent_error(c.body);
    // Only the prefix is compared, so positions or details after it may vary.
    EXPECT_TRUE(got.starts_with(c.error_prefix)) << c.body << " -> " << got;
  }
}

// The string "12.5" is read as the number 12.5, data keeps its nested array, and the unknown
// "extra" member is skipped.
TEST(SSERequest, LenientTimestampAndArrayForm) {
  auto r = vq_infra::json::read<SSERequest>(
      R"({"agent_type":"a","chat_id":"c","data":{"k":[1]},"restart_before_timestamp":"12.5","extra":{"x":[1,2]}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r->restart_before_timestamp, 12.5);
  EXPECT_EQ(r->data["k"][0], 1);
  // The first 17 values: the last boolean takes its default.
  auto arr = vq_infra::json::read<SSERequest>(
      R"(["o","u","s",null,"e","t","c",null,"m",null,null,{},true,null,null,null,false])");
  // In the 17-value array the seventh value lands in chat_id.
  ASSERT_TRUE(arr) << arr.error().message;
  EXPECT_EQ(arr->chat_id, "c");
  EXPECT_TRUE(arr->enable_structure_streaming);
  // An array of twelve values, ending at data, is refused with a length error.
  EXPECT_TRUE(agent_error(R"(["o","u","s",null,"e","t","c",null,"m",null,null,{}])")
                  .starts_with("invalid length 13, expected struct SSERequest with 18 elements"));
}

// Line and column numbers are signed 32-bit: -1 is accepted, while 3000000000, above the i32
// maximum, is refused as an invalid value.
TEST(ThreadPositionUpdate, IntegersAreSigned32Bit) {
  EXPECT_TRUE(vq_infra::json::read<ThreadPositionUpdate>(
      R"({"threadId":"t","startLineNumber":-1,"startColumn":0,"endLineNumber":1,"endColumn":2})"));
  auto big = vq_infra::json::read<ThreadPositionUpdate>(
      R"({"threadId":"t","startLineNumber":3000000000,"startColumn":0,"endLineNumber":1,"endColumn":2})");
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().message.starts_with("invalid value: integer `3000000000`, expected i32"));
}

// A body that is not valid UTF-8 is refused with 422 and a plain-text explanation. The echoed body
// has the bad byte replaced by a three-byte replacement sequence.
TEST(JsonExtractor, RejectionsEchoTheBodyOrSayItCouldNotBeRead) {
  vq_server::http::Request req;
  req.body = std::string("{\"chat_id\": \xff}");
  auto r = extractor::extract<SSERequest>(req);
  ASSERT_FALSE(r);
  auto resp = r.error().to_response();
  EXPECT_EQ(resp.status, 422u);
  EXPECT_EQ(resp.headers.get("content-type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(resp.body.starts_with("Failed to deserialize the JSON body into the target type: "));
  EXPECT_TRUE(resp.body.ends_with("\nRequest body: {\"chat_id\": \xEF\xBF\xBD}")) << resp.body;

  // The body itself is unchanged, yet the error text changes, so the body status is checked before
  // any parsing.
  req.body_status = vq_server::http::BodyStatus::TooLarge;
  auto too_large = extractor::extract<SSERequest>(req);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().to_response().body, "Failed to read request body: Failed to buffer the request body");
}
