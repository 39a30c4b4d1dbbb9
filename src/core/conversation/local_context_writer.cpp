#include "core/conversation/local_context_writer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "infra/json/json.h"
#include "infra/log/log.h"

namespace vq_core::conversation {
namespace {

constexpr const char* kTarget = "vq_core::conversation::local_context_writer";

std::string local_date() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  return text;
}

std::string errno_text() { return std::strerror(errno); }

}  // namespace

LocalContextWriter::LocalContextWriter(const std::filesystem::path& workspace)
    : contexts_dir_(workspace / ".velquin" / "contexts") {
  std::error_code ec;
  std::filesystem::create_directories(contexts_dir_, ec);
  if (ec) VQ_ERROR(kTarget, "Failed to create contexts directory: {}", ec.message());
  else VQ_INFO(kTarget, "Local context directory: {}", contexts_dir_.string());
}

void LocalContextWriter::write_entry(std::string_view timestamp, std::string_view content,
                                     std::string_view message_type, const std::optional<std::string>& reasoning) const {
  if (message_type != "user_message" && message_type != "assistant_response" && message_type != "tool_execution") {
    VQ_WARN(kTarget, "Invalid message type: {}", message_type);
    return;
  }
  nlohmann::ordered_json entry = nlohmann::ordered_json::object();
  entry["timestamp"] = timestamp;
  entry["type"] = message_type;
  entry["content"] = content;
  if (message_type == "assistant_response" && reasoning && !reasoning->empty()) entry["reasoning"] = *reasoning;
  std::string text = vq_infra::json::to_string(entry);
  std::filesystem::path file = contexts_dir_ / fmt::format("messages_{}.txt", local_date());

  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    VQ_WARN(kTarget, "Failed to write to local context: {}", errno_text());
    return;
  }
  // The lock keeps a separator and its entry together when several requests
  // write to the same day's file at once.
  ::flock(fd, LOCK_EX);
  struct stat info {};
  bool ok = ::fstat(fd, &info) == 0;
  if (ok) {
    std::string record = info.st_size > 0 ? "\n---\n" + text : text;
    ok = ::write(fd, record.data(), record.size()) == static_cast<ssize_t>(record.size());
  }
  std::string error = ok ? std::string() : errno_text();
  ::flock(fd, LOCK_UN);
  ::close(fd);
  if (!ok) {
    VQ_WARN(kTarget, "Failed to write to local context: {}", error);
    return;
  }
  VQ_DEBUG(kTarget, "Wrote {} to {}", message_type, file.string());
}

}  // namespace vq_core::conversation
