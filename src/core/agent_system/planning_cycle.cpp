// One turn of the planning agent's reasoning: keep the conversation within
// the model's budget, run the planner as a task an interrupt can stop, show
// and record its outcome, and hand the outcome on.
#include <cmath>
#include <utility>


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

// Runs the planner. An interrupt cancels this task through its handle (both
// interrupt paths notify, then cancel the planning task), which reaches the
// model call through the coroutine's slot; no second task waits beside it
// for the notification.
asio::awaitable<void> planning_task(PlanningAgent agent, std::shared_ptr<PlanSlot> slot, std::optional<Json> context,
                                    std::vector<std::string> tools, bool post_execution) {
  auto planner = agent.services().planner;
  auto memory = agent.memory();
  // The forwarder takes the task's handle: a streamed chunk needs no handle
  // of its own, and the task none after this.
  auto forwarder = std::make_shared<const std::function<asio::awaitable<void>(Json)>>(
      [agent = std::move(agent)](Json value) -> asio::awaitable<void> {
        agent.forward_streaming(std::move(value));
        co_return;
      });
  try {
    auto plan = planner->plan(std::move(memory), std::move(tools), std::move(context), std::move(forwarder), nullptr,
                              post_execution);
    slot->result = co_await std::move(plan);
  } catch (const std::exception& e) {
    slot->failure = e.what();
  } catch (...) {
    slot->failure = "unknown error";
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
  auto task = planning_task(clone_handle(), slot, context, std::move(tool_names), post_execution);
  TaskHandle handle = entity_.start_planning_task(std::move(task));
  co_await handle.join();
  timer.mark("planning");
  {
    std::lock_guard lock(entity_.state().tasks_mutex);
    if (entity_.state().planning_task == handle) entity_.state().planning_task.reset();
  }
  // An interrupt ends the cycle whatever the planner made of its stopped
  // model call (an error, or an error decision that would start a retry).
  if (notify->generation() != seen) co_return std::unexpected(std::string("Planning cancelled by user"));
  if (!slot->result) co_return std::unexpected("Planning task panicked: " + slot->failure.value_or("task was aborted"));
  if (!*slot->result) co_return std::unexpected(slot->result->error().with_causes());
  // In a coroutine of its own: this one's frame stays allocated for as long
  // as the model answers, and should not carry room for the decision too.
  auto presented = present_decision(std::move(**slot->result), std::move(context), std::move(timer), seen);
  co_return co_await std::move(presented);
}

asio::awaitable<Status> PlanningAgent::present_decision(planners::PlanningDecision outcome,
                                                        std::optional<Json> context,
                                                        vq_infra::request_timer::RequestTimer timer,
                                                        std::uint64_t turn_generation) const {
  if (entity_.config().debug_plan_updates) {
    Json content = Json::object();
    content["reasoning"] = outcome.reasoning;
    content["confidence"] = std::isfinite(outcome.confidence) ? Json(outcome.confidence) : Json(nullptr);
    send_status_update("planning_complete", std::move(content));
  }
  if (outcome.is_failure_marker()) {
    std::move(timer).report();
    co_return co_await handle_planning_outcome(std::move(outcome), std::move(context), turn_generation);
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
  co_return co_await handle_planning_outcome(std::move(outcome), std::move(context), turn_generation);
}

}  // namespace vq_core::agent_system
