#pragma once
// Runs the tool calls of one agent request: lookup, refusals, execution,
// shortening of terminal output, timing, statistics and side-effect flags.
// Copies of an executor share its members.
#include "core/conversation/models.h"
#include "core/tools/registry.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <vector>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vq_core::tools {

enum class OperationKind { FileWrite, FileDelete, CommandExecution, ServiceStart, ApiCall };

// One call running as its own task, on a strand: the caller's own when it
// starts the call from one, else a new one. A finished task holds nothing of
// its executor; a running one must not outlive its context.
class ExecutionTask : public std::enable_shared_from_this<ExecutionTask> {
 public:
  bool is_finished() const { return finished_.load(); }
  // Finished, or let go of by its executor (removed from the active
  // executions, or taken by a cancellation that gave up on it).
  bool is_settled() const { return finished_.load() || dropped_.load(); }
  // The task's result; empty while running, or when it was aborted.
  std::optional<ToolResult> result() const;
  // As `result`, moved out for the one caller that collects it.
  std::optional<ToolResult> take_result();
  // Callable from any thread: an Asio cancellation signal is not thread-safe,
  // so the cancellation is emitted on the task's strand, never inline.
  void abort();
  // Returns once the task is settled; cancellable through the caller's slot.
  // One waiter at a time (the batch that started the call).
  boost::asio::awaitable<void> wait_settled();

 private:
  friend class ToolExecutor;
  // Once finished: a strand kept past its context's end would touch it.
  void release_strand();
  // Its executor no longer counts it as active.
  void drop();

  // The coroutine waiting for the task to settle, resumed through `resume`
  // on its executor `ex`.
  struct Waiter {
    boost::asio::any_io_executor ex;
    boost::asio::cancellation_slot slot;
    std::move_only_function<void(boost::system::error_code)> resume;
  };
  // Keeps the waiter until the task settles (or resumes it at once when it
  // already has).
  void park(Waiter waiter);
  // Resumes the waiter, if any. A finished call resumes it straight from its
  // completion, on the strand both share, sparing a trip through the strand's
  // queue; a drop or a cancellation, which may come from anywhere (and the
  // cancel path goes on working after the drop), posts the resumption.
  void resume_waiter(boost::system::error_code ec, bool from_completion);

  std::atomic<bool> finished_{false};
  std::atomic<bool> dropped_{false};
  mutable std::mutex mutex_;
  std::optional<Waiter> waiter_;  // guarded by mutex_
  std::optional<ToolResult> result_;  // guarded by mutex_
  boost::asio::any_io_executor strand_;  // guarded by mutex_; empty once finished
  boost::asio::cancellation_signal signal_;  // touched on the strand only
};

class ToolExecutor {
 public:
  explicit ToolExecutor(ToolRegistry registry);

  // Never fails: every outcome is a ToolResult carrying `call_id`. The call
  // holds the executor's shared members itself, so it may outlive this
  // object.
  boost::asio::awaitable<ToolResult> execute(std::string call_id, std::string tool_name,
                                             Json parameters) const;
  boost::asio::awaitable<ToolResult> execute(const vq_core::conversation::ToolCall& call) const {
    return execute(call.call_id, call.tool_name, call.parameters);
  }
  // Runs `execute` as a separate task on `ex` (on a new strand of it unless
  // `ex` is a strand), registered in the active executions under the call id
  // until the caller removes it. Started from a coroutine on that strand, the
  // call runs at once up to its first suspension, sparing a trip through the
  // strand's queue. After `shutdown` the call does not run: the task is
  // finished at once with a cancelled result.
  std::shared_ptr<ExecutionTask> spawn(const boost::asio::any_io_executor& ex, std::string call_id,
                                       std::string tool_name, Json parameters) const;

  const ToolRegistry& registry() const { return state_->registry; }
  const CancelFlag& cancel_flag() const { return state_->cancel; }
  std::optional<ToolResult> stored_result(const std::string& call_id) const;
  // The five flags under their wire keys.
  std::map<std::string, bool> get_operation_summary() const;

  // Active executions: call id -> task. The task runner and the cancel path own them.
  std::map<std::string, std::shared_ptr<ExecutionTask>> active_executions() const;
  // True when `call_id` was active; its task is settled from then on.
  bool remove_active(const std::string& call_id) const;
  std::map<std::string, std::shared_ptr<ExecutionTask>> take_active() const;

  // Stops every active execution: 3 seconds' grace (checked every 100 ms),
  // then a forced abort; empties the active map. One result per execution
  // active at the start, in that order: its recorded result, or a cancelled
  // one. While it runs, executions that reach their start do not run.
  boost::asio::awaitable<std::vector<ToolResult>> cancel_all(
      std::chrono::milliseconds grace = std::chrono::seconds(3)) const;

  // The end of the executor's owner: no call starts any more, every spawned
  // task still running (active or long let go of, as a cancellation that
  // gave up on it does) is aborted, and this returns once the last one has
  // ended, its processes with it. Safe to call twice.
  boost::asio::awaitable<void> shutdown() const;
  // As `shutdown`, without the wait: for an owner that cannot wait.
  void close() const;

 private:
  struct State {
    ToolRegistry registry;
    CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
    mutable std::mutex active_mutex;
    std::map<std::string, std::shared_ptr<ExecutionTask>> active;  // guarded by active_mutex
    mutable std::mutex results_mutex;
    std::map<std::string, ToolResult> results;  // guarded by results_mutex
    mutable std::mutex flags_mutex;
    std::map<OperationKind, bool> flags;  // guarded by flags_mutex
    // Every spawned task until it finishes, whoever still counts it active.
    mutable std::mutex spawned_mutex;
    std::vector<std::weak_ptr<ExecutionTask>> spawned;  // guarded by spawned_mutex
    bool closed = false;                                // guarded by spawned_mutex
  };
  static boost::asio::awaitable<ToolResult> run(std::shared_ptr<State> state, std::string call_id,
                                                std::string tool_name, Json parameters);
  static void note_operation(State& state, const std::string& tool_name);
  static void store(State& state, const ToolResult& result);
  std::vector<std::shared_ptr<ExecutionTask>> unfinished() const;
  std::shared_ptr<State> state_;
};

// Keeps the beginning and the end of a text longer than `max` bytes, with a
// marker in between; cuts fall on character boundaries.
std::string truncate_middle(std::string_view text, std::size_t max);

}  // namespace vq_core::tools
