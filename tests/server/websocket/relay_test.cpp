// The relays against a real HTTP server on loopback standing in for this
// server's API and for object storage: requests and their failures, text,
// Base64 and uploaded answers, and event streams relayed line by line.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>

#include <mutex>
#include <thread>
#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's count of heap bytes in use (its header is not installed).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "infra/http_client/http_client.h"
#include "infra/text/base64.h"
#include "server/websocket/handler.h"
#include "server/websocket/oss.h"
#include "support/run_async.h"
#include "support/scoped_env.h"
#include "support/test_server.h"

namespace vq_server::websocket {
namespace {

namespace asio = boost::asio;
using http::Request;
using http::Response;

// One upload the storage route received: the key as the router decoded it, the authorization and
// content-type headers (empty when absent) and only the body's size, not its bytes.
struct RecordedPut {
  std::string key;
  std::string authorization;
  std::string content_type;
  std::size_t size = 0;
};

// A request as the local endpoint received it.
struct Seen {
  std::string method;
  std::string target;
  // Headers are kept as an ordered list of pairs, so a repeated name stays repeated and its
  // original spelling is kept.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Compares names without regard to case and returns the first match, or nullopt when no header
  // has that name.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (std::equal(key.begin(), key.end(), name.begin(), name.end(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
        return value;
    }
    return std::nullopt;
  }
};

// Shared by the route handlers and the test bodies; the handlers lock the mutex before touching
// any field.
struct Recorder {
  std::mutex mutex;
  std::vector<RecordedPut> puts;
  std::vector<std::string> echo_headers;
  std::vector<Seen> seen;
  // Incremented when a /fixed handler starts, before any of its body is written, so a count equal
  // to the number of relays shows that every request reached this server.
  std::size_t fixed_bodies_started = 0;
};

// One body for every request of /fixed: written from this one buffer, so the
// local server holds no copy per request.
const std::string& fixed_body() {
  // A function-local static, built on the first call only; every later call returns the same
  // 4,000,000 bytes.
  static const std::string body(4'000'000, '\x9c');
  return body;
}

// Builds an event-stream answer that writes `body` 7 bytes at a time. For "event:done" (10 bytes)
// the pieces are "event:d" and "one", so the only line is split across pieces and has no line
// ending at all.
Response stream_lines(std::string body) {
  Response r;
  r.headers.add("content-type", "text/event-stream");
  // The body is moved into the lambda, so the writer owns the text after stream_lines returns;
  // unlike /fixed, this loop ignores what write reports.
  r.stream = [body = std::move(body)](http::StreamWriter& out) -> asio::awaitable<void> {
    // Written in small pieces so lines cross piece boundaries.
    for (std::size_t i = 0; i < body.size(); i += 7) {
      co_await out.write(std::string_view(body).substr(i, 7));
    }
  };
  return r;
}

