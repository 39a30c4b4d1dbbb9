#include "infra/redis/connection.h"

// sds.h has no C++ linkage block of its own and the other headers include it.
extern "C" {
#include <hiredis/sds.h>
}
#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>

#include "infra/async/serial.h"
#include "infra/async/unbounded_channel.h"

namespace vq_infra::redis {

namespace asio = boost::asio;

namespace {

// A completion handler of any type behind one interface, resumed on its own
// executor (never inside a hiredis callback).
template <class R>
struct Completion {
  virtual ~Completion() = default;
  virtual void complete(R result) = 0;
};

template <class R, class Handler>
struct CompletionOf final : Completion<R> {
  explicit CompletionOf(Handler h) : handler(std::move(h)) {}
  void complete(R result) override {
    auto ex = asio::get_associated_executor(handler);
    asio::post(ex, [h = std::move(handler), r = std::move(result)]() mutable { std::move(h)(std::move(r)); });
  }
  Handler handler;
};

RedisReply convert(const redisReply* r) {
  RedisReply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.type = RedisReply::Type::String;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = RedisReply::Type::Status;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = RedisReply::Type::Integer;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = RedisReply::Type::Array;
      out.elements.reserve(r->elements);
      for (std::size_t i = 0; i < r->elements; ++i) out.elements.push_back(convert(r->element[i]));
      break;
    default:
      break;
  }
  return out;
}

std::string context_error(const redisAsyncContext* ac) {
  if (ac && ac->err && ac->errstr[0] != '\0') return ac->errstr;
  return "connection closed";
}

RedisResult to_result(const redisAsyncContext* ac, void* raw) {
  auto* r = static_cast<redisReply*>(raw);
  if (!r) return std::unexpected(context_error(ac));
  if (r->type == REDIS_REPLY_ERROR) return std::unexpected(std::string(r->str, r->len));
  return convert(r);
}

// The caller waiting for one command's replies (or one pipeline's, a
// connect, a subscription's confirmation). The hiredis callback, the
// caller's cancellation and the time limit all run on the strand; whichever
// comes first completes it, and the others find it done.
template <class R>
struct Waiter {
  std::unique_ptr<Completion<R>> completion;
  std::optional<asio::steady_timer> deadline;  // strand only

  bool pending() const { return completion != nullptr; }
  void complete(R result) {
    if (deadline) deadline->cancel();
    if (auto c = std::move(completion)) c->complete(std::move(result));
  }
};

std::string timed_out(std::chrono::milliseconds limit) {
  return "Redis did not answer within " + std::to_string(limit.count()) + " ms";
}

struct PendingCommand {
  std::shared_ptr<Waiter<RedisResult>> waiter;
};

// The commands of one pipeline: completed when the last reply is in.
struct PendingBatch {
  std::shared_ptr<Waiter<std::vector<RedisResult>>> waiter;
  std::vector<RedisResult> results;
  std::size_t remaining = 0;

  // Records one reply; true when it was the last (the batch is then finished).
  bool record(std::size_t index, RedisResult result) {
    results[index] = std::move(result);
    return finish_one();
  }
  bool finish_one() {
    if (--remaining != 0) return false;
    waiter->complete(std::move(results));
    return true;
  }
};

// hiredis keeps its reader's buffer, grown to the largest reply read so far,
// for the connection's whole life, and an idle connection (a blocked read, a
// subscriber) is most of what a held session has. Once every byte read has
// been parsed the buffer holds nothing needed (a reply still half read keeps
// its finished parts in the reader's own objects), so it is let go of.
constexpr std::size_t kKeptReadBuffer = 64;

void release_read_buffer(redisContext* c) {
  redisReader* r = c->reader;
  if (!r || !r->buf || r->pos != r->len || sdsalloc(r->buf) <= kKeptReadBuffer) return;
  sds empty = sdsempty();
  if (!empty) return;
  sdsfree(r->buf);
  r->buf = empty;
  r->pos = r->len = 0;
}

struct BatchEntry {
  PendingBatch* batch;
  std::size_t index;
};

// hiredis wants each command as an array of pointers and lengths.
struct Argv {
  explicit Argv(const std::vector<std::string>& args) {
    for (const auto& a : args) {
      ptrs.push_back(a.data());
      lens.push_back(a.size());
    }
  }
  std::vector<const char*> ptrs;
  std::vector<std::size_t> lens;
};

using VoidResult = std::expected<void, std::string>;

}  // namespace

