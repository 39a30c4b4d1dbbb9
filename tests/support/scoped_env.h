#pragma once
// Sets or unsets environment variables for the life of a test and restores
// the previous values afterwards, so tests never depend on the developer's
// environment.
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vq_test {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
  }

  ScopedEnv& set(const std::string& name, const std::string& value) {
    remember(name);
    apply(name, value);
    return *this;
  }
  ScopedEnv& unset(const std::string& name) {
    remember(name);
    apply(name, std::nullopt);
    return *this;
  }

 private:
  void remember(const std::string& name) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace vq_test
