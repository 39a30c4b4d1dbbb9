// Run-now, the run listings and the webhook receiver.
#include "infra/log/log.h"
#include "infra/text/utf8.h"
#include "trigger/api/common.h"
#include "trigger/event_publisher.h"
#include "trigger/ids.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cctype>

namespace vq_trigger::api {

namespace {

// Log target shared by the handlers in this file.
constexpr const char* kTarget = "vq_trigger::api::orvik_tasks";
using storage::Store;
using vq_infra::sqlite::immediate_transaction;

// The topic "manual.<id>" is what run_now publishes on. An active rule is left alone, and an
// inactive one is reactivated instead of adding a second rule. Otherwise a rule with no trigger
// and priority 10 is created.
void ensure_manual_rule(Store& store, const std::string& id, const std::string& task_id) {
  const std::string topic = "manual." + id;
  if (store.find_manual_rule(topic, true)) return;
  if (auto inactive = store.find_manual_rule(topic, false)) {
    store.activate_rule(*inactive);
    return;
  }
  store.create_rule({.id = manual_rule_id(), .event_topic = topic, .task_id = task_id, .orvik_task_id = id,
                     .trigger_id = std::nullopt, .rule_type = "manual", .active = true, .priority = 10});
}

// total counts only the rows returned, so with a limit of 20 it is never more than 20.
Answer run_list(std::vector<Json> runs) {
  Json list = Json::array();
  for (const auto& run : runs) list.push_back(run_response(run));
  Json body = Json::object();
  body["total"] = list.size();
  body["runs"] = std::move(list);
  return {200, std::move(body)};
}

// Allows a tab and bytes 32 to 126. Any control byte or byte above 126, including every UTF-8
// multibyte character, rejects the whole value; an empty value passes.
bool visible_ascii(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 32 || c > 126)) return false;
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The unsigned cast keeps bytes above 127 in the range std::tolower accepts.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The request's headers as the event sees them: lower-case names, visible
// ASCII values, a repeated name at its first place with its last value.
// Credentials of the caller are not the task's business and are not stored.
Json header_object(const Headers& headers) {
  Json out = Json::object();
  for (const auto& [name, value] : headers) {
    const std::string key = lower(name);
    if (key == "authorization" || key == "cookie") continue;
    if (!visible_ascii(value)) continue;
    out[key] = value;
  }
  return out;
}

// Names are matched without regard to case. Every header is searched for "x-hub-signature-256"
// before any "x-signature-256", so when both are sent the first name wins.
std::optional<std::string_view> signature_header(const Headers& headers) {
  for (const char* name : {"x-hub-signature-256", "x-signature-256"}) {
    for (const auto& [key, value] : headers)
      if (lower(key) == name) return value;
  }
  return std::nullopt;
}

// An empty body gives {}. Valid JSON of any type is kept as parsed. Anything else is wrapped as
// {"raw": text}, with invalid UTF-8 replaced.
Json webhook_data(const std::string& body) {
  if (body.empty()) return Json::object();
  if (auto parsed = vq_infra::json::parse(body)) return std::move(*parsed);
  Json raw = Json::object();
  raw["raw"] = vq_infra::text::utf8_lossy(body);
  return raw;
}

}  // namespace

// Accepts the digest with or without a "sha256=" prefix, but it must then be exactly 64
// characters. "sha256=" followed by 64 hex digits leaves 64 after the strip, while an empty
// signature fails at once.
bool signature_matches(std::string_view secret, std::string_view body, std::string_view signature) {
  if (signature.starts_with("sha256=")) signature.remove_prefix(7);
  if (signature.size() != 64) return false;
  unsigned char given[32];
  std::size_t given_len = 0;
  const std::string hex(signature);
  // Non-hex characters make the decode fail; the length check requires exactly 32 decoded bytes.
  if (OPENSSL_hexstr2buf_ex(given, sizeof given, &given_len, hex.c_str(), '\0') != 1 || given_len != 32) return false;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  // HMAC-SHA256 of the raw body, keyed with the trigger's secret.
  if (HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
           reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac, &mac_len) == nullptr ||
      mac_len != 32)
    return false;
  // CRYPTO_memcmp takes the same time whichever byte differs.
  return CRYPTO_memcmp(given, mac, 32) == 0;
}

