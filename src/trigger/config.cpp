/*
 * Reads the trigger_system.server_config section into TriggerServerConfig, then resolves it with
 * the environment into TriggerSettings. from_value walks the section with SectionReader, which
 * clears its ok flag on any value of the wrong kind or any missing required key. A single such
 * value throws away the whole result. The two file paths are read from the section as written and
 * expanded by expand_path, which substitutes variable references itself before expanding a leading
 * tilde. For the database path and the base URL, resolve lets environment variables take
 * precedence over the file.
 */
#include "trigger/config.h"

#include "core/config/loader.h"
#include "infra/fs/home.h"
#include "infra/log/log.h"
#include "infra/process/secret_settings.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>

namespace vq_trigger {

namespace {

constexpr const char* kTarget = "vq_trigger::config";
using vq_core::config::Value;

// Gives nothing only when the setting is unset; an empty value stays an empty string.
std::optional<std::string> env(const char* name) {
  const char* v = vq_infra::process::env_setting(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> home_dir() { return vq_infra::fs::home_folder(vq_infra::fs::HomeRule::Variable); }

// Reads one mapping of the section; a value of the wrong kind marks the whole
// section unreadable.
class SectionReader {
 public:
  bool ok = true;

  // A record-valued key: absent and null both read as an empty mapping.
  const Value* record(const Value* parent, std::string_view key, bool* present = nullptr) {
    // A present, non-null value that is not a mapping clears ok and is also read as absent.
    // present reports only whether a non-null value was written.
    const Value* v = parent ? parent->get(key) : nullptr;
    if (present) *present = v != nullptr && !v->is_null();
    if (v == nullptr || v->is_null()) return nullptr;
    if (!v->as_mapping()) ok = false;
    return v->as_mapping() ? v : nullptr;
  }
  std::optional<std::string> text(const Value* parent, std::string_view key, bool required = false) {
    const Value* v = parent ? parent->get(key) : nullptr;
    if (v == nullptr || v->is_null()) {
      if (required) ok = false;
      return std::nullopt;
    }
    if (const std::string* s = v->as_text()) return *s;
    ok = false;
    return std::nullopt;
  }
  // max is an inclusive bound: port passes 65535, so 65536 clears ok. The too-large number is
  // still returned.
  std::optional<std::uint64_t> uint(const Value* parent, std::string_view key, bool required = false,
                                    std::uint64_t max = UINT64_MAX) {
    const Value* v = parent ? parent->get(key) : nullptr;
    if (v == nullptr || v->is_null()) {
      if (required) ok = false;
      return std::nullopt;
    }
    auto n = v->as_uint();
    if (!n || *n > max) ok = false;
    return n;
  }
  std::optional<bool> boolean(const Value* parent, std::string_view key, bool required = false) {
    const Value* v = parent ? parent->get(key) : nullptr;
    if (v == nullptr || v->is_null()) {
      if (required) ok = false;
      return std::nullopt;
    }
    auto b = v->as_bool();
    if (!b) ok = false;
    return b;
  }
  // Only the kind is checked; the value is not kept.
  void number(const Value* parent, std::string_view key) {
    const Value* v = parent ? parent->get(key) : nullptr;
    if (v != nullptr && !v->is_null() && !v->as_number()) ok = false;
  }
};

// The mapping at `keys` of the section as written, when there is one; else
// `substituted`. Keys are never substituted, so both hold the same mappings.
const Value* as_written(const Value* substituted, const Value* written,
                        std::initializer_list<std::string_view> keys) {
  // Walks the written section key by key. A step that is missing or not a mapping falls back to
  // the substituted mapping, e.g. a written storage with no sqlite.
  const Value* at = written;
  for (auto key : keys) at = at && at->as_mapping() ? at->get(key) : nullptr;
  return at && at->as_mapping() ? at : substituted;
}

bool is_name_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Replaces the references; nothing when one names an unset variable without default.
std::optional<std::string> substitute(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    // A lone "$" at the end of the text, or any other character, is copied unchanged.
    if (text[i] != '$' || i + 1 >= text.size()) {
      out.push_back(text[i++]);
      continue;
    }
    if (text[i + 1] == '{') {
      // An unclosed "${" is copied literally, one character at a time from the "$" on.
      const auto close = text.find('}', i + 2);
      if (close == std::string::npos) {
        out.push_back(text[i++]);
        continue;
      }
      if (close == i + 2) {  // "${}" names nothing
        out.push_back(text[i++]);
        continue;
      }
      // Read as the configuration loader reads a reference, so a default
      // written either way means the same wherever the path is read.
      auto value = vq_core::config::loader::resolve_reference(std::string_view(text).substr(i + 2, close - i - 2));
      // One reference that cannot be resolved fails the whole text.
      if (!value) return std::nullopt;
      out += *value;
      i = close + 1;
      continue;
    }
    if (!is_name_start(text[i + 1])) {
      out.push_back(text[i++]);
      continue;
    }
    // This is the $NAME form. The name runs over letters, digits and underscores; e.g. "$HOME/x"
    // reads the name HOME and resumes at "/".
    std::size_t end = i + 1;
    while (end < text.size() && is_name_char(text[end])) ++end;
    // Like a ${NAME} of the file, a variable it names is a secret from now on.
    const char* value = vq_infra::process::configured_setting(text.substr(i + 1, end - i - 1).c_str());
    if (!value) return std::nullopt;
    out += value;
    i = end;
  }
  return out;
}

}  // namespace

std::string expand_path(const std::string& configured) {
  auto substituted = substitute(configured);
  if (!substituted) {
    VQ_WARN(kTarget, "Path '{}' names an unset variable without default; it is used as written", configured);
    return configured;
  }
  // Only a "~" the text was written with is the home folder.
  const bool tilde = configured == "~" || configured.starts_with("~/") || configured.starts_with("~\\");
  if (tilde) return vq_infra::fs::expand_tilde(*substituted, vq_infra::fs::HomeRule::Variable);
  return *substituted;
}

TriggerServerConfig TriggerServerConfig::from_value(const Value* section, const Value* written) {
  TriggerServerConfig config;
  // A missing or null section gives the defaults. A section that is not a mapping gives the same
  // defaults.
  if (section == nullptr || section->is_null()) return config;
  if (!section->as_mapping()) return {};
  SectionReader r;
  bool api_present = false;
  // api may be left out, but once written it must hold host, port and agent_url. Of its keys, only
  // dediruv_base_url is kept.
  if (const Value* api = r.record(section, "api", &api_present); api_present) {
    r.text(api, "host", true);
    r.uint(api, "port", true, 65535);
    r.text(api, "agent_url", true);
    config.dediruv_base_url = r.text(api, "dediruv_base_url");
    r.text(api, "webhook_base_url");
    r.uint(api, "task_timeout");
  } else if (section->get("api") != nullptr) {
    r.ok = false;  // `api: null` is an empty mapping, which lacks host
  }
  const Value* agent = r.record(section, "agent_config");
  config.agent_type = r.text(agent, "agent_type");
  config.default_llm = r.text(agent, "default_llm");
  config.workspace_base = r.text(agent, "workspace_base");
  r.uint(r.record(section, "worker"), "concurrency");
  const Value* storage = r.record(section, "storage");
  r.text(storage, "backend");
  bool sqlite_present = false;
  if (const Value* sqlite = r.record(storage, "sqlite", &sqlite_present); sqlite_present)
    config.sqlite_path = r.text(as_written(sqlite, written, {"storage", "sqlite"}), "path", true);
  bool message_present = false;
  if (const Value* message = r.record(section, "message_db", &message_present); message_present) {
    // An absent enabled reads as false, and path stays optional even when enabled.
    config.message_db_enabled = r.boolean(message, "enabled").value_or(false);
    r.text(message, "type");
    config.message_db_path = r.text(as_written(message, written, {"message_db"}), "path");
  }
  const Value* file_watch = r.record(r.record(section, "trigger"), "file_watch");
  r.boolean(file_watch, "enable_polling_fallback");
  r.number(file_watch, "polling_interval");
  r.number(file_watch, "max_debounce_seconds");
  // Any failure found during the walk returns the defaults rather than the partly filled config.
  if (!r.ok) return {};
  return config;
}

TriggerServerConfig TriggerServerConfig::load() {
  const auto section = vq_core::config::get_value("trigger_system.server_config");
  const auto written = vq_core::config::get_written_value("trigger_system.server_config");
  return from_value(section ? &*section : nullptr, written ? &*written : nullptr);
}

TriggerSettings TriggerSettings::resolve(const TriggerServerConfig& config) {
  TriggerSettings s;
  // The database path is chosen in this order: TRIGGER_DB_PATH as given (not expanded), then the
  // configured sqlite path expanded, then .velquin/trigger.db under the home folder, then
  // trigger.db in the working folder.
  if (auto path = env("TRIGGER_DB_PATH")) {
    s.db_path = *path;
  } else if (config.sqlite_path) {
    s.db_path = expand_path(*config.sqlite_path);
  } else if (auto home = home_dir()) {
    s.db_path = (std::filesystem::path(*home) / ".velquin" / "trigger.db").string();
  } else {
    s.db_path = "trigger.db";
  }
  // A configured workspace base takes precedence over CODING_PROJECTS_BASE_PATH.
  s.workspace_base = config.workspace_base ? config.workspace_base : env("CODING_PROJECTS_BASE_PATH");
  auto base = env("DEDIRUV_BASE_URL");
  if (!base) base = config.dediruv_base_url;
  // Trailing slashes are dropped, so a base ending "x//" gives "x/p1/scheduler/hook". An empty
  // DEDIRUV_BASE_URL still hides the configured value and leaves no callback URL.
  if (base && !base->empty()) {
    while (!base->empty() && base->back() == '/') base->pop_back();
    s.callback_url = *base + "/p1/scheduler/hook";
  }
  s.agent_type = config.agent_type;
  s.default_model = config.default_llm;
  // Both paths are set only when the database is enabled and a path is given. The written form is
  // kept next to the expanded one.
  if (config.message_db_enabled && config.message_db_path) {
    s.message_db_configured_path = config.message_db_path;
    s.message_db_path = expand_path(*config.message_db_path);
  }
  return s;
}

}  // namespace vq_trigger
