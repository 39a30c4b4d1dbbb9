#pragma once
// Turns one completed file write of the agent into one pending row.
#include "infra/checkpoint/storage.h"

namespace vq_infra::checkpoint {

class CheckpointRecorder {
 public:
  explicit CheckpointRecorder(std::shared_ptr<CheckpointStorage> storage) : storage_(std::move(storage)) {}

  // A file that did not exist before the write.
  CheckpointStorage::Result<std::int64_t> record_create(std::string session_id, std::string file_path,
                                                        std::string content);
  // A file that existed: its bytes before and after.
  CheckpointStorage::Result<std::int64_t> record_modify(std::string session_id, std::string file_path,
                                                        std::string old_content, std::string new_content);

 private:
  std::shared_ptr<CheckpointStorage> storage_;
};

// Binary when the bytes hold a zero byte anywhere.
bool is_binary_content(std::string_view bytes);

}  // namespace vq_infra::checkpoint
