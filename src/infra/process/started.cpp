#include "infra/process/started.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <mutex>
#include <sys/wait.h>

namespace vq_infra::process {

namespace {

struct Entry {
  Leads leads;
  SignalAll signal_all;
  int polite_signal;
  // The leader is reaped but its group or session lives on (a command or
  // shell that left a job running). While it has members its id cannot be
  // handed out again.
  bool leader_reaped = false;
};

// Whether any process of group (or session) `id` still runs. A zombie does
// not count: an init that never reaps (some containers) would keep it forever.
bool still_led(pid_t id, Leads leads) {
  if (leads == Leads::Group && ::kill(-id, 0) != 0 && errno != EPERM) return false;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream stat(entry.path() / "stat");  // server-owned: /proc
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (comm) state ppid pgrp session ...": comm may hold spaces and ')'.
    auto close = line.rfind(')');
    char state = 0;
    long ppid = 0, pgrp = 0, session = 0;
    if (close == std::string::npos ||
        std::sscanf(line.c_str() + close + 1, " %c %ld %ld %ld", &state, &ppid, &pgrp, &session) != 4)
      continue;
    if ((leads == Leads::Group ? pgrp : session) == id && state != 'Z' && state != 'X') return true;
  }
  return false;
}

struct Registry {
  std::mutex mutex;  // guards leaders; held across each reap and each signal pass
  std::map<pid_t, Entry> leaders;
};

// Forgets the reaped leaders whose group has emptied since.
void prune(Registry& r) {
  std::erase_if(r.leaders, [](const auto& item) { return item.second.leader_reaped && !still_led(item.first, item.second.leads); });
}

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: children may be reaped during exit
  return *r;
}

}  // namespace

void note_started(pid_t leader, Leads leads, SignalAll signal_all, int polite_signal) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  prune(r);
  r.leaders[leader] = Entry{leads, signal_all, polite_signal};
}

pid_t reap_started(pid_t leader, int* raw, int options) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  pid_t got;
  do got = ::waitpid(leader, raw, options);
  while (got < 0 && errno == EINTR);
  if (got == leader || (got < 0 && errno == ECHILD)) {
    // Once a group's leader is reaped its number is free: signalling "the
    // group" by that number later could reach whatever group takes it next.
    // A terminal's session is kept while it has members (jobs its shell left
    // behind): those are found by their session id, which only a process
    // that makes itself a session leader with that very number could reuse.
    auto it = r.leaders.find(leader);
    if (it != r.leaders.end()) {
      if (it->second.leads == Leads::Session && still_led(leader, it->second.leads)) it->second.leader_reaped = true;
      else r.leaders.erase(it);
    }
  }
  return got;
}

std::size_t signal_all_started(bool force) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  std::size_t reached = 0;
  for (const auto& [leader, entry] : r.leaders) {
    if (entry.leader_reaped && !still_led(leader, entry.leads)) continue;
    entry.signal_all(leader, force ? SIGKILL : entry.polite_signal);
    ++reached;
  }
  return reached;
}

std::size_t started_count() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  prune(r);
  return r.leaders.size();
}

}  // namespace vq_infra::process
