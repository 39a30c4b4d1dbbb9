// The output queues of agent connections, in process and on a real Redis
// (the test command's redis-server; these cases skip without one).
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cmath>
#include <cstdlib>
#include <thread>

#include "infra/log/capture.h"
#include "infra/redis/connection.h"
#include "infra/redis/shared_connection.h"
#include "server/queue/queue_manager.h"
#include "support/co_assert.h"
#include "support/run_async.h"
#include "support/scoped_env.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using vq_server::queue::QueueRead;
using vq_server::queue::RedisConnectionQueue;
using Status = QueueRead::Status;
using vq_infra::redis::RedisConnection;
using vq_infra::redis::RedisSettings;

std::optional<RedisSettings> test_redis() {
  const char* url = std::getenv("VQ_TEST_REDIS_URL");
  if (!url) return std::nullopt;
  auto s = vq_infra::redis::parse_url(url);
  return s ? std::optional<RedisSettings>(*s) : std::nullopt;
}

#define REQUIRE_REDIS(var)                                          \
  auto var##_opt = test_redis();                                    \
  if (!var##_opt) GTEST_SKIP() << "VQ_TEST_REDIS_URL is not set";   \
  const RedisSettings var = *var##_opt

asio::awaitable<vq_infra::redis::RedisReply> redis_args(RedisSettings s, std::vector<std::string> args) {
  auto conn = co_await RedisConnection::connect(co_await asio::this_coro::executor, s);
  EXPECT_TRUE(conn) << (conn ? "" : conn.error());
  auto reply = co_await (*conn)->command(std::move(args));
  EXPECT_TRUE(reply) << (reply ? "" : reply.error());
  co_return reply ? *reply : vq_infra::redis::RedisReply{};
}

// One command on a connection of its own (arguments built outside the await).
template <class... A>
asio::awaitable<vq_infra::redis::RedisReply> redis(RedisSettings s, const A&... a) {
  return redis_args(std::move(s), std::vector<std::string>{std::string(a)...});
}

std::string unique_key(const char* stem) {
  return std::string("test:") + stem + ":" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

TEST(LocalConnectionQueue, DeliversInOrderTimesOutAndEndsAReaderWhenClosed) {
  vq_test::run_async([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    vq_server::queue::LocalConnectionQueue q(ex);
    EXPECT_TRUE(co_await q.put("a"));
    EXPECT_TRUE(co_await q.put("b"));
    auto a = co_await q.get(1.0);
    auto b = co_await q.get(1.0);
    EXPECT_EQ(a.text, "a");
    EXPECT_EQ(b.text, "b");
    const auto before = std::chrono::steady_clock::now();
    auto none = co_await q.get(0.05);
    EXPECT_EQ(none.status, Status::Empty);
    EXPECT_GE(std::chrono::steady_clock::now() - before, 40ms);
    // A reader waiting when the queue closes ends at once instead of idling.
    asio::co_spawn(ex, [](vq_server::queue::LocalConnectionQueue& q) -> asio::awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
      co_await t.async_wait(asio::use_awaitable);
      co_await q.close();
    }(q), asio::detached);
    const auto waited_from = std::chrono::steady_clock::now();
    auto closed = co_await q.get(30.0);
    EXPECT_EQ(closed.status, Status::Closed);
    EXPECT_LT(std::chrono::steady_clock::now() - waited_from, 5s);
    EXPECT_FALSE(co_await q.put("late"));
    EXPECT_EQ((co_await q.get(30.0)).status, Status::Closed);
  }());
}

TEST(RedisConnectionQueue, BlockTimeFollowsTheTimeOut) {
  struct Case {
    double secs;
    std::uint64_t ms;
  };
  for (auto c : {Case{30, 30000}, Case{0.0015, 1}, Case{0.0004, 0}, Case{-1, 0}, Case{NAN, 0},
                 Case{1e30, 18446744073709551615ull}})
    EXPECT_EQ(RedisConnectionQueue::block_millis(c.secs), c.ms) << c.secs;
}

TEST(RedisConnectionQueue, WritesOneEntryPerMessageWithExpiryAndReadsThemInOrder) {
  REQUIRE_REDIS(settings);
  vq_infra::log::LogCapture capture;
  vq_test::run_async([](RedisSettings settings) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const std::string key = unique_key("stream");
    RedisConnectionQueue q(ex, key, 1000, settings);
    EXPECT_TRUE(co_await q.put("a"));
    EXPECT_TRUE(co_await q.put("b"));
    auto entries = co_await redis(settings, "XRANGE", key, "-", "+");
    CO_ASSERT_TRUE(entries.elements.size() == 2u);
    EXPECT_EQ(entries.elements[0].elements[1].elements[0].str, "payload");
    EXPECT_EQ(entries.elements[0].elements[1].elements[1].str, "a");
    auto ttl = co_await redis(settings, "TTL", key);
    EXPECT_GT(ttl.integer, 1790);
    EXPECT_LE(ttl.integer, 1800);
    // An entry another client wrote without a payload is read past.
    co_await redis(settings, "XADD", key, "*", "other", "x");
    EXPECT_TRUE(co_await q.put("c"));
    EXPECT_EQ((co_await q.get(1)).text, "a");
    EXPECT_EQ((co_await q.get(1)).text, "b");
    EXPECT_EQ((co_await q.get(1)).status, Status::Empty);
    EXPECT_EQ((co_await q.get(1)).text, "c");
    EXPECT_EQ((co_await q.get(0.05)).status, Status::Empty);
    // A second object for the same key (another instance) reads from the start.
    RedisConnectionQueue other(ex, key, 1000, settings);
    EXPECT_EQ((co_await other.get(1)).text, "a");
    co_await other.detach();
    EXPECT_EQ((co_await redis(settings, "EXISTS", key)).integer, 1);
    co_await q.close();
    EXPECT_EQ((co_await redis(settings, "EXISTS", key)).integer, 0);
    EXPECT_FALSE(co_await q.put("late"));
    EXPECT_EQ((co_await q.get(30)).status, Status::Closed);
  }(settings));
  auto infos = capture.messages(vq_infra::log::Level::Info);
  EXPECT_EQ(std::count_if(infos.begin(), infos.end(),
                          [](const std::string& m) { return m.starts_with("Initialized Redis client for stream: "); }),
            2);
}