// One subscriber of a channel. Strand only, apart from `messages`, which any
// thread may read.
struct ChannelListener {
  explicit ChannelListener(const asio::any_io_executor& ex) : messages(ex) {}

  vq_infra::async::UnboundedChannel<std::string> messages;
  std::function<void(std::optional<std::string>)> fn;  // takes the messages instead of `messages`
  std::shared_ptr<Waiter<VoidResult>> confirmed;       // until Redis has confirmed the subscription
  bool left = false;                                   // its subscription is gone

  void deliver(std::string message) {
    if (fn)
      fn(std::move(message));
    else
      messages.push(std::move(message));
  }
  void end(const std::string& why = "connection closed") {
    if (auto waiter = std::move(confirmed)) waiter->complete(std::unexpected(why));
    messages.close();
    if (auto f = std::exchange(fn, nullptr)) f(std::nullopt);
  }
};

namespace {

// The subscribers of one channel. Redis confirms each SUBSCRIBE in the order
// they were sent, and a subscriber hears only what was published after its
// own confirmation, as on a connection of its own.
struct ChannelMembers {
  std::vector<std::shared_ptr<ChannelListener>> unconfirmed;  // in the order their SUBSCRIBEs went out
  std::vector<std::shared_ptr<ChannelListener>> confirmed;

  bool anyone_left_listening() const {
    return !confirmed.empty() ||
           std::any_of(unconfirmed.begin(), unconfirmed.end(), [](const auto& l) { return !l->left; });
  }
};

}  // namespace

struct RedisConnection::Impl : std::enable_shared_from_this<Impl> {
  Impl(const asio::any_io_executor& ex, std::chrono::milliseconds limit)
      : strand(vq_infra::async::serial_executor(ex)), descriptor(strand), timeout(limit) {}
  ~Impl() { free_context(); }

  // Runs the connection's handlers one at a time: the caller's own executor
  // when its context has one thread (an HTTP connection loop), else a strand.
  asio::any_io_executor strand;
  asio::posix::stream_descriptor descriptor;
  redisAsyncContext* ac = nullptr;  // strand only; null once hiredis let go of it
  bool reading = false, read_armed = false, writing = false, write_armed = false;
  std::atomic<bool> open{false};
  const std::chrono::milliseconds timeout;  // of every exchange
  std::shared_ptr<Waiter<VoidResult>> connect_waiter;
  std::atomic<bool> shared{false};  // a cancelled command leaves the connection open
  std::atomic<bool> stalled{false};  // a subscription went unconfirmed within the limit
  std::map<std::string, ChannelMembers, std::less<>> channels;  // strand only

  // The connection has ended: every subscriber hears its end, and one still
  // waiting for its confirmation hears why.
  void end_channels(const std::string& why = "connection closed") {
    auto ended = std::move(channels);
    channels.clear();
    for (auto& [name, members] : ended) {
      for (auto& l : members.unconfirmed) l->end(why);
      for (auto& l : members.confirmed) l->end(why);
    }
  }

  void join(const std::string& channel, std::shared_ptr<ChannelListener> listener) {
    if (!ac || !open) {
      listener->end();
      return;
    }
    const char* argv[] = {"SUBSCRIBE", channel.data()};
    const std::size_t lens[] = {9, channel.size()};
    if (redisAsyncCommandArgv(ac, &Impl::on_subscription, nullptr, 2, argv, lens) != REDIS_OK) {
      listener->end();
      return;
    }
    channels[channel].unconfirmed.push_back(std::move(listener));
  }

  // UNSUBSCRIBE goes out when the channel's last subscriber leaves; one whose
  // SUBSCRIBE is still unconfirmed stays on the list until its confirmation.
  void leave(const std::string& channel, const std::shared_ptr<ChannelListener>& listener) {
    listener->left = true;
    listener->fn = nullptr;
    auto it = channels.find(channel);
    if (it == channels.end()) return;
    std::erase(it->second.confirmed, listener);
    if (it->second.anyone_left_listening()) return;
    if (it->second.unconfirmed.empty()) channels.erase(it);
    if (!ac || !open) return;
    const char* argv[] = {"UNSUBSCRIBE", channel.data()};
    const std::size_t lens[] = {11, channel.size()};
    redisAsyncCommandArgv(ac, nullptr, nullptr, 2, argv, lens);
  }

