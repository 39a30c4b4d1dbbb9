/*
 * Writes a prompt log that all loggers of the process share, plus optional per-request dump files
 * and a copy of the system prompt, all created readable by their owner only. Settings come from
 * the environment. The level decides what log_prompt and log_api_response put in each block; the
 * diff switch makes log_prompt save the system prompt; the dump switch enables dump_request and
 * log_llm_response. One process-wide mutex covers every append and rotation of the log file. The
 * log rotates by size inside append_entry and by number of prompt blocks in write_prompt_block.
 * dump_request raises the dump counter, and log_llm_response reads it without raising it, so a
 * response file takes the number of the latest dumped request.
 */
#include "core/llm/prompt_logger.h"

#include "core/tools/result.h"
#include "core/utils/utf8.h"
#include "infra/json/json.h"
#include "infra/log/log.h"
#include "infra/process/secret_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>

namespace vq_core::llm {
namespace {

constexpr const char* kTarget = "vq_core::llm::prompt_logger";
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Every logger of the process appends to the same file: one lock keeps
// blocks whole and rotations from racing appends.
std::mutex& log_file_mutex() {
  static std::mutex mutex;
  return mutex;
}

// A variable that is not set gives nullopt; one set to the empty string gives an empty string.
std::optional<std::string> env(const char* name) {
  const char* value = vq_infra::process::env_setting(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

// Any text that is not wholly digits gives `fallback`: "12abc", "", "-1" and a value too large for
// 64 bits all do.
std::uint64_t env_u64(const char* name, std::uint64_t fallback) {
  auto value = env(name);
  if (!value) return fallback;
  std::uint64_t out = 0;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), out);
  if (ec != std::errc() || end != value->data() + value->size() || value->empty()) return fallback;
  return out;
}

// Case-insensitive: "TRUE" and "1" switch on, while "yes", "on" and an unset variable leave it
// off.
bool env_switch(const char* name) {
  auto value = env(name);
  if (!value) return false;
  std::string lower;
  for (char c : *value) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "true" || lower == "1";
}

std::string upper(std::string_view text) {
  std::string out;
  for (char c : text) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// A trailing "Z" is rewritten as an explicit offset, e.g. "…T10:00:00Z" becomes
// "…T10:00:00+00:00".
std::string timestamp_now() {
  std::string text = tools::format_timestamp_rfc3339(std::chrono::system_clock::now());
  if (text.ends_with('Z')) text.replace(text.size() - 1, 1, "+00:00");
  return text;
}

// Anything but an object with a string role gives "unknown", which the role counts in dump_request
// then leave out.
std::string role_of(const Json& message) {
  auto role = message.is_object() ? message.find("role") : message.end();
  if (message.is_object() && role != message.end() && role->is_string()) return role->get<std::string>();
  return "unknown";
}

// Only string content is returned; array content (parts) gives an empty string here.
std::string text_content(const Json& message) {
  if (!message.is_object()) return {};
  auto content = message.find("content");
  if (content == message.end() || !content->is_string()) return {};
  return content->get<std::string>();
}

// Lengths are in bytes. The note gives the full original length, not the number of bytes cut: an
// 800-byte text with limit 500 ends "... [truncated 800 chars]".
std::string cut(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  return fmt::format("{}... [truncated {} chars]", utils::truncate_at_char_boundary(text, limit), text.size());
}

std::string pretty(const Json& value) { return vq_infra::json::to_string_pretty(value); }

// A text part whose text is not a string renders empty. tool_use shows id, name and the pretty
// input (null when absent). tool_result shows only string content. Any other part is
// pretty-printed whole.
std::string render_part(const Json& part) {
  auto type = part.is_object() ? part.value("type", Json()) : Json();
  if (type == "text") return part.value("text", Json("")).is_string() ? part.value("text", std::string()) : "";
  if (type == "tool_use") {
    return fmt::format("[tool_use: id={}, name={}]\n{}", part.value("id", std::string()), part.value("name", std::string()),
                       pretty(part.contains("input") ? part["input"] : Json()));
  }
  if (type == "tool_result") {
    auto content = part.find("content");
    return fmt::format("[tool_result: tool_use_id={}]\n{}", part.value("tool_use_id", std::string()),
                       content != part.end() && content->is_string() ? content->get<std::string>() : "");
  }
  return pretty(part);
}

// A missing content field and an explicit null render differently; array parts are joined one per
// line.
std::string render_content(const Json& message) {
  if (!message.is_object() || !message.contains("content")) return "(no content field)";
  const Json& content = message["content"];
  if (content.is_null()) return "(null)";
  if (content.is_string()) return content.get<std::string>();
  if (content.is_array()) {
    std::string out;
    for (std::size_t i = 0; i < content.size(); ++i) {
      if (i) out += '\n';
      out += render_part(content[i]);
    }
    return out;
  }
  return pretty(content);
}

// The number is zero-padded to at least three digits: ("ab", 7, "_request.txt") gives
// "ab_007_request.txt", and 1234 stays "ab_1234_request.txt".
std::string numbered(std::string_view stem, std::uint64_t n, std::string_view suffix) {
  return fmt::format("{}_{:03}{}", stem, n, suffix);
}

// Partial writes are continued and EINTR is retried; any other error or a zero-byte write stops
// the loop without reporting.
void write_all(int fd, std::string_view content) {
  std::size_t done = 0;
  while (done < content.size()) {
    auto n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

// Writes a whole file readable by its owner only (prompts may hold secrets
// the user typed); replaces any earlier file of that name.
bool write_private_file(const fs::path& path, std::string_view content) {
  // O_NOFOLLOW refuses a symbolic link as the last path part, and O_TRUNC empties an existing
  // file. The mode given to open applies only on creation, so the fchmod that follows resets an
  // existing file to 0600.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  ::fchmod(fd, 0600);
  write_all(fd, content);
  ::close(fd);
  return true;
}

// Appends to the log, which holds whole prompts: readable by its owner only,
// also when an older run left it readable by others.
void append_to(const fs::path& path, std::string_view text) {
  // O_APPEND puts each write at the current end of the file; the added newline ends each entry.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  ::fchmod(fd, 0600);
  std::string line(text);
  line += '\n';
  write_all(fd, line);
  ::close(fd);
}

// The log's folders are the owner's alone; a folder that exists keeps its mode.
void create_private_folder(const fs::path& folder) {
  std::error_code ec;
  // Parent folders are made with default modes and errors are ignored; only the last folder is
  // asked for 0700 (subject to the umask). If it cannot be made, later opens fail and nothing is
  // written.
  if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), ec);
  ::mkdir(folder.c_str(), 0700);
}

}  // namespace

// The trailing return covers a value outside the enumerators.
std::string_view level_display_name(PromptLogLevel level) {
  switch (level) {
    case PromptLogLevel::Off: return "Off";
    case PromptLogLevel::PromptOnly: return "PromptOnly";
    case PromptLogLevel::Basic: return "Basic";
    case PromptLogLevel::Full: return "Full";
  }
  return "Basic";
}

PromptLoggerSettings PromptLoggerSettings::from_env() {
  PromptLoggerSettings s;
  // Matched after upper-casing, so "prompt_only" works; an unset or unknown value gives Basic.
  auto level = upper(env("LLM_DEBUG_LEVEL").value_or(""));
  if (level == "OFF") s.level = PromptLogLevel::Off;
  else if (level == "PROMPT_ONLY") s.level = PromptLogLevel::PromptOnly;
  else if (level == "FULL") s.level = PromptLogLevel::Full;
  else s.level = PromptLogLevel::Basic;
  s.diff_mode = env_switch("LLM_PROMPT_DIFF_MODE");
  s.dump_enabled = env_switch("LLM_PROMPT_DUMP");
  // Unreadable numbers fall back to these defaults through env_u64.
  s.max_messages = env_u64("LLM_PROMPT_MAX_MESSAGES", 1000);
  s.max_bytes = env_u64("LLM_PROMPT_MAX_BYTES", 104857600);
  s.backup_count = env_u64("LLM_PROMPT_BACKUP_COUNT", 5);
  return s;
}

// Each byte outside [A-Za-z0-9_-] becomes '_', so "a/b c" gives "a_b_c" and a two-byte UTF-8
// letter gives "__"; an empty id gives "-".
std::string safe_file_stem(std::string_view chat_id) {
  if (chat_id.empty()) return "-";
  std::string out;
  out.reserve(chat_id.size());
  for (char c : chat_id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    out += ok ? c : '_';
  }
  // The output is all ASCII, so cutting at 128 bytes cannot split a character.
  return out.substr(0, 128);
}

PromptLogger::PromptLogger(PromptLoggerSettings settings) : settings_(std::move(settings)) {
  // The folders are made even at level Off, because the system prompt copy and the dumps are
  // written whatever the level.
  create_private_folder(settings_.log_dir);
  if (settings_.dump_enabled) create_private_folder(dump_dir());
  if (settings_.level == PromptLogLevel::Off) return;
  std::string rule(80, '=');
  std::string header = fmt::format(
      "\n{}\n🆕 NEW LLM PROMPT LOGGER INSTANCE\nStarted: {}\nLog file: {}\nMax messages per file: {}\nDebug Level: "
      "{}\n{}\n\n",
      rule, timestamp_now(), log_file().string(), settings_.max_messages, level_display_name(settings_.level), rule);
  std::lock_guard lock(log_file_mutex());
  append_to(log_file(), header);
}

// The prompt log and its numbered copies are the server's own log files.
void PromptLogger::rotate_unlocked(std::uint64_t backup_count) {
  std::error_code ec;
  const fs::path file = log_file();
  auto numbered_path = [&](std::uint64_t i) { return fs::path(file.string() + "." + std::to_string(i)); };
  for (std::uint64_t i = backup_count; i >= 2; --i) {
    if (fs::exists(numbered_path(i - 1), ec)) fs::rename(numbered_path(i - 1), numbered_path(i), ec);
  }
  if (fs::exists(file, ec)) fs::rename(file, numbered_path(1), ec);
  write_private_file(file, "");
}

void PromptLogger::rotate_log(std::uint64_t backup_count) {
  std::lock_guard lock(log_file_mutex());
  rotate_unlocked(backup_count);
}

// The size check and the append share one lock, so no other append lands between them and a
// rotation never splits an entry.
void PromptLogger::append_entry(std::string_view text) {
  bool rotated = false;
  {
    std::lock_guard lock(log_file_mutex());
    std::error_code ec;
    // A missing log gives an error here, so there is no rotation, and append_to creates the file.
    auto size = fs::file_size(log_file(), ec);
    if (!ec && size >= settings_.max_bytes) {
      rotate_unlocked(settings_.backup_count);
      rotated = true;
    }
    append_to(log_file(), text);
  }
  // Locks nest only as counter, then file (log_prompt's rotation): the
  // counter is reset after the file lock is released.
  if (rotated) {
    std::lock_guard counter(file_messages_mutex_);
    file_messages_ = 0;
  }
}

// A failure to write is dropped silently; only a successful write is logged.
void PromptLogger::dump_prompt(const fs::path& folder, std::string_view file_name, std::string_view content) {
  // The name is ours (a safe stem and a number), but check anyway that it
  // names a file directly inside the folder.
  if (file_name.empty() || file_name.find('/') != std::string_view::npos || file_name == "." || file_name == "..")
    return;
  fs::path path = folder / std::string(file_name);
  if (!write_private_file(path, content)) return;
  VQ_INFO(kTarget, "[PromptDump] Written {} ({} bytes)", path.string(), content.size());
}

void PromptLogger::log_prompt(std::string_view provider, std::string_view model, const std::vector<Json>& messages,
                              const Json& payload) {
  if (settings_.level != PromptLogLevel::Off) write_prompt_block(provider, model, messages, payload);
  // The clean system prompt has its own switch, whatever the level.
  if (settings_.diff_mode) save_system_prompt(messages);
}

// The message count is checked under its own mutex; rotate_log then takes the file lock inside it,
// which is the counter-then-file nesting that append_entry keeps to.
void PromptLogger::write_prompt_block(std::string_view provider, std::string_view model,
                                      const std::vector<Json>& messages, const Json& payload) {
  {
    std::lock_guard lock(file_messages_mutex_);
    if (file_messages_ >= settings_.max_messages) {
      rotate_log(settings_.backup_count);
      file_messages_ = 0;
    }
  }
  std::uint64_t n;
  {
    std::lock_guard lock(call_mutex_);
    // Numbers run from 1 across all blocks of this logger and continue across rotations.
    n = ++call_counter_;
  }
  std::vector<std::string> lines;
  lines.push_back(fmt::format("[{}] {} API IN ACTUAL CALL #{}", timestamp_now(), upper(provider), n));
  lines.push_back(std::string(60, '-'));
  switch (settings_.level) {
    case PromptLogLevel::PromptOnly:
      lines.push_back(fmt::format("Model: {}", model));
      lines.push_back(fmt::format("Messages count: {}", messages.size()));
      break;
    case PromptLogLevel::Basic:
      lines.push_back("CONVERSATION MESSAGES:");
      // Only string content is shown, cut to 500 bytes; a message made of parts shows an empty
      // text.
      for (const auto& m : messages) lines.push_back(fmt::format("[{}] {}", upper(role_of(m)), cut(text_content(m), 500)));
      break;
    case PromptLogLevel::Full:
      lines.push_back("COMPLETE API PAYLOAD:");
      lines.push_back(pretty(payload));
      lines.push_back("");
      lines.push_back("FORMATTED CONVERSATION:");
      for (std::size_t i = 0; i < messages.size(); ++i) {
        // Messages are numbered from 0 here, and their text is written uncut.
        lines.push_back(fmt::format("{}. {}:", i, upper(role_of(messages[i]))));
        lines.push_back(text_content(messages[i]));
        lines.push_back("");
      }
      break;
    case PromptLogLevel::Off: break;
  }
  lines.push_back(std::string(60, '='));
  lines.push_back("");
  append_entry(fmt::format("{}", fmt::join(lines, "\n")));
  {
    std::lock_guard lock(file_messages_mutex_);
    ++file_messages_;
  }
}

// Only the first system message with string content is saved, over the earlier copy; the loop
// stops there even when the write fails.
void PromptLogger::save_system_prompt(const std::vector<Json>& messages) {
  for (const auto& m : messages) {
    if (role_of(m) != "system" || !m.contains("content") || !m["content"].is_string()) continue;
    const auto& text = m["content"].get_ref<const std::string&>();
    if (write_private_file(system_prompt_file(), text))
      VQ_DEBUG(kTarget, "Saved clean system prompt to {} ({} bytes)", system_prompt_file().string(), text.size());
    break;
  }
}

// Each dump gets a new number from a counter shared by all chats, and two files: a request body
// and a readable listing.
void PromptLogger::dump_request(std::string_view chat_id, std::string_view session_id, std::string_view model,
                                const std::vector<Json>& messages, std::uint64_t system_tokens,
                                std::uint64_t conversation_tokens) {
  if (!settings_.dump_enabled) return;
  std::uint64_t n;
  {
    std::lock_guard lock(dump_mutex_);
    n = ++dump_counter_;
  }
  const std::string stem = safe_file_stem(chat_id);
  Json raw = Json::object();
  raw["model"] = model;
  raw["messages"] = messages;
  // The body always asks for a streamed answer with usage, whatever the call really sent.
  raw["stream"] = true;
  raw["stream_options"] = Json{{"include_usage", true}};
  dump_prompt(dump_dir(), numbered(stem, n, "_raw_body.json"), vq_infra::json::to_string(raw));

  std::size_t system = 0, user = 0, assistant = 0, tool = 0;
  for (const auto& m : messages) {
    auto role = role_of(m);
    // Each bool adds 0 or 1 to its count; roles other than these four are counted nowhere.
    system += role == "system";
    user += role == "user";
    assistant += role == "assistant";
    tool += role == "tool";
  }
  std::string text;
  text += std::string(72, '=') + "\nLLM REQUEST\n" + std::string(72, '=') + "\n";
  text += fmt::format("chat_id:             {}\n", chat_id);
  text += fmt::format("session_id:          {}\n", session_id);
  text += fmt::format("timestamp:           {}\n", timestamp_now());
  text += fmt::format("model:               {}\n", model);
  text += fmt::format("message_count:       {}\n", messages.size());
  text += fmt::format("total_tokens:        {} (system={}, conversation={})\n", system_tokens + conversation_tokens,
                      system_tokens, conversation_tokens);
  text += fmt::format("roles:               system={}, user={}, assistant={}, tool={}\n", system, user, assistant, tool);
  text += std::string(72, '-') + "\n";
  for (std::size_t i = 0; i < messages.size(); ++i) {
    std::string rendered = render_content(messages[i]);
    // chars= is the byte length of the rendered text.
    text += fmt::format("\n--- MESSAGE[{}] role={} chars={} ---\n", i, role_of(messages[i]), rendered.size());
    text += rendered;
    if (!rendered.ends_with('\n')) text += '\n';
  }
  text += "\n" + std::string(72, '=') + "\n";
  dump_prompt(dump_dir(), numbered(stem, n, "_request.txt"), text);
}

void PromptLogger::log_api_response(std::string_view provider, std::string_view answer,
                                    const std::optional<Json>& usage) {
  // Levels that compare below Basic write no response block.
  if (settings_.level < PromptLogLevel::Basic) return;
  std::vector<std::string> lines;
  lines.push_back(fmt::format("[{}] {} API RESPONSE", timestamp_now(), upper(provider)));
  lines.push_back(std::string(60, '-'));
  if (settings_.level == PromptLogLevel::Full) {
    lines.push_back("FULL RESPONSE:");
    lines.push_back(std::string(answer));
  } else {
    // Below Full, the answer is cut to 1000 bytes.
    lines.push_back(fmt::format("\nResponse: {}", cut(answer, 1000)));
  }
  if (usage) {
    lines.push_back("");
    lines.push_back("USAGE:");
    lines.push_back(pretty(*usage));
  }
  lines.push_back(std::string(60, '='));
  lines.push_back("");
  append_entry(fmt::format("{}", fmt::join(lines, "\n")));
}

void PromptLogger::log_llm_response(std::string_view model, std::string_view answer, std::string_view chat_id,
                                    std::string_view session_id, const std::optional<Json>& usage,
                                    const Json& tool_calls, std::optional<std::string_view> finish_reason) {
  if (!settings_.dump_enabled) return;
  std::uint64_t n;
  {
    std::lock_guard lock(dump_mutex_);
    // Read without raising it, so the response is numbered after the latest dump_request; before
    // any request it is 0, giving "_000_response.txt".
    n = dump_counter_;
  }
  // A usage member that is missing, not an integer or negative counts as 0.
  auto count = [&](const char* key) -> std::uint64_t {
    if (!usage || !usage->contains(key) || !(*usage)[key].is_number_integer()) return 0;
    auto value = (*usage)[key].get<std::int64_t>();
    return value < 0 ? 0 : static_cast<std::uint64_t>(value);
  };
  std::string text;
  text += std::string(72, '=') + "\nLLM RESPONSE\n" + std::string(72, '=') + "\n";
  text += fmt::format("chat_id:             {}\n", chat_id);
  text += fmt::format("session_id:          {}\n", session_id);
  text += fmt::format("timestamp:           {}\n", timestamp_now());
  text += fmt::format("model:               {}\n", model);
  text += fmt::format("content_length:      {} chars\n", answer.size());
  if (usage) {
    text += fmt::format("prompt_tokens:       {}\n", count("prompt_tokens"));
    text += fmt::format("completion_tokens:   {}\n", count("completion_tokens"));
    text += fmt::format("total_tokens:        {}\n", count("total_tokens"));
    text += fmt::format("cached_tokens:       {}\n", count("cached_tokens"));
  }
  text += std::string(72, '-') + "\n";
  text += "\n--- CONTENT ---\n";
  Json body = Json::object();
  body["content"] = answer;
  body["tool_calls"] = tool_calls;
  // A missing finish reason is written as "stop".
  body["finish_reason"] = std::string(finish_reason.value_or("stop"));
  text += vq_infra::json::to_string(body) + "\n";
  text += "\n" + std::string(72, '=') + "\n";
  dump_prompt(dump_dir(), numbered(safe_file_stem(chat_id), n, "_response.txt"), text);
}

}  // namespace vq_core::llm
