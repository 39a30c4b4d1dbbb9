/*
 * Holds the processes and tunnel handles that a successful start hands over, in one service object
 * per execution context, and gives two timer helpers. keep_running and keep_open reach that object
 * through kept(), which finds it or creates it in the executor's context. On the context's
 * shutdown, the object empties both lists under the lock and lets them go out of scope.
 * wait_at_most races a child's exit against a deadline.
 */
#include "tools/deployment/kept.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <vector>

#include "infra/log/log.h"

namespace vq_tools::deployment {
namespace {

namespace asio = boost::asio;
constexpr const char* kTarget = "vq_tools::deployment::local_ngrok";

// Lives inside the io_context, so its holdings go before the context's
// reactor does: a Child's exit watch is registered there.
class KeptService : public asio::execution_context::service {
 public:
  using key_type = KeptService;
  static inline asio::execution_context::id id;
  explicit KeptService(asio::execution_context& ctx) : service(ctx) {}

  // Can be called from any thread that runs the context, hence the lock shared with the other hold
  // and with shutdown.
  void hold(vq_infra::process::Child child) {
    std::lock_guard lock(mutex_);
    // Reaps those that have ended since, so no zombie waits for shutdown.
    std::erase_if(children_, [](vq_infra::process::Child& c) { return c.try_wait().has_value(); });
    children_.push_back(std::move(child));
  }
  void hold(std::shared_ptr<void> handle) {
    std::lock_guard lock(mutex_);
    handles_.push_back(std::move(handle));
  }

 private:
  // Swapping under the lock and destroying outside it means a Child or handle destructor never
  // runs while mutex_ is held; both lists are destroyed when this function returns.
  void shutdown() override {
    std::vector<vq_infra::process::Child> children;
    std::vector<std::shared_ptr<void>> handles;
    {
      std::lock_guard lock(mutex_);
      children.swap(children_);
      handles.swap(handles_);
    }
    if (!handles.empty()) VQ_INFO(kTarget, "ngrok tunnel shutting down");
  }

  std::mutex mutex_;
  std::vector<vq_infra::process::Child> children_;  // guarded by mutex_
  std::vector<std::shared_ptr<void>> handles_;      // guarded by mutex_
};

// use_service creates the KeptService on first use and returns the same one afterwards, so all
// starts on one io_context share one list.
KeptService& kept(const asio::any_io_executor& ex) {
  return asio::use_service<KeptService>(asio::query(ex, asio::execution::context));
}

}  // namespace

void keep_running(const asio::any_io_executor& ex, vq_infra::process::Child child) { kept(ex).hold(std::move(child)); }

void keep_open(const asio::any_io_executor& ex, std::shared_ptr<void> handle) { kept(ex).hold(std::move(handle)); }

asio::awaitable<void> pause(std::chrono::milliseconds how_long) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(how_long);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<std::optional<vq_infra::process::ExitStatus>> wait_at_most(vq_infra::process::Child& child,
                                                                          std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(limit);
  auto exit = child.wait();
  // as_tuple makes the timer's result a value, so its cancellation when the exit wins does not
  // throw.
  auto deadline = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // The || operator waits for whichever finishes first and cancels the other; the result is a
  // variant with index 0 for the exit and index 1 for the timer.
  auto either = std::move(exit) || std::move(deadline);
  auto first = co_await std::move(either);
  if (first.index() == 1) co_return std::nullopt;
  auto status = std::get<0>(std::move(first));
  // A wait that yields no status still counts as an exit and returns a default ExitStatus, so
  // nullopt means only that the limit passed.
  if (!status) co_return vq_infra::process::ExitStatus{};
  co_return *status;
}

}  // namespace vq_tools::deployment
