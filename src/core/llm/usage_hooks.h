#pragma once
// What a model call needs of the usage subsystem: request ids and the cost of
// a call. The usage subsystem installs its estimator at start-up; until then
// every call is estimated at 0.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vq_core::llm {

// "{unix seconds with fraction}_{thread id}".
std::string generate_request_id();

using CostEstimate = std::function<double(std::string_view model, std::uint64_t prompt_tokens,
                                          std::uint64_t completion_tokens, std::uint64_t cached_tokens,
                                          std::uint64_t cache_creation_tokens)>;

void set_cost_estimator(CostEstimate estimate);
double estimate_cost(std::string_view model, std::uint64_t prompt_tokens, std::uint64_t completion_tokens,
                     std::uint64_t cached_tokens, std::uint64_t cache_creation_tokens);

}  // namespace vq_core::llm
