#include "infra/fs/dir_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace vq_infra::fs {

namespace {
constexpr std::uint32_t kMask = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

// How a caller named a folder: absolute and tidied, links left as they are.
std::string spelling(const std::string& path) {
  std::error_code ec;
  return std::filesystem::absolute(path, ec).lexically_normal().string();
}
}  // namespace

struct DirWatcher::State {
  int inotify = -1;
  int wake = -1;
  int ready = -1;
  std::size_t capacity = 4096;

  std::mutex mutex;  // guards everything below
  std::condition_variable readable, writable;
  std::deque<FsEvent> queue;
  bool stopping = false;
  // The kernel gives one watch per folder however often it is added, so each
  // watch records who needs it: the recursive roots whose trees hold the
  // folder, and (through `roots`) callers that watch the folder itself
  // without its subfolders. It goes when the last of them does.
  struct Watch {
    std::string path;
    std::set<std::string> trees;
  };
  struct Root {
    int plain = 0;      // callers watching the folder alone
    int recursive = 0;  // callers watching its tree
  };
  std::map<int, Watch> by_wd;
  std::map<std::string, Root> roots;  // by resolved folder
  // Each user's path and mode, with the folder it led to when it came: its
  // unwatch finds that folder even once the link is changed or the folder gone.
  std::multimap<std::pair<std::string, bool>, std::string> users;

  std::jthread reader;

  ~State() {
    if (inotify >= 0) ::close(inotify);
    if (wake >= 0) ::close(wake);
    if (ready >= 0) ::close(ready);
  }

  // Waits while the queue is full, so the kernel holds a burst instead.
  void push(FsEvent event, std::unique_lock<std::mutex>& lock) {
    if (repeats_last(event)) return;
    writable.wait(lock, [&] { return stopping || queue.size() < capacity; });
    if (stopping) return;
    const bool was_empty = queue.empty();
    queue.push_back(std::move(event));
    readable.notify_one();
    if (was_empty) {
      const std::uint64_t one = 1;
      (void)!::write(ready, &one, sizeof one);
    }
  }

  // Watches `path` for the recursive roots `trees` (none: for a plain root).
  std::expected<void, std::string> add(const std::string& path, const std::set<std::string>& trees) {
    const int wd = inotify_add_watch(inotify, path.c_str(), kMask);
    if (wd < 0) return std::unexpected(path + ": " + std::strerror(errno));
    Watch& watch = by_wd[wd];
    if (watch.path.empty()) watch.path = path;
    watch.trees.insert(trees.begin(), trees.end());
    return {};
  }

  bool needed(const Watch& watch) const {
    if (!watch.trees.empty()) return true;
    const auto root = roots.find(watch.path);
    return root != roots.end() && root->second.plain > 0;
  }

  // A change of a file reported again while its last report still waits (a
  // write and the close after it) is queued once, as the kernel merges its
  // own identical events.
  bool repeats_last(const FsEvent& event) const {
    return event.kind == FsEvent::Kind::Modified && !queue.empty() && queue.back().kind == FsEvent::Kind::Modified &&
           queue.back().paths == event.paths;
  }

  // Watches the folders under `dir`; with `report`, queues a creation for
  // every entry found (they may predate the watch).
  void add_tree(const std::string& dir, const std::set<std::string>& trees, bool report,
                std::unique_lock<std::mutex>& lock) {
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(dir, std::filesystem::directory_options::skip_permission_denied,
                                                          ec),
         end;
         !ec && it != end; it.increment(ec)) {
      const std::string p = it->path().string();
      std::error_code type_ec;
      if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) {
        (void)add(p, trees);
      } else if (it->is_symlink(type_ec)) {
        it.disable_recursion_pending();
      }
      if (report) push({FsEvent::Kind::Created, {p}, {}}, lock);
    }
  }

  void read_loop() {
    alignas(inotify_event) char buffer[64 * 1024];
    pollfd fds[2] = {{inotify, POLLIN, 0}, {wake, POLLIN, 0}};
    while (true) {
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      const ssize_t n = ::read(inotify, buffer, sizeof buffer);
      if (n <= 0) continue;
      std::unique_lock lock(mutex);
      std::optional<std::pair<std::uint32_t, std::string>> moved_from;
      for (ssize_t at = 0; at < n && !stopping;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        at += sizeof(inotify_event) + e->len;
        handle(*e, moved_from, lock);
      }
      // A rename out of the watched trees has no second half.
      if (moved_from) push({FsEvent::Kind::Removed, {moved_from->second}, {}}, lock);
      if (stopping) return;
    }
  }

  void handle(const inotify_event& e, std::optional<std::pair<std::uint32_t, std::string>>& moved_from,
              std::unique_lock<std::mutex>& lock) {
    if (e.mask & IN_Q_OVERFLOW) {
      push({FsEvent::Kind::Error, {}, "inotify event queue overflowed; events were lost"}, lock);
      return;
    }
    const auto w = by_wd.find(e.wd);
    if (w == by_wd.end()) return;
    if (e.mask & IN_IGNORED) {
      by_wd.erase(w);
      return;
    }
    if (e.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) return;  // reported by the parent, or the root is gone
    const Watch watch = w->second;
    const std::string path = e.len > 0 ? watch.path + "/" + e.name : watch.path;
    const bool dir = e.mask & IN_ISDIR;
    if (moved_from && !((e.mask & IN_MOVED_TO) && e.cookie == moved_from->first)) {
      push({FsEvent::Kind::Removed, {moved_from->second}, {}}, lock);
      moved_from.reset();
    }
    if (e.mask & IN_MOVED_FROM) {
      moved_from.emplace(e.cookie, path);
      return;
    }
    if (e.mask & IN_MOVED_TO) {
      if (moved_from) {
        push({FsEvent::Kind::Renamed, {moved_from->second, path}, {}}, lock);
        moved_from.reset();
      } else {
        push({FsEvent::Kind::Created, {path}, {}}, lock);
      }
      if (dir && !watch.trees.empty() && add(path, watch.trees)) add_tree(path, watch.trees, false, lock);
      return;
    }
    if (e.mask & IN_CREATE) {
      push({FsEvent::Kind::Created, {path}, {}}, lock);
      if (dir && !watch.trees.empty() && add(path, watch.trees)) add_tree(path, watch.trees, true, lock);
      return;
    }
    if (e.mask & IN_DELETE) {
      push({FsEvent::Kind::Removed, {path}, {}}, lock);
      return;
    }
    if (e.mask & (IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE)) push({FsEvent::Kind::Modified, {path}, {}}, lock);
  }
};

