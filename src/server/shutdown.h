#pragma once
// The one-way shutdown signal shared by the shutdown endpoint, Ctrl+C, the
// parent-process watcher, graceful serving and the forced exit.
#include "server/http/message.h"

#include <boost/asio/io_context.hpp>

#include <memory>

namespace vq_server {

class ShutdownHandle {
 public:
  ShutdownHandle();
  // Sets the signal and wakes every waiter; callable from any thread, any number of times.
  void trigger() const;
  bool triggered() const;
  // Completes once the signal is set (at once when it already is).
  asio::awaitable<void> wait() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// POST /api/system/shutdown.
http::Handler shutdown_handler(ShutdownHandle handle);
// Ctrl+C: one interrupt triggers the shutdown.
asio::awaitable<void> ctrl_c_listener(ShutdownHandle handle);
// Polls every 2 s for the parent process and triggers when it is gone.
asio::awaitable<void> parent_process_watcher(int parent_pid, ShutdownHandle handle);
// At the signal asks every child process group and terminal session the
// server started to end; 200 ms later kills what is left of them and ends the
// process with status 0 whatever the drain reached.
asio::awaitable<void> force_exit_after_shutdown(ShutdownHandle handle);
// Signals every child process group and terminal session still running:
// politely (SIGTERM, SIGHUP) or with SIGKILL.
void end_child_processes(bool force);

}  // namespace vq_server
