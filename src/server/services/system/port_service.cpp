/*
 * Reads Linux /proc to list listening TCP ports along with the process behind each one.
 * ProcfsInspector::tcp_table parses /proc/net/tcp and tcp6, then maps the socket inodes of
 * listening rows to owning pids by scanning every process's fd links. processes() reads the name,
 * working folder, resident memory and run time of each pid. get_listening_ports joins the two
 * through any PortInspector, keeping the first listening row per port and using
 * "unknown"/"/unknown" records when no pid or process info is found. A failed table read fails the
 * whole call.
 */
#include "server/services/system/port_service.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <unordered_map>

#include "infra/log/log.h"
#include "infra/platform/procfs.h"
#include "infra/text/utf8.h"

namespace vq_server::services::system::port_service {
namespace {

namespace fs = std::filesystem;
namespace procfs = vq_infra::platform::procfs;
constexpr const char* kTarget = "vq_server::services::system::port_service";
// The state column is hex; "0A" is the listen state.
constexpr const char* kListenState = "0A";

struct RawRow {
  std::uint16_t port;
  bool listening;
  std::uint64_t inode;
};

std::expected<std::vector<RawRow>, std::string> read_table(const char* path) {
  std::ifstream in(path);  // server-owned: a /proc table
  if (!in) return std::unexpected(std::string("cannot read ") + path);
  std::vector<RawRow> rows;
  std::string line;
  // The first line holds column titles, not a socket.
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    std::uint64_t inode = 0;
    // Rows with too few fields are skipped; the inode is the tenth column.
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
      continue;
    const auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    // The local address is hex address:port, e.g. "0100007F:1F90" gives port 0x1F90 = 8080.
    const auto port = std::stoul(local.substr(colon + 1), nullptr, 16);
    rows.push_back({static_cast<std::uint16_t>(port), state == kListenState, inode});
  }
  return rows;
}

// Socket inode -> pids holding it, from every readable /proc/<pid>/fd.
std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> socket_owners(const std::set<std::uint64_t>& wanted) {
  std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> owners;
  for (const pid_t id : procfs::process_ids()) {
    std::error_code fd_ec;
    // A process whose fd folder cannot be read, such as another user's or one that has exited,
    // leaves fd_ec set and yields no entries.
    for (const auto& fd : fs::directory_iterator(fs::path("/proc") / std::to_string(id) / "fd", fd_ec)) {
      std::error_code link_ec;
      const std::string target = fs::read_symlink(fd.path(), link_ec).string();
      if (link_ec || !target.starts_with("socket:[")) continue;
      // "socket:[" is 8 characters; the rest looks like "12345]", and stoull stops at the ']'.
      const std::uint64_t inode = std::stoull(target.substr(8));
      if (!wanted.contains(inode)) continue;
      auto& list = owners[inode];
      const auto pid = static_cast<std::uint32_t>(id);
      // One process's fds are scanned together, so checking only the last entry keeps each pid
      // once per inode.
      if (list.empty() || list.back() != pid) list.push_back(pid);
    }
  }
  return owners;
}

double system_uptime() {
  std::ifstream in("/proc/uptime");  // server-owned: /proc
  double up = 0;
  in >> up;
  return up;
}

std::optional<ProcessInfo> read_process(pid_t pid, double uptime, long ticks, long page) {
  const std::string stat = procfs::first_line(pid, "stat");
  // The command in parentheses may contain spaces or ')', so fields are counted from the last ')'.
  const auto close = stat.rfind(')');
  if (stat.empty() || close == std::string::npos) return std::nullopt;
  ProcessInfo info;
  info.name = vq_infra::text::utf8_lossy(procfs::first_line(pid, "comm"));
  if (auto cwd = procfs::working_folder(pid)) info.cwd = vq_infra::text::utf8_lossy(cwd->string());
  std::istringstream statm(procfs::first_line(pid, "statm"));
  std::uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  // Resident pages times page size, e.g. 2500 pages at 4096 bytes give 10240000 bytes.
  info.memory_bytes = resident * static_cast<std::uint64_t>(page);
  // Fields after the command: state is field 3, starttime field 22.
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  std::uint64_t start_ticks = 0;
  for (int i = 3; i <= 22 && rest >> field; ++i)
    if (i == 22) start_ticks = std::stoull(field);
  // Integer division gives whole seconds after boot: 12345 ticks at 100 per second give 123, and
  // an uptime of 500.7 gives 377.7.
  const double run = uptime - static_cast<double>(start_ticks / static_cast<std::uint64_t>(ticks));
  // The run time is truncated to whole seconds, and a negative value, as when uptime is
  // unreadable, becomes 0.
  info.run_seconds = run > 0 ? static_cast<double>(static_cast<std::uint64_t>(run)) : 0;
  return info;
}

}  // namespace

