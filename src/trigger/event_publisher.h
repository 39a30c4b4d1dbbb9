#pragma once
// The one way anything in the trigger system announces that something
// happened: a new "pending" row in `events`, which the event router picks up.
#include "trigger/storage.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>

namespace vq_trigger {

class EventPublisher {
 public:
  explicit EventPublisher(std::shared_ptr<storage::TriggerStorage> storage) : storage_(std::move(storage)) {}

  // The new event's id ("evt_" + 16 hex digits), or the database error.
  boost::asio::awaitable<std::expected<std::string, vq_infra::sqlite::Error>> publish(
      std::string topic, storage::Json payload, std::string trigger_id);

  // The same insert on a connection the caller already holds.
  static std::string publish_with(storage::Store& store, const std::string& topic, const storage::Json& payload,
                                  const std::string& trigger_id);

 private:
  std::shared_ptr<storage::TriggerStorage> storage_;
};

}  // namespace vq_trigger
