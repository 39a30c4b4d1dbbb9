#pragma once
// Whether a process has ended, for tests that check nothing is left running.
#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace vq_test {

// Gone, or a zombie waiting for an init that does not reap. No pid at all
// (0, or a failed read) is never "gone": that would pass without a process.
inline bool process_gone(pid_t pid) {
  if (pid <= 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!stat || !std::getline(stat, line)) return true;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Polls for up to five seconds.
inline bool eventually_gone(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    if (process_gone(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The pid a script wrote to `file`, once a whole line is there; 0 when none
// came within five seconds.
inline pid_t wait_for_pid(const std::string& file) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(file);
    std::string line;
    if (std::getline(in, line) && !in.eof()) {  // the line feed arrived: the number is complete
      try {
        return static_cast<pid_t>(std::stol(line));
      } catch (...) {
        return 0;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

}  // namespace vq_test