http::Router local_api(std::shared_ptr<Recorder> recorder) {
  http::Router router;
  router.get("/text", [](Request&) -> asio::awaitable<Response> {
    // The body is "héllo" in UTF-8, and the tests expect the relay to return it unchanged.
    auto r = Response::text(200, "h\xc3\xa9llo");
    // X-Multi is added twice with different cases and another header between them. TextAnswers
    // expects one lowercase key with the later value "b", placed where the first one appeared; it
    // also expects x-binary, whose value is not ASCII, to be dropped.
    r.headers.add("X-Multi", "a");
    r.headers.add("x-other", "1");
    r.headers.add("X-MULTI", "b");
    r.headers.add("x-binary", "caf\xc3\xa9");
    co_return r;
  });
  router.get("/latin1", [](Request&) -> asio::awaitable<Response> {
    Response r;
    // The single byte 0xE9 is declared as ISO-8859-1; TextAnswers expects the relay to return it
    // as the two UTF-8 bytes of "é".
    r.headers.add("content-type", "text/plain; charset=ISO-8859-1");
    r.body = "caf\xe9";
    co_return r;
  });
  // A 404 with a body is still relayed as an http_response carrying that status, not as an error.
  router.get("/missing", [](Request&) -> asio::awaitable<Response> { co_return Response::text(404, "no such page"); });
  // Records every header the relay sent, replacing those of any earlier request, and answers
  // "method:body" so one reply shows that both arrived.
  router.route("PATCH", "/echo", [recorder](Request& req) -> asio::awaitable<Response> {
    std::lock_guard lock(recorder->mutex);
    recorder->echo_headers.clear();
    for (const auto& [name, value] : req.headers.fields()) recorder->echo_headers.push_back(name + "=" + value);
    co_return Response::text(200, req.method + ":" + req.body);
  });
  // /seen is registered for each of these four methods so every case of the method test reaches a
  // handler. It records the request target as received, with its percent-encoding intact.
  for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
    router.route(method, "/seen/*rest", [recorder](Request& req) -> asio::awaitable<Response> {
      std::lock_guard lock(recorder->mutex);
      recorder->seen.push_back(Seen{req.method, req.target, req.headers.fields(), req.body});
      co_return Response::text(200, "seen");
    });
  }
  // Counts under the lock in its own scope, so the lock is released before the body streams.
  router.get("/fixed", [recorder](Request&) -> asio::awaitable<Response> {
    {
      std::lock_guard lock(recorder->mutex);
      ++recorder->fixed_bodies_started;
    }
    Response r;
    r.headers.add("content-type", "application/octet-stream");
    // The length is declared up front, so the client knows the answer's size before any body
    // arrives.
    r.headers.add("content-length", std::to_string(fixed_body().size()));
    r.stream = [](http::StreamWriter& out) -> asio::awaitable<void> {
      const std::string_view body = fixed_body();
      // 256 KiB pieces: 4,000,000 bytes make 15 full pieces of 262,144 bytes and a last one of
      // 67,840. When a write reports failure, the rest is not written.
      for (std::size_t i = 0; i < body.size(); i += 256 * 1024) {
        if (!co_await out.write(body.substr(i, 256 * 1024))) co_return;
      }
    };
    co_return r;
  });
  router.get("/bin/:size", [](Request& req) -> asio::awaitable<Response> {
    Response r;
    // The mixed-case type still has to be relayed as binary, so the relay cannot compare content
    // types case-sensitively.
    r.headers.add("content-type", "Application/Octet-Stream");
    r.body.assign(std::stoul(std::string(req.param("size"))), '\x9c');
    co_return r;
  });
  router.get("/sse/stream/:id", [](Request& req) -> asio::awaitable<Response> {
    const std::string id(req.param("id"));
    // "run" uses CRLF endings and has an "event: late" after the done event. The expected lines
    // stop at "data: x", so nothing after the done event's blank line is relayed, and blank lines
    // never are. "open-ended" ends with an unterminated "data: 2", which is still relayed.
    // "bad-bytes" has bytes that are not UTF-8 on its second line. Any other id gets a 404.
    if (id == "run") co_return stream_lines("event: a\r\ndata: 1\r\n\r\nevent: done\r\ndata: x\r\n\r\nevent: late\r\n");
    if (id == "open-ended") co_return stream_lines(": keep-alive\ndata: 1\n\ndata: 2");
    if (id == "done-only") co_return stream_lines("event:done");
    if (id == "bad-bytes") co_return stream_lines("data: 1\ndata: \xff\xfe\ndata: 3\n");
    co_return Response::text(404, "no stream " + id);
  });
  // Stands in for object storage, but only under the bucket name "bucket". Once the bucket setting
  // changes, uploads match no route, and the fallback case depends on that.
  router.put("/bucket/*key", [recorder](Request& req) -> asio::awaitable<Response> {
    std::lock_guard lock(recorder->mutex);
    recorder->puts.push_back(RecordedPut{std::string(req.param("key")),
                                         std::string(req.header("authorization").value_or("")),
                                         std::string(req.header("content-type").value_or("")), req.body.size()});
    co_return Response::empty(200);
  });
  // Raises the body limit to 64 MiB, above every body these routes receive: the largest upload is
  // only slightly over the relay's inline threshold.
  router.body_limit(64 * 1024 * 1024);
  return router;
}

// Each test gets a fresh loopback server, storage settings that point back at that server, and a
// handler bound to the server's port.
class Relay : public ::testing::Test {
 protected:
  // Members are built in declaration order, so recorder_ exists before server_ hands it to
  // local_api; handler_ is destroyed first, before the server it talks to.
  Relay() : recorder_(std::make_shared<Recorder>()), server_(local_api(recorder_)) {
    // The endpoint is the loopback server, so uploads reach the /bucket route. The public URL is a
    // different host, so a reply's URL shows that it was built from the public base and the key.
    env_.set("OBJECT_STORAGE_ENDPOINT", "http://127.0.0.1:" + std::to_string(server_.port()))
        .set("OBJECT_STORAGE_BUCKET", "bucket")
        .set("OBJECT_STORAGE_SECRET_ID", "AKIDtest")
        .set("OBJECT_STORAGE_SECRET_KEY", "secret")
        .set("OBJECT_STORAGE_PUBLIC_URL", "https://files.example.test");
    auto client = vq_infra::http_client::HttpClient::create({.total_timeout = std::chrono::seconds(30), .use_proxy = false});
    handler_ = MessageHandler::for_port(server_.port(), std::move(*client));
  }

  WsMessage request(Json data, std::string type = "http_request") {
    // The id "r1" and trace "trace-1" are what the replies derive from: "err_r1", "resp_r1",
    // "chunk_r1_N" and "complete_r1".
    return WsMessage{std::move(type), "r1", "trace-1", 1, std::move(data)};
  }

  // The replies one relay leaves on its queue, in order.
  std::vector<WsMessage> run(asio::awaitable<void> (*relay)(MessageHandler, WsMessage, FrameSender), WsMessage msg) {
    // The relay runs to completion before any frame is read, so all of its frames must fit in the
    // channel's default capacity. Reading then stops at the first empty receive.
    auto [sender, receiver] = make_frame_channel();
    vq_test::run_async(relay(handler_, std::move(msg), std::move(sender)));
    std::vector<WsMessage> out;
    for (;;) {
      auto frame = vq_test::run_async(receiver.receive());
      if (!frame) break;
      // A frame may carry several messages; each is parsed back and its id must match the id the
      // frame lists for it.
      for (std::size_t i = 0; i < frame->message_count(); ++i) {
        auto message = WsMessage::from_json(frame->message(i));
        EXPECT_TRUE(message) << frame->message(i);
        if (message) {
          EXPECT_EQ(message->id, frame->message_id(i));
          out.push_back(std::move(*message));
        }
      }
    }
    return out;
  }