  void confirm(std::string_view channel) {
    auto it = channels.find(channel);
    if (it == channels.end() || it->second.unconfirmed.empty()) return;
    auto listener = std::move(it->second.unconfirmed.front());
    it->second.unconfirmed.erase(it->second.unconfirmed.begin());
    if (!listener->left) {
      it->second.confirmed.push_back(listener);
      if (auto waiter = std::move(listener->confirmed)) waiter->complete({});
    } else if (it->second.unconfirmed.empty() && it->second.confirmed.empty()) {
      channels.erase(it);
    }
  }

  void publish_to(std::string_view channel, std::string_view payload) {
    auto it = channels.find(channel);
    if (it == channels.end()) return;
    auto listeners = it->second.confirmed;  // a listener may leave while it hears
    for (auto& l : listeners)
      if (!l->left) l->deliver(std::string(payload));
  }

  void free_context() {
    if (!ac) return;
    redisAsyncContext* c = ac;
    redisAsyncFree(c);  // runs every pending callback with no reply, then cleanup
    ac = nullptr;
    open = false;
  }

  // Ends the connection with a reset: what Redis has not read yet is
  // dropped, so a command given up on never runs late.
  void reset() {
    if (ac && ac->c.fd >= 0) {
      const linger now{1, 0};
      ::setsockopt(ac->c.fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    }
    free_context();
  }

  // What a time limit that ran out does to a command: resets the connection.
  std::function<void()> resetter() {
    return [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->reset();
    };
  }

  // Completes `waiter` with `timed_out` and runs `on_expiry` once `limit` has
  // passed without another completion. Strand only.
  template <class R, class OnExpiry>
  void watch(const std::shared_ptr<Waiter<R>>& waiter, std::chrono::milliseconds limit, R timed_out,
             OnExpiry on_expiry) {
    if (limit == RedisConnection::kNoLimit || !waiter->pending()) return;
    waiter->deadline.emplace(strand, limit);
    waiter->deadline->async_wait([w = std::weak_ptr<Waiter<R>>(waiter), timed_out = std::move(timed_out),
                                  on_expiry = std::move(on_expiry)](boost::system::error_code ec) mutable {
      if (ec) return;
      auto waiter = w.lock();
      if (!waiter || !waiter->pending()) return;
      waiter->complete(std::move(timed_out));
      on_expiry();
    });
  }

  void arm_read() {
    if (read_armed || !ac) return;
    read_armed = true;
    descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                          [self = shared_from_this()](boost::system::error_code ec) {
                            self->read_armed = false;
                            if (ec || !self->ac || !self->reading) return;
                            redisAsyncHandleRead(self->ac);
                            if (self->ac) release_read_buffer(&self->ac->c);
                            if (self->ac && self->reading) self->arm_read();
                          });
  }
  void arm_write() {
    if (write_armed || !ac) return;
    write_armed = true;
    descriptor.async_wait(asio::posix::stream_descriptor::wait_write,
                          [self = shared_from_this()](boost::system::error_code ec) {
                            self->write_armed = false;
                            if (ec || !self->ac || !self->writing) return;
                            redisAsyncHandleWrite(self->ac);
                            if (self->ac && self->writing) self->arm_write();
                          });
  }

  // hiredis event hooks (called on the strand, from inside hiredis).
  static void add_read(void* p) {
    auto* self = static_cast<Impl*>(p);
    self->reading = true;
    self->arm_read();
  }
  static void del_read(void* p) { static_cast<Impl*>(p)->reading = false; }
  static void add_write(void* p) {
    auto* self = static_cast<Impl*>(p);
    self->writing = true;
    self->arm_write();
  }
  static void del_write(void* p) { static_cast<Impl*>(p)->writing = false; }
  static void cleanup(void* p) {
    auto* self = static_cast<Impl*>(p);
    self->reading = self->writing = false;
    boost::system::error_code ignored;
    self->descriptor.cancel(ignored);
    if (self->descriptor.is_open()) self->descriptor.release();  // hiredis closes the socket
  }

