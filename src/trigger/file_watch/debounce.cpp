/*
 * Collects file events per trigger and publishes each trigger's batch once it has been quiet long
 * enough, or at once when it has grown too old. `add` appends to `pending_` and queues the trigger
 * in `waiting_`, which is ordered by due time. A single flusher coroutine then sleeps until the
 * front entry is due, takes every due batch and hands them all to `publish`. `publish` turns each
 * batch into a payload with `file_events_payload` and writes them together through the
 * `EventPublisher`.
 */
#include "trigger/file_watch/debounce.h"

#include "infra/log/log.h"
#include "infra/text/utf8.h"
#include "trigger/ids.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <filesystem>

namespace vq_trigger::file_watch {

namespace {
constexpr const char* kTarget = "vq_trigger::file_trigger";
namespace asio = boost::asio;
}  // namespace

// Shared by the debouncer and its flush task. The task holds its own reference, so after the
// destructor sets `debouncer_gone` the task can still read the flag and stop without touching the
// destroyed debouncer.
struct FileEventDebouncer::Flusher {
  explicit Flusher(asio::any_io_executor ex) : timer(std::move(ex)) {}
  asio::steady_timer timer;
  bool debouncer_gone = false;
};

namespace {

// A batch whose quiet period passed, with what it goes out with.
struct Ready {
  std::string trigger_id, topic;
  Json config;
  std::vector<Json> batch;
};

// Publishes the batches in one write and logs each outcome. Touches nothing
// of the debouncer, which may be gone when the write comes back.
asio::awaitable<void> publish(std::shared_ptr<EventPublisher> publisher, WallClock clock, std::vector<Ready> ready) {
  std::vector<EventPublisher::NewEvent> events;
  std::vector<std::size_t> counts;
  for (Ready& r : ready) {
    Json payload = file_events_payload(r.trigger_id, r.batch, r.config, clock());
    // Counted after the reduction to one event per path, so five changes to one file log
    // file_events=1.
    counts.push_back(payload["file_events"].size());
    events.push_back({r.topic, std::move(payload), r.trigger_id});
  }
  auto written = publisher->publish_all(std::move(events));
  // The outcomes come back in the order of `events`, so index i lines up with `ready[i]` and
  // `counts[i]`.
  const auto outcomes = co_await std::move(written);
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    const Ready& r = ready[i];
    if (!outcomes[i]) {
      VQ_ERROR(kTarget, "FileTriggerEDA publish failed: trigger={} topic={}: {}", r.trigger_id, r.topic,
               outcomes[i].error().message);
      continue;
    }
    VQ_INFO(kTarget, "FileTriggerEDA emitted event_id={} topic={} trigger={} file_events={}", *outcomes[i], r.topic,
            r.trigger_id, counts[i]);
  }
}

}  // namespace

Json file_event_object(const std::string& event_type, const std::vector<std::string>& paths) {
  Json object = Json::object();
  object["event_type"] = event_type;
  // With no paths, src_path is "" and is_directory is false without the filesystem being asked.
  const std::string src = paths.empty() ? std::string() : paths.front();
  object["src_path"] = vq_infra::text::utf8_lossy(src);
  std::error_code ec;
  // The error_code overload is used, so a path that is already gone gives false instead of
  // throwing.
  object["is_directory"] = !src.empty() && std::filesystem::is_directory(src, ec);
  if (paths.size() >= 2) object["dest_path"] = vq_infra::text::utf8_lossy(paths[1]);
  return object;
}

Json file_events_payload(const std::string& trigger_id, const std::vector<Json>& batch, const Json& config,
                         std::chrono::system_clock::time_point now) {
  // Keyed by src_path in a std::map. A later object for the same path overwrites an earlier one,
  // and the output is sorted by path rather than by arrival. For example, [a modified, b created,
  // a deleted] becomes [a deleted, b created]. Objects without a string src_path are left out.
  std::map<std::string, const Json*> by_path;
  for (const Json& object : batch) {
    const auto src = object.find("src_path");
    if (src != object.end() && src->is_string()) by_path[src->get<std::string>()] = &object;
  }
  Json events = Json::array();
  for (const auto& [path, object] : by_path) events.push_back(*object);
  Json payload = Json::object();
  // The time comes from the injected wall clock, not the steady clock used for the debounce
  // timing.
  payload["timestamp"] = whole_seconds_z(now);
  payload["source"] = "file_watch";
  payload["trigger_id"] = trigger_id;
  payload["file_events"] = std::move(events);
  payload["config"] = config;
  return payload;
}

FileEventDebouncer::FileEventDebouncer(std::shared_ptr<EventPublisher> publisher, DebounceTimes times,
                                       WallClock clock)
    : publisher_(std::move(publisher)), times_(times), clock_(std::move(clock)) {}

FileEventDebouncer::~FileEventDebouncer() {
  cancel_all();
  // `cancel_all` has already cancelled the timer. The flag makes the woken task stop before it
  // reads any member.
  if (flusher_) flusher_->debouncer_gone = true;
}

