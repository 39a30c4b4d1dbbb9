#pragma once
// Batching of a trigger's file events: every new event restarts the
// trigger's quiet period; when it passes, the batch (one event per path) is
// published as one trigger event. A batch that keeps growing is published at
// once when an event arrives a whole age limit after its first one. All
// members run on the engine's strand. One flusher task waits for the
// earliest quiet period to end and publishes every batch due by then in one
// write, so a burst over many triggers costs no task, timer or commit per
// trigger.
#include "infra/json/json.h"
#include "trigger/event_publisher.h"
#include "trigger/loop_support.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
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

  // Adds the object to the trigger's batch and restarts its quiet period,
  // or publishes the batch at once when it reached the age limit. The topic
  // and configuration are kept from the change that started the wait; the
  // engine hands a later change of them over through `rearm`.
  boost::asio::awaitable<void> add(const std::string& trigger_id, Json object, const std::string& topic,
                                   const Json& config);

  // A changed trigger: its waiting flush starts over with the new topic and
  // configuration, so what it collected still goes out.
  void rearm(const std::string& trigger_id, const std::string& topic, const Json& config);
  // A removed trigger: its waiting flush and its batch are dropped.
  void drop(const std::string& trigger_id);
  // The engine stops: nothing waiting is published.
  void cancel_all();

  std::size_t pending_batches() const { return pending_.size(); }

  struct Flusher;

 private:
  using Instant = std::chrono::steady_clock::time_point;
  struct Batch {
    std::vector<Json> events;
    Instant first_seen;
  };
  // A trigger whose quiet period runs, and what its batch goes out with.
  struct Waiting {
    std::string trigger_id, topic;
    Json config;
    Instant due;
  };

  void wait_quietly(Waiting waiting);
  void stop_waiting(const std::string& trigger_id);
  std::vector<Json> take(const std::string& trigger_id);
  boost::asio::awaitable<void> flush_due(std::shared_ptr<Flusher> flusher);

  std::shared_ptr<EventPublisher> publisher_;
  DebounceTimes times_;
  WallClock clock_;
  std::map<std::string, Batch> pending_;
  // The waiting triggers in the order their quiet periods end: every period
  // has the same length, so a restarted one goes to the back.
  std::list<Waiting> waiting_;
  std::unordered_map<std::string, std::list<Waiting>::iterator> waiting_by_id_;
  // One task publishes whatever is due, all of it in one write; it runs
  // while some trigger waits.
  std::shared_ptr<Flusher> flusher_;
};

}  // namespace vq_trigger::file_watch
