#pragma once
// Listening TCP ports and the processes behind them. The operating system's
// facts come through PortInspector, so another platform can supply its own;
// ProcfsInspector reads Linux's /proc.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vq_server::services::system::port_service {

struct ListeningPort {
  std::string name;
  std::string cwd;
  double uptime = 0;         // seconds
  std::uint64_t memory = 0;  // KiB
  std::int32_t pid = 0;
  std::uint16_t port = 0;
};

struct SocketRow {
  std::uint16_t port = 0;
  bool listening = false;
  std::vector<std::uint32_t> pids;  // owning processes, first one counts
};

struct ProcessInfo {
  std::string name;
  std::optional<std::string> cwd;  // none when unreadable
  std::uint64_t memory_bytes = 0;
  double run_seconds = 0;
};

class PortInspector {
 public:
  virtual ~PortInspector() = default;
  // IPv4 rows, then IPv6 rows, in the system's order.
  virtual std::expected<std::vector<SocketRow>, std::string> tcp_table() const = 0;
  virtual std::map<std::uint32_t, ProcessInfo> processes() const = 0;
};

class ProcfsInspector final : public PortInspector {
 public:
  std::expected<std::vector<SocketRow>, std::string> tcp_table() const override;
  std::map<std::uint32_t, ProcessInfo> processes() const override;
};

// One record per listening port; the first listening row of a port decides
// its process (IPv4 before IPv6).
std::expected<std::vector<ListeningPort>, std::string> get_listening_ports(const PortInspector& inspector);
std::expected<std::vector<ListeningPort>, std::string> get_listening_ports();

}  // namespace vq_server::services::system::port_service
