/*
 * Times one request's stages against a steady clock started at construction. It then logs one line
 * with every mark, the total and, when the client's send time is known, the wall-clock time since
 * it.
 */
#include "infra/request_timer/request_timer.h"

#include <fmt/format.h>

#include "infra/log/log.h"

namespace vq_infra::request_timer {

// start_ reads clocks_, so it must stay declared after clocks_ for the injected clock to be in
// place when it is read.
RequestTimer::RequestTimer(std::string request_id, std::optional<std::string> chat_id,
                           std::optional<std::int64_t> request_start_ms, Clocks clocks)
    : request_start_ms_(request_start_ms),
      request_id_(std::move(request_id)),
      chat_id_(std::move(chat_id)),
      clocks_(std::move(clocks)),
      start_(clocks_.monotonic()) {}

std::uint64_t RequestTimer::elapsed_ms() const {
  const auto elapsed = clocks_.monotonic() - start_;
  // duration_cast truncates, so 12.9 ms counts as 12.
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

void RequestTimer::mark(std::string_view stage) { marks_.emplace_back(stage, elapsed_ms()); }

std::string RequestTimer::summary(std::uint64_t total_ms,
                                  std::optional<std::int64_t> sse_elapsed_ms) const {
  std::string text = "req=" + request_id_;
  if (chat_id_) text += " chat=" + *chat_id_;
  for (const auto& [stage, ms] : marks_) text += fmt::format(" {}={}ms", stage, ms);
  text += fmt::format(" total={}ms", total_ms);
  if (sse_elapsed_ms) text += fmt::format(" sse_elapsed={}ms", *sse_elapsed_ms);
  return text;
}

void RequestTimer::report() && {
  const std::uint64_t total = elapsed_ms();
  std::optional<std::int64_t> sse_elapsed;
  // This is a signed wall-clock difference: it comes out negative when the client's clock runs
  // ahead of this host's.
  if (request_start_ms_) sse_elapsed = clocks_.wall_ms() - *request_start_ms_;
  VQ_INFO("vq_infra::request_timer", "[ReqTimer] {}", summary(total, sse_elapsed));
}

}  // namespace vq_infra::request_timer
