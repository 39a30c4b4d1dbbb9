#include "trigger/event_publisher.h"

#include "trigger/ids.h"

namespace vq_trigger {

std::string EventPublisher::publish_with(storage::Store& store, const std::string& topic,
                                         const storage::Json& payload, const std::string& trigger_id) {
  std::string id = generate_id("evt");
  store.insert_event(id, topic, payload, trigger_id);
  return id;
}

boost::asio::awaitable<std::expected<std::string, vq_infra::sqlite::Error>> EventPublisher::publish(
    std::string topic, storage::Json payload, std::string trigger_id) {
  // Named first: g++ 12 destroys a lambda temporary inside co_await twice.
  auto work = [topic = std::move(topic), payload = std::move(payload),
               trigger_id = std::move(trigger_id)](storage::Store& store) {
    return publish_with(store, topic, payload, trigger_id);
  };
  co_return co_await storage_->run(std::move(work));
}

}  // namespace vq_trigger
