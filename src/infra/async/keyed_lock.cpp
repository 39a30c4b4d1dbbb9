#include "infra/async/keyed_lock.h"

#include <boost/asio/use_awaitable.hpp>

#include "infra/async/blocking.h"

namespace vq_infra {

void KeyedLock::Turn::release() {
  if (!gate_) return;
  gate_->try_receive([](boost::system::error_code) {});
  gate_.reset();
}

std::shared_ptr<KeyedLock::Gate> KeyedLock::gate_for(const std::string& key) {
  std::lock_guard lock(mutex_);
  // Gates of keys nobody holds any more are dropped as they are met.
  std::erase_if(gates_, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = gates_[key];
  if (auto gate = slot.lock()) return gate;
  auto gate = std::make_shared<Gate>(blocking_pool().get_executor(), 1);
  slot = gate;
  return gate;
}

boost::asio::awaitable<KeyedLock::Turn> KeyedLock::acquire(std::string key) {
  auto gate = gate_for(key);
  co_await gate->async_send(boost::system::error_code{}, boost::asio::use_awaitable);
  co_return Turn(std::move(gate));
}

}  // namespace vq_infra
