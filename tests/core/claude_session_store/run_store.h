#pragma once
// Runs one store operation to completion, on two threads as the server does.
#include <boost/asio/awaitable.hpp>

#include "support/run_async.h"

namespace vq_core::claude_session_store::testing {

template <class T>
T run(boost::asio::awaitable<T> task) {
  return vq_test::run_async(std::move(task), 2);
}

}  // namespace vq_core::claude_session_store::testing
