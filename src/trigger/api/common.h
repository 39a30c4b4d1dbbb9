#pragma once
// Small helpers the handler files share.
#include "trigger/api/handlers.h"

namespace vq_trigger::api {

// A text member, or the empty text when it is missing or no text.
inline std::string text_of(const Json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

inline OptText opt_text_of(const Json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? OptText(it->get<std::string>()) : std::nullopt;
}

// Runs `work(Store&) -> Answer` on a pooled connection; a database failure
// (a statement that threw) answers 500 with its text.
template <class F>
asio::awaitable<Answer> with_store(const TriggerManager& m, F work) {
  auto answer = co_await m.storage->run(std::move(work));
  if (!answer) co_return error_answer(500, answer.error().message);
  co_return std::move(*answer);
}

}  // namespace vq_trigger::api
