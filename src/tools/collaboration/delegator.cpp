/*
 * Delegates a task to another project's agent and, unless told not to wait, polls for its answer
 * until the agent stops running or the time limit passes. execute checks the target and polling
 * interval, dispatches through guarded_request, takes the question id from the answer's "data",
 * then sleeps and polls in a loop. delegation_running and delegation_reply read each poll's
 * "data"; error_result gives every failure one shape: an error text, a display line and a result
 * holding only the error.
 */
#include "tools/collaboration/delegator.h"

#include "infra/log/log.h"
#include "infra/text/utf8.h"
#include "infra/text/url_text.h"
#include "tools/web/call_id.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <cmath>

namespace vq_tools::collaboration {

namespace {

using vq_core::tools::ToolResult;
constexpr const char* kTarget = "vq_tools::collaboration";
// Polling faster than this only loads the service.
constexpr double kMinPollSeconds = 0.5;
// Upper bound for the polling interval: 1e9 seconds is 1e18 nanoseconds, inside the signed 64-bit
// range of the nanosecond duration the pause is cast to.
constexpr double kMaxSeconds = 1e9;

double number_or(const Json& params, const char* key, double fallback) {
  const auto it = params.find(key);
  // Integers and floats alike are read as doubles; a number given as a string falls back.
  return it != params.end() && it->is_number() ? it->get<double>() : fallback;
}

// 1800 -> "1800", 2.5 -> "2.5".
std::string seconds_text(double s) {
  // Whole values below 1e15 print without a decimal part; anything else, infinity included, uses
  // fmt's default form.
  if (std::isfinite(s) && s == std::floor(s) && std::fabs(s) < 1e15) return fmt::format("{}", static_cast<long long>(s));
  return fmt::format("{}", s);
}

ToolResult error_result(const std::string& call_id, const std::string& data_error, const std::string& error,
                        const std::string& display) {
  ToolResult r = ToolResult::make_error(call_id, error).with_display(display);
  // The result's data is replaced by an object holding only the error, which may differ from the
  // error text: dispatch failures name the project in one but not the other.
  r.result = Json{{"error", data_error}};
  return r;
}

boost::asio::awaitable<void> sleep_for(std::chrono::nanoseconds d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  boost::system::error_code ec;
  // The wait's error is captured rather than thrown, so a cancelled timer just ends the sleep
  // early.
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

}  // namespace

bool delegation_running(const Json& data) {
  // Anything not readable as finished counts as running: a non-object, a missing "running", a
  // string such as "false", or a float such as 0.0. Only null, false and integer 0 mean done.
  if (!data.is_object()) return true;
  const auto it = data.find("running");
  if (it == data.end()) return true;
  if (it->is_null()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number_integer()) return it->get<std::int64_t>() != 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>() != 0;
  return true;
}

std::string delegation_reply(const Json& data) {
  if (!data.is_object()) return {};
  const auto it = data.find("content");
  // A missing, non-string or empty content gives an empty reply.
  if (it == data.end() || !it->is_string() || it->get<std::string>().empty()) return {};
  const std::string content = it->get<std::string>();
  // When the content is itself a JSON object with a string at data.content.display_to_user, that
  // string is the reply: {"data":{"content":{"display_to_user":"Done"}}} gives "Done". Any break
  // in that chain, or a final value that is not a string, returns the raw content.
  auto parsed = vq_infra::json::parse(content);
  if (parsed && parsed->is_object()) {
    const Json* at = &*parsed;
    for (const char* key : {"data", "content", "display_to_user"}) {
      if (!at->is_object() || !at->contains(key)) return content;
      at = &(*at)[key];
    }
    if (at->is_string()) return at->get<std::string>();
  }
  return content;
}

Json AgentDelegatorTool::parameters() const {
  Json props = Json::object();
  props["to_project_id"] = {
      {"type", "string"},
      {"description", "Target project ID. When the user provides '@[project:id|name]', extract the id part."}};
  props["content"] = {{"type", "string"}, {"description", "The task content to send to the target agent."}};
  props["wait_for_reply"] = {
      {"type", "boolean"},
      {"description",
       "Whether to wait for the target agent's reply. Default true. Set to false to fire-and-forget."},
      {"default", true}};
  props["poll_interval"] = {
      {"type", "number"},
      {"description", "Polling interval in seconds. Default 2. Only effective when wait_for_reply=true."},
      {"default", 2}};
  props["poll_timeout"] = {
      {"type", "number"},
      {"description", "Max wait time in seconds. Default 1800. Only effective when wait_for_reply=true."},
      {"default", 1800}};
  return {{"type", "object"},
          {"properties", std::move(props)},
          {"required", Json::array({"to_project_id", "content"})}};
}

bool AgentDelegatorTool::validate(const Json& params) const {
  auto text = [&](const char* key) {
    const auto it = params.find(key);
    return it != params.end() && it->is_string() && !it->get<std::string>().empty();
  };
  // Both fields must be non-empty strings; whitespace around the target is trimmed only later, in
  // execute.
  return params.is_object() && text("to_project_id") && text("content");
}

boost::asio::awaitable<ToolOutcome> AgentDelegatorTool::execute(Json params, CancelFlag) const {
  using Clock = std::chrono::steady_clock;
  const std::string call_id = vq_tools::web::new_call_id();
  const std::string target =
      std::string(vq_infra::text::trim_white_space(params.value("to_project_id", std::string())));
  const std::string content = params.value("content", std::string());
  const auto wait_it = params.find("wait_for_reply");
  // Waiting is the default; a non-boolean wait_for_reply counts as true.
  const bool wait = wait_it == params.end() || !wait_it->is_boolean() || wait_it->get<bool>();
  const double interval = number_or(params, "poll_interval", 2.0);
  const double timeout = number_or(params, "poll_timeout", 1800.0);

  // Compared after trimming, so " abc " is still caught when "abc" is the own project.
  if (target == ids_.current_project_id) {
    VQ_WARN(kTarget, "AgentDelegatorTool: self-delegation blocked (project_id={})", target);
    const std::string m = fmt::format(
        "Cannot delegate to yourself. The target project_id '{}' is your own project. Handle the task now.", target);
    co_return error_result(call_id, m, m, "[agent_delegator] " + m);
  }
  // The interval is checked only when waiting; 0 passes here and is raised to the minimum below.
  if (wait && (!std::isfinite(interval) || interval < 0 || interval > kMaxSeconds)) {
    const std::string m = fmt::format("Invalid poll_interval: {} (a number of seconds, 0 or more)", interval);
    co_return error_result(call_id, m, m, "[agent_delegator] " + m);
  }

  Json body = Json::object();
  body["projectId"] = target;
  body["question"] = content;
  body["chatType"] = 1;
  body["callAgent"] = true;
  body["extraData"] = sender_extra_data(ids_);
  const std::string post = "POST", get = "GET", dispatch_path = "/v1/project/send-msg";
  const std::optional<Json> dispatch_body = std::move(body);
  const std::optional<Json> no_body;
  const QueryPairs no_query;
  auto dispatched = co_await guarded_request(service_, post, dispatch_path, dispatch_body, no_query);
  if (!dispatched) {
    VQ_WARN(kTarget, "AgentDelegatorTool: send-msg failed for project {}: {}", target, dispatched.error());
    co_return error_result(call_id, fmt::format("Failed to dispatch task to project {}: {}", target, dispatched.error()),
                           fmt::format("Failed to dispatch task: {}", dispatched.error()),
                           fmt::format("[agent_delegator] Failed to dispatch task: {}", dispatched.error()));
  }
  std::string question_id;
  if (auto d = dispatched->find("data"); d != dispatched->end())
    question_id = d->is_string() ? d->get<std::string>() : vq_infra::json::to_string(*d);
  if (question_id.empty()) {
    const std::string q = "send-msg response missing data (question_id)";
    VQ_WARN(kTarget, "AgentDelegatorTool: {}", q);
    co_return error_result(call_id, q, q, "[agent_delegator] " + q);
  }
  if (!wait) {
    VQ_INFO(kTarget, "AgentDelegatorTool: dispatched to {} (fire-and-forget), question_id={}", target, question_id);
    // Returns at once with status "dispatched" and the question id; nothing is polled.
    co_return ToolResult::make_success(call_id, Json{{"status", "dispatched"}, {"question_id", question_id}})
        .with_display(fmt::format("[agent_delegator] Task dispatched to project {}", target));
  }

  VQ_INFO(kTarget, "AgentDelegatorTool: dispatched question_id={} to project={}", question_id, target);
  const auto start = Clock::now();
  // Example: poll_interval 2 gives a 2-second pause, while 0 or 0.1 is raised to 0.5 seconds.
  const auto pause = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(std::max(interval, kMinPollSeconds)));
  auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
  const std::string poll_path =
      fmt::format("/v1/project/{}/question-result", vq_infra::text::percent_encode_component(target));
  const QueryPairs poll_query{{"questionId", question_id}};
  while (true) {
    // Each round sleeps first, so the first poll comes one pause after dispatch; the limit is
    // checked after the sleep and before the poll, so the wait can pass the timeout by up to one
    // pause plus one poll. With 1800 and 2 that is at most about 900 polls.
    co_await sleep_for(pause);
    if (elapsed() >= timeout) {
      const std::string t = fmt::format("Agent did not finish within {}s", seconds_text(timeout));
      ToolResult r = error_result(call_id, t, t, "[agent_delegator] Timeout: " + t);
      r.execution_time = elapsed();
      co_return r;
    }
    auto polled = co_await guarded_request(service_, get, poll_path, no_body, poll_query);
    // Any failed poll, a 401 or a non-200 code included, is retried; only the time limit ends a
    // run of failures.
    if (!polled) {
      VQ_WARN(kTarget, "AgentDelegatorTool: poll error (will retry): {}", polled.error());
      continue;
    }
    VQ_DEBUG(kTarget, "AgentDelegatorTool: poll raw response: {}", vq_infra::json::to_string(*polled));
    // A poll without "data" reads as an empty object, which delegation_running treats as still
    // running.
    const Json data = polled->contains("data") ? (*polled)["data"] : Json::object();
    const bool running = delegation_running(data);
    VQ_INFO(kTarget, "AgentDelegatorTool: poll question_id={} running={} elapsed={:.1f}s", question_id, running,
            elapsed());
    if (running) continue;
    const std::string reply = delegation_reply(data);
    const double took = elapsed();
    VQ_INFO(kTarget, "AgentDelegatorTool: project={} completed in {:.1f}s", target, took);
    ToolResult r = ToolResult::make_success(call_id, Json{{"content", reply}}).with_display(reply);
    // Seconds measured from just after dispatch, so the dispatch call itself is not included.
    r.execution_time = took;
    co_return r;
  }
}

}  // namespace vq_tools::collaboration
