#include "infra/process/run.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <csignal>
#include <fcntl.h>
#include <memory>

#include "infra/async/call_on.h"

namespace vq_infra::process {

namespace asio = boost::asio;

std::string CapturedOutput::text(std::string_view marker) const {
  std::string all = head;
  if (truncated()) all += marker;
  all += tail;
  return all;
}

namespace {

using Strand = asio::strand<asio::any_io_executor>;

constexpr int kStreamedPipeBytes = 1024 * 1024;

// Keeps the first half of the cap and a moving window of the last half.
class Capture {
 public:
  explicit Capture(std::size_t cap) : head_cap_(cap - cap / 2), tail_cap_(cap / 2) {}

  void append(const char* data, std::size_t n) {
    out_.total_bytes += n;
    if (out_.head.size() < head_cap_) {
      std::size_t take = std::min(n, head_cap_ - out_.head.size());
      out_.head.append(data, take);
      data += take;
      n -= take;
    }
    if (n == 0) return;
    out_.tail.append(data, n);
    // Trimming only once the window has doubled keeps appends amortised O(1).
    if (out_.tail.size() > 2 * tail_cap_) out_.tail.erase(0, out_.tail.size() - tail_cap_);
  }

  CapturedOutput finish() {
    if (out_.tail.size() > tail_cap_) out_.tail.erase(0, out_.tail.size() - tail_cap_);
    return std::move(out_);
  }

 private:
  std::size_t head_cap_, tail_cap_;
  CapturedOutput out_;
};

enum class Ending { None, Timeout, Cancel };

// State shared by the run and the coroutines it starts; all of it is used on
// one strand.
struct RunState {
  RunState(const Strand& strand, const RunOptions& options)
      : ex(strand), deadline(strand), grace(strand), wake(strand),
        out(options.max_output_bytes), err(options.max_output_bytes), kill_grace(options.kill_grace) {}

  Strand ex;
  Child* child = nullptr;  // valid until `reaped`
  bool reaped = false;
  Ending ending = Ending::None;
  asio::steady_timer deadline, grace;
  asio::steady_timer wake;  // cancelled whenever a helper coroutine finishes
  int readers = 0;          // stdout and stderr readers still running
  int helpers = 0;          // readers and the stdin writer still running
  bool stop_reading = false;
  Capture out, err;
  std::chrono::milliseconds kill_grace;