  static void on_connect(const redisAsyncContext* c, int status) {
    auto* self = static_cast<Impl*>(c->data);
    if (status != REDIS_OK) {
      self->ac = nullptr;  // hiredis frees a context whose connect failed
      self->end_channels();
    } else {
      self->open = true;
    }
    if (auto waiter = std::move(self->connect_waiter)) {
      if (status == REDIS_OK)
        waiter->complete({});
      else
        waiter->complete(std::unexpected(context_error(c)));
    }
  }
  // hiredis ends the connection on an error reply nobody waits for, such as
  // Redis refusing a SUBSCRIBE (a channel its access rules deny); the
  // reply's text is the reason.
  static std::string why_ended(const redisAsyncContext* c) {
    if (c->err == 0) return "connection closed";
    return "connection closed: " + std::string(c->errstr);
  }
  static void on_disconnect(const redisAsyncContext* c, int) {
    auto* self = static_cast<Impl*>(c->data);
    self->ac = nullptr;
    self->open = false;
    self->end_channels(why_ended(c));
  }
  static void on_reply(redisAsyncContext* c, void* reply, void* privdata) {
    std::unique_ptr<PendingCommand> pending(static_cast<PendingCommand*>(privdata));
    pending->waiter->complete(to_result(c, reply));
  }
  static void on_batch_reply(redisAsyncContext* c, void* reply, void* privdata) {
    std::unique_ptr<BatchEntry> entry(static_cast<BatchEntry*>(privdata));
    if (entry->batch->record(entry->index, to_result(c, reply))) delete entry->batch;
  }
  // Every reply of subscriber mode, for all channels: confirmations and
  // messages; no reply when the connection ends.
  static void on_subscription(redisAsyncContext* c, void* reply, void*) {
    auto* self = static_cast<Impl*>(c->data);
    auto* r = static_cast<redisReply*>(reply);
    if (!r) {
      self->end_channels(why_ended(c));
      return;
    }
    if (r->type != REDIS_REPLY_ARRAY || r->elements < 3 || r->element[0]->type != REDIS_REPLY_STRING ||
        r->element[1]->type != REDIS_REPLY_STRING)
      return;
    const std::string_view kind(r->element[0]->str, r->element[0]->len);
    const std::string_view channel(r->element[1]->str, r->element[1]->len);
    if (kind == "subscribe")
      self->confirm(channel);
    else if (kind == "message" && r->element[2]->type == REDIS_REPLY_STRING)
      self->publish_to(channel, std::string_view(r->element[2]->str, r->element[2]->len));
  }

  // Issues one command on the strand; completes `waiter` with its reply.
  void issue(std::vector<std::string> args, std::shared_ptr<Waiter<RedisResult>> waiter) {
    if (!waiter->pending()) return;  // given up before it was sent
    if (!ac || !open) {
      waiter->complete(std::unexpected(std::string("connection closed")));
      return;
    }
    Argv argv(args);
    auto* pending = new PendingCommand{waiter};
    if (redisAsyncCommandArgv(ac, &Impl::on_reply, pending, static_cast<int>(argv.ptrs.size()), argv.ptrs.data(),
                              argv.lens.data()) != REDIS_OK) {
      delete pending;
      waiter->complete(std::unexpected(context_error(ac)));
    }
  }

  // Issues several commands in one go on the strand: hiredis writes them out
  // together, so they cost one round trip.
  void issue_batch(std::vector<std::vector<std::string>> commands,
                   std::shared_ptr<Waiter<std::vector<RedisResult>>> waiter) {
    if (!waiter->pending()) return;  // given up before it was sent
    auto* batch = new PendingBatch{std::move(waiter), std::vector<RedisResult>(commands.size()),
                                   commands.size() + 1};  // +1: held until every command is issued
    for (std::size_t i = 0; i < commands.size(); ++i) {
      if (!ac || !open) {
        batch->record(i, std::unexpected(std::string("connection closed")));
        continue;
      }
      Argv argv(commands[i]);
      auto* entry = new BatchEntry{batch, i};
      if (redisAsyncCommandArgv(ac, &Impl::on_batch_reply, entry, static_cast<int>(argv.ptrs.size()),
                                argv.ptrs.data(), argv.lens.data()) != REDIS_OK) {
        delete entry;
        batch->record(i, std::unexpected(context_error(ac)));
      }
    }
    // Lets go of the hold: completes the batch when no reply is still due.
    if (batch->finish_one()) delete batch;
  }
};

namespace {

template <class R, class Init>
asio::awaitable<R> initiate(Init init) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
      [init = std::move(init)](auto handler) mutable {
        init(std::unique_ptr<Completion<R>>(new CompletionOf<R, decltype(handler)>(std::move(handler))));
      },
      asio::use_awaitable);
}

