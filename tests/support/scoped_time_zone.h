#pragma once
// Runs a test with the process's local time zone set to one far from UTC, so
// text that must be UTC but is written in local time shows up as a wrong hour.
// The zone is set through TZ and tzset() here, so a test run needs nothing
// from its environment; the previous zone comes back when the test ends.
#include <time.h>

#include <ctime>
#include <optional>
#include <string>

#include "support/scoped_env.h"

namespace vq_test {

class ScopedTimeZone {
 public:
  // Asia/Shanghai: eight hours east of UTC, no summer time. The POSIX form is
  // the same zone for a host without tzdata.
  explicit ScopedTimeZone(const std::string& zone = "Asia/Shanghai") {
    env_.emplace().set("TZ", zone);
    ::tzset();
    if (offset_seconds() == 0 && zone == "Asia/Shanghai") {
      env_->set("TZ", "CST-8");
      ::tzset();
    }
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;
  ~ScopedTimeZone() {
    env_.reset();
    ::tzset();
  }

  // The local zone's offset from UTC now, in seconds (non-zero once set).
  static long offset_seconds() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local.tm_gmtoff;
  }

 private:
  std::optional<ScopedEnv> env_;
};

}  // namespace vq_test