// The queues of a loop write over one connection; when Redis drops it, the
// next write opens another instead of failing for good.
TEST(RedisConnectionQueue, AWriteConnectionThatRedisDroppedIsReplaced) {
  REQUIRE_REDIS(settings);
  vq_test::run_async([](RedisSettings settings) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const std::string key = unique_key("rewrite");
    RedisConnectionQueue q(ex, key, 1000, settings);
    EXPECT_TRUE(co_await q.put("a"));
    auto writer = co_await vq_infra::redis::shared_connection(ex, settings);
    CO_ASSERT_TRUE(writer.has_value());
    const std::vector<std::string> client_id{"CLIENT", "ID"};
    auto id = co_await (*writer)->command(client_id);
    CO_ASSERT_TRUE(id.has_value());
    co_await redis(settings, "CLIENT", "KILL", "ID", std::to_string(id->integer));
    for (int i = 0; i < 100 && (*writer)->is_open(); ++i) {
      asio::steady_timer t(ex, 10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    CO_ASSERT_TRUE(!(*writer)->is_open());
    EXPECT_TRUE(co_await q.put("b"));
    RedisConnectionQueue other(ex, unique_key("rewrite-other"), 1000, settings);
    EXPECT_TRUE(co_await other.put("c"));
    auto entries = co_await redis(settings, "XRANGE", key, "-", "+");
    CO_ASSERT_TRUE(entries.elements.size() == 2u);
    EXPECT_EQ(entries.elements[1].elements[1].elements[1].str, "b");
    co_await q.close();
    co_await other.close();
  }(settings));
}

// Entries already waiting come in batches larger than one read's share: a
// long backlog is handed out whole, in order, once each; commands sent as one
// pipeline answer in their own order, a failing one with its error.
TEST(RedisConnectionQueue, ABacklogLargerThanOneBatchIsReadWholeAndInOrder) {
  REQUIRE_REDIS(settings);
  vq_test::run_async([](RedisSettings settings) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const std::string key = unique_key("backlog");
    RedisConnectionQueue q(ex, key, 10000, settings);
    const int n = RedisConnectionQueue::kReadBatch * 2 + 7;
    for (int i = 0; i < n; ++i) EXPECT_TRUE(co_await q.put("m" + std::to_string(i)));
    for (int i = 0; i < n; ++i) {
      auto read = co_await q.get(1);
      if (read.text != "m" + std::to_string(i)) {
        ADD_FAILURE() << "entry " << i << ": " << read.text;
        break;
      }
    }
    EXPECT_EQ((co_await q.get(0.05)).status, Status::Empty);
    EXPECT_TRUE(co_await q.put("after"));
    EXPECT_EQ((co_await q.get(1)).text, "after");
    co_await q.close();

    auto conn = co_await RedisConnection::connect(ex, settings);
    CO_ASSERT_TRUE(conn.has_value());
    std::vector<std::vector<std::string>> commands{
        {"SET", key, "v"}, {"NOSUCHCOMMAND"}, {"GET", key}, {"DEL", key}};
    auto replies = co_await (*conn)->pipeline(std::move(commands));
    CO_ASSERT_TRUE(replies.size() == 4u);
    EXPECT_TRUE(replies[0].has_value());
    EXPECT_FALSE(replies[1].has_value());
    CO_ASSERT_TRUE(replies[2].has_value());
    EXPECT_EQ(replies[2]->str, "v");
    CO_ASSERT_TRUE(replies[3].has_value());
    EXPECT_EQ(replies[3]->integer, 1);
  }(settings));
}

