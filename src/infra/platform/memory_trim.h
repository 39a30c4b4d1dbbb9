#pragma once
// Freed memory that malloc keeps in its arenas stays resident until it is
// asked to give it back. Work that frees a lot at once (a large exchange, a
// torn-down agent session) asks for one trim pass shortly after.
#include <boost/asio/any_io_executor.hpp>

namespace vq_infra::platform {

// Runs malloc_trim on the blocking pool a moment after the call (it walks
// every arena); at most one pass is waiting at a time. False when one
// already was.
bool trim_allocator_soon(const boost::asio::any_io_executor& ex);

}  // namespace vq_infra::platform
