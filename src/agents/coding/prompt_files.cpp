/*
 * Finds the text of prompt files and reads project files as text. load_prompt_file tries, in
 * order, a file in the operator's PROMPT_RECORDS_DIR, an embedded record from find_prompt_record,
 * and the caller's fallback. Both read_text_or_log overloads end in usable_text, so a file with
 * invalid UTF-8 or only whitespace counts as unreadable.
 */
#include "agents/coding/prompt_files.h"

#include "agents/coding/prompt_records.h"
#include "core/utils/utf8.h"
#include "infra/log/log.h"
#include "infra/process/secret_settings.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vq_agent_coding::prompter {

// Built once on the first call and returned by reference, which stays valid for the rest of the
// program.
const std::vector<std::string>& agent_file_names() {
  static const std::vector<std::string> names = {"AGENTS.md", "SOUL.md",   "IDENTITY.md",  "USER.md",  "TOOLS.md",
                                                 "HEARTBEAT.md", "MEMORY.md", "BOOTSTRAP.md", "TEAMS.md"};
  return names;
}

namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = "vq_agent_coding::prompter";

// Invalid UTF-8 rejects the whole text rather than repairing it, and text that trims to nothing
// gives nullopt, so a whitespace-only file counts as missing.
std::optional<std::string> usable_text(const std::string& shown, std::string text) {
  if (!vq_core::utils::is_valid_utf8(text)) {
    VQ_DEBUG(kTarget, "Could not read {}: {}", shown, "stream did not contain valid UTF-8");
    return std::nullopt;
  }
  text = vq_core::utils::trim_whitespace(text);
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

std::optional<std::string> read_text_or_log(const fs::path& path) {
  // Server-owned: only the operator's PROMPT_RECORDS_DIR is read by a plain path.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    VQ_DEBUG(kTarget, "Could not read {}: {}", path.string(), "No such file or directory (os error 2)");
    return std::nullopt;
  }
  std::ostringstream buffer;
  buffer << in.rdbuf();
  // Opening a directory can succeed on some systems, so this check after reading is what turns one
  // away.
  if (in.bad() || fs::is_directory(path)) {
    VQ_DEBUG(kTarget, "Could not read {}: {}", path.string(), "Is a directory (os error 21)");
    return std::nullopt;
  }
  return usable_text(path.string(), buffer.str());
}

std::optional<std::string> read_text_or_log(const vq_infra::fs::Beneath& root, const fs::path& rel) {
  auto bytes = root.read_file(rel);
  if (!bytes) {
    VQ_DEBUG(kTarget, "Could not read {}: {} (os error {})", (root.real_root() / rel).string(), bytes.error().message(),
             bytes.error().value());
    return std::nullopt;
  }
  return usable_text((root.real_root() / rel).string(), std::move(*bytes));
}

// A name such as "sub\\a.md" is looked up among the records as "sub/a.md" but as given under
// PROMPT_RECORDS_DIR. An embedded record is repaired to valid UTF-8 and trimmed; one that trims to
// nothing falls through to the fallback, which is returned untrimmed.
std::optional<std::string> load_prompt_file(std::string_view name, std::optional<std::string_view> fallback) {
  if (const char* dir = vq_infra::process::env_setting("PROMPT_RECORDS_DIR")) {
    fs::path path = fs::path(dir) / std::string(name);
    if (auto text = read_text_or_log(path)) {
      VQ_INFO(kTarget, "Loaded {} from external: {}", name, path.string());
      return text;
    }
  }
  std::string key(name);
  std::replace(key.begin(), key.end(), '\\', '/');
  if (auto record = find_prompt_record(key)) {
    std::string text = vq_core::utils::trim_whitespace(vq_core::utils::to_valid_utf8(*record));
    if (!text.empty()) {
      VQ_INFO(kTarget, "Using embedded {}", name);
      return text;
    }
  }
  if (fallback) {
    VQ_WARN(kTarget, "Using hardcoded fallback for {}", name);
    return std::string(*fallback);
  }
  return std::nullopt;
}

std::string agent_template_base_url(std::string_view storage_origin, std::string_view cdn_origin) {
  const char* local = vq_infra::process::env_setting("VELQUIN_LOCAL_MODE");
  std::string mode = local ? local : "";
  // The lambda takes unsigned char so std::tolower never sees a negative value; "TRUE" or "True"
  // thus pick cdn_origin, and unset or any other value picks storage_origin.
  std::transform(mode.begin(), mode.end(), mode.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string origin(mode == "true" ? cdn_origin : storage_origin);
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  std::string url = origin + "/velquin/prompts/coding_agent/";
  VQ_INFO(kTarget, "Using agent templates: {}", url);
  return url;
}

}  // namespace vq_agent_coding::prompter