  WsMessage http(Json data) {
    auto replies = run(&handler::handle_http_request, request(std::move(data)));
    EXPECT_EQ(replies.size(), 1u);
    // at(0) throws when no reply came, after the size expectation has already recorded the
    // failure.
    return replies.at(0);
  }

  static Json get(std::string path) {
    // The smallest data that passes validation: a path, GET and an empty header object.
    return Json{{"path", std::move(path)}, {"request_method", "GET"}, {"request_headers", Json::object()}};
  }

  vq_test::ScopedEnv env_;
  std::shared_ptr<Recorder> recorder_;
  vq_test::TestServer server_;
  MessageHandler handler_;
};

TEST_F(Relay, EveryRefusedRequestGetsOneErrorWithItsOuterMessage) {
  struct Case {
    Json data;
    const char* message;
  };
  const Json headers = Json::object();
  // The cases run in order of the checks they fail: data that is not an object, then each required
  // field missing or of the wrong type, body-encoding mismatches, malformed Base64 (missing
  // padding, a trailing newline), a method containing a space, paths that are not absolute local
  // paths, and a body URL that is not a web URL.
  const Case cases[] = {
      {nullptr, "http_request data must be a JSON object"},
      {Json::array(), "http_request data must be a JSON object"},
      {Json{{"request_method", "GET"}, {"request_headers", headers}}, "missing 'path' field"},
      {Json{{"path", 5}, {"request_method", "GET"}, {"request_headers", headers}}, "missing 'path' field"},
      {Json{{"path", "/text"}, {"request_headers", headers}}, "missing 'request_method' field"},
      {Json{{"path", "/text"}, {"request_method", "GET"}, {"request_headers", "x"}}, "missing 'request_headers' field"},
      {Json{{"path", "/text"}, {"request_method", "GET"}, {"request_headers", headers}, {"body_encoding", "oss"},
            {"request_body", "x"}},
       "body_encoding=oss but body_oss_url is missing"},
      {Json{{"path", "/text"}, {"request_method", "GET"}, {"request_headers", headers}, {"body_encoding", "base64"}},
       "body_encoding=base64 but request_body is missing"},
      {Json{{"path", "/echo"}, {"request_method", "PATCH"}, {"request_headers", headers}, {"body_encoding", "base64"},
            {"request_body", "aGk"}},
       "Invalid Base64 request body"},
      {Json{{"path", "/echo"}, {"request_method", "PATCH"}, {"request_headers", headers}, {"body_encoding", "base64"},
            {"request_body", "aGk=\n"}},
       "Invalid Base64 request body"},
      {Json{{"path", "/text"}, {"request_method", "GE T"}, {"request_headers", headers}}, "invalid HTTP method"},
      // Only paths of this server: nothing may name another host or scheme.
      {get("api/x"), "HTTP forwarding request failed"},
      {get("@evil.example/x"), "HTTP forwarding request failed"},
      {get("/x#frag"), "HTTP forwarding request failed"},
      {Json{{"path", "/x"}, {"request_method", "GET"}, {"request_headers", headers}, {"body_encoding", "oss"},
            {"body_oss_url", "file:///etc/passwd"}},
       "Failed to download from OSS"},
  };
  // Every case must produce exactly one reply, typed "error", that keeps the trace id and uses the
  // fixed code HTTP_REQUEST_FAILED.
  for (const auto& c : cases) {
    auto reply = http(c.data);
    EXPECT_EQ(reply.type, "error") << c.data;
    EXPECT_EQ(reply.id, "err_r1");
    EXPECT_EQ(reply.trace_id, "trace-1");
    EXPECT_EQ(reply.data.value("error_code", ""), "HTTP_REQUEST_FAILED");
    EXPECT_EQ(reply.data.value("error_message", ""), c.message) << c.data;
  }
}

TEST_F(Relay, TextAnswersCarryTheirHeadersAndDecodedText) {
  auto reply = http(get("/text"));
  EXPECT_EQ(reply.type, "http_response");
  EXPECT_EQ(reply.id, "resp_r1");
  EXPECT_EQ(reply.data["response_status"], 200);
  EXPECT_EQ(reply.data["response_body"], "h\xc3\xa9llo");
  // Text answers carry neither body_encoding nor body_oss_url; both keys are null.
  EXPECT_TRUE(reply.data["body_encoding"].is_null());
  EXPECT_TRUE(reply.data["body_oss_url"].is_null());
  const Json& headers = reply.data["response_headers"];
  EXPECT_EQ(headers["x-multi"], "b");
  EXPECT_FALSE(headers.contains("x-binary"));
  std::vector<std::string> order;
  for (const auto& [name, value] : headers.items()) order.push_back(name);
  // Compares the names' positions: x-multi must come before x-other even though its kept value
  // came from a header added after x-other.
  EXPECT_LT(std::find(order.begin(), order.end(), "x-multi"), std::find(order.begin(), order.end(), "x-other"));

  EXPECT_EQ(http(get("/latin1")).data["response_body"], "caf\xc3\xa9");
  auto missing = http(get("/missing"));
  EXPECT_EQ(missing.data["response_status"], 404);
  EXPECT_EQ(missing.data["response_body"], "no such page");
}

