#pragma once
// Running a loop's thread so that a loop that has just worked stays awake for
// a moment. A reply often comes a few tens of microseconds after a request
// went out; a thread that went to sleep in between must be woken by the
// sender's kernel, which costs the sender more than looking again for that
// moment costs the loop (most of all on a virtual machine, where waking an
// idle processor stops the sender), and delays the reply's handler.
#include <boost/asio/io_context.hpp>

#include <chrono>

namespace vq_infra::async {

// Runs `io` on the calling thread until it is stopped or out of work, as
// `io.run()` does. After handlers have run it keeps polling for up to
// `awake_after_work` before it sleeps again; zero sleeps at once.
void run_keeping_awake(boost::asio::io_context& io, std::chrono::microseconds awake_after_work);

}  // namespace vq_infra::async
