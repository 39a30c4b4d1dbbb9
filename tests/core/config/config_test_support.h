#pragma once
// Helpers shared by the configuration tests.
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/config/loader.h"
#include "core/config/yaml.h"

namespace vq_test {

// Runs the test in another working folder and comes back afterwards.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::filesystem::path& folder) : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
  }
  ~ScopedCwd() { std::filesystem::current_path(previous_); }

 private:
  std::filesystem::path previous_;
};

// Installs `yaml` as the process-wide document for the life of the test.
class ScopedDocument {
 public:
  explicit ScopedDocument(const std::string& yaml) {
    vq_core::config::testing::set_document(vq_core::config::parse_yaml(yaml).value());
  }
  ~ScopedDocument() { vq_core::config::testing::reset(); }
};

}  // namespace vq_test
