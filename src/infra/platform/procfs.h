#pragma once
// The running processes as Linux's /proc shows them. Every reader takes what
// it can: a process that ends while being read, or one whose entries are not
// ours to read, simply yields less.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vq_infra::platform::procfs {

// The ids of every process listed in /proc, in directory order.
std::vector<pid_t> process_ids();
// The process's working folder (the target of /proc/<pid>/cwd).
std::optional<std::filesystem::path> working_folder(pid_t pid);
// The process's arguments; empty for a kernel thread or an unreadable entry.
std::vector<std::string> arguments(pid_t pid);
// The fields of /proc/<pid>/stat after the command name (which may hold
// spaces and parentheses), starting with the state (the stat's third field);
// empty when it cannot be read.
std::vector<std::string> stat_fields(pid_t pid);
// /proc/<pid>/<name>, its first line.
std::string first_line(pid_t pid, const char* name);

}  // namespace vq_infra::platform::procfs