asio::awaitable<void> FileEventDebouncer::add(const std::string& trigger_id, Json object, const std::string& topic,
                                              const Json& config) {
  const auto now = std::chrono::steady_clock::now();
  // `try_emplace` keeps `first_seen` of an existing batch, so only the event that starts a batch
  // sets its age. A first event is therefore never too old unless age_limit is zero.
  Batch& batch = pending_.try_emplace(trigger_id, Batch{{}, now}).first->second;
  batch.events.push_back(std::move(object));
  // Floored to whole seconds. With a 30s limit, an event 29.9s after the first gives 29s and only
  // restarts the wait, while one at 30.2s publishes the batch.
  const bool too_old = std::chrono::floor<std::chrono::seconds>(now - batch.first_seen) >= times_.age_limit;
  if (too_old) {
    // The batch is taken here, so its queue entry must go too, or `flush_due` would later find
    // nothing under it.
    stop_waiting(trigger_id);
    std::vector<Ready> ready;
    ready.push_back({trigger_id, topic, config, take(trigger_id)});
    auto published = publish(publisher_, clock_, std::move(ready));
    // Awaited, so `add` returns only after this batch's write has come back.
    co_await std::move(published);
    co_return;
  }
  if (const auto waiting = waiting_by_id_.find(trigger_id); waiting != waiting_by_id_.end()) {
    // Restarted: to the back, where the latest quiet periods end.
    waiting->second->due = now + times_.quiet_period;
    // `splice` relinks the node without invalidating the iterator kept in `waiting_by_id_`.
    // Because every due time uses the same quiet period, the back stays the latest.
    waiting_.splice(waiting_.end(), waiting_, waiting->second);
  } else {
    wait_quietly({trigger_id, topic, config, now + times_.quiet_period});
  }
  // Started lazily on the caller's executor. `flush_due` resets `flusher_` once nothing waits, so
  // a later `add` starts a fresh task.
  if (!flusher_) {
    const auto ex = co_await asio::this_coro::executor;
    flusher_ = std::make_shared<Flusher>(ex);
    asio::co_spawn(flusher_->timer.get_executor(), flush_due(flusher_), asio::detached);
  }
}

void FileEventDebouncer::wait_quietly(Waiting waiting) {
  const std::string id = waiting.trigger_id;
  waiting_.push_back(std::move(waiting));
  // std::list iterators stay valid while other nodes are inserted or erased, which lets
  // `stop_waiting` erase in O(1).
  waiting_by_id_[id] = std::prev(waiting_.end());
}

void FileEventDebouncer::stop_waiting(const std::string& trigger_id) {
  const auto it = waiting_by_id_.find(trigger_id);
  if (it == waiting_by_id_.end()) return;
  waiting_.erase(it->second);
  waiting_by_id_.erase(it);
}

void FileEventDebouncer::rearm(const std::string& trigger_id, const std::string& topic, const Json& config) {
  // Acts only on a trigger whose quiet period is running. Re-queuing with a fresh due time keeps
  // `waiting_` sorted.
  if (!waiting_by_id_.contains(trigger_id)) return;
  stop_waiting(trigger_id);
  wait_quietly({trigger_id, topic, config, std::chrono::steady_clock::now() + times_.quiet_period});
}

void FileEventDebouncer::drop(const std::string& trigger_id) {
  stop_waiting(trigger_id);
  take(trigger_id);
}

void FileEventDebouncer::cancel_all() {
  waiting_.clear();
  waiting_by_id_.clear();
  if (flusher_) flusher_->timer.cancel();
}

asio::awaitable<void> FileEventDebouncer::flush_due(std::shared_ptr<Flusher> flusher) {
  // Both conditions are checked again after every await. The loop ends when the debouncer is
  // destroyed or nothing is left waiting.
  while (!flusher->debouncer_gone && !waiting_.empty()) {
    const auto now = std::chrono::steady_clock::now();
    if (waiting_.front().due > now) {
      // A trigger restarted meanwhile only moves the front later; waking
      // early just waits again.
      flusher->timer.expires_at(waiting_.front().due);
      boost::system::error_code ec;
      // `cancel_all` cancels this wait. The error is swallowed into `ec`, and the loop then sees
      // an empty `waiting_` and ends.
      co_await flusher->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    // Every batch due now goes out together; those taken are published even
    // if their trigger changes or goes meanwhile.
    std::vector<Ready> ready;
    while (!waiting_.empty() && waiting_.front().due <= now) {
      Waiting& w = waiting_.front();
      // The trigger id is copied into Ready before topic and config are moved out. `w` stays valid
      // for `take` and the map erase until `pop_front`.
      ready.push_back({w.trigger_id, std::move(w.topic), std::move(w.config), take(w.trigger_id)});
      waiting_by_id_.erase(w.trigger_id);
      waiting_.pop_front();
    }
    auto published = publish(publisher_, clock_, std::move(ready));
    co_await std::move(published);
  }
  // Once the debouncer is gone, `flusher_` belongs to a destroyed object and is left alone.
  if (!flusher->debouncer_gone) flusher_.reset();
}

std::vector<Json> FileEventDebouncer::take(const std::string& trigger_id) {
  auto node = pending_.extract(trigger_id);
  // `extract` removes the batch from `pending_`. An unknown id yields an empty vector.
  return node.empty() ? std::vector<Json>{} : std::move(node.mapped().events);
}

}  // namespace vq_trigger::file_watch
