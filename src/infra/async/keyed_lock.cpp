#include "infra/async/keyed_lock.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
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
  boost::system::error_code ec;
  co_await gate->async_send(boost::system::error_code{}, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  // The send leaves its cancellation handler in the caller's slot, pointing
  // at the gate; the gate goes with the last turn, and a later cancellation
  // of the caller (while it waits on something that uses no slot) would
  // reach through that handler into freed memory.
  (co_await boost::asio::this_coro::cancellation_state).slot().clear();
  if (ec) throw boost::system::system_error(ec);
  co_return Turn(std::move(gate));
}

}  // namespace vq_infra
