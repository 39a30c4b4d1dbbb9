// The MCP client against the protocol's reference server ("everything"),
// run by Node over the SDK's streamable HTTP transport on 127.0.0.1.
#include "tools/mcp/client.h"

#include "support/run_async.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include "test_paths.h"

using vq_infra::json::Json;
using vq_tools::mcp::McpClient;

namespace {

// The tests directory is absolute, built from the source path given at build time. The child
// process changes into it, and the installation check looks under its node_modules.
const std::filesystem::path kTests = std::filesystem::path(VQ_SOURCE_DIR) / "tests";

// The package.json file is the only thing checked. The error_code overload turns a filesystem
// error into "not installed" instead of an exception.
bool reference_server_installed() {
  std::error_code ec;
  return std::filesystem::exists(kTests / "node_modules/@modelcontextprotocol/server-everything/package.json", ec);
}

// `node tests/support/mcp_everything_server.mjs` in its own process group,
// stopped with the test.
class ReferenceServer {
 public:
  // Starts node, then blocks until its first output line, expected as "PORT <n>". If the pipe
  // cannot be made, or no such line comes, port_ stays 0, and the test asserts against that.
  ReferenceServer() {
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    // The child gets its own process group, so the destructor's signal to -pid_ reaches node and
    // anything node starts. Its stdout goes into the pipe, and exit code 127 marks a failed chdir
    // or exec.
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      if (::chdir(kTests.c_str()) != 0) ::_exit(127);
      ::execlp("node", "node", "support/mcp_everything_server.mjs", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    // Because the parent closed the write end, read returns 0 once the child exits, so the loop
    // ends instead of hanging. Otherwise it reads one byte at a time until a newline, and each
    // wait is capped at 30 seconds by poll.
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    char c = 0;
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 30000) > 0 && ::read(out[0], &c, 1) == 1) line += c;
    ::close(out[0]);
    // The digits after the 5-character "PORT " prefix become the port; any other line leaves it 0.
    if (line.starts_with("PORT ")) port_ = std::atoi(line.c_str() + 5);
  }
  // pid_ is -1 when the pipe or fork failed, so no signal is sent. Otherwise SIGTERM goes to the
  // whole group, and waitpid reaps the child.
  ~ReferenceServer() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace

TEST(McpReferenceServer, HandshakeToolsAndRefusals) {
  // A missing server skips the test locally but fails it when CI is exactly "true".
  if (!reference_server_installed()) {
    const char* ci = std::getenv("CI");
    if (ci && std::string_view(ci) == "true") FAIL() << "server-everything is not installed in tests/node_modules";
    GTEST_SKIP() << "server-everything is not installed in tests/node_modules (run scripts/setup.sh)";
  }
  ReferenceServer server;
  ASSERT_GT(server.port(), 0) << "the reference server did not start";

  auto client = *McpClient::create("everything", server.url("/mcp"), {});
  auto init = vq_test::run_async(client->initialize());
  ASSERT_TRUE(init) << init.error().message << ": " << init.error().cause;

  // The session survives across calls: the server knows it and answers.
  auto echo = vq_test::run_async(client->call_tool("echo", Json{{"message", "hello \u4e16\u754c"}}));
  ASSERT_TRUE(echo) << echo.error().message << ": " << echo.error().cause;
  EXPECT_EQ((*echo)["content"][0]["type"], "text");
  EXPECT_EQ((*echo)["content"][0]["text"], "Echo: hello \u4e16\u754c");
  auto sum = vq_test::run_async(client->call_tool("get-sum", Json{{"a", 2}, {"b", 40}}));
  ASSERT_TRUE(sum) << sum.error().message;
  // The sum's text is searched only for "42", the value of 2 + 40, so the server's wording around
  // it is free.
  EXPECT_NE((*sum)["content"][0]["text"].get<std::string>().find("42"), std::string::npos);

  auto unknown = vq_test::run_async(client->call_tool("no-such-tool", Json::object()));
  if (unknown) {
    // Newer servers answer with a tool error instead of a protocol error.
    EXPECT_EQ((*unknown)["isError"], true);
    EXPECT_NE(vq_infra::json::to_string(*unknown).find("no-such-tool"), std::string::npos);
  } else {
    EXPECT_TRUE(unknown.error().message.starts_with("MCP error -32602: ")) << unknown.error().message;
    EXPECT_NE(unknown.error().message.find("no-such-tool"), std::string::npos);
  }

  // The same server with an unserved path: initialize fails on the HTTP 404 status, and the
  // message keeps the body after the prefix.
  auto lost = *McpClient::create("everything", server.url("/nowhere"), {});
  auto refused = vq_test::run_async(lost->initialize());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("HTTP error 404 Not Found: ")) << refused.error().message;
}
