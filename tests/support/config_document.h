#pragma once
// Gives a test its own configuration document, so code that reads settings
// never loads server.yaml from the developer's home or the repository. Only
// for test programs linked with vq_core.
#include <string>

#include "core/config/loader.h"
#include "core/config/yaml.h"

namespace vq_test {

// Installs `yaml` as the process-wide document for the life of the object.
// Typed domain accessors compute their record once per process; call the
// domain's `load()` to read the test's document.
class ScopedConfigDocument {
 public:
  explicit ScopedConfigDocument(const std::string& yaml) {
    vq_core::config::testing::set_document(vq_core::config::parse_yaml(yaml).value());
  }
  ScopedConfigDocument(const ScopedConfigDocument&) = delete;
  ScopedConfigDocument& operator=(const ScopedConfigDocument&) = delete;
  ~ScopedConfigDocument() { vq_core::config::testing::reset(); }
};

}  // namespace vq_test