// Checking the task, making sure the manual rule exists and publishing the event all happen in one
// immediate transaction. The publisher is announced only after the store work has returned 200.
asio::awaitable<Answer> run_now(const TriggerManager& m, std::string id) {
  // The event becomes an execution through the task's manual rule; the
  // engine's worker runs it through the agent endpoint.
  auto work = [id = std::move(id)](Store& store) -> Answer {
    auto published = immediate_transaction(store.db(), [&]() -> std::expected<std::string, Answer> {
      auto task = store.get_orvik_task(id);
      if (!task || text_of(*task, "status") == "deleted") return std::unexpected(error_answer(404, "Not found"));
      const std::string task_id = text_of(*task, "task_id");
      ensure_manual_rule(store, id, task_id);
      Json payload = Json::object();
      payload["timestamp"] = now_timestamp();
      payload["source"] = "manual";
      payload["orvik_task_id"] = id;
      payload["task_id"] = task_id;
      // The topic must equal the one ensure_manual_rule uses; the empty trigger id marks a manual
      // event.
      return EventPublisher::publish_with(store, "manual." + id, payload, "");
    });
    if (!published) return published.error();
    VQ_INFO(kTarget, "run_now: orvik_task={} event={}", id, *published);
    Json body = Json::object();
    body["success"] = true;
    body["event_id"] = *published;
    body["message"] = "OrvikTask dispatched for immediate execution";
    return {200, std::move(body)};
  };
  Answer answer = co_await with_store(m, std::move(work));
  // No announcement is made for a failed run or when the manager has no publisher.
  if (answer.status == 200 && m.publisher) m.publisher->announce();
  co_return answer;
}

asio::awaitable<Answer> list_runs(const TriggerManager& m, RunListQuery q) {
  auto work = [q = std::move(q)](Store& store) -> Answer {
    // Filters on the query's trigger only, across all tasks.
    return run_list(store.list_executions(q.trigger_id, std::nullopt, q.limit, q.offset));
  };
  co_return co_await with_store(m, std::move(work));
}

asio::awaitable<Answer> list_task_runs(const TriggerManager& m, std::string id, RunListQuery q) {
  auto work = [id = std::move(id), q = std::move(q)](Store& store) -> Answer {
    auto task = store.get_orvik_task(id);
    if (!task || text_of(*task, "status") == "deleted") return error_answer(404, "Not found");
    // Filters on the task's own task_id together with the query's trigger filter, if one is given.
    return run_list(store.list_executions(q.trigger_id, text_of(*task, "task_id"), q.limit, q.offset));
  };
  co_return co_await with_store(m, std::move(work));
}

asio::awaitable<Answer> receive_webhook(const TriggerManager& m, std::string id, std::string token, Headers headers,
                                        std::string body) {
  auto work = [id = std::move(id), token = std::move(token), headers = std::move(headers),
                                    body = std::move(body)](Store& store) -> Answer {
    // An unknown token and a token of another task both give the same 404. The opt_text_of check
    // also rejects a trigger with no orvik_task_id, even if its text comparison matched.
    auto trigger = store.find_webhook_trigger_by_token(token);
    if (!trigger || text_of(*trigger, "orvik_task_id") != id || opt_text_of(*trigger, "orvik_task_id") == std::nullopt)
      return error_answer(404, "Webhook not found");
    const std::string status = text_of(*trigger, "status");
    // Both "active" and "activate" count as active; any other status gives 409 before the
    // signature is checked.
    if (status != "active" && status != "activate") return error_answer(409, "Webhook trigger is not active");
    const std::string trigger_id = text_of(*trigger, "id");
    const std::string secret = text_of(*trigger, "secret");
    // Signatures are checked only when the trigger has a non-empty secret. A missing header, or
    // one with non-visible bytes, becomes an empty view that signature_matches rejects, giving
    // 401.
    if (!secret.empty()) {
      auto given = signature_header(headers);
      const std::string_view signature = given && visible_ascii(*given) ? *given : std::string_view();
      if (!signature_matches(secret, body, signature)) {
        VQ_WARN(kTarget, "receive_webhook: HMAC mismatch for trigger={}", trigger_id);
        return error_answer(401, "Invalid webhook signature");
      }
    }
    Json data = webhook_data(body);
    const std::string topic = text_of(*trigger, "event_topic");
    // This check comes after the signature check, so an unsigned request to a misconfigured
    // trigger gets 401 rather than 500.
    if (topic.empty()) return error_answer(500, "Webhook trigger misconfigured");
    Json payload = Json::object();
    payload["timestamp"] = now_millis_z();
    payload["source"] = "webhook";
    payload["trigger_id"] = trigger_id;
    // Headers are filtered by header_object, so credentials and non-ASCII values never reach the
    // stored event.
    payload["headers"] = header_object(headers);
    payload["data"] = std::move(data);
    const std::string event_id = EventPublisher::publish_with(store, topic, payload, trigger_id);
    VQ_INFO(kTarget, "receive_webhook: trigger={} event_id={} topic={}", trigger_id, event_id, topic);
    Json answer = Json::object();
    answer["accepted"] = true;
    answer["event_id"] = event_id;
    // 202 means the event is stored, not that the task has run.
    return {202, std::move(answer)};
  };
  Answer answer = co_await with_store(m, std::move(work));
  if (answer.status == 202 && m.publisher) m.publisher->announce();
  co_return answer;
}

}  // namespace vq_trigger::api
