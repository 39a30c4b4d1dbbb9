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
#include <boost/asio/use_awaitable.hpp>

#include <atomic>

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

struct PendingCommand {
  std::unique_ptr<Completion<RedisResult>> completion;
  std::shared_ptr<bool> done;  // read and written on the strand only
};

// The commands of one pipeline: completed when the last reply is in.
struct PendingBatch {
  std::unique_ptr<Completion<std::vector<RedisResult>>> completion;
  std::shared_ptr<bool> done;  // read and written on the strand only
  std::vector<RedisResult> results;
  std::size_t remaining = 0;

  // Records one reply; true when it was the last (the batch is then finished).
  bool record(std::size_t index, RedisResult result) {
    results[index] = std::move(result);
    return finish_one();
  }
  bool finish_one() {
    if (--remaining != 0) return false;
    *done = true;
    completion->complete(std::move(results));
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

}  // namespace

struct RedisConnection::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(const asio::any_io_executor& ex)
      : strand(vq_infra::async::serial_executor(ex)), descriptor(strand), messages(strand) {}
  ~Impl() { free_context(); }

  // Runs the connection's handlers one at a time: the caller's own executor
  // when its context has one thread (an HTTP connection loop), else a strand.
  asio::any_io_executor strand;
  asio::posix::stream_descriptor descriptor;
  redisAsyncContext* ac = nullptr;  // strand only; null once hiredis let go of it
  bool reading = false, read_armed = false, writing = false, write_armed = false;
  std::atomic<bool> open{false};
  std::unique_ptr<Completion<std::expected<void, std::string>>> connect_waiter;
  std::unique_ptr<Completion<std::expected<void, std::string>>> subscribe_waiter;
  bool subscribed = false;
  vq_infra::async::UnboundedChannel<std::string> messages;
  std::function<void(std::optional<std::string>)> listener;  // strand only; takes messages instead of the channel

  void deliver(std::string message) {
    if (listener)
      listener(std::move(message));
    else
      messages.push(std::move(message));
  }
  void end_messages() {
    messages.close();
    if (auto fn = std::exchange(listener, nullptr)) fn(std::nullopt);
  }