  void helper_done(bool reader) {
    --helpers;
    if (reader) --readers;
    wake.cancel();
  }
};

asio::awaitable<void> escalate(std::shared_ptr<RunState> st) {
  st->grace.expires_after(st->kill_grace);
  auto [ec] = co_await st->grace.async_wait(asio::as_tuple(asio::use_awaitable));
  if (!ec && !st->reaped) st->child->kill_tree(SIGKILL);
}

void request_end(const std::shared_ptr<RunState>& st, Ending why) {
  if (st->ending != Ending::None || st->reaped) return;
  st->ending = why;
  // Whatever of the tree outlives the child is killed before it is reaped.
  st->child->end_tree_on_exit(true);
  st->child->kill_tree(SIGTERM);
  asio::co_spawn(st->ex, escalate(st), asio::detached);
}

asio::awaitable<void> end_at_deadline(std::shared_ptr<RunState> st, std::chrono::milliseconds timeout) {
  st->deadline.expires_after(timeout);
  auto [ec] = co_await st->deadline.async_wait(asio::as_tuple(asio::use_awaitable));
  if (!ec) request_end(st, Ending::Timeout);
}

asio::awaitable<void> drain(asio::posix::stream_descriptor& pipe, std::shared_ptr<RunState> st, Capture& into,
                            std::function<void(std::string_view)> handler = {}) {
  std::array<char, 65536> buffer;
  while (!st->stop_reading) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (handler) {
      if (n > 0) handler(std::string_view(buffer.data(), n));
    } else {
      into.append(buffer.data(), n);
    }
    if (ec) break;
  }
  st->helper_done(true);
}

asio::awaitable<void> feed(Child& child, std::shared_ptr<RunState> st, std::string text) {
  // A child that exits without reading its input is not an error of the run.
  (void)co_await child.write_stdin(text);
  child.close_stdin();
  st->helper_done(false);
}

// Waits on `st->wake` until `done()` holds or `until` passes.
template <class Done>
asio::awaitable<void> wait_until(RunState& st, Done done, asio::steady_timer::time_point until) {
  while (!done() && asio::steady_timer::clock_type::now() < until) {
    st.wake.expires_at(until);
    co_await st.wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<std::expected<RunOutput, ProcessError>> run_on(Strand ex, std::vector<std::string> argv,
                                                               RunOptions options) {
  // The run must go on after a cancellation until the tree is ended.
  co_await asio::this_coro::throw_if_cancelled(false);
  if (options.stop.stop_requested())
    co_return std::unexpected(ProcessError{ProcessError::Kind::Cancelled, "the run was cancelled before it started"});

  SpawnOptions spawn{.argv = std::move(argv),
                     .cwd = options.cwd,
                     .env = std::move(options.env),
                     .stdin_ = options.stdin_text ? Stdio::pipe() : Stdio::null(),
                     .stdout_ = Stdio::pipe(),
                     .stderr_ = Stdio::pipe(),
                     .new_session = options.new_session,
                     .kill_grace = options.kill_grace};
  auto child = Child::spawn(ex, std::move(spawn));
  if (!child) co_return std::unexpected(child.error());

  auto st = std::make_shared<RunState>(ex, options);
  st->child = &*child;
  st->readers = st->helpers = 2;
  if (options.on_stdout) {
    // Each chunk is worked on as it comes, which may fall behind a fast
    // writer for a moment: a larger pipe lets the program go on meanwhile
    // rather than wait on a full one (best effort).
    ::fcntl(child->stdout_pipe()->native_handle(), F_SETPIPE_SZ, kStreamedPipeBytes);
  }
  asio::co_spawn(ex, drain(*child->stdout_pipe(), st, st->out, std::move(options.on_stdout)), asio::detached);
  asio::co_spawn(ex, drain(*child->stderr_pipe(), st, st->err), asio::detached);
  if (options.stdin_text) {
    ++st->helpers;
    asio::co_spawn(ex, feed(*child, st, std::move(*options.stdin_text)), asio::detached);
  }
  if (options.timeout) asio::co_spawn(ex, end_at_deadline(st, *options.timeout), asio::detached);
  std::stop_callback on_stop(options.stop, [st] {
    asio::post(st->ex, [st] { request_end(st, Ending::Cancel); });
  });

  ExitStatus status;
  while (true) {
    // A cancellation that arrived while no wait was pending is only recorded.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
      request_end(st, Ending::Cancel);
    auto exited = co_await child->wait();
    if (exited) {
      status = *exited;
      break;
    }
    request_end(st, Ending::Cancel);  // the wait was cancelled through our slot
  }
  st->reaped = true;
  st->deadline.cancel();
  st->grace.cancel();

  // Read what the child left in the pipes; a grandchild that holds them open
  // gets `drain_after_exit` and no more.
  co_await wait_until(*st, [&] { return st->readers == 0; },
                      asio::steady_timer::clock_type::now() + options.drain_after_exit);
  st->stop_reading = true;
  for (auto* pipe : {child->stdin_pipe(), child->stdout_pipe(), child->stderr_pipe()})
    if (pipe) pipe->cancel();
  co_await wait_until(*st, [&] { return st->helpers == 0; }, asio::steady_timer::time_point::max());

  if (st->ending == Ending::Cancel)
    co_return std::unexpected(ProcessError{ProcessError::Kind::Cancelled, "the run was cancelled and its processes ended"});
  co_return RunOutput{.status = status,
                      .stdout_ = st->out.finish(),
                      .stderr_ = st->err.finish(),
                      .timed_out = st->ending == Ending::Timeout};
}

}  // namespace

asio::awaitable<std::expected<RunOutput, ProcessError>> run(std::vector<std::string> argv, RunOptions options) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // Named first: g++ 12 mishandles temporaries inside an awaited expression.
  auto task = run_on(strand, std::move(argv), std::move(options));
  co_return co_await vq_infra::async::call_on(strand, std::move(task));
}

}  // namespace vq_infra::process
