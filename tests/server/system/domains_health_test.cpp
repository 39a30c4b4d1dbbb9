// The domains-health view from listening ports and tunnels: which ports are
// chosen, how entries are filled, and how the project folder is named.
#include <gtest/gtest.h>

#include "server/services/system/app_domains.h"
#include "tools/deployment/domains.h"
#include "server/services/system/domains_health.h"
#include "support/temp_dir.h"

namespace vq_test {
namespace {

namespace sys = vq_server::services::system;
namespace ps = sys::port_service;
using vq_infra::json::Json;

class FakeInspector : public ps::PortInspector {
 public:
  std::vector<ps::SocketRow> rows;
  std::map<std::uint32_t, ps::ProcessInfo> procs;
  std::expected<std::vector<ps::SocketRow>, std::string> tcp_table() const override { return rows; }
  std::map<std::uint32_t, ps::ProcessInfo> processes() const override { return procs; }
};

TEST(ListeningPorts, FirstListenerOfAPortDecidesItsProcess) {
  FakeInspector fake;
  fake.rows = {{3000, true, {10}}, {3000, true, {11}}, {4000, false, {10}}, {5000, true, {}}, {6000, true, {99}}};
  fake.procs = {{10, {"node", "/w/app", 2048 * 1024, 86}}, {11, {"other", "/x", 0, 1}}};
  auto ports = ps::get_listening_ports(fake);
  ASSERT_TRUE(ports);
  ASSERT_EQ(ports->size(), 3u);
  EXPECT_EQ((*ports)[0].name, "node");
  EXPECT_EQ((*ports)[0].memory, 2048u);
  EXPECT_EQ((*ports)[1].cwd, "/unknown");  // no owner
  EXPECT_EQ((*ports)[1].pid, 0);
  EXPECT_EQ((*ports)[2].pid, 99);  // owner gone from the snapshot
  EXPECT_EQ((*ports)[2].name, "unknown");
}

TEST(DomainsHealth, ChoosesPortsAndFillsEntries) {
  TempDir root;
  const auto ws = root.path() / "ws";
  root.write("ws/api/src/main.py", "");
  root.write("ws/api/.git/HEAD", "");
  root.write("ws/web/index.js", "");
  root.write("outside/x", "");
  const std::string api = (ws / "api").string(), api_src = (ws / "api" / "src").string();
  const std::vector<ps::ListeningPort> ports = {
      {"py", api, 86, 10, 7, 3000},              // inside, in a folder with .git
      {"srv", api_src, 1, 1, 8, 3001},           // inside, .git one level up
      {"node", (ws / "web").string(), 1, 1, 9, 3002},  // inside, no .git below the workspace
      {"far", (root.path() / "outside").string(), 1, 1, 10, 5173},  // outside, but tunnelled
      {"far", (root.path() / "outside").string(), 1, 1, 11, 5174},  // outside, not listed
      {"unknown", "/unknown", 0, 0, 0, 4000},    // no owner: listed without workspace_match
      {"gone", (ws / "nope").string(), 1, 1, 12, 4001},  // cwd cannot be resolved
      {"db", api, 1, 1, 13, 3306},               // excluded port
      {"low", api, 1, 1, 14, 80},                // below 1024
  };
  const std::vector<sys::app_domains::LocalAppDomain> domains = {
      {"t1.ngrok.app", "t1.ngrok.app", "general", 5173, true, false},
      {"a.ngrok.app", "a.ngrok.app", "general", 9100, false, true},  // no listener
      {"b.ngrok.app", "b.ngrok.app", "mobile", 9100, false, std::nullopt},  // later tunnel wins
      {"db.ngrok.app", "db.ngrok.app", "general", 3306, true, true},
  };
  const Json entries = sys::domains_health_entries(ports, domains, ws);
  std::vector<int> listed;
  for (const auto& e : entries) listed.push_back(e["port"]);
  EXPECT_EQ(listed, (std::vector<int>{3000, 3001, 3002, 4000, 4001, 5173, 9100}));

  EXPECT_EQ(entries[0].dump(),
            R"({"name":"Port 3000","subdomain":"","port":3000,"type":"general","status":"binding","service_name":"api",)"
            R"("process_info":{"pid":7,"command":"py","working_directory":")" + api +
                R"(","uptime_seconds":86.0,"memory_rss_kb":10},"workspace_match":true})");
  EXPECT_EQ(entries[1]["service_name"], "api");
  EXPECT_EQ(entries[2]["service_name"], "");
  EXPECT_FALSE(entries[3].contains("workspace_match"));
  EXPECT_EQ(entries[4]["workspace_match"], false);
  EXPECT_EQ(entries[5]["name"], "t1.ngrok.app");
  EXPECT_EQ(entries[5]["status"], "binding");
  EXPECT_EQ(entries[5]["workspace_match"], false);
  EXPECT_EQ(entries[6].dump(),
            R"({"name":"b.ngrok.app","subdomain":"b.ngrok.app","port":9100,"type":"mobile","status":"available","service_name":""})");
}

TEST(DomainsHealth, StableHashIsBase62OfXxh3) {
  // Base 62 with "0-9A-Za-z", most significant digit first.
  const std::string h = vq_tools::deployment::stable_domain_hash("user", "/ws");
  EXPECT_FALSE(h.empty());
  EXPECT_LE(h.size(), 11u);
  EXPECT_EQ(h.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"), std::string::npos);
  EXPECT_EQ(h, vq_tools::deployment::stable_domain_hash("us", "er/ws"));  // the two texts are joined
  // Known values: XXH3-64 of the empty input is 0x2D06800538D394C2 by its
  // published definition; the others pin the hash, the order of the texts
  // and the digit order (0xECB11B6A1E723709 and 0x58C8C31ECE417B55).
  EXPECT_EQ(vq_tools::deployment::stable_domain_hash("", ""), "3rfU1822V86");
  EXPECT_EQ(h, "KJu6vYL6lbt");
  EXPECT_EQ(vq_tools::deployment::stable_domain_hash("u1", "/home/sandbox"), "7cayOwz0LUj");
}

}  // namespace
}  // namespace vq_test
