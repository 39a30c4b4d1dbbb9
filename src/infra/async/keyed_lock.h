#pragma once
// One-at-a-time sections per key (a repository, a file) for coroutines: a
// holder keeps its turn across co_awaits, and waiters suspend instead of
// blocking a thread.
//
//   static KeyedLock locks;
//   auto turn = co_await locks.acquire(repo_key);  // held until `turn` goes
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace vq_infra {

class KeyedLock {
  // A channel of one slot: sending takes the turn, receiving gives it back.
  using Gate = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

 public:
  class Turn {
   public:
    Turn() = default;
    explicit Turn(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
    Turn(Turn&&) noexcept = default;
    Turn& operator=(Turn&& o) noexcept {
      if (this != &o) {
        release();
        gate_ = std::move(o.gate_);
      }
      return *this;
    }
    ~Turn() { release(); }

   private:
    void release();
    std::shared_ptr<Gate> gate_;
  };

  // Waits for the key's turn; the turn is held until the answer is dropped.
  boost::asio::awaitable<Turn> acquire(std::string key);

 private:
  std::shared_ptr<Gate> gate_for(const std::string& key);

  std::mutex mutex_;  // guards gates_
  std::unordered_map<std::string, std::weak_ptr<Gate>> gates_;
};

}  // namespace vq_infra
