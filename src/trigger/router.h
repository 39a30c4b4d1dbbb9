#pragma once
// The event router: takes pending events oldest first and queues one
// execution per active rule of the event's topic whose task is idle, with
// the task's action configuration filled from the event's payload. While
// events keep coming, back-to-back batches share one transaction (one commit
// for a burst); after an empty batch it waits for the next announced event,
// at most the poll interval.
#include "trigger/event_publisher.h"
#include "trigger/loop_support.h"
#include "trigger/storage.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace vq_trigger {

struct RouterSettings {
  std::chrono::milliseconds poll_interval{500};
  std::int64_t batch_size = 10;
  // The most batches that share one transaction.
  std::size_t batches_per_commit = 20;
  storage::Json default_params = storage::Json::object();  // merged into every execution's params
};

class EventRouter {
 public:
  // With a publisher, its announcements end the wait after an empty batch.
  EventRouter(std::shared_ptr<storage::TriggerStorage> storage, RouterSettings settings,
              std::shared_ptr<EventPublisher> publisher = nullptr);

  boost::asio::awaitable<void> run(StopFlag stop);
  // One batch: the number of events taken, or the database error.
  boost::asio::awaitable<std::expected<std::size_t, std::string>> route_batch() { return route_batches(1); }
  // Up to `most` batches, back to back while each comes full, in one
  // transaction: the events taken, or the error that stopped them (the
  // events routed before it stay routed).
  boost::asio::awaitable<std::expected<std::size_t, std::string>> route_batches(std::size_t most);

 private:
  std::shared_ptr<storage::TriggerStorage> storage_;
  RouterSettings settings_;
  std::shared_ptr<EventPublisher> publisher_;
};

// A copy of `value` whose texts have every {{payload.a.b}} replaced by that
// payload value: texts as they are, other values as compact JSON, a missing
// key or null as the empty text. Keys are never filled.
storage::Json render_payload_template(const storage::Json& value, const storage::Json& payload);

// The {"action", "params"} document of one execution of `task`.
storage::Json build_execution_data(const storage::Json& task, const storage::Json& payload,
                                   const storage::Json& default_params);

}  // namespace vq_trigger