TEST_F(Relay, BodiesAndHeadersReachTheLocalEndpoint) {
  // Host and CONTENT-LENGTH are supplied with wrong values to show that the relay replaces them.
  // X-Num has a number as its value and is expected to be dropped.
  Json headers{{"Host", "evil.example"}, {"CONTENT-LENGTH", "999"}, {"X-A", "1"}, {"X-Num", 5}, {"Authorization", "Bearer s"}};
  auto reply = http(Json{{"path", "/echo"}, {"request_method", "PATCH"}, {"request_headers", headers},
                         {"body_encoding", "base64"}, {"request_body", vq_infra::text::base64_encode(std::string("b\0dy", 4))}});
  EXPECT_EQ(reply.data["response_body"], std::string("PATCH:b\0dy", 10));
  std::lock_guard lock(recorder_->mutex);
  const auto& seen = recorder_->echo_headers;
  // Matches a whole "name=value" entry without regard to case, so the value's case is ignored as
  // well as the name's.
  auto has = [&](const std::string& field) {
    return std::any_of(seen.begin(), seen.end(), [&](const std::string& s) {
      return std::equal(field.begin(), field.end(), s.begin(), s.end(),
                        [](char a, char b) { return std::tolower(a) == std::tolower(b); });
    });
  };
  EXPECT_TRUE(has("x-a=1"));
  EXPECT_TRUE(has("authorization=Bearer s"));
  EXPECT_TRUE(has("host=127.0.0.1:" + std::to_string(server_.port())));
  EXPECT_FALSE(has("x-num=5"));
  EXPECT_TRUE(has("content-length=4"));
}

TEST_F(Relay, BinaryAnswersGoInlineUpToTheThresholdAndToStorageBeyondIt) {
  // A body of exactly the threshold must still go inline as Base64; one byte more must be
  // uploaded.
  const std::string at = std::to_string(handler::kLargeBinaryThreshold);
  auto inline_reply = http(get("/bin/" + at));
  EXPECT_EQ(inline_reply.data["body_encoding"], "base64");
  EXPECT_EQ(vq_infra::text::base64_decode(inline_reply.data["response_body"].get<std::string>())->size(),
            handler::kLargeBinaryThreshold);
  EXPECT_TRUE(recorder_->puts.empty());

  auto uploaded = http(get("/bin/" + std::to_string(handler::kLargeBinaryThreshold + 1)));
  EXPECT_EQ(uploaded.data["body_encoding"], "oss");
  EXPECT_TRUE(uploaded.data["response_body"].is_null());
  const std::string url = uploaded.data["body_oss_url"];
  ASSERT_EQ(recorder_->puts.size(), 1u);
  const auto& put = recorder_->puts[0];
  // The reply's URL is the public base followed by the key the storage route recorded.
  EXPECT_EQ(url, "https://files.example.test/" + put.key);
  EXPECT_TRUE(put.key.starts_with("VQbot/websocket-transfers/trace-1/")) << put.key;
  EXPECT_TRUE(put.key.ends_with(".bin"));
  EXPECT_EQ(put.size, handler::kLargeBinaryThreshold + 1);
  EXPECT_EQ(put.content_type, "application/octet-stream");
  // The upload is signed with AWS Signature Version 4 using the secret id from the environment.
  EXPECT_TRUE(put.authorization.starts_with("AWS4-HMAC-SHA256 Credential=AKIDtest/")) << put.authorization;

  // Storage refusing the upload: the body still arrives, inline.
  env_.set("OBJECT_STORAGE_BUCKET", "no-such-route");
  auto fallback = http(get("/bin/" + std::to_string(handler::kLargeBinaryThreshold + 1)));
  EXPECT_EQ(fallback.data["body_encoding"], "base64");
  EXPECT_TRUE(fallback.data["body_oss_url"].is_null());
}