// A command cancelled before its reply came ends the connection (the reply
// cannot be taken back), unless the connection is shared: then only the
// caller stops waiting, with `cancelled` as its result, and the reply is
// dropped when it comes.
template <class R>
void on_cancel(const std::shared_ptr<RedisConnection::Impl>& impl, const std::shared_ptr<Waiter<R>>& waiter,
               asio::cancellation_slot slot, R cancelled) {
  if (!slot.is_connected()) return;
  slot.assign([weak = std::weak_ptr<RedisConnection::Impl>(impl), waiter,
               cancelled = std::move(cancelled)](asio::cancellation_type) mutable {
    if (auto i = weak.lock())
      asio::post(i->strand, [i, waiter, cancelled = std::move(cancelled)]() mutable {
        if (!waiter->pending()) return;
        if (i->shared)
          waiter->complete(std::move(cancelled));
        else
          i->free_context();
      });
  });
}

// The result of a command (or the `n` of a pipeline) given up on with `text`.
template <class R>
R failed_with(const std::string& text, std::size_t n) {
  if constexpr (std::is_same_v<R, RedisResult>)
    return std::unexpected(text);
  else
    return R(n, std::unexpected(text));
}

// Starts `issue` on the connection's strand for an awaiting coroutine; `n`
// results are due, and the reply has `limit` to come.
template <class R, class Issue>
asio::awaitable<R> start(std::shared_ptr<RedisConnection::Impl> impl, std::size_t n, std::chrono::milliseconds limit,
                         Issue issue) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
      [impl = std::move(impl), n, limit, issue = std::move(issue)](auto handler) mutable {
        auto waiter = std::make_shared<Waiter<R>>();
        on_cancel(impl, waiter, asio::get_associated_cancellation_slot(handler), failed_with<R>("cancelled", n));
        waiter->completion.reset(new CompletionOf<R, decltype(handler)>(std::move(handler)));
        asio::dispatch(impl->strand, [impl, waiter, n, limit, issue = std::move(issue)]() mutable {
          impl->watch(waiter, limit, failed_with<R>(timed_out(limit), n), impl->resetter());
          issue(*impl, std::move(waiter));
        });
      },
      asio::use_awaitable);
}

}  // namespace

asio::awaitable<std::expected<std::shared_ptr<RedisConnection>, std::string>> RedisConnection::connect(
    asio::any_io_executor ex, RedisSettings settings) {
  auto impl = std::make_shared<Impl>(ex, settings.timeout);
  auto opening = initiate<VoidResult>([impl, host = settings.host, port = settings.port](auto completion) {
    asio::dispatch(impl->strand, [impl, host, port, completion = std::move(completion)]() mutable {
      redisAsyncContext* c = redisAsyncConnect(host.c_str(), port);
      if (!c || c->err) {
        std::string error = c ? c->errstr : "cannot allocate a Redis context";
        if (c) redisAsyncFree(c);
        completion->complete(std::unexpected(std::move(error)));
        return;
      }
      impl->ac = c;
      c->data = impl.get();
      c->ev.data = impl.get();
      c->ev.addRead = &Impl::add_read;
      c->ev.delRead = &Impl::del_read;
      c->ev.addWrite = &Impl::add_write;
      c->ev.delWrite = &Impl::del_write;
      c->ev.cleanup = &Impl::cleanup;
      boost::system::error_code ec;
      impl->descriptor.assign(c->c.fd, ec);
      if (ec) {
        impl->free_context();
        completion->complete(std::unexpected("cannot watch the Redis socket: " + ec.message()));
        return;
      }
      auto waiter = std::make_shared<Waiter<VoidResult>>();
      waiter->completion = std::move(completion);
      impl->connect_waiter = waiter;
      impl->watch(waiter, impl->timeout, VoidResult(std::unexpected(timed_out(impl->timeout))), impl->resetter());
      redisAsyncSetConnectCallback(c, &Impl::on_connect);
      redisAsyncSetDisconnectCallback(c, &Impl::on_disconnect);
      Impl::add_write(impl.get());  // the connect completes when the socket turns writable
    });
  });
  auto connected = co_await std::move(opening);
  if (!connected) co_return std::unexpected(connected.error());
  std::shared_ptr<RedisConnection> connection(new RedisConnection(impl));
  if (settings.password) {
    std::vector<std::string> args{"AUTH", *settings.password};
    auto auth = co_await connection->command(std::move(args));
    if (!auth) co_return std::unexpected(auth.error());
  }
  if (settings.database != 0) {
    std::vector<std::string> args{"SELECT", std::to_string(settings.database)};
    auto select = co_await connection->command(std::move(args));
    if (!select) co_return std::unexpected(select.error());
  }
  co_return connection;
}

