#pragma once
// Human-readable records of the planner's model calls for developers: a
// rotating text log of prompts and answers ("logs/llm_prompts/llm_prompts.log")
// and, when switched on, per-call dump files. Nothing here ever affects a
// model call: every file error is swallowed.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vq_core::llm {

enum class PromptLogLevel { Off = 0, PromptOnly = 1, Basic = 2, Full = 3 };

struct PromptLoggerSettings {
  PromptLogLevel level = PromptLogLevel::Basic;
  bool diff_mode = false;     // also keep the latest system prompt in a file of its own
  bool dump_enabled = false;  // per-call dump files
  std::uint64_t max_messages = 1000;
  std::uint64_t max_bytes = 104857600;
  std::uint64_t backup_count = 5;
  std::filesystem::path log_dir = "logs/llm_prompts";

  // From LLM_DEBUG_LEVEL, LLM_PROMPT_DIFF_MODE, LLM_PROMPT_DUMP,
  // LLM_PROMPT_MAX_MESSAGES, LLM_PROMPT_MAX_BYTES, LLM_PROMPT_BACKUP_COUNT.
  static PromptLoggerSettings from_env();
};

// "Off", "PromptOnly", "Basic", "Full".
std::string_view level_display_name(PromptLogLevel level);

class PromptLogger {
 public:
  using Json = nlohmann::ordered_json;

  // Creates the folders and writes the instance header (unless Off).
  explicit PromptLogger(PromptLoggerSettings settings = PromptLoggerSettings::from_env());

  const PromptLoggerSettings& settings() const { return settings_; }
  std::filesystem::path log_file() const { return settings_.log_dir / "llm_prompts.log"; }
  std::filesystem::path dump_dir() const { return settings_.log_dir / "dumps"; }
  std::filesystem::path system_prompt_file() const { return settings_.log_dir / "latest_system_prompt.txt"; }

  // One prompt block before a model call (and the clean system prompt in diff mode).
  void log_prompt(std::string_view provider, std::string_view model, const std::vector<Json>& messages,
                  const Json& payload);
  // The request and raw-body dump files of one call (dumps only).
  void dump_request(std::string_view chat_id, std::string_view session_id, std::string_view model,
                    const std::vector<Json>& messages, std::uint64_t system_tokens, std::uint64_t conversation_tokens);
  // One answer block (Basic and Full).
  void log_api_response(std::string_view provider, std::string_view answer, const std::optional<Json>& usage);
  // The response dump file of the call dumped last (dumps only).
  void log_llm_response(std::string_view model, std::string_view answer, std::string_view chat_id,
                        std::string_view session_id, const std::optional<Json>& usage, const Json& tool_calls,
                        std::optional<std::string_view> finish_reason);

  // Appends one entry, rotating first when the file has reached max_bytes.
  void append_entry(std::string_view text);
  void rotate_log(std::uint64_t backup_count);
  void dump_prompt(const std::filesystem::path& folder, std::string_view file_name, std::string_view content);

 private:
  void rotate_unlocked(std::uint64_t backup_count);
  void write_prompt_block(std::string_view provider, std::string_view model, const std::vector<Json>& messages,
                          const Json& payload);
  void save_system_prompt(const std::vector<Json>& messages);

  PromptLoggerSettings settings_;
  std::mutex call_mutex_;
  std::uint64_t call_counter_ = 0;  // guarded by call_mutex_
  std::mutex file_messages_mutex_;
  std::uint64_t file_messages_ = 0;  // guarded by file_messages_mutex_
  std::mutex dump_mutex_;
  std::uint64_t dump_counter_ = 0;  // guarded by dump_mutex_
};

// A dump file name's chat part: only [A-Za-z0-9_-] are kept, anything else
// becomes "_", so a name never leaves the dump folder; an empty id gives "-".
std::string safe_file_stem(std::string_view chat_id);

}  // namespace vq_core::llm
