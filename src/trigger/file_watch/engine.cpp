/*
 * Keeps one directory watcher in step with the database's file_watch triggers and routes each disk
 * change to the triggers it concerns. `run` makes the watcher and lists every active trigger with
 * `sync_full`. It then loops: it drains watcher events into the debouncer through `handle_event`,
 * and each sync interval it applies changed rows with `apply_change` via `sync_incremental`.
 * Between passes it waits for the watcher's ready fd or a timeout. All per-run state lives in
 * `Running`, which is local to `run`, so the loop must stay on one strand.
 */
#include "trigger/file_watch/engine.h"

#include "infra/fs/dir_watcher.h"
#include "infra/log/log.h"
#include "trigger/ids.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

namespace vq_trigger {

namespace {

constexpr const char* kTarget = "vq_trigger::file_trigger";
namespace asio = boost::asio;
using file_watch::WatchKey;
using storage::Json;

// A missing key or a non-string value both give the fallback.
std::string text_or(const Json& record, const char* key, std::string fallback = {}) {
  const auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : fallback;
}

std::string change_time(const Json& record) {
  std::string updated = text_or(record, "updated_at");
  // A row never updated falls back to its creation time, so new and changed rows compare the same
  // way in `applied`.
  return updated.empty() ? text_or(record, "created_at") : updated;
}

Json config_of(const Json& record) {
  const auto it = record.find("config");
  // A missing config becomes JSON null rather than an empty object.
  return it == record.end() ? Json(nullptr) : *it;
}

// The most watcher events taken per pass, so a long burst still lets the
// periodic sync and the stop flag be looked at.
constexpr std::size_t kEventsPerPass = 512;

// Waits on the event loop, at most `limit`, for the watcher's ready fd.
class ReadyWait {
 public:
  ReadyWait(asio::any_io_executor ex, int fd) : fd_(ex, fd), timer_(ex) {}

  // Clears the fd: events queued from now on set it again.
  void clear() {
    // Reads one 8-byte count from the fd and ignores the result. It is used only to reset
    // readiness before draining.
    std::uint64_t count = 0;
    (void)!::read(fd_.native_handle(), &count, sizeof count);
  }

  asio::awaitable<void> wait(std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    timer_.expires_after(limit);
    auto readable = fd_.async_wait(asio::posix::stream_descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
    auto expired = timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    // The `||` operator completes when either wait finishes and cancels the other. `as_tuple`
    // turns that cancellation into a value instead of an exception.
    auto first = std::move(readable) || std::move(expired);
    co_await std::move(first);
  }

 private:
  asio::posix::stream_descriptor fd_;
  asio::steady_timer timer_;
};

asio::awaitable<void> run_detached(std::shared_ptr<FileTriggerEDA> engine, StopFlag stop) {
  auto ended = co_await engine->run(std::move(stop));
  // A watcher that cannot be made is the only error `run` returns, and here it is only logged.
  if (!ended) VQ_ERROR(kTarget, "FileTriggerEDA exited with error: {}", ended.error());
}

}  // namespace

struct FileTriggerEDA::Running {
  std::unique_ptr<vq_infra::fs::DirWatcher> watcher;
  file_watch::WatchBook book;
  file_watch::FileEventDebouncer debounce;
  // Changes after this moment are read at the next sync. Unset until one
  // listing succeeded: the start's full listing is retried.
  std::optional<std::chrono::system_clock::time_point> last_sync;
  // The change time of each trigger's row as last applied, so a row read
  // again in the overlap of two listings is not applied twice.
  std::map<std::string, std::string> applied;

