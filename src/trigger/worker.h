#pragma once
// The execution worker: claims queued executions (a conditional update, so
// each runs once even with several claimers), runs each in a task of its own
// and writes its outcome back. It also fails executions left "running" past
// their time limit, so a lost run cannot keep its task busy for ever.
#include "trigger/loop_support.h"
#include "trigger/storage.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace vq_trigger {

struct WorkerSettings {
  std::chrono::milliseconds poll_interval{500};
  std::int64_t batch_size = 5;
  // The overdue check runs on every this-many-th poll.
  std::uint32_t overdue_check_every = 20;
  // Pauses before the second and third attempt at a run's final write.
  std::chrono::milliseconds write_retry_pause{500};
};

// "worker_" + 8 hexadecimal digits.
std::string new_worker_id();

class Worker : public std::enable_shared_from_this<Worker> {
 public:
  Worker(std::shared_ptr<storage::TriggerStorage> storage, WorkerSettings settings,
         std::string worker_id = new_worker_id());

  boost::asio::awaitable<void> run(StopFlag stop);
  // One poll: the number of rows fetched (claimed or not), or the error.
  boost::asio::awaitable<std::expected<std::size_t, std::string>> poll_once();
  // Runs one claimed execution and writes its outcome.
  boost::asio::awaitable<std::expected<void, std::string>> execute(storage::Json record);

  const std::string& id() const { return worker_id_; }

 private:
  boost::asio::awaitable<std::expected<void, std::string>> final_write(
      std::function<void(storage::Store&)> write);

  std::shared_ptr<storage::TriggerStorage> storage_;
  WorkerSettings settings_;
  std::string worker_id_;
  std::uint32_t polls_ = 0;
};

}  // namespace vq_trigger
