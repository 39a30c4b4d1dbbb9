// The tests' scripted gateway as a program for whole-server benchmarks:
// "gpt-4o" gets a whole answer, "claude-sonnet-4" an event stream of a few
// deltas with usage. Prints its port, then serves until standard input closes.
#include <iostream>
#include <string>

#include "../tests/support/scripted_gateway.cpp"

int main() {
  vq_test::ScriptedGateway gateway;
  gateway.keep_requests(false);
  gateway.reply_for_model(
      "gpt-4o", vq_test::GatewayReply::json(
                    200, R"({"id":"gw-1","model":"gpt-4o","choices":[{"index":0,"message":{"role":"assistant",)"
                         R"("content":"The answer is 42."},"finish_reason":"stop"}],)"
                         R"("usage":{"prompt_tokens":12,"completion_tokens":6,"total_tokens":18}})"));
  std::vector<std::string> events;
  for (const char* piece : {"The ", "answer ", "is ", "42."}) events.push_back(vq_test::content_delta(piece, "claude-sonnet-4"));
  events.push_back(vq_test::usage_chunk(12, 4));
  gateway.reply_for_model("claude-sonnet-4", vq_test::GatewayReply::sse(events));
  std::cout << gateway.port() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