// The connection lets go of its read buffer once a reply has been read
// whole: replies larger and smaller than the last, and replies that arrive
// in many pieces, still read whole and in order.
TEST(RedisConnection, RepliesOfEverySizeReadWholeAfterALargeOne) {
  REQUIRE_REDIS(settings);
  vq_test::run_async([](RedisSettings settings) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const std::string key = unique_key("sizes");
    auto conn = co_await RedisConnection::connect(ex, settings);
    CO_ASSERT_TRUE(conn.has_value());
    const std::vector<std::size_t> sizes{3 << 20, 5, 70000, 0, 1 << 20, 200};
    std::vector<std::string> values;
    std::vector<std::vector<std::string>> sets, gets;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      std::string value(sizes[i], static_cast<char>('a' + i));
      if (!value.empty()) value.back() = '\n';  // protocol-like bytes inside a value
      values.push_back(value);
      sets.push_back({"SET", key + ":" + std::to_string(i), value});
      gets.push_back({"GET", key + ":" + std::to_string(i)});
    }
    auto set = co_await (*conn)->pipeline(std::move(sets));
    for (const auto& r : set) EXPECT_TRUE(r.has_value());
    // One at a time, then all in one pipeline (one buffer holding many replies).
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      auto got = co_await (*conn)->command(gets[i]);
      CO_ASSERT_TRUE(got.has_value());
      EXPECT_TRUE(got->str == values[i]) << "reply " << i << " of " << got->str.size() << " bytes";
    }
    auto all = co_await (*conn)->pipeline(gets);
    CO_ASSERT_TRUE(all.size() == sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      CO_ASSERT_TRUE(all[i].has_value());
      EXPECT_TRUE(all[i]->str == values[i]) << "reply " << i << " of " << all[i]->str.size() << " bytes";
    }
    std::vector<std::string> del{"DEL"};
    for (std::size_t i = 0; i < sizes.size(); ++i) del.push_back(key + ":" + std::to_string(i));
    auto deleted = co_await (*conn)->command(std::move(del));
    CO_ASSERT_TRUE(deleted.has_value());
    EXPECT_EQ(deleted->integer, static_cast<long long>(sizes.size()));
  }(settings));
}

// A command cancelled on a shared connection gives up only its own wait: the
// others' commands go on over the same connection, and the dropped reply is
// never handed to the next caller. A connection of one caller's own closes.
TEST(RedisConnection, ASharedConnectionServesItsLoopAndOutlivesACancelledCommand) {
  REQUIRE_REDIS(settings);
  vq_test::run_async([](RedisSettings settings) -> asio::awaitable<void> {
    using Args = std::vector<std::string>;
    using Result = vq_infra::redis::RedisResult;
    auto ex = co_await asio::this_coro::executor;
    const std::string key = unique_key("shared");
    const Args client_id{"CLIENT", "ID"}, blpop{"BLPOP", key, "5"}, echo_mine{"ECHO", "mine"};
    // BLPOP stands for a command whose reply is late; it is cancelled after 100 ms.
    auto cancelled_blpop = [&](std::shared_ptr<RedisConnection> conn) -> asio::awaitable<std::optional<Result>> {
      auto result = std::make_shared<std::optional<Result>>();
      asio::cancellation_signal stop;
      asio::co_spawn(
          ex, [](auto conn, Args args, auto result) -> asio::awaitable<void> { *result = co_await conn->command(args); }(
                  conn, blpop, result),
          asio::bind_cancellation_slot(stop.slot(), asio::detached));
      asio::steady_timer t(ex, 100ms);
      co_await t.async_wait(asio::use_awaitable);
      stop.emit(asio::cancellation_type::terminal);
      for (int i = 0; i < 100 && !*result; ++i) {
        t.expires_after(10ms);
        co_await t.async_wait(asio::use_awaitable);
      }
      co_return *result;
    };

    auto a = co_await vq_infra::redis::shared_connection(ex, settings);
    auto b = co_await vq_infra::redis::shared_connection(ex, settings);
    CO_ASSERT_TRUE(a && b);
    EXPECT_EQ(a->get(), b->get());
    auto first_id = co_await (*a)->command(client_id);
    CO_ASSERT_TRUE(first_id.has_value());

    auto cancelled = co_await cancelled_blpop(*a);
    CO_ASSERT_TRUE(cancelled.has_value() && !cancelled->has_value());
    EXPECT_EQ(cancelled->error(), "cancelled");
    EXPECT_TRUE((*a)->is_open());
    co_await redis(settings, "RPUSH", key, "late");  // lets Redis answer the BLPOP
    auto echo = co_await (*b)->command(echo_mine);
    CO_ASSERT_TRUE(echo.has_value());
    EXPECT_EQ(echo->str, "mine");
    auto same_id = co_await (*b)->command(client_id);
    CO_ASSERT_TRUE(same_id.has_value());
    EXPECT_EQ(same_id->integer, first_id->integer);

    auto own = co_await RedisConnection::connect(ex, settings);
    CO_ASSERT_TRUE(own.has_value());
    auto closed = co_await cancelled_blpop(*own);
    CO_ASSERT_TRUE(closed.has_value() && !closed->has_value());
    EXPECT_EQ(closed->error(), "connection closed");
    EXPECT_FALSE((*own)->is_open());

    // Once its users let go, the next caller gets a new connection.
    a->reset();
    b->reset();
    auto c = co_await vq_infra::redis::shared_connection(ex, settings);
    CO_ASSERT_TRUE(c.has_value());
    auto new_id = co_await (*c)->command(client_id);
    CO_ASSERT_TRUE(new_id.has_value());
    EXPECT_NE(new_id->integer, first_id->integer);
    co_await redis(settings, "DEL", key);
  }(settings));
}

