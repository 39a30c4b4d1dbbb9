/*
 * Tool calls run through one coroutine, run. It looks up the tool, refuses missing, disabled,
 * invalid or already cancelled calls, and awaits the tool with the shared cancel flag. It then
 * times, shortens, counts and flags the result and stores it by call id. Every ToolExecutor copy
 * points at one State, so results, flags, the active map and the spawned list are shared, each
 * under its own mutex. spawn wraps run in an ExecutionTask on a strand, whose completion records
 * the result, resumes a parked waiter and releases the strand, in that order; cancel_all and
 * shutdown poll these tasks with a steady timer and abort those that outlast their limits.
 */
#include "core/tools/executor.h"

#include "core/utils/utf8.h"
#include "infra/async/serial.h"
#include "infra/log/log.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/ranges.h>

#include <chrono>
#include <utility>

namespace vq_core::tools {
namespace {

namespace asio = boost::asio;
constexpr const char* kTarget = "vq_core::tools::executor";
// Cap in bytes on each of stdout and stderr in a terminal result.
constexpr std::size_t kStreamLimit = 1000;
// Cap on the whole result's compact JSON after the streams are cut.
constexpr std::size_t kResultLimit = 3000;
// Cap on a failure message within its display line.
constexpr std::size_t kDisplayLimit = 80;

struct OperationInfo {
  OperationKind kind;
  const char* log_text;
};

// Names the side effect of a tool for note_operation; a tool not listed sets no flag. Each format
// string takes the tool name.
std::optional<OperationInfo> operation_of(const std::string& tool) {
  if (tool == "write_file") return OperationInfo{OperationKind::FileWrite, "Tracked file write operation: {}"};
  if (tool == "delete_file")
    return OperationInfo{OperationKind::FileDelete, "Tracked file deletion operation: {}"};
  if (tool == "run_terminal_cmd")
    return OperationInfo{OperationKind::CommandExecution, "\u26A1 Tracked command execution operation: {}"};
  if (tool == "start_web_service" || tool == "start_mobile_service" || tool == "deploy_to_vercel")
    return OperationInfo{OperationKind::ServiceStart, "Tracked service start operation: {}"};
  if (tool == "web_search" || tool == "baidu_search" || tool == "semantic_search")
    return OperationInfo{OperationKind::ApiCall, "Tracked API call operation: {}"};
  return std::nullopt;
}

// Each stream over 1000 bytes is cut in the middle first. If the dumped object still exceeds 3000
// bytes, the whole result becomes a JSON string of that dump cut to 3000, so it is no longer an
// object. A result that is not an object is left alone.
void shorten_terminal_output(ToolResult& r) {
  if (!r.result || !r.result->is_object()) return;
  for (const char* key : {"stdout", "stderr"}) {
    auto it = r.result->find(key);
    if (it == r.result->end() || !it->is_string()) continue;
    const auto& text = it->get_ref<const std::string&>();
    if (text.size() <= kStreamLimit) continue;
    VQ_WARN(kTarget, "Truncating {} output: {} -> {} chars", key, text.size(), kStreamLimit);
    *it = truncate_middle(text, kStreamLimit);
  }
  const std::string compact = r.result->dump();
  if (compact.size() > kResultLimit) r.result = Json(truncate_middle(compact, kResultLimit));
}

// The message part stays within 80 bytes: a longer message keeps 77 bytes, cut back to a character
// boundary, plus three dots.
std::string display_for_failure(const std::string& tool, const std::string& message) {
  if (message.size() <= kDisplayLimit) return "[" + tool + "] " + message;
  return "[" + tool + "] " + std::string(utils::truncate_at_char_boundary(message, kDisplayLimit - 3)) +
         "...";
}

// Wire keys used by get_operation_summary; the empty string covers a value that no case matches.
const char* flag_key(OperationKind k) {
  switch (k) {
    case OperationKind::FileWrite: return "fs_write";
    case OperationKind::FileDelete: return "fs_delete";
    case OperationKind::CommandExecution: return "cmd_exec";
    case OperationKind::ServiceStart: return "service_start";
    case OperationKind::ApiCall: return "api_call";
  }
  return "";
}

}  // namespace

// Example: 5000 bytes cut to a max of 1000 gives a 31-byte marker naming 4000, and k = (1000 - 31)
// / 2 = 484. The result is 484 head bytes, the marker and the last 484 bytes, or fewer where a
// character boundary moves a cut inward. When the marker alone would not fit, only a marker with
// the total length is returned.
std::string truncate_middle(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  const std::string marker = fmt::format("... [TRUNCATED: {} chars] ...", text.size() - max);
  if (marker.size() >= max) return fmt::format("[TRUNCATED: {} chars total]", text.size());
  const std::size_t k = (max - marker.size()) / 2;
  const auto head = utils::truncate_at_char_boundary(text, k);
  const std::size_t tail_start = utils::ceil_char_boundary(text, text.size() - k);
  return std::string(head) + marker + std::string(text.substr(tail_start));
}

// A copy taken under the lock, so it can be read while the completion handler writes.
std::optional<ToolResult> ExecutionTask::result() const {
  std::lock_guard lock(mutex_);
  return result_;
}

// Leaves result_ empty, so a second call, or result, gets nothing.
std::optional<ToolResult> ExecutionTask::take_result() {
  std::lock_guard lock(mutex_);
  return std::exchange(result_, std::nullopt);
}

// Emits a terminal cancellation on the signal bound to the spawned coroutine, which then ends with
// an exception and no result. Once release_strand has run, strand_ is empty and this does nothing.
void ExecutionTask::abort() {
  asio::any_io_executor strand;
  {
    std::lock_guard lock(mutex_);
    if (!strand_) return;  // finished and let go of its strand
    // Counted as work while still running: the context cannot finish, and
    // be destroyed, under this copy before the post below is done with it.
    strand = asio::prefer(strand_, asio::execution::outstanding_work.tracked);
  }
  asio::post(strand, [self = shared_from_this()] { self->signal_.emit(asio::cancellation_type::terminal); });
}

// The initiation turns the awaiting coroutine's handler into a Waiter carrying its executor and
// cancellation slot. A resumption with operation_aborted makes the co_await throw, as
// use_awaitable does for any error code.
asio::awaitable<void> ExecutionTask::wait_settled() {
  if (is_settled()) co_return;
  auto settled = asio::async_initiate<const asio::use_awaitable_t<>, void(boost::system::error_code)>(
      [self = shared_from_this()](auto handler) {
        Waiter waiter{asio::get_associated_executor(handler), asio::get_associated_cancellation_slot(handler),
                      [handler = std::move(handler)](boost::system::error_code ec) mutable { std::move(handler)(ec); }};
        self->park(std::move(waiter));
      },
      asio::use_awaitable);
  co_await std::move(settled);
}

// A connected slot gets a handler that holds only a weak pointer, so a pending cancellation does
// not keep the task alive. A task that has already settled resumes the waiter by a post, never
// inline inside the initiation.
void ExecutionTask::park(Waiter waiter) {
  {
    std::lock_guard lock(mutex_);
    // The flags are set before resume_waiter takes the lock: a task that
    // settles after this look finds the waiter.
    if (!is_settled()) {
      if (waiter.slot.is_connected())
        waiter.slot.assign([self = weak_from_this()](asio::cancellation_type) {
          if (auto task = self.lock()) task->resume_waiter(asio::error::operation_aborted, false);
        });
      waiter_ = std::move(waiter);
      return;
    }
  }
  asio::post(waiter.ex, [resume = std::move(waiter.resume)]() mutable { resume({}); });
}

// Taking the waiter under the lock resumes each waiter once: a cancellation racing with completion
// or a drop finds nothing and returns.
void ExecutionTask::resume_waiter(boost::system::error_code ec, bool from_completion) {
  std::optional<Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    waiter = std::exchange(waiter_, std::nullopt);
  }
  if (!waiter) return;
  auto resume = [slot = waiter->slot, resume = std::move(waiter->resume), ec]() mutable {
    // On the waiter's executor, and never inside the slot's own handler.
    if (slot.is_connected()) slot.clear();
    resume(ec);
  };
  // Dispatch may run the resumption inline when the completion already runs on the waiter's
  // executor; the other paths always post.
  if (from_completion) asio::dispatch(waiter->ex, std::move(resume));
  else asio::post(waiter->ex, std::move(resume));
}

