// The transport and the client against scripted stand-in programs, for the
// failures the real program cannot be made to show.
#include <fstream>

#include "infra/log/capture.h"
#include "wrenlow/test_support.h"

namespace wrenlow_test {
namespace {

using transport::subprocess::SubprocessTransport;

// A stand-in "claude": answers --version, then runs `body` as a bash script.
class StandIn {
 public:
  explicit StandIn(const std::string& body) {
    path_ = dir_.write("claude", "#!/bin/bash\nif [ \"$1\" = --version ]; then echo '2.1.0 (Claude Code)'; exit 0; fi\n" + body);
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
  }
  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  vq_test::TempDir dir_;
  std::filesystem::path path_;
};

asio::awaitable<std::vector<Message>> read_all(detail::Receiver<Message>& rx, std::size_t at_least) {
  std::vector<Message> out;
  while (out.size() < at_least) {
    auto m = co_await rx.receive();
    if (!m) break;
    out.push_back(std::move(*m));
  }
  co_return out;
}

TEST(StandIn, EchoedUserTurnComesBackAsAMessage) {
  StandIn program(R"(read -r line; echo "$line")");
  auto messages = run_async([&](asio::any_io_executor ex) -> asio::awaitable<std::vector<Message>> {
    SubprocessTransport t(ClaudeCodeOptions{}, program.path(), ex);
    EXPECT_TRUE(co_await t.connect());
    auto rx = t.receive_messages();
    EXPECT_TRUE(co_await t.send_message(InputMessage::user_turn("ping", "default")));
    auto m = co_await read_all(rx, 1);
    co_await t.disconnect();
    co_return m;
  }, std::chrono::seconds(20));
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(std::get<UserMessage>(messages[0]).content, "ping");
}

}  // namespace
}  // namespace wrenlow_test

namespace wrenlow_test {
namespace {
TEST(StandIn, StdinStaysOpenAfterALine) {
  StandIn program(R"(read -r line; echo "$line"; if read -r -t 2 more; then echo '{"type":"system","subtype":"more"}'; else echo "{\"type\":\"system\",\"subtype\":\"eof-$?\"}"; fi)");
  auto messages = run_async([&](asio::any_io_executor ex) -> asio::awaitable<std::vector<Message>> {
    SubprocessTransport t(ClaudeCodeOptions{}, program.path(), ex);
    EXPECT_TRUE(co_await t.connect());
    auto rx = t.receive_messages();
    EXPECT_TRUE(co_await t.send_message(InputMessage::user_turn("ping", "default")));
    auto m = co_await read_all(rx, 2);
    co_await t.disconnect();
    co_return m;
  }, std::chrono::seconds(20));
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(std::get<SystemMessage>(messages[1]).subtype, "eof-142");  // a timeout, not the end of input
}
}  // namespace
}  // namespace wrenlow_test

namespace wrenlow_test {
namespace {
// A bad line (invalid UTF-8) does not end the reader; a huge line arrives
// whole; a last line cut off by the exit still counts; and the output ends
// when the program exits although a descendant keeps the pipe open.
TEST(StandIn, OutputSurvivesBadLinesAndEndsWithTheProgram) {
  StandIn program(R"(
printf '{"type":"system","subtype":"bad\xff"}\n'
head -c 1000000 /dev/zero | tr '\0' 'a' | sed 's/^/{"type":"system","subtype":"huge","data":"/; s/$/"}/'; echo
sleep 30 &
printf '{"type":"system","subtype":"last"}'
exit 3
)");
  auto [messages, ended] = run_async([&](asio::any_io_executor ex) -> asio::awaitable<std::pair<std::vector<Message>, bool>> {
    SubprocessTransport t(ClaudeCodeOptions{}, program.path(), ex);
    EXPECT_TRUE(co_await t.connect());
    auto rx = t.receive_messages();
    auto control = t.take_sdk_control_receiver();
    auto m = co_await read_all(rx, 3);
    // The control channel closes once the stdout reader has ended.
    auto none = co_await control->receive();
    co_await t.disconnect();
    co_return std::pair{m, !none.has_value()};
  }, std::chrono::seconds(20));
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(std::get<SystemMessage>(messages[0]).subtype, "bad\xEF\xBF\xBD");
  EXPECT_EQ(std::get<SystemMessage>(messages[1]).data.get<std::string>().size(), 1000000u);
  EXPECT_EQ(std::get<SystemMessage>(messages[2]).subtype, "last");
  EXPECT_TRUE(ended);
}
}  // namespace
}  // namespace wrenlow_test
