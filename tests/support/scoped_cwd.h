#pragma once
// Runs a test in another working folder and comes back afterwards.
#include <filesystem>

namespace vq_test {

class ScopedCwd {
 public:
  explicit ScopedCwd(const std::filesystem::path& folder) : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
  }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;
  ~ScopedCwd() { std::filesystem::current_path(previous_); }

 private:
  std::filesystem::path previous_;
};

}  // namespace vq_test
