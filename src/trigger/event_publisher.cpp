/*
 * Writes new events to the store in batches while each caller waits for its own results.
 * publish_all appends publications to a shared queue under a mutex and spawns a writer when none
 * is running. The writer drains the queue during its turns on the storage, trying one transaction
 * per batch and falling back to single writes. Each publication's Notifier wakes its caller once
 * its outcome is set. The shared announcements notifier is signalled once for each batch that
 * wrote at least one event.
 */
#include "trigger/event_publisher.h"

#include "trigger/ids.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <mutex>
#include <optional>
#include <vector>

namespace vq_trigger {

namespace {

namespace asio = boost::asio;
using Outcome = EventPublisher::Outcome;

// outcome is set before done is notified, and the waiter reads it only after that.
struct Publication {
  EventPublisher::NewEvent event;
  std::optional<Outcome> outcome;
  vq_infra::async::Notifier done;
};
using Batch = std::vector<std::shared_ptr<Publication>>;

std::string publish_one(storage::Store& store, const EventPublisher::NewEvent& e) {
  return EventPublisher::publish_with(store, e.topic, e.payload, e.trigger_id);
}

// One transaction for the whole batch; when it fails, each publication on
// its own, so one bad row costs no other its event.
void write_batch(storage::Store& store, const Batch& batch) {
  // A single publication goes straight to the one-by-one path, since a transaction would add
  // nothing.
  if (batch.size() > 1) {
    try {
      std::vector<std::string> ids;
      vq_infra::sqlite::immediate_transaction(store.db(), [&] {
        for (const auto& p : batch) ids.push_back(publish_one(store, p->event));
      });
      // ids holds one id per publication, in batch order, because the transaction either wrote
      // them all or threw.
      for (std::size_t i = 0; i < batch.size(); ++i) batch[i]->outcome = std::move(ids[i]);
      return;
    } catch (const std::exception&) {  // written one by one below
    }
  }
  for (const auto& p : batch) {
    try {
      p->outcome = publish_one(store, p->event);
    } catch (const std::exception& e) {
      p->outcome = std::unexpected(vq_infra::sqlite::detail::error_from(e));
    }
  }
}

}  // namespace

struct EventPublisher::Queue {
  std::mutex mutex;
  Batch waiting;         // guarded by mutex
  bool writing = false;  // guarded by mutex: a writer is draining `waiting`
};

namespace {

// writing is cleared under the same lock that finds the queue empty. A publisher that appends
// afterwards therefore sees writing false and starts a new writer, so no publication is left
// without one.
asio::awaitable<void> write_queued(std::shared_ptr<storage::TriggerStorage> storage,
                                   std::shared_ptr<EventPublisher::Queue> queue,
                                   std::shared_ptr<vq_infra::async::Notifier> announcements) {
  for (;;) {
    Batch batch;
    {
      std::lock_guard lock(queue->mutex);
      if (queue->waiting.empty()) {
        queue->writing = false;
        co_return;
      }
      batch.swap(queue->waiting);
    }
    // The closure copies the batch of shared pointers, so the publications stay alive while the
    // storage runs it.
    auto work = [batch](storage::Store& store) { write_batch(store, batch); };
    auto written = co_await storage->run_in_turn(std::move(work));
    bool any = false;
    for (const auto& p : batch) {
      // If the turn itself failed, its error replaces the outcome of every publication in the
      // batch.
      if (!written) p->outcome = std::unexpected(written.error());
      any = any || (p->outcome && *p->outcome);
    }
    if (any) announcements->notify_one();
    for (const auto& p : batch) p->done.notify_one();
  }
}

}  // namespace

EventPublisher::EventPublisher(std::shared_ptr<storage::TriggerStorage> storage)
    : storage_(std::move(storage)), queue_(std::make_shared<Queue>()) {}

std::string EventPublisher::publish_with(storage::Store& store, const std::string& topic,
                                         const storage::Json& payload, const std::string& trigger_id) {
  std::string id = generate_id("evt");
  store.insert_event(id, topic, payload, trigger_id);
  return id;
}

asio::awaitable<Outcome> EventPublisher::publish(std::string topic, storage::Json payload, std::string trigger_id) {
  std::vector<NewEvent> events;
  events.push_back({std::move(topic), std::move(payload), std::move(trigger_id)});
  auto written = publish_all(std::move(events));
  auto outcomes = co_await std::move(written);
  // publish_all gives one outcome per event, so front is this event's outcome.
  co_return std::move(outcomes.front());
}

asio::awaitable<std::vector<Outcome>> EventPublisher::publish_all(std::vector<NewEvent> events) {
  // An empty request returns at once without touching the queue.
  if (events.empty()) co_return std::vector<Outcome>{};
  Batch publications;
  publications.reserve(events.size());
  for (NewEvent& e : events) {
    publications.push_back(std::make_shared<Publication>());
    publications.back()->event = std::move(e);
  }
  bool start_writer = false;
  {
    std::lock_guard lock(queue_->mutex);
    queue_->waiting.insert(queue_->waiting.end(), publications.begin(), publications.end());
    start_writer = !queue_->writing;
    queue_->writing = true;
  }
  if (start_writer) {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, write_queued(storage_, queue_, announcements_), asio::detached);
  }
  std::vector<Outcome> outcomes;
  outcomes.reserve(publications.size());
  // Outcomes come back in request order, waiting on each publication in turn.
  for (const auto& p : publications) {
    co_await p->done.wait();
    outcomes.push_back(std::move(*p->outcome));
  }
  co_return outcomes;
}

}  // namespace vq_trigger
