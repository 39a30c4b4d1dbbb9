/*
 * Each spawned task gets a shared Slot holding its serial executor, cancellation signal, finished
 * flag and end notifier; the group keeps live slots in a locked list, and handles share the same
 * slots. Cancellation is posted to the slot's executor. On completion, finished() drops the slot
 * from the list before marking it done and notifying both the slot's and the group's notifiers.
 * join and wait_idle read a generation before checking their condition, so a notify between the
 * check and the wait is not lost.
 */
#include "infra/async/task_group.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <exception>
#include <optional>

#include "infra/async/serial.h"


namespace vq_infra::async {

struct TaskHandle::Slot {
  explicit Slot(asio::any_io_executor ex) : executor(std::move(ex)) {}
  asio::any_io_executor executor;
  asio::cancellation_signal signal;  // touched only on `executor`
  std::atomic<bool> finished{false};
  Notifier ended;
};

bool TaskHandle::is_finished() const { return !slot_ || slot_->finished.load(); }

void TaskHandle::cancel(asio::cancellation_type type) const {
  if (!slot_ || slot_->finished.load()) return;
  // Finished is checked again on the executor because the task may end between the first check and
  // the posted handler; the captured slot keeps the signal alive even when every handle is gone.
  asio::post(slot_->executor, [slot = slot_, type] {
    if (!slot->finished.load()) slot->signal.emit(type);
  });
}

asio::awaitable<void> TaskHandle::join() const {
  if (!slot_) co_return;
  for (;;) {
    // The generation is read before the flag: if the task ends after the check, the generation has
    // moved and wait_change returns at once.
    const auto seen = slot_->ended.generation();
    if (slot_->finished.load()) co_return;
    co_await slot_->ended.wait_change(seen);
  }
}

std::shared_ptr<TaskGroup> TaskGroup::create(std::string name) {
  return std::shared_ptr<TaskGroup>(new TaskGroup(std::move(name)));
}

TaskHandle TaskGroup::spawn(const asio::any_io_executor& on, asio::awaitable<void> task) {
  // The task's signal and waits are then touched by one thread at a time.
  const auto ex = serial_executor(on);
  auto slot = std::make_shared<TaskHandle::Slot>(ex);
  {
    std::lock_guard lock(mutex_);
    live_.push_back(slot);
  }
  started_.fetch_add(1);
  // The completion is bound to the task's executor, so co_spawn delivers a
  // cancellation through that executor and the signal stays single-threaded.
  auto done = [group = shared_from_this(), slot](std::exception_ptr) { group->finished(slot); };
  asio::co_spawn(ex, std::move(task),
                 asio::bind_cancellation_slot(slot->signal.slot(), asio::bind_executor(ex, std::move(done))));
  return TaskHandle(slot);
}

void TaskGroup::finished(const std::shared_ptr<TaskHandle::Slot>& slot) {
  // Out of the count first, so whoever sees the task finished also sees it gone.
  {
    std::lock_guard lock(mutex_);
    auto it = std::find(live_.begin(), live_.end(), slot);
    if (it != live_.end()) live_.erase(it);
  }
  slot->finished.store(true);
  slot->ended.notify_all();
  idle_.notify_all();
}

std::size_t TaskGroup::live() const {
  std::lock_guard lock(mutex_);
  return live_.size();
}

void TaskGroup::emit(asio::cancellation_type type) {
  std::list<std::shared_ptr<TaskHandle::Slot>> slots;
  {
    std::lock_guard lock(mutex_);
    // Copied so that the cancels are posted without holding the group's lock.
    slots = live_;
  }
  for (auto& slot : slots) TaskHandle(slot).cancel(type);
}

asio::awaitable<bool> TaskGroup::wait_idle(std::chrono::steady_clock::duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto seen = idle_.generation();
    if (live() == 0) co_return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return false;
    co_await idle_.wait_change(seen, deadline - now);
  }
}

asio::awaitable<void> TaskGroup::shutdown(std::chrono::steady_clock::duration grace) {
  emit(asio::cancellation_type::total);
  bool idle = co_await wait_idle(grace);
  // No upper bound: terminal cancellation is emitted again every second until no task is live.
  while (!idle) {
    emit(asio::cancellation_type::terminal);
    idle = co_await wait_idle(std::chrono::seconds(1));
  }
}

}  // namespace vq_infra::async
