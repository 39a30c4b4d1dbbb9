#include "infra/http_client/outbound_reactor.h"

#include <pthread.h>

#include <chrono>

namespace vq_infra::http_client {

namespace {

// After its last event the thread keeps looking for the next one this long
// before it sleeps: while answers flow, the next one comes within that time
// and finds the thread awake, so its sender pays for no wake-up at all.
constexpr auto kAwakeAfterWork = std::chrono::microseconds(50);

}  // namespace

std::shared_ptr<OutboundReactor> OutboundReactor::start() {
  return std::shared_ptr<OutboundReactor>(new OutboundReactor());
}

OutboundReactor::OutboundReactor() : work_(context_.get_executor()) {
  thread_ = std::thread([this] {
    ::pthread_setname_np(::pthread_self(), "vq-outbound");
    run();
  });
}

OutboundReactor::~OutboundReactor() { halt(); }

void OutboundReactor::run() {
  using Clock = std::chrono::steady_clock;
  auto last_work = Clock::now();
  while (!context_.stopped()) {
    if (context_.poll() > 0) {
      last_work = Clock::now();
    } else if (Clock::now() - last_work >= kAwakeAfterWork) {
      context_.run_one();  // asleep until the next event
      last_work = Clock::now();
    }
  }
}

void OutboundReactor::halt() {
  work_.reset();
  context_.stop();
  if (thread_.joinable()) thread_.join();
  context_.shutdown();
}

}  // namespace vq_infra::http_client
