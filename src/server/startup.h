#pragma once
// Start-up services that run once before the application is assembled.
#include <boost/asio/awaitable.hpp>

namespace vq_server {

// Git's global settings and ignore file, the tokenizer warm-up, the cost
// estimator and the model request log. Failures are logged inside; only the
// fatal ones end the process.
boost::asio::awaitable<void> init_startup_services();

}  // namespace vq_server
