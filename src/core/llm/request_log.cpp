/*
 * Keeps the process-wide request log behind a reader-writer lock: readers take a shared lock and
 * get a copy of the pointer, while installing a log takes the exclusive lock.
 */
#include "core/llm/request_log.h"

#include <shared_mutex>

namespace vq_core::llm {
namespace {

struct Holder {
  std::shared_mutex mutex;
  std::shared_ptr<LLMRequestLog> log;
};

Holder& holder() {
  static Holder instance;
  return instance;
}

}  // namespace

std::shared_ptr<LLMRequestLog> request_log() {
  std::shared_lock lock(holder().mutex);
  return holder().log;
}

void set_request_log(std::shared_ptr<LLMRequestLog> log) {
  std::unique_lock lock(holder().mutex);
  holder().log = std::move(log);
}

}  // namespace vq_core::llm
