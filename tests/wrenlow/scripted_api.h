#pragma once
// A scripted Anthropic Messages API on 127.0.0.1 for driving the real Claude
// Code program offline. The reply is chosen from markers in the last user
// message:
//   [[bash:CMD]]            a Bash tool call, then a final text after its result
//   [[write:PATH|TEXT]]     a Write tool call, then a final text
//   [[tool:NAME|JSON]]      a call of any tool (an in-process tool), then a final text
//   [[slow]]                a text streamed slowly for about 30 seconds
//   [[think:TEXT]]          a thinking block with TEXT, then the usual text
//   [[status:N]]            an HTTP error N
// and otherwise the text "Hello from script". The final text after a tool
// call is "DONE: " followed by the tool result's text.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <list>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace wrenlow_test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using nlohmann::json;

class ScriptedApi {
 public:
  ScriptedApi() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~ScriptedApi() {
    stopping_ = true;
    boost::system::error_code ec;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    acceptor_.close(ec);
    accept_thread_.join();
    // No worker starts any more. The workers are joined without the lock: a
    // worker that has just read a request (a program killed mid-turn sends
    // its last one late) takes the lock to record it before it can end.
    std::list<std::thread> workers;
    {
      std::lock_guard lock(mutex_);
      // Idle keep-alive connections of the program would block their readers.
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
      workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The bodies of the model calls so far.
  std::vector<json> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // The text of the last user message (strings and text blocks), and whether
  // it carries a tool result (whose text is given then).
  static std::pair<std::string, std::optional<std::string>> last_user(const json& body) {
    std::optional<json> last;
    if (body.contains("messages"))
      for (const auto& m : body["messages"])
        if (m.value("role", "") == "user") last = m;
    if (!last) return {"", std::nullopt};
    const json& c = (*last)["content"];
    if (c.is_string()) return {c.get<std::string>(), std::nullopt};
    std::string text;
    std::optional<std::string> tool_result;
    for (const auto& b : c) {
      if (b.value("type", "") == "text") text += b.value("text", "") + "\n";
      if (b.value("type", "") == "tool_result") {
        std::string r;
        if (b["content"].is_string()) r = b["content"].get<std::string>();
        else if (b["content"].is_array())
          for (const auto& x : b["content"]) r += x.value("text", "");
        tool_result = r;
      }
    }
    return {text, tool_result};
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec) return;
      std::lock_guard lock(mutex_);
      open_fds_.push_back(socket.native_handle());
      workers_.emplace_back([this, s = std::move(socket)]() mutable {
        const int fd = s.native_handle();
        serve(s);
        // Forgotten before it closes, so a later shutdown never reaches
        // whatever reuses the number.
        std::lock_guard done(mutex_);
        std::erase(open_fds_, fd);
      });
    }
  }

  void serve(tcp::socket& socket) {
    boost::beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    boost::system::error_code ec;
    http::read(socket, buffer, parser, ec);
    if (ec) return;
    auto& req = parser.get();
    if (req.method() != http::verb::post || req.target().find("/v1/messages") == std::string::npos ||
        req.target().find("count_tokens") != std::string::npos) {
      write_raw(socket, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
      return;
    }
    json body = json::parse(req.body(), nullptr, false);
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(body);
    }
    auto [text, tool_result] = last_user(body);
    std::smatch m;
    if (tool_result) return stream_text(socket, body, "DONE: " + *tool_result, false);
    if (std::regex_search(text, m, std::regex(R"(\[\[status:(\d+)\]\])"))) return status(socket, std::stoi(m[1]));
    if (text.find("[[slow]]") != std::string::npos) return stream_text(socket, body, "", true);
    if (std::regex_search(text, m, std::regex(R"(\[\[think:([^\]]*)\]\])"))) return stream_thinking(socket, body, m[1].str());
    if (std::regex_search(text, m, std::regex(R"(\[\[bash:([^\]]*)\]\])")))
      return stream_tool(socket, body, "Bash", json{{"command", m[1].str()}, {"description", "Run a command"}});
    if (std::regex_search(text, m, std::regex(R"(\[\[write:([^|\]]*)\|([^\]]*)\]\])")))
      return stream_tool(socket, body, "Write", json{{"file_path", m[1].str()}, {"content", m[2].str()}});
    if (std::regex_search(text, m, std::regex(R"(\[\[tool:([^|\]]*)\|(.*)\]\])")))
      return stream_tool(socket, body, m[1].str(), json::parse(m[2].str()));
    stream_text(socket, body, "Hello from script", false);
  }

