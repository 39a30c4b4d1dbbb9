#pragma once
// Reads YAML text into a configuration value. Plain scalars are typed by the
// YAML 1.2 core schema: only true/false (in three spellings) are booleans, so
// yes/no/on/off stay text; quoted scalars are always text.
#include <expected>
#include <string>
#include <string_view>

#include "core/config/value.h"

namespace vq_core::config {

// What a key given twice in one mapping does: the configuration document
// refuses it; record readers that judge repeated keys themselves keep every
// entry in file order.
enum class RepeatedKeys { Refuse, Keep };

// One document (empty text gives null); the error is the parser's message.
// A null spelled out in the text is marked as written (Value::is_written_null).
std::expected<Value, std::string> parse_yaml(std::string_view text,
                                             RepeatedKeys repeated = RepeatedKeys::Refuse);

}  // namespace vq_core::config
