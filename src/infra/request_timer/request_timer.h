#pragma once
// Times the stages of one agent request and logs them as one summary line:
//   [ReqTimer] req=<id> chat=<chat> compact=12ms planning=340ms total=351ms sse_elapsed=355ms
// Marks measure from the timer's creation, not from the previous mark.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vq_infra::request_timer {

// The clocks a timer reads; tests replace them to get exact figures.
struct Clocks {
  std::function<std::chrono::steady_clock::time_point()> monotonic = [] {
    return std::chrono::steady_clock::now();
  };
  // Wall-clock milliseconds since the Unix epoch.
  std::function<std::int64_t()> wall_ms = [] {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  };
};

class RequestTimer {
 public:
  // `request_start_ms`: when the client sent the request (epoch milliseconds).
  RequestTimer(std::string request_id, std::optional<std::string> chat_id,
               std::optional<std::int64_t> request_start_ms, Clocks clocks = {});

  // Records a stage with the whole milliseconds elapsed since creation.
  void mark(std::string_view stage);

  // Logs the summary at info; the timer is used up.
  void report() &&;

  // The summary text after "[ReqTimer] ".
  std::string summary(std::uint64_t total_ms, std::optional<std::int64_t> sse_elapsed_ms) const;

 private:
  std::uint64_t elapsed_ms() const;

  std::optional<std::int64_t> request_start_ms_;
  std::string request_id_;
  std::vector<std::pair<std::string, std::uint64_t>> marks_;
  std::optional<std::string> chat_id_;
  Clocks clocks_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace vq_infra::request_timer