  static void write_raw(tcp::socket& s, const std::string& data) {
    boost::system::error_code ec;
    asio::write(s, asio::buffer(data), ec);
  }

  static bool event(tcp::socket& s, const char* name, const json& data) {
    boost::system::error_code ec;
    std::string e = std::string("event: ") + name + "\ndata: " + data.dump() + "\n\n";
    asio::write(s, asio::buffer(e), ec);
    return !ec;
  }

  void status(tcp::socket& s, int code) {
    json err = {{"type", "error"}, {"error", {{"type", "api_error"}, {"message", "scripted failure"}}}};
    std::string b = err.dump();
    write_raw(s, "HTTP/1.1 " + std::to_string(code) + " Scripted\r\nContent-Type: application/json\r\nContent-Length: " +
                     std::to_string(b.size()) + "\r\nConnection: close\r\n\r\n" + b);
  }

  static void start(tcp::socket& s, const json& body) {
    write_raw(s, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n");
    event(s, "message_start",
          {{"type", "message_start"},
           {"message",
            {{"id", "msg_scripted"}, {"type", "message"}, {"role", "assistant"}, {"model", body.value("model", "m")},
             {"content", json::array()}, {"stop_reason", nullptr}, {"stop_sequence", nullptr},
             {"usage", {{"input_tokens", 10}, {"output_tokens", 1}}}}}});
  }

  static void finish(tcp::socket& s, const char* stop_reason) {
    event(s, "message_delta",
          {{"type", "message_delta"}, {"delta", {{"stop_reason", stop_reason}, {"stop_sequence", nullptr}}},
           {"usage", {{"output_tokens", 5}}}});
    event(s, "message_stop", {{"type", "message_stop"}});
  }

  void stream_text(tcp::socket& s, const json& body, const std::string& text, bool slow) {
    start(s, body);
    event(s, "content_block_start",
          {{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}});
    if (slow) {
      for (int i = 0; i < 150 && !stopping_; ++i) {
        if (!event(s, "content_block_delta",
                   {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", "."}}}}))
          return;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    } else {
      event(s, "content_block_delta",
            {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", text}}}});
    }
    event(s, "content_block_stop", {{"type", "content_block_stop"}, {"index", 0}});
    finish(s, "end_turn");
  }

  void stream_thinking(tcp::socket& s, const json& body, const std::string& thought) {
    start(s, body);
    event(s, "content_block_start",
          {{"type", "content_block_start"}, {"index", 0},
           {"content_block", {{"type", "thinking"}, {"thinking", ""}, {"signature", ""}}}});
    event(s, "content_block_delta",
          {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "thinking_delta"}, {"thinking", thought}}}});
    event(s, "content_block_delta",
          {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "signature_delta"}, {"signature", "c2ln"}}}});
    event(s, "content_block_stop", {{"type", "content_block_stop"}, {"index", 0}});
    event(s, "content_block_start",
          {{"type", "content_block_start"}, {"index", 1}, {"content_block", {{"type", "text"}, {"text", ""}}}});
    event(s, "content_block_delta",
          {{"type", "content_block_delta"}, {"index", 1}, {"delta", {{"type", "text_delta"}, {"text", "Hello from script"}}}});
    event(s, "content_block_stop", {{"type", "content_block_stop"}, {"index", 1}});
    finish(s, "end_turn");
  }

  void stream_tool(tcp::socket& s, const json& body, const std::string& name, const json& input) {
    start(s, body);
    event(s, "content_block_start",
          {{"type", "content_block_start"},
           {"index", 0},
           {"content_block", {{"type", "tool_use"}, {"id", "toolu_scripted_1"}, {"name", name}, {"input", json::object()}}}});
    event(s, "content_block_delta",
          {{"type", "content_block_delta"}, {"index", 0},
           {"delta", {{"type", "input_json_delta"}, {"partial_json", input.dump()}}}});
    event(s, "content_block_stop", {{"type", "content_block_stop"}, {"index", 0}});
    finish(s, "tool_use");
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
  mutable std::mutex mutex_;
  std::list<std::thread> workers_;
  std::vector<json> requests_;
  std::vector<int> open_fds_;
};

}  // namespace wrenlow_test
