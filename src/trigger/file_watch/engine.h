#pragma once
// The file-watch engine: one watcher for every active file-watch trigger,
// kept in line with the database by a full listing at start and a listing
// of changed triggers every sync interval; each change on disk goes to the
// triggers it concerns, which publish one event per quiet period.
#include "trigger/event_publisher.h"
#include "trigger/file_watch/debounce.h"
#include "trigger/file_watch/rules.h"
#include "trigger/loop_support.h"
#include "trigger/storage.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace vq_trigger {

struct FileWatchSettings {
  file_watch::DebounceTimes debounce;
  std::chrono::milliseconds sync_interval{10000};
  // How long the engine waits for the watcher at most before the stop flag
  // and the sync interval are looked at again.
  std::chrono::milliseconds poll{200};
  // How far each listing of changed triggers reaches back before the
  // previous one began: a row stamped just before it may commit after it read.
  std::chrono::milliseconds listing_overlap{2000};
  WallClock clock = system_wall_clock();
};

class FileTriggerEDA {
 public:
  FileTriggerEDA(std::shared_ptr<storage::TriggerStorage> storage, std::shared_ptr<EventPublisher> publisher,
                 FileWatchSettings settings = {});

  // Runs the engine on a strand of `ex` until `stop` is set; logs and ends
  // when no watcher can be made.
  static void spawn(std::shared_ptr<FileTriggerEDA> engine, boost::asio::any_io_executor ex, StopFlag stop);

  // The engine's loop; run it on a strand (or a one-threaded context). An
  // error only when no watcher can be made.
  boost::asio::awaitable<std::expected<void, std::string>> run(StopFlag stop);

  // Set once the first synchronisation ran, and the number of
  // synchronisations that ended since (tests wait on them).
  bool started() const { return started_; }
  std::uint64_t syncs() const { return syncs_; }

 private:
  struct Running;
  boost::asio::awaitable<bool> sync_full(Running& r);
  boost::asio::awaitable<void> sync_incremental(Running& r);
  void apply_change(Running& r, const storage::Json& record);
  boost::asio::awaitable<void> handle_event(Running& r, const vq_infra::fs::FsEvent& event);

  std::shared_ptr<storage::TriggerStorage> storage_;
  std::shared_ptr<EventPublisher> publisher_;
  FileWatchSettings settings_;
  std::atomic<bool> started_{false};
  std::atomic<std::uint64_t> syncs_{0};
};

}  // namespace vq_trigger