// A large answer's body and frame are kept once used (the send loop gives a
// written frame back); the next answer is written into them, smaller this
// time, and must carry nothing of the first.
TEST_F(Relay, LargeAnswersAreWrittenIntoKeptRoomWithNothingCarriedOver) {
  // 3,000,000 bytes encode to 4,000,000 Base64 characters, and the later 1,500,000 bytes to
  // 2,000,000, so the second frame fits in the room the first left behind.
  const WsMessage larger = request(get("/bin/3000000"));
  ReplyRoom room;
  auto first = vq_test::run_async(handler::relay_http_request(handler_, larger, room));
  ASSERT_TRUE(first);
  // The pointer is only compared later, never dereferenced.
  const char* frame_room = first->text.data();
  // Returns the first frame's storage to the handler's buffers, as the send loop does after a
  // write.
  handler_.buffers->give_back(std::move(first->text));

  const WsMessage smaller = request(get("/bin/1500000"));
  auto second = vq_test::run_async(handler::relay_http_request(handler_, smaller, room));
  ASSERT_TRUE(second);
  // The second frame must reuse the same storage.
  EXPECT_EQ(second->text.data(), frame_room);
  auto reply = WsMessage::from_json(second->text);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->data["body_encoding"], "base64");
  auto body = vq_infra::text::base64_decode(reply->data["response_body"].get<std::string>());
  ASSERT_TRUE(body);
  // Full equality also checks the length, so a leftover tail from the larger first body would fail
  // here.
  EXPECT_EQ(*body, std::string(1500000, '\x9c'));
}

TEST_F(Relay, RequestsGoOutWithExactlyTheMethodHeadersAndBodyAsked) {
  struct Case {
    const char* method;
    Json headers;
    std::string body;
    std::optional<std::string> content_type;
  };
  // A POST with a body and no type must arrive with no content-type at all. A DELETE has an empty
  // body. A GET still carries its body. A given type passes through whatever the case of its name.
  const Case cases[] = {
      {"POST", Json::object(), "a=b", std::nullopt},  // no form type of the HTTP library's own
      {"DELETE", Json::object(), "", std::nullopt},
      {"GET", Json::object(), "a GET's body", std::nullopt},
      {"POST", Json{{"Content-Type", "application/json"}}, "{}", "application/json"},
      {"PUT", Json{{"content-type", "text/plain"}}, "x", "text/plain"},
  };
  for (const auto& c : cases) {
    auto reply = http(Json{{"path", "/seen/x"}, {"request_method", c.method}, {"request_headers", c.headers},
                           {"request_body", c.body}});
    ASSERT_EQ(reply.data["response_body"], "seen") << c.method << " " << c.body;
    std::lock_guard lock(recorder_->mutex);
    const Seen& seen = recorder_->seen.back();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.body, c.body) << c.method;
    EXPECT_EQ(seen.header("content-type"), c.content_type) << c.method << " " << c.body;
  }
}

TEST_F(Relay, HeaderNamesMustBeTokensAndTheRelayOwnsHostFramingAndConnection) {
  // Refused names contain a space, a colon, CR LF or non-ASCII bytes, or are empty; refused values
  // contain a NUL or CR LF. Every one of them must fail before anything is sent.
  const Json refused[] = {
      Json{{"X Bad", "1"}},       Json{{"X-Bad:Y", "1"}},       Json{{"Host:9", "evil.example"}},
      Json{{"", "1"}},            Json{{"X\r\nX-Injected", "1"}}, Json{{"caf\xc3\xa9", "1"}},
      Json{{"X-A", std::string("a\0b", 3)}}, Json{{"X-A", "a\r\nX-Injected: 1"}},
  };
  for (const auto& headers : refused) {
    auto reply = http(Json{{"path", "/seen/x"}, {"request_method", "GET"}, {"request_headers", headers}});
    EXPECT_EQ(reply.type, "error") << headers;
    EXPECT_EQ(reply.data.value("error_message", ""), "HTTP forwarding request failed") << headers;
  }
  {
    std::lock_guard lock(recorder_->mutex);
    // Requests are refused before anything is sent, so the endpoint records none.
    EXPECT_TRUE(recorder_->seen.empty()) << "a refused request reached the local endpoint";
  }
  // Whatever framing the service asks for, the body goes with its length.
  for (const char* framing : {"chunked", "gzip, chunked", "gzip", "identity"}) {
    Json owned{{"Host", "evil.example"}, {"Connection", "close"}, {"content-length", "99"},
               {"Transfer-Encoding", framing}, {"X-Ok", "1"}};
    auto reply = http(Json{{"path", "/seen/x"}, {"request_method", "POST"}, {"request_headers", owned},
                           {"request_body", "abc"}});
    EXPECT_EQ(reply.data["response_body"], "seen") << framing << ": " << reply.data;
    std::lock_guard lock(recorder_->mutex);
    ASSERT_EQ(recorder_->seen.size(), 1u) << framing;
    // A copy, not a reference, because the vector is cleared on the next line.
    const Seen seen = recorder_->seen.back();
    recorder_->seen.clear();
    // The relay sets host, content-length and framing from its own request and drops connection
    // and transfer-encoding; an ordinary header such as X-Ok still passes.
    EXPECT_EQ(seen.header("host"), "127.0.0.1:" + std::to_string(server_.port()));
    EXPECT_EQ(seen.header("content-length"), "3") << framing;
    EXPECT_EQ(seen.header("transfer-encoding"), std::nullopt) << framing;
    EXPECT_EQ(seen.body, "abc") << framing;
    EXPECT_EQ(seen.header("connection"), std::nullopt);
    EXPECT_EQ(seen.header("x-ok"), "1");
  }
}

