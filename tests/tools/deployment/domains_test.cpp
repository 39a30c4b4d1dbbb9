/*
 * Pins the naming functions the deployment tools share, and checks how get_all_domains merges
 * tunnel listings from several ngrok agent ports. The vectors fix the outputs of stable_subdomain,
 * the XXH3 and base-62 helpers and generate_project_name, so that a derived name can be
 * reproduced. The domain test serves scripted agent replies on three ports and adds one port with
 * no listener. It binds a real socket so that one listed port is busy. It then checks the order,
 * host, type, workspace match and port state of every entry returned.
 */
#include "support/run_async.h"
#include "support/scripted_gateway.h"
#include "tools/deployment/domains.h"
#include "tools/deployment/vercel_tools.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <limits>

namespace deployment = vq_tools::deployment;
using vq_test::GatewayReply;

namespace {

// Names that later callers must reproduce exactly (the domain-health
// endpoint, a tunnel opened by an earlier server run, an existing Vercel
// project), so they are pinned here.
TEST(DeploymentNames, HashAndDigitVectors) {
  struct Case {
    std::string user, workspace, subdomain;
  } cases[] = {
      {"ab", "c", "p-AMP1pEU24vY"},
      {"a", "bc", "p-AMP1pEU24vY"},  // joined without a separator
      {"", "", "p-3rfU1822V86"},     // XXH3 of nothing: 0x2D06800538D394C2
      {"user", "/ws", "p-KJu6vYL6lbt"},
      {"u1", "/home/sandbox", "p-7cayOwz0LUj"},
  };
  // The failure message names only the user, because two rows share the same user-and-workspace
  // concatenation.
  for (const auto& c : cases) EXPECT_EQ(deployment::stable_subdomain(c.user, c.workspace), c.subdomain) << c.user;
  EXPECT_EQ(deployment::xxh3_64(""), 0x2D06800538D394C2ULL);

  // 61 is the highest single digit, "z", and 62 carries into two digits; the uint64 maximum fixes
  // the longest output at 11 characters.
  const std::pair<std::uint64_t, const char*> digits[] = {
      {0, "0"}, {61, "z"}, {62, "10"}, {std::numeric_limits<std::uint64_t>::max(), "LygHa16AHYF"}};
  for (const auto& [value, text] : digits) EXPECT_EQ(deployment::to_base62(value), text) << value;

  // Vercel project names: SipHash-1-3 of the path (checked against Rust's
  // DefaultHasher), lower-cased, other characters one '-' each.
  const std::pair<const char*, const char*> names[] = {
      {"/nonexistent/My App", "my-app-13f26342"},
      {"/nonexistent/My App/", "my-app-6dea8b6a"},  // the text as given is hashed
      {"/nonexistent/a__b", "a--b-84a63ef8"},
      {"/", "project-cf1d3eb9"},
      {"/nonexistent/Ünïcode.Ω", "-n-code---194fe8b7"},
  };
  for (const auto& [path, name] : names) EXPECT_EQ(deployment::generate_project_name(path), name) << path;
}

// Reads back the port the kernel assigned to a socket bound to port 0; a failing getsockname would
// leave the zero-initialised port.
std::uint16_t bound_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

TEST(DeploymentDomains, ListsTunnelsOfEveryAgentWithTheirPorts) {
  const std::string own = deployment::stable_subdomain("u1", "/home/u1/app");
  vq_test::ScriptedGateway first, second, refusing;
  // A port that is really taken, to see port_occupied.
  const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  const std::uint16_t busy = bound_port(taken);
  // The first agent lists the own subdomain on the busy port, the same name with an upper-case
  // prefix, a non-ngrok host, an http URL, an address with no port, port 70000, and an entry with
  // no public URL; the two port-less or out-of-range entries must be dropped.
  const std::string tunnels = R"({"tunnels":[)"
                              R"({"public_url":"https://)" + own + R"(.ngrok.app","config":{"addr":"http://localhost:)" +
                              std::to_string(busy) + R"("}},)"
                              R"({"public_url":"https://P-)" + own.substr(2) + R"(.ngrok.app","config":{"addr":"localhost:9000"}},)"
                              R"({"public_url":"plain.example","config":{"addr":"localhost:10000"}},)"
                              R"({"public_url":"http://b.ngrok.app","config":{"addr":"localhost:8999"}},)"
                              R"({"public_url":"https://no-port.ngrok.app","config":{"addr":"localhost"}},)"
                              R"({"public_url":"https://too-big.ngrok.app","config":{"addr":"localhost:70000"}},)"
                              R"({"config":{"addr":"localhost:9999"}}]})";
  first.enqueue(GatewayReply::json(200, tunnels));
  // An address of only ":3000" still yields port 3000.
  second.enqueue(GatewayReply::json(200, R"({"tunnels":[{"public_url":"https://b.ngrok.app","config":{"addr":":3000"}}]})"));
  // A 404 from an agent contributes nothing, even though its body lists a tunnel.
  refusing.enqueue(GatewayReply::json(404, R"({"tunnels":[{"public_url":"x","config":{"addr":":1"}}]})"));

  // The results follow the order of the ports given: the first agent's entries, then the second's,
  // with the 404 agent and the unlistened port adding none.
  auto list = vq_test::run_async(deployment::get_all_domains(
      "u1", "/home/u1/app", {first.port(), refusing.port(), second.port(), /* nobody listens: */ 1}));
  ::close(taken);

  struct Want {
    std::string host, type;
    std::uint16_t port;
    bool match;
  } want[] = {
      {own + ".ngrok.app", "general", busy, true},
      {"P-" + own.substr(2) + ".ngrok.app", "mobile", 9000, false},  // letter case counts
      {"plain.example", "general", 10000, false},
      {"b.ngrok.app", "general", 8999, false},
      {"", "mobile", 9999, false},  // no public URL: still listed
      {"b.ngrok.app", "general", 3000, false},
  };
  // Six entries remain: seven from the first agent minus the two without a usable port, plus one
  // from the second agent.
  ASSERT_EQ(list.size(), std::size(want));
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].subdomain, want[i].host) << i;
    EXPECT_EQ(list[i].name, want[i].host) << i;
    EXPECT_EQ(list[i].type, want[i].type) << i;
    EXPECT_EQ(list[i].port, want[i].port) << i;
    EXPECT_EQ(list[i].workspace_match, want[i].match) << i;
  }
  // Only the first entry's port is bound by this test; every other entry just has to have been
  // probed.
  EXPECT_EQ(list[0].port_occupied, true);
  for (const auto& d : list) EXPECT_TRUE(d.port_occupied.has_value());
}

}  // namespace
