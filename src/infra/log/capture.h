#pragma once
// Records log events for tests that check what a component logged. While a
// capture is alive every event, whatever its level, is recorded (the outputs
// still apply the filter).
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "infra/log/log.h"

namespace vq_infra::log {

struct CapturedEvent {
  Level level;
  std::string target;
  std::string message;
};

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedEvent> events() const;
  // The messages at `level`, in order.
  std::vector<std::string> messages(Level level) const;

 private:
  friend void record_capture(Level, std::string_view, std::string_view);
  mutable std::mutex mutex_;
  std::vector<CapturedEvent> events_;
};

bool capture_active();
void record_capture(Level level, std::string_view target, std::string_view message);

}  // namespace vq_infra::log