TEST_F(Relay, PathsAreEncodedForTheRequestLine) {
  struct Case {
    std::string path;
    std::string target;
  };
  // Spaces, UTF-8 bytes and characters not allowed in a URI are percent-encoded with uppercase
  // hex, in the query as well as the path. A valid escape such as %20 is kept, but a percent sign
  // not followed by two hex digits becomes %25. CR, LF and tab are encoded, so they cannot split
  // the request line. Unreserved characters, sub-delimiters, ':', '@', '/' and '?' are left as
  // they are.
  const Case cases[] = {
      {"/seen/a b", "/seen/a%20b"},
      {"/seen/caf\xc3\xa9", "/seen/caf%C3%A9"},
      {"/seen/{x}|y", "/seen/%7Bx%7D%7Cy"},
      {"/seen/x?q=a b&r=\"<>\"", "/seen/x?q=a%20b&r=%22%3C%3E%22"},
      {"/seen/a%20b%zz%4", "/seen/a%20b%25zz%254"},
      {"/seen/tab\there\r\nX: 1", "/seen/tab%09here%0D%0AX:%201"},
      {"/seen/[1]^`\\", "/seen/%5B1%5D%5E%60%5C"},
      {"/seen/plain-._~!$&'()*+,;=:@/x?a=/?", "/seen/plain-._~!$&'()*+,;=:@/x?a=/?"},
  };
  for (const auto& c : cases) {
    auto reply = http(get(c.path));
    ASSERT_EQ(reply.type, "http_response") << c.path << ": " << reply.data;
    std::lock_guard lock(recorder_->mutex);
    EXPECT_EQ(recorder_->seen.back().target, c.target);
  }
}

TEST(TransferKey, TheTraceIdStaysOneSegmentOfTheTransferFolder) {
  struct Case {
    std::string trace_id;
    std::string segment;
  };
  // '/', '?', '=', '#', space, '+', '%' and UTF-8 bytes are percent-encoded, so the trace id
  // cannot add folders or begin a query. Only ".", ".." and the empty id get a leading "_"; "..."
  // is an ordinary name. "%2e" becomes "%252e", so it cannot be read back as a dot.
  const Case cases[] = {
      {"trace-1", "trace-1"},
      {"../../../otherbucket/x", "..%2F..%2F..%2Fotherbucket%2Fx"},
      {"a?acl=x#frag", "a%3Facl%3Dx%23frag"},
      // Dot segments and an empty one would not stay a folder of their own.
      {"..", "_.."},
      {".", "_."},
      {"", "_"},
      {"...", "..."},
      {"%2e", "%252e"},
      {"caf\xc3\xa9 +%", "caf%C3%A9%20%2B%25"},
  };
  const std::string prefix(oss::kTransferKeyPrefix);
  for (const auto& c : cases) {
    EXPECT_EQ(oss::transfer_segment(c.trace_id), c.segment) << c.trace_id;
    const std::string key = oss::transfer_key(c.trace_id);
    ASSERT_TRUE(key.starts_with(prefix + c.segment + "/")) << key;
    // Key length is prefix + segment + "/" + a 36-character name + ".bin"; for "trace-1" that is
    // the prefix plus 7 + 1 + 36 + 4.
    EXPECT_EQ(key.size(), prefix.size() + c.segment.size() + 1 + 36 + 4) << key;
    EXPECT_TRUE(key.ends_with(".bin"));
  }
}

TEST_F(Relay, UploadsStayInTheTransferFolderWhateverTheTraceId) {
  const std::string over = std::to_string(handler::kLargeBinaryThreshold + 1);
  // Each of these trace ids would escape the folder or begin a query if it were not encoded.
  for (const std::string trace : {"../../../otherbucket/x", "a?acl=x#frag"}) {
    WsMessage message = request(get("/bin/" + over));
    message.trace_id = trace;
    auto replies = run(&handler::handle_http_request, message);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].data["body_encoding"], "oss") << trace;
    std::lock_guard lock(recorder_->mutex);
    ASSERT_FALSE(recorder_->puts.empty()) << trace;
    // The router gives the key decoded: the trace id whole, then the object's name.
    const std::string key = recorder_->puts.back().key;
    // The router decodes the path, so the recorded key shows the raw trace id, slashes and all.
    // The reply's URL instead carries the encoded segment.
    EXPECT_TRUE(key.starts_with("VQbot/websocket-transfers/" + trace + "/")) << key;
    EXPECT_TRUE(key.ends_with(".bin")) << key;
    const std::string url = replies[0].data["body_oss_url"];
    EXPECT_TRUE(url.starts_with("https://files.example.test/VQbot/websocket-transfers/" + oss::transfer_segment(trace) + "/"))
        << url;
  }
}

