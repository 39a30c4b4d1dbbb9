/*
 * Runs one scheduled "agent_sse" task against the agent server. plan_agent_run turns the execution
 * id and parameters into an AgentRunPlan; build_instruction supplies the request text.
 * run_agent_sse posts the plan's request, reads the returned "sse_endpoint", then opens that
 * stream and feeds each piece to an AgentStreamReader until the reader reports the end, the stream
 * closes, or the plan's deadline passes. The reader's last answer and summed usage then decide the
 * reporting: a callback and a run log for a finished run, a failure callback for a timed-out one,
 * and nothing for a heartbeat that answered HEARTBEAT_OK.
 */
#include "trigger/agent_run.h"

#include "infra/http_client/http_client.h"
#include "infra/log/log.h"
#include "infra/text/utf8.h"
#include "trigger/ids.h"
#include "trigger/run_report.h"

#include <date/date.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace vq_trigger {

namespace {

constexpr const char* kTarget = "vq_trigger::worker";
namespace http = vq_infra::http_client;

// Heartbeat tasks ignore their message and file events and always send this text; its HEARTBEAT_OK
// token is what run_agent_sse looks for to skip the callback and the run log.
constexpr std::string_view kHeartbeatPrompt =
    "This is a periodic heartbeat execution for the project workspace.\n"
    "\n"
    "## Your Task\n"
    "Read \".velquin/.agent/HEARTBEAT.md\" and execute the tasks defined there.\n"
    "- If the file does not exist or contains no tasks, respond with exactly: HEARTBEAT_OK\n"
    "- If all tasks complete with nothing noteworthy, respond with exactly: HEARTBEAT_OK\n"
    "\n"
    "## Rules\n"
    "- HEARTBEAT_OK suppresses the response \u2014 use it only when there is truly nothing to report.\n"
    "- When tasks produce output worth showing the user, write a concise summary instead.\n"
    "- Keep responses brief and actionable.";

// Null when `object` is not an object or lacks the key, so callers can test presence; a key
// holding JSON null still counts as present.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A present member that is not a string, such as a number, also gives nullopt, so the callers'
// value_or defaults apply to it.
std::optional<std::string> text_of(const Json& object, const char* key) {
  const Json* v = member(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Returns a copy; a missing or non-object member gives an empty object, so chained lookups on the
// result need no checks.
Json object_of(const Json& object, const char* key) {
  const Json* v = member(object, key);
  return v && v->is_object() ? *v : Json::object();
}

// Regroups uuid_hex as 8-4-4-4-rest; 32 hex digits give the usual 8-4-4-4-12 form.
std::string hyphenated_uuid() {
  const std::string h = uuid_hex();
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

// RFC 3339 with "+00:00", the fraction only when not zero, in 3, 6 or 9 digits.
std::string rfc3339_now() {
  using namespace std::chrono;
  // Casting to nanoseconds fixes the precision whatever the system clock's period, so `nanos`
  // below lies in [0, 1e9).
  const auto now = time_point_cast<nanoseconds>(system_clock::now());
  const auto secs = floor<seconds>(now);
  const auto nanos = (now - secs).count();
  std::string text = date::format("%Y-%m-%dT%H:%M:%S", secs);
  if (nanos != 0) {
    // Examples: 120000000 ns gives "120000000", divisible by 1e6, so ".120"; 5000 ns gives
    // "000005000", so ".000005"; 7 ns keeps all nine digits.
    std::string digits = fmt::format("{:09}", nanos);
    if (nanos % 1'000'000 == 0)
      digits.resize(3);
    else if (nanos % 1'000 == 0)
      digits.resize(6);
    text += "." + digits;
  }
  // system_clock time formats as UTC, so the offset is written literally.
  return text + "+00:00";
}

// For example 404 gives "404 " followed by the reason phrase from the HTTP client.
std::string status_text(long status) {
  return std::to_string(status) + " " + std::string(http::reason_phrase(status));
}

}  // namespace

std::string build_instruction(const std::string& task_type, const std::string& message, const Json& event_payload) {
  if (task_type == "heartbeat") return std::string(kHeartbeatPrompt);
  std::string instruction = message;
  const Json* events = member(event_payload, "file_events");
  // A missing, non-array or empty "file_events" leaves the message as it is, with no
  // trigger-context block.
  if (!events || !events->is_array() || events->empty()) return instruction;
  instruction += "\n\n[Trigger Context] The following file changes triggered this task:\n";
  bool first = true;
  for (const Json& e : *events) {
    // Entries are newline-separated with none after the last; an entry without "event_type" shows
    // as "[unknown]" and one without "src_path" shows an empty path.
    if (!first) instruction += "\n";
    first = false;
    instruction += "- [" + text_of(e, "event_type").value_or("unknown") + "] " + text_of(e, "src_path").value_or("");
    // A rename or move adds its destination, giving e.g. "- [moved] a.txt → b.txt".
    if (auto dest = text_of(e, "dest_path")) instruction += " \u2192 " + *dest;
  }
  return instruction;
}

AgentRunPlan plan_agent_run(const std::string& execution_id, const Json& params) {
  AgentRunPlan plan;
  // Only a missing or non-string "base_url" takes the default; an empty string is kept as the
  // base.
  plan.base_url = text_of(params, "base_url").value_or("http://localhost:8000");
  // Only non-negative integers are accepted; negative, fractional or text timeouts leave the
  // 300-second default.
  if (const Json* t = member(params, "timeout");
      t && (t->is_number_unsigned() || (t->is_number_integer() && t->get<std::int64_t>() >= 0)))
    plan.timeout_secs = t->get<std::uint64_t>();
  plan.callback_url = text_of(params, "callback_url");
  plan.task_name = text_of(params, "task_name").value_or("");
  plan.task_type = text_of(params, "task_type").value_or("");
  // "agent_config" may wrap a second "agent_config"; the inner one, or the outer when there is
  // none, supplies workspace, identity and chat fields. The agent type comes from the parameters,
  // then the outer config, then "coding_agent".
  const Json outer = object_of(params, "agent_config");
  const std::string agent_type =
      text_of(params, "agent_type").or_else([&] { return text_of(outer, "agent_type"); }).value_or("coding_agent");
  // A nested "agent_config" that is not an object gives an empty config, not the outer one.
  if (const Json* nested = member(outer, "agent_config"))
    plan.inner_config = nested->is_object() ? *nested : Json::object();
  else
    plan.inner_config = outer;
  const Json& inner = plan.inner_config;
  plan.workspace = text_of(inner, "workspace").value_or("/tmp/coding_workspace");
  // The config's "additionalParams" are sent as the context's agent_config, with "workspace"
  // always overwritten by the resolved workspace.
  Json additional = object_of(inner, "additionalParams");
  additional["workspace"] = plan.workspace;
  // Indexed only after member shows the key exists; otherwise build_instruction gets null and
  // finds no file events.
  const Json payload = member(params, "event_payload") ? params["event_payload"] : Json(nullptr);
  plan.instruction = build_instruction(plan.task_type, text_of(params, "message").value_or(""), payload);

  Json content = Json::object();
  content["text"] = plan.instruction;
  Json context = Json::object();
  context["source"] = "trigger";
  // Absent ids become explicit nulls, so the context always carries both keys.
  context["original_chat_id"] = member(inner, "original_chat_id") ? inner["original_chat_id"] : Json(nullptr);
  context["original_app_id"] = member(inner, "original_app_id") ? inner["original_app_id"] : Json(nullptr);
  context["agent_config"] = std::move(additional);
  Json data = Json::object();
  data["content"] = std::move(content);
  data["request_id"] = hyphenated_uuid();
  data["timestamp"] = rfc3339_now();
  data["context_info"] = std::move(context);

  Json& r = plan.request;
  r = Json::object();
  // Each identity field has its own default; for execution "e1" with no "agent_id" the agent id is
  // "trigger_task_e1", and "chat_id" is always "trigger_task_e1" whatever the config says.
  r["org_id"] = text_of(inner, "org_id").value_or("org_demo");
  r["human_user_id"] = text_of(inner, "human_user_id").value_or("user_demo");
  r["session_id"] = text_of(inner, "session_id").value_or("run_" + execution_id);
  r["agent_id"] = text_of(inner, "agent_id").value_or("trigger") + "_task_" + execution_id;
  r["agent_type"] = agent_type;
  r["chat_id"] = "trigger_task_" + execution_id;
  r["app_id"] = "trigger";
  r["message_type"] = "user_request";
  r["message_id"] = "msg_" + uuid_hex().substr(0, 8);
  r["timestamp"] = rfc3339_now();
  r["data"] = std::move(data);
  return plan;
}

// Integer counters start as integers and "cost" as a double, so the get<std::int64_t>() and
// get<double>() reads in handle_line find the expected types; "max_input_tokens" is never updated
// by handle_line.
AgentStreamReader::AgentStreamReader() {
  usage_ = Json::object();
  for (const char* key : {"prompt_tokens", "completion_tokens", "total_tokens", "cached_tokens", "cache_creation_tokens"})
    usage_[key] = 0;
  usage_["max_input_tokens"] = 0.0;
  usage_["cost"] = 0.0;
}

// Handles every complete line and keeps the unfinished tail for the next call: feeding "data:
// a\nda" handles "data: a" and keeps "da". After a line that ends the stream, later lines of the
// same chunk stay unhandled in buffer_.
bool AgentStreamReader::feed(std::string_view bytes) {
  buffer_.append(bytes);
  std::size_t begin = 0;
  bool more = true;
  for (std::size_t nl; more && (nl = buffer_.find('\n', begin)) != std::string::npos; begin = nl + 1) {
    std::string_view line(buffer_.data() + begin, nl - begin);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    more = handle_line(line);
  }
  buffer_.erase(0, begin);
  return more;
}

bool AgentStreamReader::handle_line(std::string_view raw) {
  // Only lines starting with the exact "data: " prefix count; event, id, comment and blank lines
  // are skipped without ending the stream.
  if (!raw.starts_with("data: ")) return true;
  const std::string data = vq_infra::text::utf8_lossy(raw.substr(6));
  if (data == "[DONE]") return false;
  auto parsed = vq_infra::json::parse(data);
  // A data line that is not JSON is skipped, not treated as an error.
  if (!parsed) return true;
  const Json& message = *parsed;
  const std::string type = text_of(message, "message_type").value_or("");
  const Json body = object_of(message, "data");
  // The event kind is read from data.type first, then from the message's own type.
  const std::string kind = text_of(body, "type").or_else([&] { return text_of(message, "type"); }).value_or("");
  // Usage is added, not replaced, so several "streaming_complete" events in one run sum their
  // counts.
  if (kind == "streaming_complete") {
    if (const Json* info = member(body, "usage_info"); info && info->is_object()) {
      for (const char* key :
           {"prompt_tokens", "completion_tokens", "total_tokens", "cached_tokens", "cache_creation_tokens"}) {
        const Json* v = member(*info, key);
        if (!v || !v->is_number_integer()) continue;
        // Unsigned values above INT64_MAX would not fit get<std::int64_t>(), so they are skipped
        // like non-integers.
        if (v->is_number_unsigned() && v->get<std::uint64_t>() > std::uint64_t(INT64_MAX)) continue;
        usage_[key] = usage_[key].get<std::int64_t>() + v->get<std::int64_t>();
      }
      if (const Json* cost = member(*info, "cost"); cost && cost->is_number())
        usage_["cost"] = usage_["cost"].get<double>() + cost->get<double>();
    }
  }
  if (type == "conversation") {
    // Each conversation message with display text replaces the answer, so the last one wins.
    if (auto shown = text_of(object_of(body, "content"), "display_to_user")) answer_ = std::move(*shown);
  }
  // An "end_conversation" message still has its usage and answer applied above before the stream
  // is declared done.
  return type != "end_conversation";
}

namespace {

// A transport failure gives the client's message; a non-2xx status gives e.g. "SSE request failed:
// 502 Bad Gateway — <body>", with an empty body text when the body cannot be read.
boost::asio::awaitable<std::expected<http::Response, std::string>> checked_send(http::HttpClient& client,
                                                                              http::Request request,
                                                                              const char* what) {
  auto sent = co_await client.send(std::move(request));
  if (!sent) co_return std::unexpected(sent.error().message);
  if (sent->status() < 200 || sent->status() > 299) {
    auto body = co_await sent->read_all();
    co_return std::unexpected(fmt::format("{} failed: {} \u2014 {}", what, status_text(sent->status()),
                                          body ? *body : std::string()));
  }
  co_return std::move(*sent);
}

}  // namespace

boost::asio::awaitable<std::expected<AgentRunResult, std::string>> run_agent_sse(std::string execution_id,
                                                                               Json params) {
  const AgentRunPlan plan = plan_agent_run(execution_id, params);
  // The client's timeouts are the run timeout, capped at 100000000 seconds, plus 60 seconds (300
  // gives 360), so they fire after the run's own deadline check would.
  const auto limit = std::chrono::seconds(std::min<std::uint64_t>(plan.timeout_secs, 100'000'000) + 60);
  auto client = http::HttpClient::create({.total_timeout = limit, .stream_idle_timeout = limit});
  if (!client) co_return std::unexpected(client.error().message);

  http::Request post;
  post.url = plan.base_url + "/api/agent/sse/request";
  post.headers = {{"Content-Type", "application/json"}};
  post.body = vq_infra::json::to_string(plan.request);
  auto accepted = co_await checked_send(**client, std::move(post), "SSE request");
  if (!accepted) co_return std::unexpected(accepted.error());
  auto answer_text = co_await accepted->read_all();
  if (!answer_text) co_return std::unexpected(answer_text.error().message);
  auto answer_json = vq_infra::json::parse(*answer_text);
  if (!answer_json) co_return std::unexpected(answer_json.error().message);
  const auto endpoint = text_of(*answer_json, "sse_endpoint");
  if (!endpoint)
    co_return std::unexpected("No sse_endpoint in response: " + vq_infra::json::to_string(*answer_json));
  VQ_INFO(kTarget, "Worker exec={} SSE endpoint: {}", execution_id, *endpoint);

  // The deadline starts once the POST has answered, and uses the steady clock so wall-clock
  // changes do not move it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(plan.timeout_secs);
  http::Request get;
  get.method = "GET";
  get.url = plan.base_url + *endpoint;
  get.headers = {{"Accept", "text/event-stream"}, {"Cache-Control", "no-cache"}};
  auto stream = co_await checked_send(**client, std::move(get), "SSE stream");
  if (!stream) co_return std::unexpected(stream.error());

  AgentStreamReader reader;
  bool timed_out = false;
  while (true) {
    auto piece = co_await stream->next_piece();
    // A successful empty piece is the end of the stream and counts as completion even without
    // "[DONE]"; the deadline is checked only when a piece or an error arrives.
    if (piece && !*piece) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      VQ_WARN(kTarget, "Worker exec={} timed out after {}s", execution_id, plan.timeout_secs);
      timed_out = true;
      break;
    }
    // A stream error before the deadline fails the run without a callback or run log; one after
    // the deadline is reported as a timeout instead.
    if (!piece) co_return std::unexpected(piece.error().message);
    if (!reader.feed(**piece)) {
      VQ_INFO(kTarget, "Worker exec={} SSE completed", execution_id);
      break;
    }
  }

  if (timed_out) {
    // A run cut at its deadline did not do its work: it fails, and the
    // callback hears so with the answer it had reached.
    const std::string error = fmt::format("Timed out after {}s", plan.timeout_secs);
    if (plan.callback_url) {
      const CallbackReport report{execution_id, false, reader.answer(), error};
      co_await send_callback(**client, *plan.callback_url, report, plan.inner_config);
    }
    co_return std::unexpected(error);
  }
  const auto& answer = reader.answer();
  // A heartbeat answer containing HEARTBEAT_OK anywhere ends here, without a callback or run log.
  if (answer && answer->find("HEARTBEAT_OK") != std::string::npos) co_return AgentRunResult{answer, reader.usage()};
  if (plan.callback_url) {
    const CallbackReport report{execution_id, true, answer, std::nullopt};
    co_await send_callback(**client, *plan.callback_url, report, plan.inner_config);
  }
  // Every other finished run is logged, including one whose answer is empty.
  co_await write_run_log(plan.workspace, plan.task_name, plan.instruction, answer);
  co_return AgentRunResult{answer, reader.usage()};
}

}  // namespace vq_trigger
