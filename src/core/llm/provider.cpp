/*
 * Text helpers for provider errors and debug lists.
 */
#include "core/llm/provider.h"

#include "infra/json/json.h"

namespace vq_core::llm {

std::string ProviderError::with_causes() const {
  std::string text = message;
  for (const auto& cause : causes) text += ": " + cause;
  return text;
}

ProviderError ProviderError::context(std::string outer) const {
  // The outer text becomes the message and the old message becomes the first cause, so {"b",
  // ["c"]}.context("a") gives "a" with causes ["b", "c"].
  ProviderError wrapped{std::move(outer), {message}};
  wrapped.causes.insert(wrapped.causes.end(), causes.begin(), causes.end());
  return wrapped;
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string text = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) text += ", ";
    text += vq_infra::json::to_string(vq_infra::json::Json(items[i]));
  }
  return text + "]";
}

}  // namespace vq_core::llm