// dropped_ is set before the waiter is resumed, so a park that comes later sees the task as
// settled and resumes itself.
void ExecutionTask::drop() {
  dropped_.store(true);
  resume_waiter({}, false);
}

// Swapping strand_ out under the lock makes later abort calls return early instead of posting to a
// context that may be gone.
void ExecutionTask::release_strand() {
  asio::any_io_executor strand;
  {
    std::lock_guard lock(mutex_);
    strand = std::exchange(strand_, {});
  }
  // Posted, so the spawn machinery is done with the slot's handler, which
  // holds a copy of the strand as well.
  asio::post(strand, [self = shared_from_this()] { self->signal_.slot().clear(); });
}

// Every kind starts as false, so the summary always lists all five keys.
ToolExecutor::ToolExecutor(ToolRegistry registry) : state_(std::make_shared<State>()) {
  state_->registry = std::move(registry);
  for (auto k : {OperationKind::FileWrite, OperationKind::FileDelete, OperationKind::CommandExecution,
                 OperationKind::ServiceStart, OperationKind::ApiCall})
    state_->flags[k] = false;
}

asio::awaitable<ToolResult> ToolExecutor::execute(std::string call_id, std::string tool_name,
                                                  Json parameters) const {
  return run(state_, std::move(call_id), std::move(tool_name), std::move(parameters));
}

