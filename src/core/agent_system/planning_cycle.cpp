// One turn of the planning agent's reasoning: keep the conversation within
// the model's budget, run the planner as a task an interrupt can stop, show
// and record its outcome, and hand the outcome on.
#include <cmath>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/agent_system/planning_agent_entity.h"
#include "infra/log/log.h"
#include "infra/request_timer/request_timer.h"

namespace vq_core::agent_system {
namespace {

namespace asio = boost::asio;
using planners::PlanError;
using PlanResult = std::expected<planners::PlanningDecision, PlanError>;

// What the planning task leaves for the cycle that awaits it.
struct PlanSlot {
  std::optional<PlanResult> result;
  bool interrupted = false;  // the cancel notification came first
  std::optional<std::string> failure;
};

const Json* member(const std::optional<Json>& object, const char* key) {
  if (!object || !object->is_object()) return nullptr;
  auto it = object->find(key);
  return it == object->end() ? nullptr : &*it;
}

std::optional<std::string> preferred_model(const std::optional<Json>& context) {
  const Json* config = member(context, "agent_config");
  if (!config || !config->is_object()) return std::nullopt;
  auto it = config->find("preferred_llm_model");
  if (it == config->end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

asio::awaitable<void> notified_after(std::shared_ptr<vq_infra::async::Notifier> notify, std::uint64_t seen) {
  co_await notify->wait_change(seen);
}

// Runs the planner against the cancel notification; whichever ends first
// stops the other.
asio::awaitable<void> planning_task(PlanningAgent agent, std::shared_ptr<PlanSlot> slot, std::optional<Json> context,
                                    std::vector<std::string> tools, bool post_execution, std::uint64_t seen) {
  auto ex = co_await asio::this_coro::executor;
  auto forwarder = std::make_shared<const std::function<asio::awaitable<void>(Json)>>(
      [agent](Json value) -> asio::awaitable<void> {
        agent.clone_handle().forward_streaming(std::move(value));
        co_return;
      });
  const auto& planner = agent.services().planner;
  auto plan = planner->plan(agent.memory(), std::move(tools), std::move(context), std::move(forwarder), nullptr,
                            post_execution);
  auto cancelled = notified_after(agent.entity().state().cancel_notify, seen);
  try {
    auto [order, plan_error, result, wait_error] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(plan), asio::deferred),
                                                         asio::co_spawn(ex, std::move(cancelled), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)wait_error;
    if (order[0] == 1) {
      slot->interrupted = true;
    } else if (plan_error) {
      try {
        std::rethrow_exception(plan_error);
      } catch (const std::exception& e) {
        slot->failure = e.what();
      } catch (...) {
        slot->failure = "unknown error";
      }
    } else {
      slot->result = std::move(result);
    }
  } catch (const std::exception& e) {
    slot->failure = e.what();
  }
}

std::string sender_name(const AgentEntityConfig& config) {
  if (!config.agent_name.empty()) return config.agent_name;
  if (!config.human_user_id.empty()) return config.human_user_id;
  return "Unknown Agent";
}

Json structure_to_user(const planners::PlanningDecision& outcome, const tools::ToolRegistry* registry,
                       const tools::ToolExecutor* executor) {
  Json structure = Json::object();
  if (outcome.structure_to_user && outcome.structure_to_user->is_object())
    for (const auto& [key, value] : outcome.structure_to_user->items()) structure[key] = value;
  if (!outcome.tool_calls.empty()) {
    Json calls = Json::array();
    for (const auto& call : outcome.tool_calls) {
      Json entry = Json::object();
      entry["tool_name"] = call.tool_name;
      entry["parameters"] = call.parameters;
      entry["call_id"] = call.call_id;
      if (auto tool = registry ? registry->get(call.tool_name) : nullptr) entry["description"] = tool->description();
      calls.push_back(std::move(entry));
    }
    structure["tool_calls"] = std::move(calls);
  }
  structure["operation_summary"] = operation_summary_json(executor);
  return structure;
}

conversation::PlanningDecision decision_item(const planners::PlanningDecision& outcome, bool native) {
  conversation::PlanningDecision item;
  item.reasoning = outcome.reasoning;
  item.confidence = outcome.confidence;
  item.status = outcome.status;
  item.display_to_user = outcome.display_to_user;
  item.raw_response = outcome.raw_response;
  item.tool_calls = outcome.tool_calls;
  item.enable_parallel = false;  // the planner's decisions never ask for parallel calls
  item.use_native_tool_calls = native;
  return item;
}

}  // namespace

asio::awaitable<Status> PlanningAgent::planning_cycle(std::optional<Json> context) const {
  VQ_INFO(kEntityTarget, "Planning cycle started");
  std::string session = "-";
  if (const Json* s = member(context, "session_id"); s && s->is_string()) session = s->get<std::string>();
  std::optional<std::int64_t> start_ms;
  if (const Json* s = member(context, "req_start_ms"); s && s->is_number_unsigned())
    start_ms = static_cast<std::int64_t>(s->get<std::uint64_t>());
  std::optional<std::string> chat;
  if (memory()) chat = memory()->chat_id();
  vq_infra::request_timer::RequestTimer timer(session, chat, start_ms);

  const auto& llm = services().llm_registry;
  if (auto model = preferred_model(context); model && llm) llm->config().ensure_model_max_tokens(*model);

  if (co_await entity_.compactor().maybe_compact(context)) timer.mark("compact");

  std::vector<std::string> tool_names;
  if (services().tool_registry) tool_names = services().tool_registry->list_names();
  if (entity_.config().debug_plan_updates) {
    Json content = Json::object();
    content["available_tools"] = tool_names;
    send_status_update("planning_started", std::move(content));
  }

  const Json* post = member(context, "is_post_execution");
  const bool post_execution = post && post->is_boolean() && post->get<bool>();
  // Taken before the task starts: an interrupt from this moment on is seen,
  // and the task's handle stays in the slot while it runs, so the interrupt
  // finds it.
  // A request taken up before the agent was cancelled or its system shut
  // down may only get here afterwards (its history write or compaction took
  // a while): nothing would stop a turn started now, so none starts. The
  // check and the start below share the strand with no suspension between.
  if (!entity_.state().is_running.load() || entity_.state().cancelling.load()) {
    VQ_INFO(kEntityTarget, "Agent stopped before its planning started: the request is dropped");
    co_return std::unexpected(std::string("Planning cancelled by user"));
  }
  const auto& notify = entity_.state().cancel_notify;
  const std::uint64_t seen = notify->generation();
  auto slot = std::make_shared<PlanSlot>();
  auto task = planning_task(clone_handle(), slot, context, tool_names, post_execution, seen);
  TaskHandle handle = entity_.start_planning_task(std::move(task));
  co_await handle.join();
  timer.mark("planning");
  {
    std::lock_guard lock(entity_.state().tasks_mutex);
    if (entity_.state().planning_task == handle) entity_.state().planning_task.reset();
  }
  const bool interrupted = slot->interrupted || notify->generation() != seen;
  if (!slot->result || (interrupted && !*slot->result && slot->result->error().kind == PlanError::Kind::Cancelled)) {
    if (interrupted) co_return std::unexpected(std::string("Planning cancelled by user"));
    co_return std::unexpected("Planning task panicked: " + slot->failure.value_or("task was aborted"));
  }
  if (!*slot->result) co_return std::unexpected(slot->result->error().with_causes());
  planners::PlanningDecision outcome = std::move(**slot->result);

  if (entity_.config().debug_plan_updates) {
    Json content = Json::object();
    content["reasoning"] = outcome.reasoning;
    content["confidence"] = std::isfinite(outcome.confidence) ? Json(outcome.confidence) : Json(nullptr);
    send_status_update("planning_complete", std::move(content));
  }
  if (outcome.is_failure_marker()) {
    std::move(timer).report();
    co_return co_await handle_planning_outcome(std::move(outcome), std::move(context));
  }
  if (outcome.tool_calls.empty()) {
    const auto& prompter = services().planner->default_prompter();
    // Neither prompter of the system asks for a structure of its own.
    if (!prompter || !prompter->structure_prompt())
      VQ_DEBUG("vq_core::planners::planner", "Phase 2 structure generation returned None (no prompter guidance or error)");
  }

  Json data = Json::object();
  data["context_info"] = Json::object();
  data["context_info"]["timestamp"] = rfc3339_utc(utc_now());
  Json content = Json::object();
  content["sender"] = sender_name(entity_.config());
  content["display_to_user"] = outcome.display_to_user;
  content["structure_to_user"] = structure_to_user(outcome, services().tool_registry.get(), executor().get());
  content["todo_list"] = outcome.todo_list ? Json(*outcome.todo_list) : Json(nullptr);
  data["content"] = std::move(content);
  auto sent = send_to(std::string(kUserName), "conversation", std::move(data));
  if (!sent) co_return sent;

  auto item = decision_item(outcome, services().planner->use_native_tool_calls());
  auto recorded = co_await add_planning_decision(std::move(item));
  if (!recorded) co_return recorded;
  std::move(timer).report();
  co_return co_await handle_planning_outcome(std::move(outcome), std::move(context));
}

}  // namespace vq_core::agent_system
