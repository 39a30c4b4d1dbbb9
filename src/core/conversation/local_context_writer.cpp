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

#include "infra/fs/beneath.h"
#include "infra/json/json.h"
#include "infra/log/log.h"

namespace vq_core::conversation {
namespace {

constexpr const char* kTarget = "vq_core::conversation::local_context_writer";
const std::filesystem::path kContextsFolder = std::filesystem::path(".velquin") / "contexts";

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

// The folder and the file are reached beneath the workspace: a repository
// that brings either as a link to somewhere else gets nothing written there.
LocalContextWriter::LocalContextWriter(const std::filesystem::path& workspace)
    : workspace_(workspace), contexts_dir_(workspace / kContextsFolder) {
  auto root = vq_infra::fs::Beneath::open_root(workspace_);
  const std::error_code ec = root ? root->create_directories(kContextsFolder) : root.error();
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
  const std::filesystem::path rel = kContextsFolder / fmt::format("messages_{}.txt", local_date());

  // A link at the file's name is never followed, even one that stays inside:
  // the journal is this server's own file and goes into no other.
  auto root = vq_infra::fs::Beneath::open_root(workspace_);
  auto opened = root ? root->open(rel, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0644)
                     : vq_infra::fs::FsResult<vq_infra::fs::UniqueFd>(std::unexpected(root.error()));
  if (!opened) {
    VQ_WARN(kTarget, "Failed to write to local context: {}", opened.error().message());
    return;
  }
  const int fd = opened->get();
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
  opened->reset();
  if (!ok) {
    VQ_WARN(kTarget, "Failed to write to local context: {}", error);
    return;
  }
  VQ_DEBUG(kTarget, "Wrote {} to {}", message_type, (workspace_ / rel).string());
}

}  // namespace vq_core::conversation
