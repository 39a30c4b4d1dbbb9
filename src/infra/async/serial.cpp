/*
 * Returns the given executor when a strand or a one-thread scheduler already runs its handlers one
 * at a time, and a new strand on it otherwise.
 */
#include "infra/async/serial.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace vq_infra::async {

namespace asio = boost::asio;

namespace {

bool single_threaded(const asio::any_io_executor& ex) {
  auto& context = asio::query(ex, asio::execution::context_as<asio::execution_context&>);
  using Scheduler = asio::detail::scheduler;
  // has_service is checked first, so asking does not add a scheduler to a context that has none.
  return asio::has_service<Scheduler>(context) && asio::use_service<Scheduler>(context).concurrency_hint() == 1;
}

}  // namespace

asio::any_io_executor serial_executor(const asio::any_io_executor& ex) {
  if (ex.target<asio::strand<asio::io_context::executor_type>>() || ex.target<asio::strand<asio::any_io_executor>>() ||
      single_threaded(ex))
    return ex;
  return asio::make_strand(ex);
}

}  // namespace vq_infra::async
