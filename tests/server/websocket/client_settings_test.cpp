// The client's settings, connection URL, read-failure reports and key log.
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include "server/websocket/client.h"
#include "server/websocket/run.h"
#include "server/websocket/tls.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace vq_server::websocket {
namespace {

namespace asio = boost::asio;

// When ENABLE_APPLICATION_PING is set, it overrides the configured value. Only "false", trimmed
// and compared without case, disables the ping. Any other value, including "0", "no" and the empty
// string, enables it. When the variable is unset, the configured value is used as is.
TEST(ClientSettings, ThePingSwitchAndTheIntervalAreResolved) {
  struct Case {
    std::optional<std::string> env;
    bool configured;
    bool expected;
  };
  const Case cases[] = {
      {" FALSE ", true, false}, {"false", true, false}, {"0", false, true},  {"no", false, true},
      {"", false, true},        {std::nullopt, false, false}, {std::nullopt, true, true},
  };
  for (const auto& c : cases) {
    vq_test::ScopedEnv env;
    if (c.env) env.set("ENABLE_APPLICATION_PING", *c.env); else env.unset("ENABLE_APPLICATION_PING");
    vq_core::config::domains::websocket::WebSocketClientConfig settings;
    settings.enable_application_ping = c.configured;
    EXPECT_EQ(client_config(settings).enable_application_ping, c.expected) << c.env.value_or("(unset)");
  }
  // Intervals outside a day's range would ping back to back or overflow the timer.
  const std::pair<std::uint64_t, std::int64_t> intervals[] = {
      {0, 1}, {30, 30}, {86'400, 86'400}, {86'401, 86'400}, {10'000'000'000, 86'400},
      {std::numeric_limits<std::uint64_t>::max(), 86'400}};
  // The interval is clamped to between 1 and 86400 seconds. 0 becomes 1, and anything above a day,
  // up to the uint64 maximum, becomes 86400.
  for (const auto& [configured, used] : intervals) {
    vq_core::config::domains::websocket::WebSocketClientConfig settings;
    settings.heartbeat_interval_secs = configured;
    EXPECT_EQ(client_config(settings).heartbeat_interval, std::chrono::seconds(used)) << configured;
  }
}

// client_id and version are appended as query parameters and percent-encoded with uppercase hex.
// Space, &, = and / are encoded, and é becomes %C3%A9, one escape per byte.
TEST(ClientSettings, TheUrlCarriesTheIdAndVersionEncoded) {
  WsClientConfig config{.server_url = "wss://chat.example/agent-ws", .version = "1.0 beta&x"};
  EXPECT_EQ(connection_url(config, "abc"), "wss://chat.example/agent-ws?client_id=abc&version=1.0%20beta%26x");
  EXPECT_EQ(connection_url(config, "a&b c=d/é"),
            "wss://chat.example/agent-ws?client_id=a%26b%20c%3Dd%2F%C3%A9&version=1.0%20beta%26x");
}

// is_fatal is true only for a handshake answered with a 4xx status. A 503 status, or a transport
// error with no status, is not fatal.
TEST(ClientSettings, OnlyA4xxRefusalIsFatal) {
  EXPECT_TRUE(is_fatal(WsError{{"WebSocket handshake failed"}, {}, 401}));
  EXPECT_TRUE(is_fatal(WsError{{"WebSocket handshake failed"}, {}, 499}));
  EXPECT_FALSE(is_fatal(WsError{{"WebSocket handshake failed"}, {}, 503}));
  EXPECT_FALSE(is_fatal(WsError{{"WebSocket handshake failed"}, asio::error::connection_refused, std::nullopt}));
}

// read_error_lines classifies the code. Reset and timeout are TCP/IO errors mapped to close code
// 1006. EOF, a truncated TLS stream and a bad opcode are protocol errors mapped to 1002. A bad
// payload is a UTF-8 error mapped to 1007, and an oversize message maps to 1009. Each class has
// its own number of lines.
TEST(ReceiveLoop, ReadFailuresAreDescribedByTheirClass) {
  namespace wse = boost::beast::websocket;
  struct Case {
    boost::system::error_code ec;
    const char* first;
    const char* close_line;
    std::size_t lines;
  };
  const Case cases[] = {
      {asio::error::connection_reset, "[TCP/IO Error]", "  Equivalent Close Code: 1006 (Abnormal Closure - no Close frame received)", 5},
      {asio::error::timed_out, "[TCP/IO Error]", "  Equivalent Close Code: 1006 (Abnormal Closure - no Close frame received)", 4},
      {asio::error::eof, "[WebSocket Protocol Error]", "  Equivalent Close Code: 1002 (Protocol Error)", 4},
      {asio::ssl::error::stream_truncated, "[WebSocket Protocol Error]", "  Equivalent Close Code: 1002 (Protocol Error)", 4},
      {wse::error::bad_opcode, "[WebSocket Protocol Error]", "  Equivalent Close Code: 1002 (Protocol Error)", 4},
      {wse::error::bad_frame_payload, "[WebSocket Error] UTF-8 encoding error", "  Equivalent Close Code: 1007 (Invalid Frame Payload Data)", 3},
      {wse::error::message_too_big, "[WebSocket Error]", "  Equivalent Close Code: 1009 (Message Too Big)", 3},
  };
  for (const auto& c : cases) {
    const auto lines = read_error_lines(c.ec);
    ASSERT_EQ(lines.size(), c.lines) << c.ec.message();
    EXPECT_TRUE(lines[0].starts_with(c.first)) << lines[0];
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.close_line), lines.end()) << c.ec.message();
  }
  const auto reset = read_error_lines(asio::error::connection_reset);
  EXPECT_EQ(reset[2], "  IO ErrorKind: ConnectionReset");
  EXPECT_EQ(reset[4], "  Note: Server closed TCP connection without WebSocket Close frame");
  // close_code_name returns "Unknown" for codes it does not name, here 1005 and the
  // application-range 4000.
  EXPECT_EQ(close_code_name(1001), "Going Away");
  EXPECT_EQ(close_code_name(1005), "Unknown");
  EXPECT_EQ(close_code_name(4000), "Unknown");
}

// tls_connector opens the SSLKEYLOGFILE path without truncating it, so earlier content survives,
// and leaves its permissions at owner read-write only.
TEST(Tls, TheKeyLogIsCreatedForItsOwnerAloneAndNeverTruncated) {
  vq_test::TempDir dir;
  const auto path = dir.path() / "keys.log";
  {
    std::ofstream existing(path);
    existing << "EARLIER LINE\n";
  }
  ::chmod(path.c_str(), 0644);
  vq_test::ScopedEnv env;
  env.set("SSLKEYLOGFILE", path.string());
  auto settings = tls_connector(false);
  EXPECT_TRUE(settings.key_log);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Masking with 0777 keeps only the permission bits, dropping the file-type bits of st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  std::ifstream in(path);
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(first, "EARLIER LINE");

  env.set("SSLKEYLOGFILE", (dir.path() / "missing" / "keys.log").string());
  // A path whose folder does not exist gives no key log, but the connector is still returned with
  // a usable context.
  EXPECT_FALSE(tls_connector(true).key_log);  // a missing folder: no key log, still settings
  env.unset("SSLKEYLOGFILE");
  EXPECT_TRUE(tls_connector(true).context);

  // A value that is not UTF-8 counts as unset: no file is made under that name.
  const auto odd = dir.path() / "keys-\xff.log";
  env.set("SSLKEYLOGFILE", odd.string());
  // A non-UTF-8 path counts as unset, and the exists check proves no file was created under it.
  EXPECT_FALSE(tls_connector(false).key_log);
  EXPECT_FALSE(std::filesystem::exists(odd));
}

}  // namespace
}  // namespace vq_server::websocket