// Relays whose replies cannot leave (nobody reads the queue, as when the
// socket stalls) must not each hold a whole answer outside the queue's bound.
TEST_F(Relay, WaitingRepliesAreHeldWithinTheQueuesBound) {
#if defined(__SANITIZE_ADDRESS__)
  // Twelve relays of a 4,000,000-byte answer, with a queue bound of 1,000,000 bytes: less than one
  // frame, so a frame passes only when the queue is empty.
  constexpr int kRelays = 12;
  constexpr std::size_t kCapacity = 1'000'000;
  // Built before the baseline is read, so its 4 MB are not counted as relay memory.
  fixed_body();  // made once, before counting
  auto [sender, receiver] = make_frame_channel(kCapacity);
  asio::io_context io;
  // The work guard keeps io.run from returning while no work is queued; it is reset only after the
  // drain completes, so that the loop thread can finish and be joined.
  auto work = asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });
  const std::size_t before = __sanitizer_get_current_allocated_bytes();
  for (int i = 0; i < kRelays; ++i) {
    asio::co_spawn(io, handler::handle_http_request(handler_, request(get("/fixed")), sender), asio::detached);
  }
  // Drops the test's own sender, so the channel closes once every relay has finished with its
  // copy.
  sender.reset();
  // Each answer is a frame of 5.3 MB; unbounded, the relays would hold 64 MB
  // and more. Bounded: one frame queued and one body kept for reuse, about
  // 10 MB; a waiting relay's answer stays unread, so the HTTP client holds
  // only its transfer's own small buffers (reading 1 MiB ahead of each
  // waiting relay made it 34 MB).
  constexpr std::size_t kLimit = 16'000'000;
  std::size_t most = 0;
  // Samples heap growth every 20 ms for three seconds and keeps the peak.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::size_t now = __sanitizer_get_current_allocated_bytes();
    // Current usage may fall below the baseline; clamping to zero keeps the unsigned subtraction
    // from wrapping.
    most = std::max(most, now > before ? now - before : 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  {
    std::lock_guard lock(recorder_->mutex);
    // Confirms every relay's request reached the server, so a low peak is not explained by
    // requests that were never made.
    EXPECT_EQ(recorder_->fixed_bodies_started, static_cast<std::size_t>(kRelays));
  }
  EXPECT_LT(most, kLimit) << "relays held " << most << " bytes outside the bound";

  // Read at last, every relay delivers its whole answer.
  auto drained = asio::co_spawn(
      io,
      [&receiver]() -> asio::awaitable<std::vector<std::size_t>> {
        std::vector<std::size_t> sizes;
        while (auto frame = co_await receiver.receive()) {
          auto reply = WsMessage::from_json(frame->text);
          // A reply that fails to parse counts as size 0, so the comparison against twelve full
          // sizes fails visibly.
          sizes.push_back(reply ? vq_infra::text::base64_decode(reply->data["response_body"].get<std::string>())->size()
                                : 0);
        }
        co_return sizes;
      },
      asio::use_future);
  const auto sizes = drained.get();
  work.reset();
  loop.join();
  // Each of the twelve relays must deliver all 4,000,000 bytes once the queue is read.
  EXPECT_EQ(sizes, std::vector<std::size_t>(kRelays, fixed_body().size()));
#else
  GTEST_SKIP() << "counts heap bytes through the address sanitizer";
#endif
}

// The bound counts what a relay holds, so the HTTP client must hold nothing
// for a relay that waits for room: no body read ahead of it, only a transfer
// paused until the relay asks for the body.
TEST_F(Relay, WaitingRelaysLeaveTheirAnswersUnread) {
  constexpr std::size_t kRelays = 8;
  // The bound is smaller than one frame, so one queued frame fills the queue.
  auto [sender, receiver] = make_frame_channel(1'000'000);
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });
  for (std::size_t i = 0; i < kRelays; ++i) {
    asio::co_spawn(io, handler::handle_http_request(handler_, request(get("/fixed")), sender), asio::detached);
  }
  sender.reset();
  // Nobody reads the queue: the first answer passes alone and its frame fills
  // the queue, the others wait for room with their answers' heads in hand.
  const auto& client = *handler_.http_client;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls every 10 ms until at least seven transfers are paused or thirty seconds pass.
  while (client.read_ahead().paused_transfers < kRelays - 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto ahead = client.read_ahead();
  // The first relay may not have asked for its body yet on a busy machine:
  // then it is paused as well.
  EXPECT_GE(ahead.paused_transfers, kRelays - 1);
  EXPECT_LE(ahead.paused_transfers, kRelays);
  // No bytes read ahead means the paused transfers hold only their headers.
  EXPECT_EQ(ahead.bytes, 0u) << "the HTTP client read the waiting relays' answers ahead of them";

  auto drained = asio::co_spawn(
      io,
      [&receiver]() -> asio::awaitable<std::size_t> {
        std::size_t whole = 0;
        while (auto frame = co_await receiver.receive()) {
          auto reply = WsMessage::from_json(frame->text);
          // Compares the decoded optional with the expected bytes; a failed decode never counts as
          // whole.
          if (reply && vq_infra::text::base64_decode(reply->data["response_body"].get<std::string>()) ==
                           fixed_body())
            ++whole;
        }
        co_return whole;
      },
      asio::use_future);
  EXPECT_EQ(drained.get(), kRelays);
  work.reset();
  loop.join();
  // Checked again after the drain: reading every body leaves nothing buffered ahead.
  EXPECT_EQ(client.read_ahead().bytes, 0u);
}

