#pragma once
// Batching of a trigger's file events: every new event restarts the
// trigger's quiet period; when it passes, the batch (one event per path) is
// published as one trigger event. A batch that keeps growing is published at
// once when an event arrives a whole age limit after its first one. All
// members run on the engine's strand.
#include "infra/json/json.h"
#include "trigger/event_publisher.h"
#include "trigger/loop_support.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vq_trigger::file_watch {

using vq_infra::json::Json;

struct DebounceTimes {
  std::chrono::milliseconds quiet_period{2000};
  std::chrono::seconds age_limit{30};
};

// {"event_type", "src_path", "is_directory", "dest_path" when a second path exists}.
Json file_event_object(const std::string& event_type, const std::vector<std::string>& paths);

// The published payload: the batch reduced to the last event per "src_path".
Json file_events_payload(const std::string& trigger_id, const std::vector<Json>& batch, const Json& config,
                         std::chrono::system_clock::time_point now);

class FileEventDebouncer {
 public:
  FileEventDebouncer(std::shared_ptr<EventPublisher> publisher, DebounceTimes times, WallClock clock);
  ~FileEventDebouncer();

  // Adds the object to the trigger's batch and arms its flush, or publishes
  // the batch at once when it reached the age limit.
  boost::asio::awaitable<void> add(std::string trigger_id, Json object, std::string topic, Json config);

  // A changed trigger: its waiting flush starts over with the new topic and
  // configuration, so what it collected still goes out.
  void rearm(const std::string& trigger_id, const std::string& topic, const Json& config);
  // A removed trigger: its waiting flush and its batch are dropped.
  void drop(const std::string& trigger_id);
  // The engine stops: nothing waiting is published.
  void cancel_all();

  std::size_t pending_batches() const { return pending_.size(); }

  struct Flush;

 private:
  void arm(const std::string& trigger_id, std::string topic, Json config, boost::asio::any_io_executor ex);
  boost::asio::awaitable<void> flush(std::shared_ptr<Flush> flush);
  std::vector<Json> take(const std::string& trigger_id);
  boost::asio::awaitable<void> publish(std::string trigger_id, std::string topic, Json config,
                                       std::vector<Json> batch);

  std::shared_ptr<EventPublisher> publisher_;
  DebounceTimes times_;
  WallClock clock_;
  std::map<std::string, std::vector<Json>> pending_;
  std::map<std::string, std::chrono::steady_clock::time_point> first_seen_;
  std::map<std::string, std::shared_ptr<Flush>> flushes_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vq_trigger::file_watch
