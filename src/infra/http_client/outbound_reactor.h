#pragma once
// One thread that waits on the outbound connections of a set of loops, and
// hands each loop what arrives for it.
//
// An answer sent over loopback wakes the thread waiting for it, and the
// sender pays for that: on a virtual machine waking a sleeping processor is
// dear. Connection loops less than half busy are usually asleep when a model
// gateway's answer comes, so a gateway answering many loops woke a different
// sleeping thread for nearly every answer, and its throughput through the
// relay fell to three quarters of what it serves one busy client. Waited on
// by this one thread, a run of answers wakes it once; it hands each to the
// loop whose caller waits for it, so the waking is paid by this server,
// which has processors to spare, not by the gateway. For the same reason the
// thread stays awake a moment after each event.
//
// Sockets made on `context()` are used from their loops: Asio's reactor
// locks each descriptor, so a loop may start, cancel and close what this
// thread waits on. The loops read and write themselves and have this thread
// only wait (`async_wait`): an asynchronous read or write on such a socket
// that completes at once would still come back through this thread.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include <memory>
#include <optional>
#include <thread>

namespace vq_infra::http_client {

class OutboundReactor : public std::enable_shared_from_this<OutboundReactor> {
 public:
  // Starts the thread.
  static std::shared_ptr<OutboundReactor> start();
  ~OutboundReactor();
  OutboundReactor(const OutboundReactor&) = delete;
  OutboundReactor& operator=(const OutboundReactor&) = delete;

  boost::asio::io_context& context() { return context_; }

  // A socket on `context()`, opened on this thread and handed to the
  // caller's executor: void(error_code, tcp::socket). Asio keeps a record
  // of every descriptor its reactor has known, for reuse, and never frees
  // it. Opened on a loop, a burst of new connections left each record
  // between that loop's short-lived blocks, where it kept their pages
  // resident for good; made here, the records lie together.
  template <typename Token>
  auto async_open(boost::asio::ip::tcp protocol, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, boost::asio::ip::tcp::socket)>(
        [self = shared_from_this(), protocol](auto handler) {
          auto& context = self->context_;
          boost::asio::post(context, [self, protocol, handler = std::move(handler)]() mutable {
            // The reference goes on with the socket and this thread keeps
            // none: let go of last here, the reactor's end would wait for
            // this very thread.
            auto& own_context = self->context_;
            Opened opened{std::move(self), boost::asio::ip::tcp::socket(own_context), {}};
            opened.socket.open(protocol, opened.error);
            auto caller = boost::asio::get_associated_executor(handler);
            boost::asio::dispatch(caller, [handler = std::move(handler), opened = std::move(opened)]() mutable {
              std::move(handler)(opened.error, std::move(opened.socket));
            });
          });
        },
        token);
  }

  // Ends the thread and drops the waits it still held, with the coroutines
  // suspended in them. Called once the loops those coroutines run on have
  // stopped and before they are destroyed: a wait completed later would
  // post to a loop that is gone, and a coroutine dropped later would touch
  // one. Sockets on the context may still be closed afterwards.
  void halt();

 private:
  // A socket on its way to its caller keeps the context it was made on
  // (members end in reverse order: the socket first).
  struct Opened {
    std::shared_ptr<OutboundReactor> reactor;
    boost::asio::ip::tcp::socket socket;
    boost::system::error_code error;
  };

  OutboundReactor();
  void run();

  // A context whose services can be shut down before it is destroyed.
  struct Context : boost::asio::io_context {
    Context() : io_context(1) {}
    using io_context::shutdown;
  };
  Context context_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread thread_;
};

}  // namespace vq_infra::http_client