// The coroutine holds the shared members, not the executor: a call its
// owner stopped waiting for resumes on them after that owner is gone.
asio::awaitable<ToolResult> ToolExecutor::run(std::shared_ptr<State> state, std::string call_id,
                                              std::string tool_name, Json parameters) {
  // Timing starts before lookup, so execution_time includes validation; only the two paths that
  // reach the tool set it.
  const auto start = std::chrono::steady_clock::now();
  VQ_INFO(kTarget, "Executing tool {} (call_id: {})", tool_name, call_id);
  // Every outcome, refusals included, is stored under call_id before it is returned, so
  // stored_result and cancel_all find it; a later call with the same id replaces it.
  auto finish = [&](ToolResult r) {
    store(*state, r);
    return r;
  };

  auto tool = state->registry.get(tool_name);
  if (!tool)
    co_return finish(ToolResult::make_error(call_id, "Tool '" + tool_name + "' not found in registry")
                         .with_display("[" + tool_name + "] Tool not found"));
  if (!tool->is_enabled())
    co_return finish(ToolResult::make_error(call_id, "Tool " + tool_name + " is disabled")
                         .with_display("[" + tool_name + "] Tool is disabled"));
  // A missing or non-object argument value is validated as an empty object.
  if (!parameters.is_object()) parameters = Json::object();
  if (!tool->validate(parameters)) {
    std::string usage = tool->usage_error(parameters);
    std::string display = "[" + tool_name + "] " + usage;
    co_return finish(ToolResult::make_error(call_id, std::move(usage)).with_display(std::move(display)));
  }
  // The shared flag, set by cancel_all or close, refuses calls that have not started; a call
  // already running sees it through the flag passed to the tool.
  if (state->cancel->load())
    co_return finish(ToolResult::make_error(call_id, "Execution cancelled before start")
                         .with_metadata("cancelled", true));

  ToolOutcome outcome = co_await tool->execute(parameters, state->cancel);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // A failure reported by the tool counts in neither the registry statistics nor the operation
  // flags.
  if (!outcome) {
    std::string message = "Execution failed: " + outcome.error().message;
    VQ_ERROR(kTarget, "Tool {} failed: {}", tool_name, outcome.error().message);
    auto r = ToolResult::make_error(call_id, message).with_display(display_for_failure(tool_name, message));
    r.execution_time = elapsed;
    co_return finish(std::move(r));
  }
  // A returned result takes this call's id whatever it carried, and sets its tool's flag whether
  // or not its success field is true.
  ToolResult r = std::move(*outcome);
  r.call_id = call_id;
  r.execution_time = elapsed;
  if (tool_name == "run_terminal_cmd") shorten_terminal_output(r);
  state->registry.update_stats(tool_name, r);
  note_operation(*state, tool_name);
  VQ_INFO(kTarget, "Tool {} finished: success={}, execution_time={:.3}s", tool_name, r.success,
          r.execution_time);
  co_return finish(std::move(r));
}

