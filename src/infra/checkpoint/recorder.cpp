/*
 * Records one agent file write as one file_operations row. Each method decides whether the bytes
 * are binary, builds the row with FileOperation::make (which stamps the time, hashes the contents
 * and sets the size), inserts it through the shared storage, and logs the new row id. A failed
 * insert is handed back to the caller unchanged and is not logged here.
 */
#include "infra/checkpoint/recorder.h"

#include "infra/log/log.h"

namespace vq_infra::checkpoint {
namespace {
constexpr const char* kTarget = "vq_infra::checkpoint::recorder";
}

// The content is binary when a zero byte appears anywhere in it. Empty content has no zero byte,
// so it counts as text.
bool is_binary_content(std::string_view bytes) { return bytes.find('\0') != std::string_view::npos; }

CheckpointStorage::Result<std::int64_t> CheckpointRecorder::record_create(std::string session_id,
                                                                          std::string file_path, std::string content) {
  // A create has no earlier bytes, so old_content is nullopt, and the hash and file size come from
  // the new bytes only. file_path is copied rather than moved because the log line below still
  // needs it.
  const bool binary = is_binary_content(content);
  auto op = FileOperation::make(std::move(session_id), FileOperationType::Create, file_path, binary, std::nullopt,
                                std::move(content));
  auto id = co_await storage_->insert_operation(std::move(op));
  if (id) VQ_DEBUG(kTarget, "Recorded CREATE operation for {}: op_id={}", file_path, *id);
  co_return id;
}

CheckpointStorage::Result<std::int64_t> CheckpointRecorder::record_modify(std::string session_id,
                                                                          std::string file_path,
                                                                          std::string old_content,
                                                                          std::string new_content) {
  // Only the new bytes decide the binary flag, so old content that held a zero byte does not mark
  // the row.
  const bool binary = is_binary_content(new_content);
  auto op = FileOperation::make(std::move(session_id), FileOperationType::Modify, file_path, binary,
                                std::move(old_content), std::move(new_content));
  auto id = co_await storage_->insert_operation(std::move(op));
  if (id) VQ_DEBUG(kTarget, "Recorded MODIFY operation for {}: op_id={}", file_path, *id);
  co_return id;
}

}  // namespace vq_infra::checkpoint
