#pragma once
// Easy handles of ended transfers, reset for the next ones.

#include <curl/curl.h>

#include <cstddef>
#include <mutex>
#include <vector>

namespace vq_infra::http_client {

// A new handle costs a large zeroed allocation and its setup on every
// request, so ended ones are kept for the next. Only a few: a transfer that
// ends is soon followed by the next, and a burst of hundreds at once must not
// leave hundreds of handles behind it, each pinning heap pages that the
// burst's other memory gave back. Shared by a loop and its transfers, which
// may outlive it; used from any thread.
class SpareHandles {
 public:
  static constexpr std::size_t kKept = 16;

  SpareHandles() = default;
  SpareHandles(const SpareHandles&) = delete;
  SpareHandles& operator=(const SpareHandles&) = delete;
  ~SpareHandles() {
    for (CURL* easy : spare_) curl_easy_cleanup(easy);
  }

  CURL* take() {
    {
      std::lock_guard lock(mutex_);
      if (!spare_.empty()) {
        CURL* easy = spare_.back();
        spare_.pop_back();
        return easy;
      }
    }
    return curl_easy_init();
  }

  // `easy` is in no multi handle any more.
  void give_back(CURL* easy) {
    curl_easy_reset(easy);
    {
      std::lock_guard lock(mutex_);
      if (spare_.size() < kKept) {
        spare_.push_back(easy);
        return;
      }
    }
    curl_easy_cleanup(easy);
  }

  std::size_t kept() const {
    std::lock_guard lock(mutex_);
    return spare_.size();
  }

 private:
  mutable std::mutex mutex_;  // guards spare_
  std::vector<CURL*> spare_;
};

}  // namespace vq_infra::http_client