  void watch(const WatchKey& key) {
    if (auto ok = watcher->watch(key.path, key.recursive); !ok)
      VQ_WARN(kTarget, "FileTriggerEDA: failed to watch '{}': {}", key.path, ok.error());
  }
  void unwatch(const WatchKey& key) {
    if (auto ok = watcher->unwatch(key.path, key.recursive); !ok)
      VQ_WARN(kTarget, "FileTriggerEDA: failed to unwatch '{}': {}", key.path, ok.error());
  }
};

FileTriggerEDA::FileTriggerEDA(std::shared_ptr<storage::TriggerStorage> storage,
                               std::shared_ptr<EventPublisher> publisher, FileWatchSettings settings)
    : storage_(std::move(storage)), publisher_(std::move(publisher)), settings_(std::move(settings)) {}

void FileTriggerEDA::spawn(std::shared_ptr<FileTriggerEDA> engine, asio::any_io_executor ex, StopFlag stop) {
  asio::co_spawn(asio::make_strand(ex), run_detached(std::move(engine), std::move(stop)), asio::detached);
}

asio::awaitable<std::expected<void, std::string>> FileTriggerEDA::run(StopFlag stop) {
  auto watcher = vq_infra::fs::DirWatcher::create();
  if (!watcher) co_return std::unexpected(watcher.error());
  // Aggregate order: watcher, an empty book, the debouncer, then last_sync unset. `applied` starts
  // empty.
  Running r{std::move(*watcher), {}, {publisher_, settings_.debounce, settings_.clock}, std::nullopt};
  // The result is ignored. If this listing fails, last_sync stays unset and the loop's next sync
  // retries the full listing. `started_` is set either way.
  co_await sync_full(r);
  VQ_INFO(kTarget, "FileTriggerEDA started (triggers={}, watches={})", r.book.trigger_count(),
          r.book.watch_count());
  started_ = true;

  // The wait owns a duplicate of the watcher's fd, so each closes its own.
  const int ready_fd = ::dup(r.watcher->ready_fd());
  if (ready_fd < 0) co_return std::unexpected(std::string("dup: ") + std::strerror(errno));
  const auto ex = co_await asio::this_coro::executor;
  ReadyWait ready(ex, ready_fd);

  using Clock = std::chrono::steady_clock;
  auto next_sync = Clock::now() + settings_.sync_interval;
  while (!stopped(stop)) {
    // Cleared before the drain, so events queued after it make the fd readable again and the wait
    // ends at once.
    ready.clear();
    const std::vector<vq_infra::fs::FsEvent> events = r.watcher->drain(kEventsPerPass);
    for (const vq_infra::fs::FsEvent& event : events) {
      if (stopped(stop)) break;
      if (event.kind == vq_infra::fs::FsEvent::Kind::Error) {
        VQ_ERROR(kTarget, "FileTriggerEDA notify error: {}", event.error);
      } else {
        co_await handle_event(r, event);
      }
    }
    if (stopped(stop)) break;
    if (Clock::now() >= next_sync) {
      if (r.last_sync) {
        co_await sync_incremental(r);
      } else {
        co_await sync_full(r);
      }
      next_sync = Clock::now() + settings_.sync_interval;
      ++syncs_;
    }
    // A full pass of 512 may leave more queued, so the loop drains again without waiting.
    // Otherwise it waits until the next sync, but at most `poll`. For example, with a 200ms poll
    // and the sync due in 50ms, the wait is 50ms, and an overdue sync gives 0.
    if (events.size() < kEventsPerPass) {
      const auto wait = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(next_sync - Clock::now()),
                                   std::chrono::milliseconds(0), settings_.poll);
      co_await ready.wait(wait);
    }
  }
  // Stopping discards every running quiet period instead of publishing it.
  r.debounce.cancel_all();
  VQ_INFO(kTarget, "FileTriggerEDA stopped");
  co_return std::expected<void, std::string>{};
}

asio::awaitable<bool> FileTriggerEDA::sync_full(Running& r) {
  // Taken before the listing, so rows changed while it runs are picked up by the first incremental
  // sync.
  const auto mark = std::chrono::system_clock::now();
  auto list = [](storage::Store& store) { return store.list_active_schedule_triggers("file_watch"); };
  auto records = co_await storage_->run(std::move(list));
  if (!records) {
    VQ_ERROR(kTarget, "FileTriggerEDA sync_full error: {}", records.error().message);
    co_return false;
  }
  for (const Json& record : *records) {
    const std::string id = text_or(record, "id");
    const std::string topic = text_or(record, "event_topic");
    // Rows without an id or topic are skipped, as are triggers already in the book.
    if (id.empty() || topic.empty() || r.book.registered(id)) continue;
    r.book.watch_trigger(id, config_of(record), topic, [&r](const WatchKey& key) { r.watch(key); });
    // Recorded so that the first incremental listing, which reaches back by `listing_overlap`,
    // does not apply the same row again.
    r.applied[id] = change_time(record);
  }
  r.last_sync = mark;
  co_return true;
}

asio::awaitable<void> FileTriggerEDA::sync_incremental(Running& r) {
  // Taken before the listing, so a change written while it runs is read
  // next time. The listing reaches back a little further than the last
  // mark: a row stamped before it may commit only after that listing read.
  const auto mark = std::chrono::system_clock::now();
  // Reaches back `listing_overlap` before the previous mark. With a mark at 10.0s and a 2000ms
  // overlap, rows changed since 8.0s are listed.
  auto list = [since = timestamp_at(*r.last_sync - settings_.listing_overlap)](storage::Store& store) {
    return store.list_schedule_triggers_changed_since(since);
  };
  auto records = co_await storage_->run(std::move(list));
  if (!records) {
    // The watermark stays, so the next sync asks for this window again.
    VQ_ERROR(kTarget, "FileTriggerEDA sync_incremental error: {}", records.error().message);
    co_return;
  }
  r.last_sync = mark;
  // The listing is not filtered by type; `apply_change` drops rows that are not file_watch.
  for (const Json& record : *records) apply_change(r, record);
  if (!records->empty())
    VQ_DEBUG(kTarget, "FileTriggerEDA sync: watches={}, triggers={}", r.book.watch_count(), r.book.trigger_count());
}

void FileTriggerEDA::apply_change(Running& r, const Json& record) {
  const std::string id = text_or(record, "id");
  // A row without a status counts as active.
  const std::string status = text_or(record, "status", "active");
  if (text_or(record, "type") != "file_watch" || id.empty()) return;
  const std::string changed = change_time(record);
  if (const auto seen = r.applied.find(id); seen != r.applied.end() && seen->second == changed) return;
  // Recorded before the status is looked at, so any status, including one that is ignored below,
  // is applied once per change time.
  r.applied[id] = changed;
  if (status == "deleted" || status == "paused") {
    if (!r.book.registered(id)) return;
    for (const WatchKey& key : r.book.unwatch_trigger(id)) r.unwatch(key);
    // A removed trigger's collected events are discarded, not published.
    r.debounce.drop(id);
    r.book.forget(id);
    VQ_INFO(kTarget, "FileTriggerEDA removed trigger {} (status={})", id, status);
    return;
  }
  // Any other status leaves the trigger as it is.
  if (status != "active") return;
  const std::string topic = text_or(record, "event_topic");
  const Json config = config_of(record);
  if (!r.book.registered(id)) {
    r.book.watch_trigger(id, config, topic, [&r](const WatchKey& key) { r.watch(key); });
    VQ_INFO(kTarget, "FileTriggerEDA added trigger {}", id);
    return;
  }
  const Json& old = r.book.config(id);
  const auto old_paths = file_watch::configured_watch_paths(old);
  const auto new_paths = file_watch::configured_watch_paths(config);
  const bool recursive = file_watch::watches_recursively(config);
  const std::set<std::string> old_set(old_paths.begin(), old_paths.end());
  const std::set<std::string> new_set(new_paths.begin(), new_paths.end());
  // Compared as sets, so reordering or duplicating paths in the config does not touch the watches.
  // A changed recursion flag rewatches even when the paths are the same.
  if (old_set != new_set || file_watch::watches_recursively(old) != recursive) {
    for (const WatchKey& key : r.book.unwatch_trigger(id)) r.unwatch(key);
    for (const std::string& path : new_set) {
      const WatchKey key{path, recursive};
      // `add_watch` decides whether this key needs a new watcher registration. Keys it reports as
      // already held are not watched again.
      if (r.book.add_watch(key, id)) r.watch(key);
    }
  }
  r.book.store(id, config, topic);
  // Only moves a running quiet period to the back with the new topic and config; a trigger that is
  // not waiting is unaffected.
  r.debounce.rearm(id, topic, config);
  VQ_DEBUG(kTarget, "FileTriggerEDA updated trigger {}", id);
}

asio::awaitable<void> FileTriggerEDA::handle_event(Running& r, const vq_infra::fs::FsEvent& event) {
  const auto type = file_watch::classify(event.kind);
  // Kinds that `classify` maps to no event type are dropped.
  if (!type) co_return;
  const std::vector<std::string> selected = r.book.select(*type, event.paths);
  if (selected.empty()) co_return;
  // Built once from the event and copied into each selected trigger's batch, each with that
  // trigger's current topic and config.
  const Json object = file_watch::file_event_object(*type, event.paths);
  for (const std::string& id : selected) {
    auto added = r.debounce.add(id, object, r.book.topic(id), r.book.config(id));
    co_await std::move(added);
  }
}

}  // namespace vq_trigger