std::shared_ptr<ExecutionTask> ToolExecutor::spawn(const asio::any_io_executor& ex, std::string call_id,
                                                   std::string tool_name, Json parameters) const {
  auto task = std::make_shared<ExecutionTask>();
  {
    std::lock_guard lock(state_->spawned_mutex);
    // closed is read under the same lock close sets it with, so each spawn is either refused here
    // or already in spawned before close looks for running tasks. A refused task is finished with
    // no strand and never enters the active map.
    if (state_->closed) {
      VQ_INFO(kTarget, "Tool {} (call_id: {}) not started: its executor has shut down", tool_name, call_id);
      auto r = ToolResult::make_error(call_id, "Execution cancelled before start").with_metadata("cancelled", true);
      store(*state_, r);
      task->result_ = std::move(r);
      task->finished_.store(true);
      return task;
    }
    // Expired and finished entries are pruned on each spawn, so the list holds only tasks that may
    // still be running.
    std::erase_if(state_->spawned, [](const std::weak_ptr<ExecutionTask>& held) {
      auto spawned = held.lock();
      return !spawned || spawned->is_finished();
    });
    state_->spawned.push_back(task);
  }
  // A task started from a strand (or a loop of one thread) shares it.
  const asio::any_io_executor strand = vq_infra::async::serial_executor(ex);
  task->strand_ = strand;
  {
    std::lock_guard lock(state_->active_mutex);
    // The task is registered before the spawn, so cancel_all sees it from its first step; a
    // repeated call id replaces the earlier entry.
    state_->active[call_id] = task;
  }
  // The task's signal slot is bound to the completion handler, which is how abort's terminal
  // cancellation reaches the coroutine. The handler writes result_ before setting finished_,
  // resumes the waiter after that, and releases the strand last.
  asio::co_spawn(strand, execute(std::move(call_id), std::move(tool_name), std::move(parameters)),
                 asio::bind_cancellation_slot(
                     task->signal_.slot(), [task](std::exception_ptr error, ToolResult r) {
                       // An aborted task ends with an exception and a blank result: it has none.
                       if (!error) {
                         std::lock_guard lock(task->mutex_);
                         task->result_ = std::move(r);
                       }
                       task->finished_.store(true);
                       task->resume_waiter({}, true);
                       task->release_strand();
                     }));
  return task;
}

