#include "core/llm/request_logger/log_writer.h"

namespace vq_core::llm {

LogWriter::LogWriter(std::shared_ptr<LLMLogRepository> repository)
    : repository_(std::move(repository)), thread_([this] { run(); }) {}

LogWriter::~LogWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  queued_.notify_one();
  thread_.join();  // after the last queued row is written
}

boost::asio::awaitable<void> LogWriter::add(LogWrite row) {
  bool was_empty = false;
  for (;;) {
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(mutex_);
      if (queue_.size() < kMaxQueuedRows) {
        was_empty = queue_.empty();
        queue_.push_back(std::move(row));
        ++added_;
        break;
      }
      seen = progress_.generation();
    }
    co_await progress_.wait_change(seen);
  }
  // A writer that is busy takes the row with the rest of the queue.
  if (was_empty) queued_.notify_one();
}

boost::asio::awaitable<void> LogWriter::flush() {
  std::uint64_t target = 0;
  {
    std::lock_guard lock(mutex_);
    target = added_;
  }
  for (;;) {
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(mutex_);
      if (written_ >= target) co_return;
      seen = progress_.generation();
    }
    co_await progress_.wait_change(seen);
  }
}

void LogWriter::run() {
  std::vector<LogWrite> batch;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      queued_.wait(lock, [this] { return !queue_.empty() || stopping_; });
      if (queue_.empty()) return;
      batch.swap(queue_);
    }
    repository_->write_batch(batch);
    {
      std::lock_guard lock(mutex_);
      written_ += batch.size();
    }
    batch.clear();
    progress_.notify_all();
  }
}

}  // namespace vq_core::llm