// Subscriptions share their loop's subscriber connection as if each had one
// of its own: each hears only what was published after Redis confirmed it,
// and the channel is left only when its last subscription is dropped.
TEST(RedisConnection, SubscriptionsOnASharedConnectionHearWhatCameAfterThemUntilDropped) {
  REQUIRE_REDIS(settings);
  // The shared connection runs on a loop of its own, which the test holds up
  // while a message is on its way and a subscription is being made.
  asio::io_context hub_loop;
  auto hub_work = asio::make_work_guard(hub_loop);
  std::jthread hub_thread([&] { hub_loop.run(); });
  vq_test::run_async([](RedisSettings settings, asio::io_context& hub_loop) -> asio::awaitable<void> {
    using Args = std::vector<std::string>;
    using vq_infra::redis::ChannelSubscription;
    auto ex = co_await asio::this_coro::executor;
    const std::string channel = unique_key("channel"), other = unique_key("other");
    auto hub = co_await vq_infra::redis::shared_subscriber(hub_loop.get_executor(), settings);
    auto hub_again = co_await vq_infra::redis::shared_subscriber(hub_loop.get_executor(), settings);
    auto raw = co_await RedisConnection::connect(ex, settings);
    CO_ASSERT_TRUE(hub && hub_again && raw);
    EXPECT_EQ(hub->get(), hub_again->get());
    // Built outside the awaits: g++ 12 mishandles temporaries inside them.
    auto publish = [&](const char* payload) -> asio::awaitable<long long> {
      const Args args{"PUBLISH", channel, payload};
      auto reply = co_await (*raw)->command(args);
      co_return reply ? reply->integer : -1;
    };
    auto subscribers = [&](const std::string* name) -> asio::awaitable<long long> {
      const Args args{"PUBSUB", "NUMSUB", *name};
      auto reply = co_await (*raw)->command(args);
      co_return reply && reply->elements.size() == 2 ? reply->elements[1].integer : -1;
    };
    auto heard = [](ChannelSubscription* sub) -> asio::awaitable<std::string> {
      using namespace asio::experimental::awaitable_operators;
      asio::steady_timer limit(co_await asio::this_coro::executor, 5s);
      auto got = co_await (sub->next_message() || limit.async_wait(asio::use_awaitable));
      if (got.index() == 1) co_return "(nothing)";
      co_return std::get<0>(got).value_or("(ended)");
    };

    auto first = co_await (*hub)->subscribe(channel);
    CO_ASSERT_TRUE(first.has_value());
    // "one" reaches the connection before the second SUBSCRIBE goes out but
    // is read after it.
    asio::post(hub_loop, [] { std::this_thread::sleep_for(200ms); });
    long long delivered = co_await publish("one");
    EXPECT_EQ(delivered, 1);
    auto second = co_await (*hub_again)->subscribe(channel);
    auto elsewhere = co_await (*hub)->subscribe(other);
    CO_ASSERT_TRUE(second.has_value() && elsewhere.has_value());
    long long count = co_await subscribers(&channel);
    EXPECT_EQ(count, 1);  // one connection, subscribed once
    delivered = co_await publish("two");
    EXPECT_EQ(delivered, 1);
    std::string got = co_await heard(first->get());
    EXPECT_EQ(got, "one");
    got = co_await heard(first->get());
    EXPECT_EQ(got, "two");
    got = co_await heard(second->get());
    EXPECT_EQ(got, "two");  // "one" came before it was subscribed

    first->reset();
    count = co_await subscribers(&channel);
    EXPECT_EQ(count, 1);
    co_await publish("three");
    got = co_await heard(second->get());
    EXPECT_EQ(got, "three");
    second->reset();
    for (int i = 0; i < 100; ++i) {
      count = co_await subscribers(&channel);
      if (count == 0) break;
      asio::steady_timer t(ex, 10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_EQ(count, 0);
    count = co_await subscribers(&other);
    EXPECT_EQ(count, 1);
  }(settings, hub_loop));
  hub_work.reset();
}

// A SUBSCRIBE that Redis refuses (here its access rules deny the channel)
// fails at once with Redis's reason, instead of waiting for a confirmation
// that never comes; a subscription on another connection goes on.
TEST(RedisConnection, ASubscriptionRedisRefusesFailsAtOnceWithItsReason) {
  REQUIRE_REDIS(settings);
  vq_test::run_async([](RedisSettings settings) -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    const std::string user = "vq-test-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    const std::string channel = unique_key("channel");
    co_await redis(settings, "ACL", "SETUSER", user, "on", ">secret", "~*", "resetchannels", "+@all");
    auto denied = co_await RedisConnection::connect(ex, settings);
    auto allowed = co_await RedisConnection::connect(ex, settings);
    auto raw = co_await RedisConnection::connect(ex, settings);
    CO_ASSERT_TRUE(denied && allowed && raw);
    auto kept = co_await (*allowed)->subscribe(channel);
    CO_ASSERT_TRUE(kept.has_value());
    const std::vector<std::string> login{"AUTH", user, "secret"};
    auto logged_in = co_await (*denied)->command(login);
    EXPECT_TRUE(logged_in);

    asio::steady_timer bound(ex, 5s);
    auto subscribing = (*denied)->subscribe(channel);
    auto refused = co_await (std::move(subscribing) || bound.async_wait(asio::use_awaitable));
    CO_ASSERT_TRUE(refused.index() == 0);  // not still waiting
    const auto& outcome = std::get<0>(refused);
    CO_ASSERT_TRUE(!outcome.has_value());
    EXPECT_NE(outcome.error().find("NOPERM"), std::string::npos) << outcome.error();
    EXPECT_FALSE((*denied)->is_open());

    const std::vector<std::string> publish{"PUBLISH", channel, "still here"};
    auto delivered = co_await (*raw)->command(publish);
    EXPECT_TRUE(delivered && delivered->integer == 1);
    auto message = co_await (*kept)->next_message();
    EXPECT_EQ(message.value_or("(ended)"), "still here");
    co_await redis(settings, "ACL", "DELUSER", user);
  }(settings));
}

// A reader blocked in Redis holds its own connection: writes go through at
// once and the reader gets them without waiting out its block time.
TEST(RedisConnectionQueue, ABlockedReadNeverHoldsUpAWriteAndCloseEndsIt) {
  REQUIRE_REDIS(settings);
  vq_test::run_async([](RedisSettings settings) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto q = std::make_shared<RedisConnectionQueue>(ex, unique_key("blocked"), 1000, settings);
    auto got = std::make_shared<std::optional<QueueRead>>();
    asio::co_spawn(ex, [](auto q, auto got) -> asio::awaitable<void> { *got = co_await q->get(30); }(q, got),
                   asio::detached);
    asio::steady_timer t(ex, 100ms);
    co_await t.async_wait(asio::use_awaitable);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(co_await q->put("now"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    for (int i = 0; i < 100 && !*got; ++i) {
      t.expires_after(20ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    CO_ASSERT_TRUE(*got);
    EXPECT_EQ((*got)->text, "now");
    // A read blocked when the queue closes ends at once.
    got->reset();
    asio::co_spawn(ex, [](auto q, auto got) -> asio::awaitable<void> { *got = co_await q->get(30); }(q, got),
                   asio::detached);
    t.expires_after(100ms);
    co_await t.async_wait(asio::use_awaitable);
    const auto closing = std::chrono::steady_clock::now();
    co_await q->close();
    for (int i = 0; i < 100 && !*got; ++i) {
      t.expires_after(20ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    CO_ASSERT_TRUE(*got);
    EXPECT_EQ((*got)->status, Status::Closed);
    EXPECT_LT(std::chrono::steady_clock::now() - closing, 3s);
  }(settings), 2);
}

TEST(RedisConnectionQueue, AnUnreachableRedisFailsTheReadAndTheWrite) {
  vq_test::run_async([]() -> asio::awaitable<void> {
    RedisSettings nowhere;
    nowhere.host = "127.0.0.1";
    nowhere.port = 9;
    RedisConnectionQueue q(co_await asio::this_coro::executor, "test:nowhere", 1000, nowhere);
    EXPECT_FALSE(co_await q.put("x"));
    EXPECT_EQ((co_await q.get(1)).status, Status::Failed);
  }());
}

// A Redis that stalls (stopped, or cut off) accepts connections and answers
// nothing: every exchange fails once the time limit has passed, and a command
// given up on is reset on the wire, so Redis drops it unread instead of
// running it late.
TEST(RedisConnection, AStalledServerFailsEachExchangeWithinTheTimeLimit) {
  vq_test::run_async([]() -> asio::awaitable<void> {
    using asio::ip::tcp;
    using Args = std::vector<std::string>;
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor stalled(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    RedisSettings settings;
    settings.host = "127.0.0.1";
    settings.port = stalled.local_endpoint().port();
    settings.timeout = 200ms;
    const std::string limit = "Redis did not answer within 200 ms";

    auto conn = co_await RedisConnection::connect(ex, settings);
    CO_ASSERT_TRUE(conn.has_value());
    auto peer = co_await stalled.async_accept(asio::use_awaitable);
    const Args ping_args{"PING"}, blpop_args{"BLPOP", "k", "0.3"};
    auto ping = co_await (*conn)->command(ping_args);
    CO_ASSERT_TRUE(!ping.has_value());
    EXPECT_EQ(ping.error(), limit);
    EXPECT_FALSE((*conn)->is_open());
    std::string buffer(64, '\0');
    boost::system::error_code read_error;
    for (;;) {
      auto [ec, n] = co_await peer.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      if (ec) {
        read_error = ec;
        break;
      }
    }
    EXPECT_EQ(read_error, asio::error::connection_reset) << read_error.message();

    // A shared connection is reset too: its next user gets a new one.
    auto shared = co_await vq_infra::redis::shared_connection(ex, settings);
    CO_ASSERT_TRUE(shared.has_value());
    std::vector<Args> pings(2, Args{"PING"});
    auto replies = co_await (*shared)->pipeline(std::move(pings));
    CO_ASSERT_TRUE(replies.size() == 2u && !replies[0] && !replies[1]);
    EXPECT_EQ(replies[1].error(), limit);
    EXPECT_FALSE((*shared)->is_open());

    // A blocking read's own block time comes first.
    auto reader = co_await RedisConnection::connect(ex, settings);
    CO_ASSERT_TRUE(reader.has_value());
    const auto before = std::chrono::steady_clock::now();
    auto blocked = co_await (*reader)->command(blpop_args, 300ms);
    EXPECT_FALSE(blocked.has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - before, 450ms);

    // A subscription waits no longer for its confirmation.
    auto subscriber = co_await RedisConnection::connect(ex, settings);
    CO_ASSERT_TRUE(subscriber.has_value());
    auto subscribed = co_await (*subscriber)->subscribe("agent:cancel:x");
    CO_ASSERT_TRUE(!subscribed.has_value());
    EXPECT_EQ(subscribed.error(), limit);

    // A shared subscriber left waiting keeps what it holds, but the next
    // subscriber gets a connection of its own instead of the same wait.
    auto listening = co_await vq_infra::redis::shared_subscriber(ex, settings);
    CO_ASSERT_TRUE(listening.has_value());
    EXPECT_FALSE((co_await (*listening)->subscribe("agent:cancel:y")).has_value());
    EXPECT_TRUE((*listening)->is_open());
    auto next = co_await vq_infra::redis::shared_subscriber(ex, settings);
    CO_ASSERT_TRUE(next.has_value());
    EXPECT_NE(*next, *listening);
  }());
}

TEST(RedisSettings, TheTimeLimitIsReadInWholeMilliseconds) {
  vq_test::ScopedEnv env;
  struct Case {
    const char* text;
    long ms;
  };
  for (auto c : {Case{nullptr, 3000}, Case{"1500", 1500}, Case{"+250", 250}, Case{"0", 3000}, Case{"-5", 3000},
                 Case{"2.5", 3000}, Case{"abc", 3000}}) {
    if (c.text)
      env.set("REDIS_TIMEOUT_MS", c.text);
    else
      env.unset("REDIS_TIMEOUT_MS");
    EXPECT_EQ(RedisSettings::from_env().timeout.count(), c.ms) << (c.text ? c.text : "unset");
  }
}

TEST(RedisSettings, UrlsAreEncodedAndLoggedWithoutThePassword) {
  vq_test::ScopedEnv env;
  env.set("REDIS_HOST", "cache.local").set("REDIS_PORT", "abc").unset("REDIS_DATABASE").set("REDIS_PASSWORD", "p@ss/w:rd");
  auto s = RedisSettings::from_env();
  EXPECT_EQ(s.port, 6379);
  EXPECT_EQ(s.database, 0);
  EXPECT_EQ(s.url(), "redis://:p%40ss%2Fw%3Ard@cache.local:6379/0");
  EXPECT_EQ(s.redacted_url(), "redis://:***@cache.local:6379/0");
  auto back = vq_infra::redis::parse_url(s.url());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->password, "p@ss/w:rd");
  env.unset("REDIS_PASSWORD").set("REDIS_PORT", "+6380").set("REDIS_DATABASE", "2");
  EXPECT_EQ(RedisSettings::from_env().url(), "redis://cache.local:6380/2");
  EXPECT_FALSE(vq_infra::redis::parse_url("http://x:1/0"));
}

TEST(QueueManager, LocalModeFindsRegisteredQueuesOnlyAndUnregistersThem) {
  vq_test::run_async([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    vq_server::queue::QueueManager manager(vq_server::queue::QueueSettings{});
    auto q = std::make_shared<vq_server::queue::LocalConnectionQueue>(ex);
    vq_server::queue::Json meta = vq_server::queue::Json::object();
    meta["agent_id"] = "a1";
    EXPECT_TRUE(co_await manager.register_queue("agent_sse_s1", q, meta));
    auto found = co_await manager.get_queue("agent_sse_s1");
    EXPECT_EQ(*found, q);
    EXPECT_TRUE(co_await manager.send_message("agent_sse_s1", meta));
    EXPECT_EQ((co_await q->get(1)).text, R"({"agent_id":"a1"})");
    auto missing = co_await manager.get_queue("agent_sse_none");
    EXPECT_FALSE(*missing);
    EXPECT_FALSE(*(co_await manager.send_message("agent_sse_none", meta)));
    EXPECT_TRUE(co_await manager.unregister_queue("agent_sse_s1"));
    EXPECT_TRUE(q->is_closed());
    EXPECT_FALSE(*(co_await manager.get_metadata("agent_sse_s1")));
    EXPECT_EQ(manager.cached(), 0u);
    // A second unregister is no error.
    EXPECT_TRUE(co_await manager.unregister_queue("agent_sse_s1"));

    // A later registration of the connection outlives the earlier one's unregistering.
    auto q1 = std::make_shared<vq_server::queue::LocalConnectionQueue>(ex);
    auto q2 = std::make_shared<vq_server::queue::LocalConnectionQueue>(ex);
    auto first = co_await manager.register_queue("agent_sse_s2", q1, meta);
    auto second = co_await manager.register_queue("agent_sse_s2", q2, meta);
    CO_ASSERT_TRUE(first && second);
    EXPECT_NE(first->token, second->token);
    EXPECT_EQ(first->replaced, std::nullopt);
    EXPECT_EQ(second->replaced, first->token);
    EXPECT_TRUE(co_await manager.unregister_queue("agent_sse_s2", first->token));
    EXPECT_EQ(*(co_await manager.get_queue("agent_sse_s2")), q2);
    EXPECT_FALSE(q2->is_closed());
    EXPECT_EQ((*(co_await manager.get_metadata("agent_sse_s2")))->value("registration", ""), second->token);
    EXPECT_TRUE(co_await manager.unregister_queue("agent_sse_s2", second->token));
    EXPECT_FALSE(*(co_await manager.get_metadata("agent_sse_s2")));
    EXPECT_EQ(manager.cached(), 0u);
  }());
}

// Queue settings for Redis mode with streams of their own.
vq_server::queue::QueueSettings redis_mode(const RedisSettings& settings) {
  vq_server::queue::QueueSettings s;
  s.queue_type = "redis";
  s.stream_prefix = unique_key("prefix") + ":";
  s.redis = settings;
  return s;
}

TEST(QueueManager, RedisModeServesAConnectionRegisteredByAnotherInstance) {
  REQUIRE_REDIS(settings);
  vq_test::run_async([](RedisSettings settings) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const auto s = redis_mode(settings);
    vq_server::queue::QueueManager writer(s), reader(s);
    const std::string id = "agent_sse_" + unique_key("s");
    auto q = std::make_shared<RedisConnectionQueue>(ex, s.stream_prefix + id, 1000, settings);
    vq_server::queue::Json meta = vq_server::queue::Json::object();
    meta["chat_id"] = "c1";
    EXPECT_TRUE(co_await writer.register_queue(id, q, meta));
    auto ttl = co_await redis(settings, "TTL", "agent:metadata:" + id);
    EXPECT_GT(ttl.integer, 890);
    EXPECT_TRUE(co_await writer.send_message(id, meta));
    auto other = co_await reader.get_queue(id);
    CO_ASSERT_TRUE(other && *other);
    EXPECT_NE(*other, q);
    EXPECT_EQ((co_await (*other)->get(1)).text, R"({"chat_id":"c1"})");
    EXPECT_EQ((*(co_await reader.get_metadata(id)))->value("chat_id", ""), "c1");
    co_await reader.forget(id, *other);
    EXPECT_EQ(reader.cached(), 0u);
    EXPECT_TRUE(co_await writer.unregister_queue(id));
    EXPECT_EQ((co_await redis(settings, "EXISTS", "agent:metadata:" + id, s.stream_prefix + id)).integer, 0);
  }(settings));
}

// Two instances take turns on one connection: the first one's clean-up,
// however late, leaves the second request's metadata and stream, and a
// reader of the second request never sees what the first one still wrote.
TEST(QueueManager, RedisModeAnEarlierRegistrationsCleanUpKeepsTheLaterOne) {
  REQUIRE_REDIS(settings);
  vq_test::run_async([](RedisSettings settings) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const auto s = redis_mode(settings);
    vq_server::queue::QueueManager a(s), b(s), reader(s);
    const std::string id = "agent_sse_" + unique_key("s");
    const std::string stream = s.stream_prefix + id;
    vq_server::queue::Json meta = vq_server::queue::Json::object();
    auto qa = std::make_shared<RedisConnectionQueue>(ex, stream, 1000, settings);
    auto qb = std::make_shared<RedisConnectionQueue>(ex, stream, 1000, settings);
    auto ra = co_await a.register_queue(id, qa, meta);
    EXPECT_TRUE(co_await qa->put("first turn"));
    auto rb = co_await b.register_queue(id, qb, meta);
    CO_ASSERT_TRUE(ra && rb);
    // Each registration learns which one it replaced, whichever instance made it.
    EXPECT_EQ(ra->replaced, std::nullopt);
    EXPECT_EQ(rb->replaced, ra->token);
    EXPECT_TRUE(co_await qa->put("first turn, stopping"));
    EXPECT_TRUE(co_await qb->put("second turn"));
    EXPECT_TRUE(co_await a.unregister_queue(id, ra->token));
    EXPECT_EQ((co_await redis(settings, "EXISTS", "agent:metadata:" + id, stream)).integer, 2);
    auto other = co_await reader.get_queue(id);
    CO_ASSERT_TRUE(other && *other);
    auto read = co_await (*other)->get(1);
    EXPECT_EQ(read.text, "second turn");
    EXPECT_EQ((co_await (*other)->get(0.2)).status, Status::Empty);
    co_await reader.forget(id, *other);
    EXPECT_TRUE(co_await b.unregister_queue(id, rb->token));
    EXPECT_EQ((co_await redis(settings, "EXISTS", "agent:metadata:" + id, stream)).integer, 0);
  }(settings));
}

// An instance that read an earlier registration of a connection and is asked
// for it again reads the registration the metadata names now; the earlier
// reader is let go of. A registration whose metadata cannot be stored leaves
// nothing cached.
TEST(QueueManager, RedisModeAReaderFollowsTheNewestRegistrationAndAFailedOneLeavesNothing) {
  REQUIRE_REDIS(settings);
  vq_test::run_async([](RedisSettings settings) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const auto s = redis_mode(settings);
    vq_server::queue::QueueManager writer(s), reader(s);
    const std::string id = "agent_sse_" + unique_key("s");
    const std::string stream = s.stream_prefix + id;
    vq_server::queue::Json meta = vq_server::queue::Json::object();
    auto q1 = std::make_shared<RedisConnectionQueue>(ex, stream, 1000, settings);
    auto r1 = co_await writer.register_queue(id, q1, meta);
    CO_ASSERT_TRUE(r1.has_value());
    EXPECT_TRUE(co_await q1->put("first"));
    auto first_reader = co_await reader.get_queue(id);
    CO_ASSERT_TRUE(first_reader && *first_reader);
    EXPECT_EQ((co_await (*first_reader)->get(1)).text, "first");
    // Unchanged registration: the same reader.
    EXPECT_EQ(co_await reader.reader_of(id, *first_reader, r1->token), *first_reader);

    auto q2 = std::make_shared<RedisConnectionQueue>(ex, stream, 1000, settings);
    auto r2 = co_await writer.register_queue(id, q2, meta);
    CO_ASSERT_TRUE(r2.has_value());
    EXPECT_TRUE(co_await q2->put("second"));
    auto cached = co_await reader.get_queue(id);
    CO_ASSERT_TRUE(cached && *cached == *first_reader);
    auto metadata = co_await reader.get_metadata(id);
    CO_ASSERT_TRUE(metadata && *metadata);
    auto current = co_await reader.reader_of(id, *cached, vq_server::queue::registration_of(**metadata));
    EXPECT_NE(current, *first_reader);
    EXPECT_TRUE((*first_reader)->is_closed());
    EXPECT_EQ((co_await current->get(1)).text, "second");
    EXPECT_EQ(*(co_await reader.get_queue(id)), current);
    co_await reader.forget(id, current);
    EXPECT_TRUE(co_await writer.unregister_queue(id, r2->token));

    RedisSettings nowhere = settings;
    nowhere.port = 9;
    auto unreachable = redis_mode(nowhere);
    vq_server::queue::QueueManager failing(unreachable);
    auto q3 = std::make_shared<RedisConnectionQueue>(ex, unreachable.stream_prefix + id, 1000, nowhere);
    EXPECT_FALSE(co_await failing.register_queue(id, q3, meta));
    EXPECT_EQ(failing.cached(), 0u);
  }(settings));
}

}  // namespace
