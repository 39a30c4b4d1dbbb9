#pragma once
// The process groups of long-lived children (dev servers, tunnel programs)
// that must not outlive the server, written down in a file of the server's
// own so that the next start can end them when this run was killed (SIGKILL,
// the OOM killer) and could not end them itself.
//
// One file per run in the ledger folder, named "run-<pid namespace>-<pid>-
// <start time>" after the server process: servers in other pid namespaces (a
// container sharing the same HOME) see other pids, and never act on each
// other's files. Its first line is "run <marker>", the marker this run puts
// into the environment of every child it starts (kRunMarkerVariable); then one
// line per group: "<group id> <start time of its leader>". Start times are
// those of /proc/<pid>/stat (clock ticks since boot), so a pid the system has
// since given to another program is told apart from ours.
//
// A process is ended only on proof that it descends from the dead run: it
// started with that run's marker in its environment, which /proc/<pid>/environ
// shows and which an unrelated process that happens to have the group's id
// (a daemon that reused it after the leader exited) does not carry.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vq_infra::process {

// The variable that carries a run's marker into its children's environments.
inline constexpr std::string_view kRunMarkerVariable = "VELQUIN_SERVER_RUN";

// When the process `pid` started, in clock ticks since boot; none when there
// is no such process (or it is a zombie).
std::optional<std::uint64_t> process_start_time(pid_t pid);

class GroupLedger {
 public:
  // Ends what earlier runs recorded in `folder` and whose server is no longer
  // running, removes their files, and starts this run's file there. Returns
  // the ledger and how many processes were ended.
  struct Opened {
    std::shared_ptr<GroupLedger> ledger;
    std::size_t ended = 0;
  };
  static std::expected<Opened, std::string> open(const std::filesystem::path& folder);

  // The run's file is removed: a clean stop has ended its children itself.
  ~GroupLedger();
  GroupLedger(const GroupLedger&) = delete;
  GroupLedger& operator=(const GroupLedger&) = delete;

  void record(pid_t group);
  void forget(pid_t group);
  // For a stop that has ended the children itself and leaves without running
  // destructors: removes the run's file; nothing is recorded afterwards.
  void close();

  const std::filesystem::path& file() const { return file_; }
  // This run's marker, for the environment of every child it starts.
  const std::string& marker() const { return marker_; }

 private:
  GroupLedger(std::filesystem::path file, std::string marker) : file_(std::move(file)), marker_(std::move(marker)) {}
  void write_locked();

  const std::filesystem::path file_;
  const std::string marker_;
  std::mutex mutex_;
  std::vector<std::pair<pid_t, std::uint64_t>> groups_;  // guarded by mutex_
  bool closed_ = false;                                   // guarded by mutex_
};

// Ends the processes of the group `group` whose leader started at
// `leader_start` and that carry the run's `marker`: every such member that
// started no earlier than the leader, and none at all when a process with the
// group's id started at another time (the id now belongs to someone else).
// Each process is checked through a pidfd before it is signalled, so a pid
// reused in between is never hit; the calling process and its group never
// are. Returns how many were signalled.
std::size_t end_recorded_group(pid_t group, std::uint64_t leader_start, std::string_view marker);

// The ledger the children started with `end_with_server` are recorded in; the
// server installs it at start-up. One per process, as the children it records
// are the process's own.
void install_group_ledger(std::shared_ptr<GroupLedger> ledger);
std::shared_ptr<GroupLedger> installed_group_ledger();

}  // namespace vq_infra::process
