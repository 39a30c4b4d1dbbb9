/*
 * Publishes an event for each active schedule trigger whose stored next time has come, then stores
 * the time after it. CronScheduler::run calls pass about once a second. Every tenth pass, starting
 * with the first, reload lists the active triggers into working_. Through reinit_next_time it arms
 * or recomputes stored times: for every trigger on the first successful listing, and afterwards
 * only for those changed since last_sync_. Between reloads, passes work on the cached list, which
 * fire_if_due updates in place.
 */
#include "trigger/scheduler.h"

#include "infra/log/log.h"
#include "trigger/ids.h"
#include "trigger/schedule_utils.h"


namespace vq_trigger {

namespace {

constexpr const char* kTarget = "vq_trigger::scheduler";
using storage::Json;
using std::chrono::system_clock;

// A missing key, a non-string value or a non-object gives an empty text, which callers treat as
// absent.
std::string text_of(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::string> opt_text_of(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

const Json& config_of(const Json& trigger) {
  // A function-local static, so the returned reference outlives the call. A missing or non-object
  // config reads as null, and every lookup in it gives nothing.
  static const Json kNone;
  const auto it = trigger.find("config");
  return it != trigger.end() && it->is_object() ? *it : kNone;
}

}  // namespace

void reinit_next_time(storage::Store& store, const Json& trigger, bool at_start, system_clock::time_point now) {
  const Json& config = config_of(trigger);
  const std::string kind = text_of(config, "schedule_type");
  // File-watch triggers have no clock schedule and are left alone.
  if (kind.empty() || kind == "file_watch") return;
  const std::string id = text_of(trigger, "trigger_id");
  if (kind == "once") {
    // Armed once, never again: a stored time stays as it is, and a "once"
    // that has published stays spent. One written while its task was paused
    // has no time yet; it is armed when it turns active.
    if (!text_of(trigger, "next_scheduled_time").empty() || text_of(trigger, "status") != "active") return;
    try {
      // An event already recorded for this trigger means the "once" has fired, so it stays spent
      // even though it has no stored time.
      if (store.has_event_for_trigger(id)) return;
    } catch (const std::exception& e) {
      VQ_WARN(kTarget, "CronScheduler: failed to reinit next_time for {}: {}", id, e.what());
      return;
    }
  } else if (at_start) {
    const auto stored = schedule_utils::parse_run_time(text_of(trigger, "next_scheduled_time"));
    // At start, an overdue stored time is kept so the first pass fires the run missed while
    // stopped; a future or unreadable time is recomputed.
    if (stored && *stored <= schedule_utils::run_time_of(now)) return;
  }
  // Computed with initial true so a "once" gets its moment. An empty result is passed to the store
  // as well.
  const auto next = schedule_utils::compute_next_run(kind, text_of(config, "schedule_value"), true,
                                                     opt_text_of(config, "timezone"), now);
  try {
    store.set_next_scheduled_time(id, next);
  } catch (const std::exception& e) {
    VQ_WARN(kTarget, "CronScheduler: failed to reinit next_time for {}: {}", id, e.what());
  }
}

CronScheduler::CronScheduler(std::shared_ptr<storage::TriggerStorage> storage,
                             std::shared_ptr<EventPublisher> publisher, WallClock clock)
    : storage_(std::move(storage)), publisher_(std::move(publisher)), clock_(std::move(clock)) {}

boost::asio::awaitable<void> CronScheduler::run(StopFlag stop) {
  VQ_INFO(kTarget, "CronScheduler started");
  while (!stopped(stop)) {
    // Stop is checked only between passes, so it takes effect after the current pass and its
    // pause.
    co_await pass();
    co_await pause_for(std::chrono::seconds(1));
  }
  VQ_INFO(kTarget, "CronScheduler stopped");
}

boost::asio::awaitable<void> CronScheduler::pass() {
  // passes_ starts at 0, so the first pass reloads before firing anything.
  if (passes_ % 10 == 0) co_await reload();
  // One reading of the clock serves every trigger in the pass.
  const auto now = clock_();
  for (Json& trigger : working_) co_await fire_if_due(trigger, now);
  ++passes_;
}

boost::asio::awaitable<void> CronScheduler::reload() {
  // Until one listing has succeeded every reload is the start's: a failed
  // first listing must not leave the stored times un-initialised.
  const bool first = !last_sync_;
  const auto now = clock_();
  // Taken before the listing, so a change written while it runs is seen next time.
  const std::string mark = now_timestamp();
  auto since = last_sync_;
  // Runs inside the store on copies it captured, without touching the scheduler's members.
  auto work = [first, now, since](storage::Store& store) {
    bool changes_read = false;
    if (first) {
      for (const Json& t : store.list_active_schedule_triggers(std::nullopt)) reinit_next_time(store, t, true, now);
      changes_read = true;
    } else {
      try {
        for (const Json& t : store.list_schedule_triggers_changed_since(*since))
          reinit_next_time(store, t, false, now);
        changes_read = true;
      } catch (const std::exception&) {  // read again at the next reload: the watermark stays
      }
    }
    // The active list is read after reinit, so working_ carries the times just written.
    return std::make_pair(store.list_active_schedule_triggers(std::nullopt), changes_read);
  };
  auto listed = co_await storage_->run(std::move(work));
  if (!listed) {
    VQ_ERROR(kTarget, "CronScheduler: failed to load triggers: {}", listed.error().message);
    co_return;
  }
  working_ = std::move(listed->first);
  // Only a reload that read its changes moves the watermark; a failed read leaves it for the next
  // reload to retry, though working_ is still replaced.
  if (listed->second) last_sync_ = mark;
}

boost::asio::awaitable<void> CronScheduler::fire_if_due(Json& trigger, system_clock::time_point now) {
  const std::string id = text_of(trigger, "trigger_id");
  if (text_of(trigger, "status") != "active") co_return;
  const Json& config = config_of(trigger);
  const std::string kind = text_of(config, "schedule_type");
  const std::string value = text_of(config, "schedule_value");
  const std::string topic = text_of(trigger, "event_topic");
  if (kind.empty() || value.empty() || topic.empty() || kind == "file_watch") co_return;
  const auto due_at = schedule_utils::parse_run_time(text_of(trigger, "next_scheduled_time"));
  // Compared at millisecond precision through run_time_of, so years past 2262 stay comparable. A
  // missing or unreadable time never fires.
  if (!due_at || *due_at > schedule_utils::run_time_of(now)) co_return;

  Json payload = Json::object();
  payload["timestamp"] = whole_seconds_z(now);
  payload["source"] = "cron";
  payload["trigger_id"] = id;
  payload["config"] = config;
  auto published = co_await publisher_->publish(topic, std::move(payload), id);
  if (!published) {
    // The trigger stays due, so the next pass publishes this run again.
    VQ_ERROR(kTarget, "CronScheduler: publish failed for trigger={}: {}", id, published.error().message);
    co_return;
  }
  VQ_INFO(kTarget, "CronScheduler: emitted event={} topic={} trigger={}", *published, topic, id);

  std::optional<std::string> next;
  // With initial false a "once" would have no next run anyway, so it skips the call and `next`
  // stays empty.
  if (kind != "once")
    next = schedule_utils::compute_next_run(kind, value, false, opt_text_of(config, "timezone"), now);
  auto store_next = [id, next](storage::Store& store) { store.set_next_scheduled_time(id, next); };
  auto stored = co_await storage_->run(std::move(store_next));
  if (!stored) VQ_WARN(kTarget, "CronScheduler: failed to update next_time for {}: {}", id, stored.error().message);
  // The cached copy is updated even when storing failed, so the passes before the next reload do
  // not publish this run again.
  trigger["next_scheduled_time"] = next ? Json(*next) : Json(nullptr);
}

}  // namespace vq_trigger
