/*
 * Moves queued log rows to the repository on one background thread. add appends under the mutex
 * and, while the queue is full, waits on the progress notifier. run waits for a first row, then
 * gathers for up to kGatherTime unless a full batch, a pending flush or shutdown ends the wait
 * early. It then takes the queue and writes it outside the lock. The running totals added_ and
 * written_ let flush wait for exactly the rows queued before it was called.
 */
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
  bool wake = false;
  for (;;) {
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(mutex_);
      if (queue_.size() < kMaxQueuedRows) {
        queue_.push_back(std::move(row));
        ++added_;
        // The first row wakes an idle writer, a full batch one that gathers;
        // a writer that is busy takes the row with the rest of the queue.
        wake = queue_.size() == 1 || queue_.size() == kFullBatchRows;
        break;
      }
      seen = progress_.generation();
    }
    co_await progress_.wait_change(seen);
  }
  if (wake) queued_.notify_one();
}

boost::asio::awaitable<void> LogWriter::flush() {
  std::uint64_t target = 0;
  bool gathering_to_stop = false;
  {
    std::lock_guard lock(mutex_);
    target = added_;
    // Only the first flush for a given target cuts the gathering short; a later flush with the
    // same or a lower target just waits.
    gathering_to_stop = written_ < target && flush_target_ < target;
    if (gathering_to_stop) flush_target_ = target;
  }
  if (gathering_to_stop) queued_.notify_one();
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
      // The queue is empty here only on shutdown, so rows still queued when stopping begins are
      // written before the thread returns.
      if (queue_.empty()) return;
      queued_.wait_for(lock, kGatherTime, [this] {
        return queue_.size() >= kFullBatchRows || flush_target_ > written_ || stopping_;
      });
      // The swap hands the whole queue to the writer and leaves the cleared batch vector, with its
      // capacity, as the new queue. The mutex is therefore not held during the repository write.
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