std::expected<std::vector<SocketRow>, std::string> ProcfsInspector::tcp_table() const {
  auto v4 = read_table("/proc/net/tcp");
  if (!v4) return std::unexpected(v4.error());
  auto v6 = read_table("/proc/net/tcp6");
  if (!v6) return std::unexpected(v6.error());
  // IPv6 rows follow the IPv4 ones, so the first row for a port favors IPv4.
  v4->insert(v4->end(), v6->begin(), v6->end());
  std::set<std::uint64_t> listening;
  for (const auto& r : *v4)
    if (r.listening && r.inode != 0) listening.insert(r.inode);
  const auto owners = socket_owners(listening);
  std::vector<SocketRow> rows;
  for (const auto& r : *v4) {
    SocketRow row{r.port, r.listening, {}};
    // Rows that are not listening were never looked up and keep an empty pid list.
    if (auto it = owners.find(r.inode); it != owners.end()) row.pids = it->second;
    rows.push_back(std::move(row));
  }
  return rows;
}

std::map<std::uint32_t, ProcessInfo> ProcfsInspector::processes() const {
  std::map<std::uint32_t, ProcessInfo> out;
  const double uptime = system_uptime();
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const long page = ::sysconf(_SC_PAGESIZE);
  for (const pid_t pid : procfs::process_ids())
    if (auto info = read_process(pid, uptime, ticks > 0 ? ticks : 100, page > 0 ? page : 4096))
      out.emplace(static_cast<std::uint32_t>(pid), std::move(*info));
  return out;
}

std::expected<std::vector<ListeningPort>, std::string> get_listening_ports(const PortInspector& inspector) {
  auto rows = inspector.tcp_table();
  if (!rows) return std::unexpected(rows.error());
  const auto processes = inspector.processes();
  std::vector<ListeningPort> out;
  std::set<std::uint16_t> seen;
  for (const auto& row : *rows) {
    // The set insert fails for a repeated port, so only its first listening row counts.
    if (!row.listening || !seen.insert(row.port).second) continue;
    if (row.pids.empty()) {
      VQ_DEBUG(kTarget, "Port {} has no associated PID", row.port);
      // pid 0 marks a socket with no known owner.
      out.push_back({"unknown", "/unknown", 0, 0, 0, row.port});
      continue;
    }
    // When several processes hold the socket, the first one found in the scan is reported.
    const std::uint32_t pid = row.pids.front();
    auto it = processes.find(pid);
    if (it == processes.end()) {
      VQ_WARN(kTarget, "[Port {}] Process PID {} not found in system info", row.port, pid);
      out.push_back({"unknown", "/unknown", 0, 0, static_cast<std::int32_t>(pid), row.port});
      continue;
    }
    const ProcessInfo& p = it->second;
    // Bytes become KiB, e.g. 10240000 gives 10000.
    ListeningPort lp{p.name, p.cwd.value_or("/unknown"), p.run_seconds, p.memory_bytes / 1024,
                     static_cast<std::int32_t>(pid), row.port};
    VQ_DEBUG(kTarget, "[Port {}] PID={} | name={} | cwd={} | memory={}KB | uptime={:.1f}s", lp.port, lp.pid, lp.name,
             lp.cwd, lp.memory, lp.uptime);
    out.push_back(std::move(lp));
  }
  VQ_DEBUG(kTarget, "Found {} listening ports", out.size());
  return out;
}

std::expected<std::vector<ListeningPort>, std::string> get_listening_ports() {
  return get_listening_ports(ProcfsInspector{});
}

}  // namespace vq_server::services::system::port_service
