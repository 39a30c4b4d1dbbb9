/*
 * Builds the two reports of a finished agent run. callback_document shapes the JSON that
 * send_callback posts. write_run_log builds a Markdown file from run_log_folder_name and
 * run_log_text and writes it on a blocking thread, beneath the workspace root. The UTF-8 and
 * white-space helpers serve only the folder name, which is cut by code points rather than bytes.
 * Every failure ends in a warning under one log target and never reaches the caller.
 */
#include "trigger/run_report.h"

#include "infra/async/blocking.h"
#include "infra/fs/beneath.h"
#include "infra/log/log.h"

#include <ctime>
#include <filesystem>

namespace vq_trigger {

namespace {

constexpr const char* kTarget = "vq_trigger::worker";
using vq_infra::json::Json;

// Gives the string under `key`, else JSON null. A non-object config also gives null, so the
// callback document always carries both keys.
Json text_or_null(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? *it : Json(nullptr);
}

// One code point read from `s` at `i` (advancing `i`); invalid bytes count as one.
char32_t next_code_point(const std::string& s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The lead byte sets the length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3, 11110xxx is 4, and
  // anything else is 1. For "é" (C3 A9): 0xC3 & 0x1F = 0x03, then (0x03 << 6) | 0x29 = 0xE9.
  const int length = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
  // A sequence cut short by the end of the text yields U+FFFD and moves on by one byte, so the
  // caller's loop always advances.
  if (i + length > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = length == 1 ? b : b & (0x7F >> length);
  for (int k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += length;
  return cp;
}

bool is_white_space(char32_t c) {
  // This is the set of Unicode White_Space code points, so no-break and ideographic spaces also
  // become separators.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string local_time(std::time_t t, const char* format) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char out[64];
  // strftime returns 0 when the result does not fit in 64 bytes, which gives an empty text.
  return std::string(out, std::strftime(out, sizeof out, format, &tm));
}

}  // namespace

Json callback_document(const CallbackReport& report, const Json& inner_config) {
  Json doc = Json::object();
  doc["task_id"] = report.execution_id;
  doc["success"] = report.success;
  Json result = Json::object();
  result["last_execution_result"] = vq_infra::json::or_null(report.answer);
  doc["result"] = std::move(result);
  doc["chat_id"] = text_or_null(inner_config, "original_chat_id");
  doc["agent_id"] = text_or_null(inner_config, "agent_id");
  doc["error"] = vq_infra::json::or_null(report.error);
  return doc;
}

boost::asio::awaitable<void> send_callback(vq_infra::http_client::HttpClient& client, const std::string& url,
                                           const CallbackReport& report, const Json& inner_config) {
  // The scheme is checked before any request is built. Other schemes are logged and skipped, and
  // the caller gets no error either way.
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    VQ_WARN(kTarget, "Callback failed for exec={}: only http and https callback URLs are called", report.execution_id);
    co_return;
  }
  vq_infra::http_client::Request request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = vq_infra::json::to_string(callback_document(report, inner_config));
  auto sent = co_await client.send(std::move(request));
  // Only a failure to send is logged; the HTTP status of an answer is not looked at.
  if (!sent) VQ_WARN(kTarget, "Callback failed for exec={}: {}", report.execution_id, sent.error().message);
}

std::string run_log_folder_name(const std::string& task_name) {
  if (task_name.empty() || task_name == "." || task_name == "..") return "unnamed";
  std::string out;
  std::size_t chars = 0;
  bool pending_separator = false;
  // `chars` counts code points, not bytes, and each inserted '_' counts too. For example, "  a  b
  // " gives "a_b": leading white space is dropped because `out` is still empty, and trailing white
  // space never meets a following character.
  for (std::size_t i = 0; i < task_name.size() && chars < 64;) {
    const std::size_t begin = i;
    const char32_t c = next_code_point(task_name, i);
    if (is_white_space(c)) {
      pending_separator = !out.empty();
      continue;
    }
    if (pending_separator) {
      out += '_';
      ++chars;
      pending_separator = false;
      // A separator that fills the 64th place ends the name without the character after it.
      if (chars == 64) break;
    }
    if (c < 0x80 && std::string_view("/\\:*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos)
      out += '_';
    else
      out.append(task_name, begin, i - begin);
    ++chars;
  }
  // Cleaning can still yield a bare dot name (" .. " becomes ".."), so it is checked again.
  if (out == "." || out == "..") return "unnamed";
  return out;
}

std::string run_log_text(const std::string& task_name, const std::string& local_time,
                         const std::optional<std::string>& answer, const std::string& instruction) {
  std::string text;
  text += "# " + (task_name.empty() ? std::string("Unnamed Task") : task_name) + "\n\n";
  text += "**Time**: " + local_time + "  \n";
  text += "**Status**: Completed\n\n";
  text += "## Result\n\n" + answer.value_or("(no output)") + "\n\n";
  text += "## Instruction\n\n" + instruction + "\n";
  return text;
}

boost::asio::awaitable<void> write_run_log(std::string workspace, std::string task_name, std::string instruction,
                                           std::optional<std::string> answer) {
  auto work = [workspace = std::move(workspace), task_name = std::move(task_name),
               instruction = std::move(instruction), answer = std::move(answer)]() {
    // One clock reading names the file and stamps its heading, so both show the same second.
    const std::time_t now = std::time(nullptr);
    // The workspace is a project: its .velquin may be a link a repository
    // planted, so the report is written beneath it, never through a link out.
    std::error_code ec;
    std::filesystem::create_directories(workspace, ec);  // the workspace's own path is the task's choice
    auto root = vq_infra::fs::Beneath::open_root(workspace);
    if (!root) {
      VQ_WARN(kTarget, "Failed to create run dir: {}", root.error().message());
      return;
    }
    const auto dir = std::filesystem::path(".velquin") / ".runs" / run_log_folder_name(task_name);
    if (auto ec = root->create_directories(dir)) {
      VQ_WARN(kTarget, "Failed to create run dir: {}", ec.message());
      return;
    }
    // The name runs from year down to second, so a task's logs sort by time.
    const auto file = dir / (local_time(now, "%Y-%m-%d_%H-%M-%S") + ".md");
    const std::string text = run_log_text(task_name, local_time(now, "%Y-%m-%d %H:%M:%S"), answer, instruction);
    if (auto ec = root->replace_file(file, text))
      VQ_WARN(kTarget, "Failed to write run log: cannot write {}: {}", (std::filesystem::path(workspace) / file).string(),
              ec.message());
  };
  // The lambda owns moved copies of every argument, so it stays valid on whichever thread blocking
  // runs it.
  co_await vq_infra::blocking(std::move(work));
}

}  // namespace vq_trigger
