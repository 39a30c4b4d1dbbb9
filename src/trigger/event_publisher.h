#pragma once
// The one way anything in the trigger system announces that something
// happened: a new "pending" row in `events`, which the event router picks up.
// Publications that meet while one is being written go to the database
// together, in one transaction: a burst of file changes costs a few commits,
// not one each. Every new event is announced, so the router need not wait
// out its poll.
#include "infra/async/notifier.h"
#include "trigger/storage.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace vq_trigger {

class EventPublisher {
 public:
  explicit EventPublisher(std::shared_ptr<storage::TriggerStorage> storage);

  using Outcome = std::expected<std::string, vq_infra::sqlite::Error>;

  // The new event's id ("evt_" + 16 hex digits), or the database error.
  boost::asio::awaitable<Outcome> publish(std::string topic, storage::Json payload, std::string trigger_id);

  struct NewEvent {
    std::string topic;
    storage::Json payload;
    std::string trigger_id;
  };
  // Several events handed over at once, so they share one write; each
  // event's own outcome, in their order.
  boost::asio::awaitable<std::vector<Outcome>> publish_all(std::vector<NewEvent> events);

  // The same insert on a connection the caller already holds; the caller
  // announces the event once its work committed.
  static std::string publish_with(storage::Store& store, const std::string& topic, const storage::Json& payload,
                                  const std::string& trigger_id);

  // Wakes the one waiting on `announcements` (or lets its next wait end at once).
  void announce() { announcements_->notify_one(); }
  vq_infra::async::Notifier& announcements() { return *announcements_; }

  struct Queue;

 private:
  std::shared_ptr<storage::TriggerStorage> storage_;
  std::shared_ptr<Queue> queue_;
  std::shared_ptr<vq_infra::async::Notifier> announcements_ = std::make_shared<vq_infra::async::Notifier>();
};

}  // namespace vq_trigger
