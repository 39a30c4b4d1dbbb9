#pragma once
// The scheduled-task API's handlers, apart from HTTP: each takes the trigger
// system and the request's already-read parts and gives the status and JSON
// body to answer. Errors are {"error": text}.
#include "trigger/api/types.h"
#include "trigger/manager.h"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <utility>
#include <vector>

namespace vq_trigger::api {

struct Answer {
  unsigned status = 200;
  Json body;
};

Answer error_answer(unsigned status, std::string text);

using Headers = std::vector<std::pair<std::string, std::string>>;
namespace asio = boost::asio;

Answer health();
asio::awaitable<Answer> get_stats(const TriggerManager& m);
asio::awaitable<Answer> get_chat_messages(const TriggerManager& m, std::string chat_id);

asio::awaitable<Answer> create_orvik_task(const TriggerManager& m, OrvikTaskCreate body);
asio::awaitable<Answer> list_orvik_tasks(const TriggerManager& m, OrvikTaskListQuery query);
asio::awaitable<Answer> get_orvik_task(const TriggerManager& m, std::string id);
asio::awaitable<Answer> update_orvik_task(const TriggerManager& m, std::string id, OrvikTaskUpdate body);
asio::awaitable<Answer> delete_orvik_task(const TriggerManager& m, std::string id);
asio::awaitable<Answer> add_trigger(const TriggerManager& m, std::string id, TriggerConfig body);
asio::awaitable<Answer> update_trigger(const TriggerManager& m, std::string id, std::string tid, TriggerConfig body);
asio::awaitable<Answer> delete_trigger(const TriggerManager& m, std::string id, std::string tid);

asio::awaitable<Answer> run_now(const TriggerManager& m, std::string id);
asio::awaitable<Answer> list_runs(const TriggerManager& m, RunListQuery query);
asio::awaitable<Answer> list_task_runs(const TriggerManager& m, std::string id, RunListQuery query);
asio::awaitable<Answer> receive_webhook(const TriggerManager& m, std::string id, std::string token, Headers headers,
                                        std::string body);

// The task as the API answers it, or nothing when its status is "deleted".
// Storage failures inside give empty parts, never an error.
std::optional<Json> build_orvik_task_response(storage::Store& store, const Json& task);

// True when `signature` (hex, upper or lower case, optionally "sha256="
// prefixed) is the HMAC-SHA256 of `body` under `secret`; compared in constant time.
bool signature_matches(std::string_view secret, std::string_view body, std::string_view signature);

}  // namespace vq_trigger::api
