#pragma once
// An executor whose handlers run one at a time, for state that a task and
// whoever cancels it both touch without a lock.
#include <boost/asio/any_io_executor.hpp>

namespace vq_infra::async {

// `ex` itself when it already runs handlers one at a time: a strand, or a
// context made for one thread (concurrency hint 1, as the server's connection
// loops are, each run by its own thread). Else a new strand on `ex`. A strand
// where none is needed is not free: besides its own state, every work guard
// and every pending operation's handler on it copies a wrapped executor too
// big to be kept in place.
boost::asio::any_io_executor serial_executor(const boost::asio::any_io_executor& ex);

}  // namespace vq_infra::async
