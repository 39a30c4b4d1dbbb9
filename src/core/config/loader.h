#pragma once
// The process-wide configuration document, server.yaml: found once, read,
// parsed, environment references replaced, then read-only. Readers look up
// single settings by dotted keys and get copies.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/value.h"

namespace vq_core::config {

// A failure to load the document, with the chain of causes below it.
struct ConfigError {
  std::string message;
  std::vector<std::string> causes;
  // The message followed by each cause after ": ".
  std::string text() const;
};

// Makes sure the document is loaded. The first call loads it; a failure ends
// the process with "Failed to initialize configuration loader: " and the error.
void global_config();

// The value at a dotted key ("a.b.c"), looking through tags, or nothing when a
// segment is missing or meets a non-mapping. Loads the document when needed.
std::optional<Value> get_value(std::string_view dotted_key);

// The same value as the file wrote it, before environment references were
// replaced: for settings that expand references by rules of their own.
std::optional<Value> get_written_value(std::string_view dotted_key);

namespace loader {

// Finds the file (CONFIG_FILE, SERVER_CONFIG_PATH, ~/.velquin/server.yaml,
// chat_ai/config/server.yaml in the working folder or its nine nearest
// ancestors), reads, parses and substitutes it.
std::expected<Value, ConfigError> load_global_config();

// Only the finding step of `load_global_config`.
std::expected<std::filesystem::path, ConfigError> locate_config_file();

// Replaces ${NAME}, ${NAME:default} and ${NAME:-default} references in text
// values (never in keys or tagged values). A value that is exactly one
// reference takes the type of what it resolves to.
Value substitute_env_vars(Value value);

// What one reference stands for, given the text between "${" and "}": the
// variable's value; else the default after ":-" (or ":"), trimmed; nothing
// when the variable is unset and no default is given. Under ":-" an empty
// variable gives the default too, as in a shell.
std::optional<std::string> resolve_reference(std::string_view expression);

}  // namespace loader

namespace testing {
// Installs `document` as the process-wide document, as if it had been loaded.
void set_document(Value document);
// Forgets the document; the next access loads it again.
void reset();
}  // namespace testing

}  // namespace vq_core::config
