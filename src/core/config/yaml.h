#pragma once
// Reads YAML text into a configuration value. Plain scalars are typed by the
// YAML 1.2 core schema: only true/false (in three spellings) are booleans, so
// yes/no/on/off stay text; quoted scalars are always text.
#include <expected>
#include <string>
#include <string_view>

#include "core/config/value.h"

namespace vq_core::config {

// One document (empty text gives null); the error is the parser's message.
std::expected<Value, std::string> parse_yaml(std::string_view text);

}  // namespace vq_core::config
