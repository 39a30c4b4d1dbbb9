#include "infra/process/group_ledger.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <sstream>
#include <string_view>

#include "infra/fs/unique_fd.h"
#include "infra/log/log.h"
#include "infra/platform/procfs.h"

namespace vq_infra::process {
namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = "vq_infra::process::group_ledger";
constexpr std::string_view kPrefix = "run-";
constexpr std::string_view kMarkerLine = "run ";
// A run records a few groups of some twenty bytes each; anything much larger
// was not written by a server.
constexpr std::size_t kMaxLedgerBytes = 64 * 1024;
// Environments are a few KiB; one that hides the marker past this bound is
// not proven ours, and is left alone.
constexpr std::size_t kMaxEnvironBytes = 1024 * 1024;

struct StatFields {
  char state = '?';
  pid_t group = 0;
  std::uint64_t start = 0;
};

template <class T>
bool parse_number(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// The state (the stat's third field), the group (its fifth) and the start
// time (its twenty-second).
std::optional<StatFields> read_stat(pid_t pid) {
  const auto fields = platform::procfs::stat_fields(pid);
  if (fields.size() < 20 || fields[0].empty()) return std::nullopt;
  StatFields s;
  s.state = fields[0][0];
  if (!parse_number(fields[2], s.group) || !parse_number(fields[19], s.start)) return std::nullopt;
  return s;
}

struct RunName {
  std::uint64_t pid_namespace = 0;
  pid_t pid = 0;
  std::uint64_t start = 0;
};

// "run-<pid namespace>-<pid>-<start>" as its three numbers.
std::optional<RunName> run_of(std::string_view name) {
  if (!name.starts_with(kPrefix)) return std::nullopt;
  name.remove_prefix(kPrefix.size());
  const auto first = name.find('-');
  const auto second = first == std::string_view::npos ? first : name.find('-', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  RunName run;
  if (!parse_number(name.substr(0, first), run.pid_namespace) ||
      !parse_number(name.substr(first + 1, second - first - 1), run.pid) ||
      !parse_number(name.substr(second + 1), run.start))
    return std::nullopt;
  return run;
}

// The id of this process's pid namespace ("pid:[4026531836]" in /proc/self/ns/pid).
std::optional<std::uint64_t> own_pid_namespace() {
  std::error_code ec;
  const std::string link = fs::read_symlink("/proc/self/ns/pid", ec).string();
  std::uint64_t id = 0;
  if (ec || !link.starts_with("pid:[") || !link.ends_with(']') ||
      !parse_number(std::string_view(link).substr(5, link.size() - 6), id))
    return std::nullopt;
  return id;
}

// Reads at most `limit` bytes of `fd`; nothing when there are more.
std::optional<std::string> read_at_most(int fd, std::size_t limit) {
  std::string text(limit + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > limit) return std::nullopt;
  text.resize(got);
  return text;
}

// The text of a ledger file. Only a regular file is read: a link is not
// followed and a FIFO is not waited on (the open does not block, the type is
// checked before any read).
std::expected<std::string, std::string> read_ledger(const fs::path& path) {
  vq_infra::fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::unexpected(errno == ELOOP ? std::string("a link") : std::string(std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  auto text = read_at_most(fd.get(), kMaxLedgerBytes);
  if (!text) return std::unexpected(fmt::format("unreadable or larger than {} bytes", kMaxLedgerBytes));
  return *std::move(text);
}

// Writes `text` to `path`, a file of the run's own: a link or a FIFO planted
// under its name fails the write instead of being followed or waited on.
bool write_ledger(const fs::path& path, std::string_view text) {
  vq_infra::fs::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  while (!text.empty()) {
    const ssize_t n = ::write(fd.get(), text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

struct Recorded {
  std::string marker;
  std::vector<std::pair<pid_t, std::uint64_t>> groups;
};

// "run <marker>" and then "<group> <start of its leader>", a line each.
Recorded parse_ledger(const std::string& text) {
  Recorded recorded;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(kMarkerLine)) {
      recorded.marker = line.substr(kMarkerLine.size());
      continue;
    }
    std::istringstream words(line);
    pid_t group = 0;
    std::uint64_t start = 0;
    if (words >> group >> start) recorded.groups.emplace_back(group, start);
  }
  return recorded;
}

// Whether the process started with `entry` ("NAME=value") in its environment.
// /proc/<pid>/environ shows the environment a process was started with, and
// only to its own user (or root).
bool started_with(pid_t pid, std::string_view entry) {
  vq_infra::fs::UniqueFd fd(::open(fmt::format("/proc/{}/environ", pid).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return false;
  auto environ_text = read_at_most(fd.get(), kMaxEnvironBytes);
  if (!environ_text) return false;
  std::string_view rest = *environ_text;
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    if (rest.substr(0, end) == entry) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

// Signals `pid` only while it is still the process that was judged: the
// pidfd pins it, and the judgement is made again through it. The proof that
// it is the dead run's is the marker that run gave every child it started,
// which a process of any other origin does not carry. The server's own
// process and group are never hit, whatever they carry.
bool kill_if_still(pid_t pid, pid_t group, std::uint64_t start, std::string_view marker_entry) {
  if (pid == ::getpid() || group == ::getpgrp()) return false;
  vq_infra::fs::UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!fd) return false;
  const auto now = read_stat(pid);
  if (!now || now->group != group || now->start != start || now->state == 'Z') return false;
  if (!started_with(pid, marker_entry)) return false;
  return ::syscall(SYS_pidfd_send_signal, fd.get(), SIGKILL, nullptr, 0) == 0;
}

std::mutex g_installed_mutex;
std::shared_ptr<GroupLedger> g_installed;  // guarded by g_installed_mutex

}  // namespace

std::optional<std::uint64_t> process_start_time(pid_t pid) {
  auto s = read_stat(pid);
  if (!s || s->state == 'Z') return std::nullopt;
  return s->start;
}

std::size_t end_recorded_group(pid_t group, std::uint64_t leader_start, std::string_view marker) {
  if (group <= 1 || marker.empty() || group == ::getpgrp()) return 0;
  if (auto leader = read_stat(group); leader && leader->start != leader_start) return 0;  // the id is someone else's
  const std::string marker_entry = fmt::format("{}={}", kRunMarkerVariable, marker);
  std::size_t ended = 0;
  for (pid_t pid : platform::procfs::process_ids()) {
    auto s = read_stat(pid);
    if (!s || s->group != group || s->start < leader_start || s->state == 'Z') continue;
    if (kill_if_still(pid, group, s->start, marker_entry)) ++ended;
  }
  return ended;
}

std::expected<GroupLedger::Opened, std::string> GroupLedger::open(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(fmt::format("cannot create {}: {}", folder.string(), ec.message()));
  const pid_t self = ::getpid();
  const auto self_start = process_start_time(self);
  if (!self_start) return std::unexpected(std::string("cannot read this process's start time"));
  const auto pid_namespace = own_pid_namespace();
  if (!pid_namespace) return std::unexpected(std::string("cannot read this process's pid namespace"));

  Opened opened;
  // The folder belongs to the server; nothing in it comes from a request.
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder, ec)) files.push_back(entry.path());
  for (const fs::path& path : files) {
    const std::string name = path.filename().string();
    auto run = run_of(name.ends_with(".tmp") ? std::string_view(name).substr(0, name.size() - 4) : name);
    // Another pid namespace's pids mean nothing here: a server there (a
    // container sharing this HOME) may well be running.
    if (!run || run->pid_namespace != *pid_namespace) continue;
    // A server still running with the same folder keeps its children.
    if (process_start_time(run->pid) == run->start) continue;
    auto text = read_ledger(path);
    if (!text) {
      VQ_WARN(kTarget, "Left {} alone: {}", path.string(), text.error());
      continue;
    }
    const Recorded recorded = parse_ledger(*text);
    for (const auto& [group, start] : recorded.groups) opened.ended += end_recorded_group(group, start, recorded.marker);
    fs::remove(path, ec);
  }
  const fs::path file = folder / fmt::format("{}{}-{}-{}", kPrefix, *pid_namespace, self, *self_start);
  opened.ledger.reset(new GroupLedger(file, boost::uuids::to_string(boost::uuids::random_generator()())));
  {
    std::lock_guard lock(opened.ledger->mutex_);
    opened.ledger->write_locked();
  }
  if (!fs::exists(file, ec)) return std::unexpected(fmt::format("cannot write {}", file.string()));
  return opened;
}

GroupLedger::~GroupLedger() {
  std::error_code ec;
  fs::remove(file_, ec);
}

void GroupLedger::record(pid_t group) {
  const auto start = process_start_time(group);
  if (!start) return;  // already gone: nothing to end later
  std::lock_guard lock(mutex_);
  groups_.emplace_back(group, *start);
  write_locked();
}

void GroupLedger::forget(pid_t group) {
  std::lock_guard lock(mutex_);
  if (std::erase_if(groups_, [&](const auto& g) { return g.first == group; }) != 0) write_locked();
}

void GroupLedger::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  groups_.clear();
  std::error_code ec;
  fs::remove(file_, ec);
}

// The ledger lives in the server's own run folder (~/.velquin/run), which no
// request, project or archive names: plain paths are safe here.
void GroupLedger::write_locked() {
  if (closed_) return;
  // Written whole and renamed into place, so a kill in the middle leaves the
  // previous list, never half of one.
  fs::path tmp = file_;
  tmp += ".tmp";
  std::string text = fmt::format("{}{}\n", kMarkerLine, marker_);
  for (const auto& [group, start] : groups_) text += fmt::format("{} {}\n", group, start);
  if (!write_ledger(tmp, text)) return;
  std::error_code ec;
  fs::rename(tmp, file_, ec);
}

void install_group_ledger(std::shared_ptr<GroupLedger> ledger) {
  std::lock_guard lock(g_installed_mutex);
  g_installed = std::move(ledger);
}

std::shared_ptr<GroupLedger> installed_group_ledger() {
  std::lock_guard lock(g_installed_mutex);
  return g_installed;
}

}  // namespace vq_infra::process
