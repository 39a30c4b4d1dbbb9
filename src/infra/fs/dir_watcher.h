#pragma once
// File-system change notification over inotify. Recursive watches are kept
// by hand: a folder created (or moved in) under a recursive watch is watched
// at once and scanned, so files made in it before its watch existed are
// reported too. A rename inside the watched trees arrives as one event with
// both paths. A file's change reported again while the last report of it
// still waits is queued once. Events wait in a bounded queue; when it is full the reader
// stops reading and the kernel queues the burst; a kernel overflow arrives
// as an error event. An event loop can wait on `ready_fd` instead of
// blocking a thread in `next`.
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vq_infra::fs {

struct FsEvent {
  enum class Kind { Created, Modified, Removed, Renamed, Error };
  Kind kind = Kind::Modified;
  std::vector<std::string> paths;  // two for Renamed (from, to); none for Error
  std::string error;               // Error only
};

class DirWatcher {
 public:
  static std::expected<std::unique_ptr<DirWatcher>, std::string> create(std::size_t queue_capacity = 4096);
  ~DirWatcher();
  DirWatcher(const DirWatcher&) = delete;
  DirWatcher& operator=(const DirWatcher&) = delete;

  // Each call is one user of the folder in that mode; `unwatch` ends one
  // user of the same path and mode. Kernel watches go when no user needs
  // them, so a folder watched alone and as a tree stays watched while either
  // remains. Users are counted by the folder their path leads to, so "src",
  // "src/" and a link to it are one folder; events name it by that resolved
  // path.
  std::expected<void, std::string> watch(const std::string& path, bool recursive);
  std::expected<void, std::string> unwatch(const std::string& path, bool recursive);

  // `path` as the watcher keys and reports it: absolute, links resolved (as
  // far as the path exists), no trailing separator.
  static std::string resolved(const std::string& path);

  // The next event, waiting at most `timeout`; nothing when none came.
  std::optional<FsEvent> next(std::chrono::milliseconds timeout);

  // Up to `max` queued events, at once, oldest first; none when none wait.
  std::vector<FsEvent> drain(std::size_t max);

  // An eventfd that turns readable when an event is queued into an empty
  // queue. Read it to clear it *before* draining: an event queued after the
  // drain sets it again, so a wait on it never misses one. The watcher owns it.
  int ready_fd() const;

  struct State;

 private:
  explicit DirWatcher(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace vq_infra::fs
