#include "infra/async/blocking.h"

#include <algorithm>
#include <thread>

namespace vq_infra {

asio::thread_pool& blocking_pool() {
  // Sized for waiting work (process waits, fsync) rather than CPU work.
  static asio::thread_pool pool(std::max(8u, 4 * std::thread::hardware_concurrency()));
  return pool;
}

}  // namespace vq_infra
