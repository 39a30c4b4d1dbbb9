#pragma once
// The request log's one writer. Calls hand their rows over and go on; a
// thread of its own writes whatever has gathered in one transaction, so the
// log costs a model call a queue push instead of two SQLite commits. Once a
// row is queued the writer waits a moment for more before it commits, so a
// busy server writes a few large transactions rather than one for every call
// or two (each commit writes its pages to the file again). Readers flush
// first and see every row logged before they asked, without that wait; the
// writer's end writes what is still queued.
#include "core/llm/request_logger/records.h"
#include "infra/async/notifier.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vq_core::llm {

class LogWriter {
 public:
  explicit LogWriter(std::shared_ptr<LLMLogRepository> repository);
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Queues the row; waits only while the writer is this far behind.
  boost::asio::awaitable<void> add(LogWrite row);
  // Completes once every row queued before the call is written.
  boost::asio::awaitable<void> flush();

  static constexpr std::size_t kMaxQueuedRows = 10'000;
  // How long the first queued row waits for others, and how many rows end
  // that wait early.
  static constexpr std::chrono::milliseconds kGatherTime{5};
  static constexpr std::size_t kFullBatchRows = 512;

 private:
  void run();

  std::shared_ptr<LLMLogRepository> repository_;
  std::mutex mutex_;
  std::condition_variable queued_;
  std::vector<LogWrite> queue_;  // guarded by mutex_
  std::uint64_t added_ = 0;      // guarded by mutex_: rows ever queued
  std::uint64_t written_ = 0;    // guarded by mutex_: rows ever handed to the repository
  std::uint64_t flush_target_ = 0;  // guarded by mutex_: rows a flush waits for; the gathering stops
  bool stopping_ = false;        // guarded by mutex_
  vq_infra::async::Notifier progress_;  // after every batch
  std::thread thread_;
};

}  // namespace vq_core::llm
