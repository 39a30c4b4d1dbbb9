/*
 * Tests RequestTimer's one-line report against hand-moved clocks: ManualClocks hands both time
 * sources to the timer, the test moves them with advance and marks phases, then report captures
 * the Info messages logged by the rvalue report call. Each expectation pins the exact line: marks
 * in order with times counted from the start, the total, and an SSE elapsed time against a given
 * wall-clock start.
 */
#include "infra/request_timer/request_timer.h"

#include <gtest/gtest.h>

#include <memory>

#include "infra/log/capture.h"

namespace vq_infra::request_timer {
namespace {

using namespace std::chrono;

// Clocks the test moves by hand.
struct ManualClocks {
  // Both values sit behind shared pointers, so the lambdas built by clocks() see every later
  // advance.
  std::shared_ptr<steady_clock::time_point> now = std::make_shared<steady_clock::time_point>();
  std::shared_ptr<std::int64_t> wall = std::make_shared<std::int64_t>(1'700'000'000'000);

  Clocks clocks() const {
    return {[now = now] { return *now; }, [wall = wall] { return *wall; }};
  }
  // One advance moves the steady clock and the millisecond wall clock by the same span, truncated
  // to whole milliseconds for the wall clock.
  void advance(microseconds by) {
    *now += by;
    *wall += duration_cast<milliseconds>(by).count();
  }
};

std::vector<std::string> report(RequestTimer&& timer) {
  vq_infra::log::LogCapture capture;
  std::move(timer).report();
  return capture.messages(vq_infra::log::Level::Info);
}

TEST(RequestTimer, ReportsIdOnlyWhenNothingElseIsKnown) {
  ManualClocks clock;
  RequestTimer timer("abc", std::nullopt, std::nullopt, clock.clocks());
  // 5900 µs is reported as 5ms, since the parts below a whole millisecond are dropped.
  clock.advance(5900us);  // whole milliseconds, truncated
  EXPECT_EQ(report(std::move(timer)), std::vector<std::string>{"[ReqTimer] req=abc total=5ms"});
}

TEST(RequestTimer, MarksCountFromTheStartAndKeepTheirOrder) {
  ManualClocks clock;
  // The request was sent 2000 ms before the timer started, so sse_elapsed is 2000 + 351 = 2351 ms.
  const std::int64_t sent = *clock.wall - 2000;
  RequestTimer timer("-", "chat-1", sent, clock.clocks());
  clock.advance(12ms);
  timer.mark("compact");
  clock.advance(328ms);
  // Marks count from the start, not from the previous mark: planning is 12 + 328 = 340 ms.
  timer.mark("planning");
  clock.advance(11ms);
  EXPECT_EQ(report(std::move(timer)),
            std::vector<std::string>{
                "[ReqTimer] req=- chat=chat-1 compact=12ms planning=340ms total=351ms sse_elapsed=2351ms"});
}

TEST(RequestTimer, RequestStartInTheFutureGivesANegativeElapsed) {
  ManualClocks clock;
  // A start 500 ms after the wall clock's current value gives sse_elapsed=-500ms instead of being
  // clamped to zero.
  RequestTimer timer("r", std::nullopt, *clock.wall + 500, clock.clocks());
  EXPECT_EQ(report(std::move(timer)),
            std::vector<std::string>{"[ReqTimer] req=r total=0ms sse_elapsed=-500ms"});
}

}  // namespace
}  // namespace vq_infra::request_timer