TEST_F(Relay, RequestBodiesComeDownFromWebUrlsOnly) {
  const std::string base = "http://127.0.0.1:" + std::to_string(server_.port());
  // With the oss encoding, the body comes from body_oss_url and request_body is ignored; here the
  // loopback /text page supplies "héllo".
  Json data{{"path", "/echo"}, {"request_method", "PATCH"}, {"request_headers", Json::object()},
            {"body_encoding", "oss"}, {"request_body", "ignored"}, {"body_oss_url", base + "/text"}};
  EXPECT_EQ(http(data).data["response_body"], "PATCH:h\xc3\xa9llo");
  data["body_oss_url"] = base + "/missing";  // an error page is no body
  EXPECT_EQ(http(data).data["error_message"], "Failed to download from OSS");
}

TEST_F(Relay, StreamsAreRelayedLineByLineToTheirEnd) {
  struct Case {
    const char* id;
    std::vector<std::string> lines;
  };
  // One chunk per non-blank line up to the done event or the end of the stream, including a
  // comment line and a final line with no line ending.
  const Case cases[] = {
      {"run", {"event: a", "data: 1", "event: done", "data: x"}},
      {"open-ended", {": keep-alive", "data: 1", "data: 2"}},
      {"done-only", {"event:done"}},
  };
  for (const auto& c : cases) {
    auto replies = run(&handler::handle_chat_stream, request(Json{{"connection_id", c.id}}, "chat_stream"));
    ASSERT_EQ(replies.size(), c.lines.size() + 1) << c.id;
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      EXPECT_EQ(replies[i].type, "chat_stream_chunk");
      // Chunk ids count from 0 for each stream, and total_chunks in the completion equals the
      // number of chunks sent.
      EXPECT_EQ(replies[i].id, "chunk_r1_" + std::to_string(i));
      EXPECT_EQ(replies[i].trace_id, "trace-1");
      EXPECT_EQ(replies[i].data, c.lines[i]) << c.id;
    }
    EXPECT_EQ(replies.back().type, "chat_complete");
    EXPECT_EQ(replies.back().id, "complete_r1");
    EXPECT_EQ(replies.back().data["total_chunks"], c.lines.size());
  }
}

TEST_F(Relay, FailedStreamsEndWithOneErrorAndNoCompletion) {
  struct Case {
    Json data;
    std::size_t chunks;
    const char* message;
  };
  // "bad-bytes" relays its first line as one chunk, then fails on the bytes that are not UTF-8.
  // "../../text" would reach the /text route if the id were used as a raw path.
  const Case cases[] = {
      {Json::object(), 0, "missing 'connection_id' in chat_stream data"},
      {Json{{"connection_id", 5}}, 0, "missing 'connection_id' in chat_stream data"},
      {Json{{"connection_id", "bad-bytes"}}, 1, "SSE read error"},
      // Neither an unknown run nor an id holding a path reaches a stream.
      {Json{{"connection_id", "nobody"}}, 0, "Local SSE endpoint answered with an error status"},
      {Json{{"connection_id", "../../text"}}, 0, "Local SSE endpoint answered with an error status"},
  };
  for (const auto& c : cases) {
    auto replies = run(&handler::handle_chat_stream, request(c.data, "chat_stream"));
    // Every case ends with exactly one error after its chunks, and no chat_complete.
    ASSERT_EQ(replies.size(), c.chunks + 1) << c.data;
    EXPECT_EQ(replies.back().type, "error");
    EXPECT_EQ(replies.back().id, "err_r1");
    EXPECT_EQ(replies.back().data["error_code"], "CHAT_STREAM_FAILED");
    EXPECT_EQ(replies.back().data["error_message"], c.message) << c.data;
  }
  // No local server at all.
  auto closed = MessageHandler::for_port(1, handler_.http_client);
  auto [sender, receiver] = make_frame_channel();
  vq_test::run_async(handler::handle_chat_stream(closed, request(Json{{"connection_id", "x"}}, "chat_stream"), sender));
  // The test's sender is dropped after the relay finishes; only the first frame is read and
  // checked.
  sender.reset();
  auto frame = vq_test::run_async(receiver.receive());
  ASSERT_TRUE(frame);
  EXPECT_EQ(WsMessage::from_json(frame->text)->data["error_message"], "Failed to connect to local SSE endpoint");
}

TEST_F(Relay, PingsAreAnsweredWithTheRegisteredAgentId) {
  WsMessage ping{"ping", "p1", "t1", 42, Json::object()};
  auto before = run(&handler::handle_ping, ping);
  ASSERT_EQ(before.size(), 1u);
  // The exact JSON pins the key order, the "pong_" id prefix, the echoed timestamp 42, and
  // "unknown" as the agent id before one is registered.
  EXPECT_EQ(before[0].to_json(), R"({"type":"pong","id":"pong_p1","trace_id":"t1","timestamp":42,"data":{"agent_id":"unknown"}})");
  // Registering an agent id changes the pongs that follow.
  handler_.set_agent_id("agent_0000abcd");
  auto after = run(&handler::handle_ping, ping);
  EXPECT_EQ(after.at(0).data["agent_id"], "agent_0000abcd");
}

}  // namespace
}  // namespace vq_server::websocket
