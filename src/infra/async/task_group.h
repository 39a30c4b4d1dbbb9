#pragma once
// Owns the tasks a component starts, so that its teardown can prove none is
// left running. Every task gets its own cancellation signal; cancelling is
// posted to the task's executor (Asio signals are not thread-safe), so any
// thread may cancel. The group counts live tasks and can wait for zero.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "infra/async/notifier.h"

namespace vq_infra::async {

namespace asio = boost::asio;

// One started task. Copies share it; dropping every copy leaves the task
// running under its group.
class TaskHandle {
 public:
  TaskHandle() = default;

  bool valid() const { return static_cast<bool>(slot_); }
  // Two handles are equal when they stand for the same task.
  bool operator==(const TaskHandle& other) const { return slot_ == other.slot_; }
  bool is_finished() const;
  // Requests cancellation of the given type; nothing once the task has ended.
  void cancel(asio::cancellation_type type = asio::cancellation_type::terminal) const;
  // Waits until the task has ended (at once when it has).
  asio::awaitable<void> join() const;

  struct Slot;

 private:
  friend class TaskGroup;
  explicit TaskHandle(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
  std::shared_ptr<Slot> slot_;
};

class TaskGroup : public std::enable_shared_from_this<TaskGroup> {
 public:
  static std::shared_ptr<TaskGroup> create(std::string name);

  // Starts `task` on `ex` as a member of the group. Its outcome (a value, an
  // exception, a cancellation) is discarded; tasks report through their own
  // channels.
  TaskHandle spawn(const asio::any_io_executor& ex, asio::awaitable<void> task);

  // Tasks started and not yet ended.
  std::size_t live() const;
  // Tasks ever started.
  std::size_t started() const { return started_.load(); }

  // Requests cancellation of every live task.
  void emit(asio::cancellation_type type);
  // Waits until no task is live or `timeout` has passed; true when none is.
  asio::awaitable<bool> wait_idle(std::chrono::steady_clock::duration timeout);
  // Total cancellation, `grace` to end by themselves, then terminal
  // cancellation, then waits for the last task (always).
  asio::awaitable<void> shutdown(std::chrono::steady_clock::duration grace);

  const std::string& name() const { return name_; }

 private:
  explicit TaskGroup(std::string name) : name_(std::move(name)) {}
  void finished(const std::shared_ptr<TaskHandle::Slot>& slot);

  std::string name_;
  std::atomic<std::size_t> started_{0};
  mutable std::mutex mutex_;
  std::list<std::shared_ptr<TaskHandle::Slot>> live_;  // guarded by mutex_
  Notifier idle_;  // notified whenever a task ends
};

}  // namespace vq_infra::async
