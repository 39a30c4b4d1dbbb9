#pragma once
// The trigger system's settings: the YAML section trigger_system.server_config
// read once at start-up, resolved with the environment into what the database,
// the task API and the engine use.
#include <optional>
#include <string>

#include "core/config/value.h"

namespace vq_trigger {

// The parts of the section that some component reads; the other keys only
// take part in validation.
struct TriggerServerConfig {
  std::optional<std::string> dediruv_base_url;  // api.dediruv_base_url
  std::optional<std::string> agent_type;        // agent_config.agent_type
  std::optional<std::string> default_llm;       // agent_config.default_llm
  std::optional<std::string> workspace_base;    // agent_config.workspace_base
  std::optional<std::string> sqlite_path;       // storage.sqlite.path
  bool message_db_enabled = false;              // message_db.enabled
  std::optional<std::string> message_db_path;   // message_db.path

  // Any value that does not fit the section's record types (a wrong type,
  // an api mapping without host, port or agent_url, a sqlite mapping without
  // path, ...) gives the defaults of a missing section, silently. The two
  // paths are taken from `written`, the section before the loader replaced
  // its references, when given: they expand references by their own rule.
  static TriggerServerConfig from_value(const vq_core::config::Value* section,
                                        const vq_core::config::Value* written = nullptr);
  // The section of the process-wide configuration document.
  static TriggerServerConfig load();
};

struct TriggerSettings {
  std::string db_path;
  std::optional<std::string> workspace_base;
  std::optional<std::string> callback_url;
  std::optional<std::string> agent_type;
  std::optional<std::string> default_model;
  std::optional<std::string> message_db_path;  // expanded; only when enabled and given
  std::optional<std::string> message_db_configured_path;  // as written, for the warning

  static TriggerSettings resolve(const TriggerServerConfig& config);
};

// Shell-style expansion of a configured path: $NAME, ${NAME} and
// ${NAME:-default} (or the loader's ${NAME:default}), then a leading "~" of
// the text as written. A reference to an unset variable without default
// leaves the whole text as written, with a warning.
std::string expand_path(const std::string& configured);

}  // namespace vq_trigger
