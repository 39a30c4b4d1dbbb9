#pragma once
// A scripted OpenAI-compatible model gateway on 127.0.0.1 for tests. It
// records every request (method, target, headers, raw body) and answers from
// scripts: a queue of replies taken in order, and per-model replies chosen by
// the "model" of the request body (for failing chosen models in router
// tests). Replies can be whole JSON answers, event streams split anywhere,
// slow, cut or dropped.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vq_test {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;
  // The first header of that name (case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
};

struct GatewayReply {
  int status = 200;
  std::string content_type = "application/json";
  // The body, written piece by piece; each piece is flushed on its own so a
  // reader sees the boundaries (inside lines or characters, as scripted).
  std::vector<std::string> pieces;
  bool chunked = false;  // Transfer-Encoding: chunked instead of Content-Length
  // Neither Content-Length nor chunks: the body ends where the connection closes.
  bool close_delimited = false;
  std::vector<std::pair<std::string, std::string>> headers;  // further header fields, in order
  std::chrono::milliseconds delay_before_headers{0};
  std::chrono::milliseconds delay_between_pieces{0};
  // Faults.
  bool drop_without_answer = false;  // close the connection after reading the request
  bool cut_body = false;             // close before the announced body is complete
  // The Content-Length announced instead of the pieces' size (the connection
  // closes after the pieces when it is larger).
  std::optional<std::size_t> announced_length;

  static GatewayReply json(int status, std::string body);
  // An event stream of the given data payloads ("data: " + payload + "\n\n"),
  // then "data: [DONE]\n\n" when `done` is set; one piece per event.
  static GatewayReply sse(const std::vector<std::string>& payloads, bool done = true);
  // An event stream whose raw text is given whole, cut into `pieces`.
  static GatewayReply raw_sse(std::vector<std::string> pieces);
};

// Payloads of a typical streamed answer, for tests that need one.
std::string content_delta(std::string_view text, std::string_view model = "test-model");
std::string usage_chunk(std::uint32_t prompt, std::uint32_t completion);

class ScriptedGateway {
 public:
  ScriptedGateway();
  ~ScriptedGateway();
  ScriptedGateway(const ScriptedGateway&) = delete;
  ScriptedGateway& operator=(const ScriptedGateway&) = delete;

  // "http://127.0.0.1:<port>"
  std::string base_url() const;
  std::uint16_t port() const;

  // Replies to the next requests, in order.
  void enqueue(GatewayReply reply);
  // Answers every request for `model` with `reply` (before the queue).
  void reply_for_model(const std::string& model, GatewayReply reply);
  // Consulted first for every request, on the gateway's thread; no answer
  // falls through to the per-model replies and the queue.
  using Handler = std::function<std::optional<GatewayReply>(const RecordedRequest&)>;
  void respond_with(Handler handler);

  std::vector<RecordedRequest> requests() const;
  // Off: requests are answered but not kept (long benchmark runs).
  void keep_requests(bool keep);
  // Number of TCP connections accepted so far.
  int connections() const;

  struct State;  // served on the gateway's own thread

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vq_test