// A copy of the recorded result, or nothing when no call with this id has recorded one.
std::optional<ToolResult> ToolExecutor::stored_result(const std::string& call_id) const {
  std::lock_guard lock(state_->results_mutex);
  auto it = state_->results.find(call_id);
  if (it == state_->results.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, bool> ToolExecutor::get_operation_summary() const {
  std::lock_guard lock(state_->flags_mutex);
  std::map<std::string, bool> out;
  for (const auto& [k, v] : state_->flags) out[flag_key(k)] = v;
  return out;
}

// A snapshot: tasks added or removed afterwards are not reflected in it.
std::map<std::string, std::shared_ptr<ExecutionTask>> ToolExecutor::active_executions() const {
  std::lock_guard lock(state_->active_mutex);
  return state_->active;
}

// The task is dropped after the lock is released, since drop may resume its waiter; an unknown id
// returns false and drops nothing.
bool ToolExecutor::remove_active(const std::string& call_id) const {
  std::shared_ptr<ExecutionTask> task;
  {
    std::lock_guard lock(state_->active_mutex);
    auto it = state_->active.find(call_id);
    if (it == state_->active.end()) return false;
    task = std::move(it->second);
    state_->active.erase(it);
  }
  task->drop();
  return true;
}

// Swaps the whole map out in one step and drops every task taken, resuming their waiters.
std::map<std::string, std::shared_ptr<ExecutionTask>> ToolExecutor::take_active() const {
  std::map<std::string, std::shared_ptr<ExecutionTask>> taken;
  {
    std::lock_guard lock(state_->active_mutex);
    taken = std::exchange(state_->active, {});
  }
  for (const auto& [id, task] : taken) task->drop();
  return taken;
}

// fmt::runtime is needed because the format string is chosen at run time.
void ToolExecutor::note_operation(State& state, const std::string& tool_name) {
  auto op = operation_of(tool_name);
  if (!op) return;
  {
    std::lock_guard lock(state.flags_mutex);
    state.flags[op->kind] = true;
  }
  VQ_DEBUG(kTarget, fmt::runtime(op->log_text), tool_name);
}

void ToolExecutor::store(State& state, const ToolResult& result) {
  std::lock_guard lock(state.results_mutex);
  state.results.insert_or_assign(result.call_id, result);
}

// Reads the spawned list, not the active map, so tasks already removed or taken from the active
// map are still found.
std::vector<std::shared_ptr<ExecutionTask>> ToolExecutor::unfinished() const {
  std::vector<std::shared_ptr<ExecutionTask>> running;
  std::lock_guard lock(state_->spawned_mutex);
  for (const auto& held : state_->spawned)
    if (auto task = held.lock(); task && !task->is_finished()) running.push_back(std::move(task));
  return running;
}

namespace {
constexpr auto kAbortWait = std::chrono::seconds(5);

// An empty map counts as all finished.
bool all_finished(const std::map<std::string, std::shared_ptr<ExecutionTask>>& active) {
  for (const auto& [id, task] : active)
    if (!task->is_finished()) return false;
  return true;
}

// Used for a call that recorded nothing; its cancelled metadata is an object, unlike the true set
// on refusals.
ToolResult cancelled_result(const std::string& call_id) {
  Json cancelled = Json::object();
  cancelled["reason"] = "user_interrupt";
  cancelled["partial_result"] = false;
  return ToolResult::make_error(call_id, "Execution cancelled before completion")
      .with_metadata("cancelled", std::move(cancelled));
}
}  // namespace

// The ids are fixed at the start, but each check reads the active map again, so a task removed in
// the meantime is not waited for. With the default 3 s grace the map is checked about every 100
// ms; aborted tasks then get up to 5 s more, checked every 20 ms, about 8 s in all.
asio::awaitable<std::vector<ToolResult>> ToolExecutor::cancel_all(std::chrono::milliseconds grace) const {
  state_->cancel->store(true);
  VQ_INFO(kTarget, "Cancelling all active tool executions");
  std::vector<std::string> ids;
  for (const auto& [id, task] : active_executions()) ids.push_back(id);
  std::vector<std::string> quoted;
  for (const auto& id : ids) quoted.push_back(fmt::format("\"{}\"", id));
  VQ_INFO(kTarget, "Active execution IDs: [{}]", fmt::join(quoted, ", "));
  const auto start = std::chrono::steady_clock::now();
  VQ_INFO(kTarget, "Waiting for {} tasks to complete gracefully...", ids.size());
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (all_finished(active_executions())) {
      VQ_INFO(kTarget, "All tasks completed gracefully");
      break;
    }
    if (std::chrono::steady_clock::now() - start > grace) {
      VQ_WARN(kTarget, "Timeout waiting for graceful cancellation after {}s, forcing abort",
              std::chrono::duration<double>(grace).count());
      for (const auto& [id, task] : active_executions()) {
        if (task->is_finished()) continue;
        task->abort();
        VQ_WARN(kTarget, "Force aborted tool {}", id);
      }
      // An aborted call still ends its process tree and records nothing; wait
      // for that, so no call outlives the cancellation (bounded all the same).
      const auto forced = std::chrono::steady_clock::now();
      while (!all_finished(active_executions()) && std::chrono::steady_clock::now() - forced < kAbortWait) {
        timer.expires_after(std::chrono::milliseconds(20));
        co_await timer.async_wait(asio::use_awaitable);
      }
      break;
    }
    timer.expires_after(std::chrono::milliseconds(100));
    co_await timer.async_wait(asio::use_awaitable);
  }
  // Emptying the active map drops every task, so waiters on tasks still running resume.
  take_active();
  std::vector<ToolResult> results;
  results.reserve(ids.size());
  // One result per starting id, in that order: the stored one, or a cancelled result built here.
  for (const auto& id : ids) results.push_back(stored_result(id).value_or(cancelled_result(id)));
  // The flag is cleared at the end, so calls started afterwards run normally.
  state_->cancel->store(false);
  VQ_INFO(kTarget, "Cancellation complete, collected {} partial results", results.size());
  co_return results;
}

// closed is set first, under the lock spawn reads it with, so no new task joins the spawned list
// after the snapshot below. A second call aborts only tasks still unfinished, and abort on a task
// past release_strand returns at once.
void ToolExecutor::close() const {
  {
    std::lock_guard lock(state_->spawned_mutex);
    state_->closed = true;
  }
  state_->cancel->store(true);
  auto running = unfinished();
  if (running.empty()) return;
  VQ_INFO(kTarget, "Shutting down: aborting {} running tool executions", running.size());
  for (const auto& task : running) task->abort();
}

asio::awaitable<void> ToolExecutor::shutdown() const {
  close();
  auto running = unfinished();
  if (running.empty()) co_return;
  // Unbounded: the owner frees what the calls may still use once this
  // returns. An aborted call ends its process tree promptly; one that does
  // not is reported while it is waited for.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto start = std::chrono::steady_clock::now();
  auto reported = start;
  while (!(running = unfinished()).empty()) {
    // Logs a warning every 5 s with the seconds elapsed; the loop itself has no limit.
    if (std::chrono::steady_clock::now() - reported >= kAbortWait) {
      reported = std::chrono::steady_clock::now();
      VQ_WARN(kTarget, "Shutting down: {} aborted tool executions still running after {}s", running.size(),
              std::chrono::duration_cast<std::chrono::seconds>(reported - start).count());
    }
    // The snapshot is dropped before waiting, so this coroutine does not hold the tasks alive
    // across the timer.
    running.clear();
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(asio::use_awaitable);
  }
  VQ_INFO(kTarget, "Shutdown complete: every tool execution has ended");
}

}  // namespace vq_core::tools