std::expected<std::unique_ptr<DirWatcher>, std::string> DirWatcher::create(std::size_t queue_capacity) {
  auto state = std::make_shared<State>();
  state->capacity = queue_capacity == 0 ? 1 : queue_capacity;
  state->inotify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (state->inotify < 0) return std::unexpected(std::string("inotify_init1: ") + std::strerror(errno));
  state->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->wake < 0) return std::unexpected(std::string("eventfd: ") + std::strerror(errno));
  state->ready = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->ready < 0) return std::unexpected(std::string("eventfd: ") + std::strerror(errno));
  State* raw = state.get();
  state->reader = std::jthread([raw] { raw->read_loop(); });
  return std::unique_ptr<DirWatcher>(new DirWatcher(std::move(state)));
}

DirWatcher::DirWatcher(std::shared_ptr<State> state) : state_(std::move(state)) {}

DirWatcher::~DirWatcher() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->writable.notify_all();
  state_->readable.notify_all();
  const std::uint64_t one = 1;
  (void)!::write(state_->wake, &one, sizeof one);
  if (state_->reader.joinable()) state_->reader.join();
}

std::string DirWatcher::resolved(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  fs::path p = fs::weakly_canonical(absolute, ec);
  if (ec) p = absolute.lexically_normal();
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p.string();
}

std::expected<void, std::string> DirWatcher::watch(const std::string& path, bool recursive) {
  const std::string root = resolved(path);
  std::unique_lock lock(state_->mutex);
  if (!recursive) {
    if (auto added = state_->add(root, {}); !added) return added;
    ++state_->roots[root].plain;
  } else {
    if (auto added = state_->add(root, {root}); !added) return added;
    std::error_code ec;
    if (state_->roots[root].recursive++ == 0 && std::filesystem::is_directory(root, ec))
      state_->add_tree(root, {root}, false, lock);
  }
  state_->users.emplace(std::pair(spelling(path), recursive), root);
  return {};
}

std::expected<void, std::string> DirWatcher::unwatch(const std::string& path, bool recursive) {
  std::lock_guard lock(state_->mutex);
  const auto user = state_->users.find(std::pair(spelling(path), recursive));
  if (user == state_->users.end()) return std::unexpected(spelling(path) + ": not watched");
  const std::string root = user->second;
  state_->users.erase(user);
  // Every user counted here has its entry above, so the count is not zero.
  const auto found = state_->roots.find(root);
  int& users = recursive ? found->second.recursive : found->second.plain;
  if (--users == 0 && recursive) {
    for (auto& [wd, watch] : state_->by_wd) watch.trees.erase(root);
  }
  if (found->second.plain == 0 && found->second.recursive == 0) state_->roots.erase(found);
  for (auto it = state_->by_wd.begin(); it != state_->by_wd.end();) {
    if (state_->needed(it->second)) {
      ++it;
    } else {
      inotify_rm_watch(state_->inotify, it->first);
      it = state_->by_wd.erase(it);
    }
  }
  return {};
}

std::optional<FsEvent> DirWatcher::next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  if (!state_->readable.wait_for(lock, timeout, [&] { return state_->stopping || !state_->queue.empty(); }))
    return std::nullopt;
  if (state_->queue.empty()) return std::nullopt;
  FsEvent event = std::move(state_->queue.front());
  state_->queue.pop_front();
  state_->writable.notify_one();
  return event;
}

std::vector<FsEvent> DirWatcher::drain(std::size_t max) {
  std::vector<FsEvent> events;
  std::lock_guard lock(state_->mutex);
  while (events.size() < max && !state_->queue.empty()) {
    events.push_back(std::move(state_->queue.front()));
    state_->queue.pop_front();
  }
  if (!events.empty()) state_->writable.notify_all();
  return events;
}

int DirWatcher::ready_fd() const { return state_->ready; }

}  // namespace vq_infra::fs