  void free_context() {
    if (!ac) return;
    redisAsyncContext* c = ac;
    redisAsyncFree(c);  // runs every pending callback with no reply, then cleanup
    ac = nullptr;
    open = false;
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
      self->end_messages();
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
  static void on_disconnect(const redisAsyncContext* c, int) {
    auto* self = static_cast<Impl*>(c->data);
    self->ac = nullptr;
    self->open = false;
    self->end_messages();
    if (auto waiter = std::move(self->subscribe_waiter)) waiter->complete(std::unexpected(context_error(c)));
  }
  static void on_reply(redisAsyncContext* c, void* reply, void* privdata) {
    std::unique_ptr<PendingCommand> pending(static_cast<PendingCommand*>(privdata));
    *pending->done = true;
    pending->completion->complete(to_result(c, reply));
  }
  static void on_batch_reply(redisAsyncContext* c, void* reply, void* privdata) {
    std::unique_ptr<BatchEntry> entry(static_cast<BatchEntry*>(privdata));
    if (entry->batch->record(entry->index, to_result(c, reply))) delete entry->batch;
  }
  static void on_subscription(redisAsyncContext* c, void* reply, void*) {
    auto* self = static_cast<Impl*>(c->data);
    auto* r = static_cast<redisReply*>(reply);
    if (!r) {
      self->end_messages();
      if (auto waiter = std::move(self->subscribe_waiter)) waiter->complete(std::unexpected(context_error(c)));
      return;
    }
    if (r->type == REDIS_REPLY_ERROR) {
      if (auto waiter = std::move(self->subscribe_waiter))
        waiter->complete(std::unexpected(std::string(r->str, r->len)));
      return;
    }
    if (r->type != REDIS_REPLY_ARRAY || r->elements < 3 || r->element[0]->type != REDIS_REPLY_STRING) return;
    const std::string kind(r->element[0]->str, r->element[0]->len);
    if (kind == "subscribe") {
      if (auto waiter = std::move(self->subscribe_waiter)) waiter->complete({});
    } else if (kind == "message" && r->element[2]->type == REDIS_REPLY_STRING) {
      self->deliver(std::string(r->element[2]->str, r->element[2]->len));
    }
  }

  // Issues one command on the strand; completes `completion` with its reply.
  void issue(std::vector<std::string> args, std::unique_ptr<Completion<RedisResult>> completion,
             std::shared_ptr<bool> done) {
    if (!ac || !open) {
      *done = true;
      completion->complete(std::unexpected(std::string("connection closed")));
      return;
    }
    Argv argv(args);
    auto* pending = new PendingCommand{std::move(completion), done};
    if (redisAsyncCommandArgv(ac, &Impl::on_reply, pending, static_cast<int>(argv.ptrs.size()), argv.ptrs.data(),
                              argv.lens.data()) != REDIS_OK) {
      std::unique_ptr<PendingCommand> owned(pending);
      *owned->done = true;
      owned->completion->complete(std::unexpected(context_error(ac)));
    }
  }

  // Issues several commands in one go on the strand: hiredis writes them out
  // together, so they cost one round trip.
  void issue_batch(std::vector<std::vector<std::string>> commands,
                   std::unique_ptr<Completion<std::vector<RedisResult>>> completion, std::shared_ptr<bool> done) {
    auto* batch = new PendingBatch{std::move(completion), done, std::vector<RedisResult>(commands.size()),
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

using VoidResult = std::expected<void, std::string>;

template <class R, class Init>
asio::awaitable<R> initiate(Init init) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
      [init = std::move(init)](auto handler) mutable {
        init(std::unique_ptr<Completion<R>>(new CompletionOf<R, decltype(handler)>(std::move(handler))));
      },
      asio::use_awaitable);
}

// A command cancelled before its reply came ends the connection (the reply
// cannot be taken back).
void close_on_cancel(const std::shared_ptr<RedisConnection::Impl>& impl, const std::shared_ptr<bool>& done,
                     asio::cancellation_slot slot) {
  if (!slot.is_connected()) return;
  slot.assign([weak = std::weak_ptr<RedisConnection::Impl>(impl), done](asio::cancellation_type) {
    if (auto i = weak.lock())
      asio::post(i->strand, [i, done] {
        if (!*done) i->free_context();
      });
  });
}

}  // namespace

asio::awaitable<std::expected<std::shared_ptr<RedisConnection>, std::string>> RedisConnection::connect(
    asio::any_io_executor ex, RedisSettings settings) {
  auto impl = std::make_shared<Impl>(ex);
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
      impl->connect_waiter = std::move(completion);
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

asio::awaitable<RedisResult> RedisConnection::command(std::vector<std::string> args) {
  auto impl = impl_;
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(RedisResult)>(
      [impl, args = std::move(args)](auto handler) mutable {
        auto done = std::make_shared<bool>(false);
        close_on_cancel(impl, done, asio::get_associated_cancellation_slot(handler));
        std::unique_ptr<Completion<RedisResult>> completion(
            new CompletionOf<RedisResult, decltype(handler)>(std::move(handler)));
        asio::dispatch(impl->strand, [impl, args = std::move(args), completion = std::move(completion), done]() mutable {
          impl->issue(std::move(args), std::move(completion), done);
        });
      },
      asio::use_awaitable);
}

asio::awaitable<std::vector<RedisResult>> RedisConnection::pipeline(std::vector<std::vector<std::string>> commands) {
  auto impl = impl_;
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::vector<RedisResult>)>(
      [impl, commands = std::move(commands)](auto handler) mutable {
        auto done = std::make_shared<bool>(false);
        close_on_cancel(impl, done, asio::get_associated_cancellation_slot(handler));
        std::unique_ptr<Completion<std::vector<RedisResult>>> completion(
            new CompletionOf<std::vector<RedisResult>, decltype(handler)>(std::move(handler)));
        asio::dispatch(impl->strand,
                       [impl, commands = std::move(commands), completion = std::move(completion), done]() mutable {
                         impl->issue_batch(std::move(commands), std::move(completion), done);
                       });
      },
      asio::use_awaitable);
}

asio::awaitable<std::expected<void, std::string>> RedisConnection::subscribe(std::string channel) {
  auto impl = impl_;
  return initiate<VoidResult>([impl, channel = std::move(channel)](auto completion) {
    asio::dispatch(impl->strand, [impl, channel, completion = std::move(completion)]() mutable {
      if (!impl->ac || !impl->open || impl->subscribed) {
        completion->complete(std::unexpected(std::string("connection closed")));
        return;
      }
      impl->subscribed = true;
      impl->subscribe_waiter = std::move(completion);
      const char* argv[] = {"SUBSCRIBE", channel.data()};
      const std::size_t lens[] = {9, channel.size()};
      if (redisAsyncCommandArgv(impl->ac, &Impl::on_subscription, nullptr, 2, argv, lens) != REDIS_OK) {
        if (auto waiter = std::move(impl->subscribe_waiter))
          waiter->complete(std::unexpected(context_error(impl->ac)));
      }
    });
  });
}

asio::awaitable<std::optional<std::string>> RedisConnection::next_message() {
  auto impl = impl_;
  co_return co_await impl->messages.pop();
}

void RedisConnection::on_message(std::function<void(std::optional<std::string>)> fn) {
  asio::dispatch(impl_->strand, [impl = impl_, fn = std::move(fn)]() mutable {
    for (;;) {
      auto [status, value] = impl->messages.try_pop();
      if (status == vq_infra::async::PopStatus::Value) {
        fn(std::move(*value));
      } else if (status == vq_infra::async::PopStatus::Closed) {
        fn(std::nullopt);
        return;
      } else {
        break;
      }
    }
    impl->listener = std::move(fn);
  });
}

}  // namespace vq_infra::redis