RedisConnection::~RedisConnection() { close(); }

void RedisConnection::close() {
  asio::dispatch(impl_->strand, [impl = impl_] { impl->free_context(); });
}

bool RedisConnection::is_open() const { return impl_->open.load(); }

bool RedisConnection::fit_to_share() const { return impl_->open.load() && !impl_->stalled.load(); }

asio::awaitable<RedisResult> RedisConnection::command(std::vector<std::string> args,
                                                      std::chrono::milliseconds blocking) {
  const auto limit = blocking == kNoLimit ? kNoLimit : blocking + impl_->timeout;
  return start<RedisResult>(impl_, 1, limit, [args = std::move(args)](Impl& impl, auto waiter) mutable {
    impl.issue(std::move(args), std::move(waiter));
  });
}

asio::awaitable<std::vector<RedisResult>> RedisConnection::pipeline(std::vector<std::vector<std::string>> commands) {
  const std::size_t n = commands.size();
  return start<std::vector<RedisResult>>(impl_, n, impl_->timeout,
                                         [commands = std::move(commands)](Impl& impl, auto waiter) mutable {
                                           impl.issue_batch(std::move(commands), std::move(waiter));
                                         });
}

void RedisConnection::share() { impl_->shared = true; }

asio::awaitable<std::expected<std::unique_ptr<ChannelSubscription>, std::string>> RedisConnection::subscribe(
    std::string channel) {
  auto impl = impl_;
  auto listener = std::make_shared<ChannelListener>(impl->strand);
  // Made outside the co_await: g++ 12 destroys a capturing lambda temporary
  // inside one twice.
  // An unconfirmed subscription that meets the time limit leaves its
  // channel; the connection stays, for the subscriptions it already holds,
  // but is no longer handed to new ones.
  auto confirming = initiate<VoidResult>([impl, channel, listener](auto completion) {
    asio::dispatch(impl->strand, [impl, channel, listener, completion = std::move(completion)]() mutable {
      auto waiter = std::make_shared<Waiter<VoidResult>>();
      waiter->completion = std::move(completion);
      listener->confirmed = waiter;
      impl->watch(waiter, impl->timeout, VoidResult(std::unexpected(timed_out(impl->timeout))),
                  [weak = std::weak_ptr<Impl>(impl), channel, listener] {
                    if (auto i = weak.lock()) {
                      i->stalled = true;
                      i->leave(channel, listener);
                    }
                  });
      impl->join(channel, listener);
    });
  });
  auto confirmed = co_await std::move(confirming);
  if (!confirmed) co_return std::unexpected(confirmed.error());
  co_return std::unique_ptr<ChannelSubscription>(
      new ChannelSubscription(shared_from_this(), std::move(channel), std::move(listener)));
}

ChannelSubscription::ChannelSubscription(std::shared_ptr<RedisConnection> conn, std::string channel,
                                         std::shared_ptr<ChannelListener> listener)
    : conn_(std::move(conn)), channel_(std::move(channel)), listener_(std::move(listener)) {}

ChannelSubscription::~ChannelSubscription() {
  auto impl = conn_->impl_;
  asio::dispatch(impl->strand, [impl, conn = std::move(conn_), channel = std::move(channel_),
                                listener = std::move(listener_)] { impl->leave(channel, listener); });
}

asio::awaitable<std::optional<std::string>> ChannelSubscription::next_message() {
  auto listener = listener_;
  co_return co_await listener->messages.pop();
}

void ChannelSubscription::on_message(std::function<void(std::optional<std::string>)> fn) {
  asio::dispatch(conn_->impl_->strand, [listener = listener_, fn = std::move(fn)]() mutable {
    for (;;) {
      auto [status, value] = listener->messages.try_pop();
      if (status == vq_infra::async::PopStatus::Value) {
        fn(std::move(*value));
      } else if (status == vq_infra::async::PopStatus::Closed) {
        fn(std::nullopt);
        return;
      } else {
        break;
      }
    }
    if (!listener->left) listener->fn = std::move(fn);
  });
}

}  // namespace vq_infra::redis
