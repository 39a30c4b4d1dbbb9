// Cancel and connection-closed signals: in process, and over a real Redis
// (skipped without the test command's redis-server).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>

#include "infra/log/capture.h"
#include "infra/redis/connection.h"
#include "server/cancellation/manager.h"
#include "support/co_assert.h"
#include "support/run_async.h"
#include "support/scoped_env.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace vq_server::cancellation;
using vq_infra::log::Level;

// Suspends the calling coroutine for d on its own executor. The tests use it to give posted
// callbacks and Redis deliveries time to arrive.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Returns nullopt when VQ_TEST_REDIS_URL is unset or parse_url rejects it. The Redis-backed tests
// then skip instead of failing.
std::optional<vq_infra::redis::RedisSettings> test_redis() {
  const char* url = std::getenv("VQ_TEST_REDIS_URL");
  if (!url) return std::nullopt;
  auto s = vq_infra::redis::parse_url(url);
  return s ? std::optional(*s) : std::nullopt;
}

// Matches a whole message at the given level exactly, not a substring. The expected texts must
// therefore include the trailing id.
bool logged(const vq_infra::log::LogCapture& c, Level level, const std::string& text) {
  auto m = c.messages(level);
  return std::find(m.begin(), m.end(), text) != m.end();
}

TEST(CancelContext, RoundTripsAndRefusesIncompletePayloads) {
  auto a = CancelContext::make("agent_sse_s", "user_cancelled");
  auto b = CancelContext::make("agent_sse_s", "user_cancelled");
  // Two contexts made with identical arguments still get distinct ids.
  EXPECT_NE(a.cancel_id, b.cancel_id);
  EXPECT_EQ(a.cancel_id.size(), 36u);
  // A 36-character id with '4' at index 14 is the text form of a version 4 UUID.
  EXPECT_EQ(a.cancel_id[14], '4');
  auto json = a.to_json();
  EXPECT_TRUE(json["timestamp"].get<std::string>().ends_with("Z"));
  auto back = CancelContext::from_json(json);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->cancel_id, a.cancel_id);
  EXPECT_EQ(back->timestamp, a.timestamp);
  // from_json tolerates unknown keys but rejects a payload missing the reason key, and also
  // rejects an empty object.
  json["extra"] = 1;
  EXPECT_TRUE(CancelContext::from_json(json));
  json.erase("reason");
  EXPECT_FALSE(CancelContext::from_json(json));
  EXPECT_FALSE(CancelContext::from_json(Json::object()));
  // Only the server's takeover names a registration; a cancel carries none.
  EXPECT_FALSE(a.to_json().contains("registration"));
  EXPECT_FALSE(back->is_takeover());
  // Only the three-argument make names a registration, and that alone makes is_takeover true after
  // a JSON round trip.
  auto takeover = CancelContext::from_json(CancelContext::make("agent_sse_s", "superseded", "r1").to_json());
  ASSERT_TRUE(takeover);
  EXPECT_TRUE(takeover->is_takeover());
  EXPECT_EQ(takeover->registration, "r1");
}

TEST(RedisSignals, WithoutRedisUrlTheSignalsUseTheQueuesRedis) {
  vq_test::ScopedEnv env;
  env.set("REDIS_HOST", "10.0.0.7").set("REDIS_PORT", "6390").set("REDIS_DATABASE", "2").set("REDIS_TIMEOUT_MS", "750");
  env.unset("REDIS_URL").unset("REDIS_PASSWORD");
  auto queues = signal_redis_from_env();
  ASSERT_TRUE(queues);
  EXPECT_EQ(queues->url(), "redis://10.0.0.7:6390/2");
  EXPECT_EQ(queues->timeout, 750ms);
  // REDIS_URL replaces the address but REDIS_TIMEOUT_MS still sets the timeout. redacted_url masks
  // the password as ***.
  env.set("REDIS_URL", "redis://:secret@10.0.0.8:6391/1");
  auto own = signal_redis_from_env();
  ASSERT_TRUE(own);
  EXPECT_EQ(own->redacted_url(), "redis://:***@10.0.0.8:6391/1");
  EXPECT_EQ(own->timeout, 750ms);
  // A URL without the redis scheme yields no settings at all.
  env.set("REDIS_URL", "http://x");
  EXPECT_FALSE(signal_redis_from_env());
}

TEST(LocalSignals, OnlySubscriptionsInPlaceHearASignalAndLaggardsSkipTheOldest) {
  vq_infra::log::LogCapture capture;
  // The coroutine lambda has no captures and takes the capture as a parameter. A reference
  // parameter stays valid because the capture outlives run_async, whereas a lambda capture would
  // live in a closure object that can be destroyed before the coroutine finishes.
  vq_test::run_async([](const vq_infra::log::LogCapture& capture) -> asio::awaitable<void> {
    auto backend = make_local_backend();
    const std::string id = "agent_sse_local1";
    // Nobody listens: the publish still gives its context, and leaves nothing behind.
    auto early = co_await backend->publish_cancel(id, "user_cancelled");
    EXPECT_TRUE(early);
    // Publishing with no subscribers returns a context but creates no channel, so the count stays
    // zero.
    EXPECT_EQ(local_channel_count(), 0u);
    auto first = co_await backend->subscribe(SignalKind::Cancel, id, "");
    auto second = co_await backend->subscribe(SignalKind::Cancel, id, "");
    auto sent = co_await backend->publish_cancel(id, "stop");
    // The info log counts the subscribers that were in place at publish time, here two.
    EXPECT_TRUE(logged(capture, Level::Info, "Published cancel signal to 2 local subscribers: " + id));
    auto got1 = co_await (*first)->wait();
    auto got2 = co_await (*second)->wait();
    EXPECT_EQ((*got1)["cancel_id"], sent->cancel_id);
    EXPECT_EQ((*got2)["reason"], "stop");
    // Twenty signals before the reader reads: it skips four and takes the fifth.
    std::vector<std::string> ids;
    // Twenty publishes arrive before `first` reads again. Skipping four and returning ids[4] means
    // the subscription kept only the newest sixteen of the twenty.
    for (int i = 0; i < 20; ++i) ids.push_back((co_await backend->publish_cancel(id, "r"))->cancel_id);
    auto lagged = co_await (*first)->wait();
    EXPECT_EQ((*lagged)["cancel_id"], ids[4]);
    EXPECT_TRUE(logged(capture, Level::Warn, "Local cancel subscription lagged, skipped 4 messages: " + id));
    // Dropping the last two subscriptions on the id removes its channel, so the count returns to
    // zero.
    first->reset();
    second->reset();
    EXPECT_EQ(local_channel_count(), 0u);
  }(capture));
}

TEST(LocalSignals, ASubscriptionWaitingIsWokenAndADroppedOneLetsGo) {
  vq_test::run_async([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto backend = make_local_backend();
    auto sub = co_await backend->subscribe(SignalKind::ConnectionClosed, "agent_sse_w", "");
    auto got = std::make_shared<std::optional<Json>>();
    // The detached coroutine holds the subscription by reference, so `sub` must stay alive until
    // the result lands. The result goes into shared storage that the test can still read after the
    // coroutine ends.
    asio::co_spawn(ex, [](SignalSubscription& s, auto got) -> asio::awaitable<void> { *got = co_await s.wait(); }(**sub, got),
                   asio::detached);
    // Letting the spawned wait suspend first means the publish wakes a wait already in progress,
    // rather than one that finds a queued signal.
    co_await sleep_for(20ms);
    EXPECT_TRUE(co_await backend->publish_connection_closed("agent_sse_w", ""));
    // Polls up to 50 times at 10 ms, so the wake-up has about half a second to arrive.
    for (int i = 0; i < 50 && !*got; ++i) co_await sleep_for(10ms);
    CO_ASSERT_TRUE(got->has_value());
    EXPECT_EQ((**got)["connection_id"], "agent_sse_w");
    sub->reset();
    EXPECT_EQ(local_channel_count(), 0u);
  }());
}

// What a callback was given, in order.
using Calls = std::shared_ptr<std::vector<std::optional<Json>>>;
// Returns a callback that appends each delivered value, including nullopt, to the shared vector.
// The vector outlives the callback's copies and the test inspects it afterwards.
SignalSubscription::Callback recording(Calls calls) {
  return [calls](std::optional<Json> signal) { calls->push_back(std::move(signal)); };
}

TEST(LocalSignals, ACallbackGetsOneSignalPendingOrLaterAndNoneOnceDropped) {
  vq_test::run_async([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto backend = make_local_backend();
    const std::string id = "agent_sse_cb";
    // Sent between the subscription and the callback: still its signal.
    auto pending = co_await backend->subscribe(SignalKind::Cancel, id, "");
    auto later = co_await backend->subscribe(SignalKind::Cancel, id, "");
    auto dropped = co_await backend->subscribe(SignalKind::Cancel, id, "");
    // Published after all three subscribed but before any callback was set, so each subscription
    // holds "first" as a pending signal.
    auto first = co_await backend->publish_cancel(id, "first");
    Calls pending_calls = std::make_shared<std::vector<std::optional<Json>>>();
    Calls later_calls = std::make_shared<std::vector<std::optional<Json>>>();
    Calls dropped_calls = std::make_shared<std::vector<std::optional<Json>>>();
    (*pending)->on_signal(ex, recording(pending_calls));
    // `later` and `dropped` already took the first signal in a wait.
    (void)co_await (*later)->wait();
    (void)co_await (*dropped)->wait();
    (*later)->on_signal(ex, recording(later_calls));
    (*dropped)->on_signal(ex, recording(dropped_calls));
    // Posted, never called from inside on_signal or publish.
    EXPECT_TRUE(pending_calls->empty());
    // `dropped` is reset after its callback was set but before the next publishes, so nothing may
    // reach that callback.
    dropped->reset();
    auto second = co_await backend->publish_cancel(id, "second");
    co_await backend->publish_cancel(id, "third");
    // Gives the posted callbacks time to run before the counts are checked.
    co_await sleep_for(20ms);
    // `pending` hears only the signal that was already waiting, not "second" or "third". `later`,
    // whose first signal was taken by wait, hears only "second". A callback fires at most once.
    CO_ASSERT_TRUE(pending_calls->size() == 1u);
    EXPECT_EQ((*pending_calls)[0]->at("cancel_id"), first->cancel_id);
    CO_ASSERT_TRUE(later_calls->size() == 1u);
    EXPECT_EQ((*later_calls)[0]->at("cancel_id"), second->cancel_id);
    EXPECT_TRUE(dropped_calls->empty());
    pending->reset();
    later->reset();
    EXPECT_EQ(local_channel_count(), 0u);
  }());
}

asio::awaitable<void> cancel_across_connections(vq_infra::redis::RedisSettings settings) {
  auto ex = co_await asio::this_coro::executor;
  // Publisher and listener are separate backends, so the cancel has to cross Redis rather than
  // stay in one process.
  auto publisher = make_redis_backend(settings.url());
  auto listener = make_redis_backend(settings.url());
  // The steady-clock count makes the channel id unique per run, so subscribers left on a shared
  // Redis do not interfere.
  const std::string id = "agent_sse_redis_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  auto sub = co_await listener->subscribe(SignalKind::Cancel, id, "");
  CO_ASSERT_TRUE(sub);
  // The raw connection publishes payloads the backend would never send and queries subscriber
  // counts on the agent:cancel:<id> channel.
  auto raw = co_await vq_infra::redis::RedisConnection::connect(ex, settings);
  const std::vector<std::string> numsub_args{"PUBSUB", "NUMSUB", "agent:cancel:" + id};
  const std::vector<std::string> empty_object{"PUBLISH", "agent:cancel:" + id, "{}"};
  const std::vector<std::string> not_json{"PUBLISH", "agent:cancel:" + id, "not json"};
  const std::vector<std::string> closed_one{"PUBLISH", "agent:connection_closed:" + id, "1"};
  auto numsub = co_await (*raw)->command(numsub_args);
  // The NUMSUB reply pairs the channel with its count. Element 1 is the count, here the listener's
  // single subscription.
  EXPECT_EQ(numsub->elements.at(1).integer, 1);
  // Not a cancel context: logged and skipped; the next valid one ends the wait.
  co_await (*raw)->command(empty_object);
  co_await (*raw)->command(not_json);
  auto sent = co_await publisher->publish_cancel(id, "user_cancelled");
  CO_ASSERT_TRUE(sent);
  auto got = co_await (*sub)->wait();
  CO_ASSERT_TRUE(got);
  EXPECT_EQ((*got)["cancel_id"], sent->cancel_id);
  sub->reset();
  // After the reset, the unsubscribe reaches Redis asynchronously, so this polls for up to half a
  // second until the count drops to zero.
  for (int i = 0; i < 50; ++i) {
    numsub = co_await (*raw)->command(numsub_args);
    if (numsub->elements.at(1).integer == 0) break;
    co_await sleep_for(10ms);
  }
  EXPECT_EQ(numsub->elements.at(1).integer, 0);
  // Any JSON value on the connection-closed channel is the signal.
  auto closed = co_await listener->subscribe(SignalKind::ConnectionClosed, id, "");
  co_await (*raw)->command(closed_one);
  auto signal = co_await (*closed)->wait();
  // The raw payload "1" parses as the JSON number 1, which counts as a connection-closed signal.
  EXPECT_EQ(*signal, Json(1));
  // A callback hears the signal as a wait does, and hears nothing once dropped.
  auto called = co_await listener->subscribe(SignalKind::ConnectionClosed, id, "");
  auto dropped = co_await listener->subscribe(SignalKind::ConnectionClosed, id, "");
  Calls calls = std::make_shared<std::vector<std::optional<Json>>>();
  Calls dropped_calls = std::make_shared<std::vector<std::optional<Json>>>();
  (*called)->on_signal(ex, recording(calls));
  (*dropped)->on_signal(ex, recording(dropped_calls));
  dropped->reset();
  co_await (*raw)->command(closed_one);
  // Polls for up to a second for the callback, since delivery goes through Redis and a posted
  // handler.
  for (int i = 0; i < 100 && calls->empty(); ++i) co_await sleep_for(10ms);
  CO_ASSERT_TRUE(calls->size() == 1u);
  EXPECT_EQ(*(*calls)[0], Json(1));
  EXPECT_TRUE(dropped_calls->empty());
  called->reset();
}

TEST(RedisSignals, ACancelReachesASubscriberOnAnotherConnectionAndBadPayloadsAreSkipped) {
  auto settings = test_redis();
  if (!settings) GTEST_SKIP() << "VQ_TEST_REDIS_URL is not set";
  vq_infra::log::LogCapture capture;
  vq_test::run_async(cancel_across_connections(*settings));
  // Exactly two errors are expected: one for the "{}" payload and one for "not json". The valid
  // cancel adds none.
  auto errors = capture.messages(Level::Error);
  EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
                          [](const std::string& m) { return m.starts_with("Error processing cancel signal: "); }),
            2);
}

// A callback hears the first valid signal whether it came before or after
// the callback was set; payloads that are not a signal are skipped on both
// sides of it, and a signal after the first is not heard.
TEST(RedisSignals, ACallbackHearsTheFirstValidSignalSentBeforeOrAfterIt) {
  auto settings = test_redis();
  if (!settings) GTEST_SKIP() << "VQ_TEST_REDIS_URL is not set";
  vq_test::run_async([](vq_infra::redis::RedisSettings settings) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto backend = make_redis_backend(settings.url());
    const std::string id = "agent_sse_cb_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    auto before = co_await backend->subscribe(SignalKind::Cancel, id, "");
    auto after = co_await backend->subscribe(SignalKind::Cancel, id, "");
    CO_ASSERT_TRUE(before && after);
    auto raw = co_await vq_infra::redis::RedisConnection::connect(ex, settings);
    CO_ASSERT_TRUE(raw.has_value());
    const std::vector<std::string> not_json{"PUBLISH", "agent:cancel:" + id, "not json"};
    // This bad payload precedes the first valid cancel, so both subscriptions must skip it while
    // it is still queued.
    co_await (*raw)->command(not_json);
    auto first = co_await backend->publish_cancel(id, "first");
    CO_ASSERT_TRUE(first);
    co_await sleep_for(50ms);  // both subscribers have the messages by now
    Calls before_calls = std::make_shared<std::vector<std::optional<Json>>>();
    Calls after_calls = std::make_shared<std::vector<std::optional<Json>>>();
    (*before)->on_signal(ex, recording(before_calls));
    // `after` already took the first signal in a wait.
    (void)co_await (*after)->wait();
    (*after)->on_signal(ex, recording(after_calls));
    // This bad payload comes after the callbacks are set, so callback delivery must also skip it
    // before reaching "second".
    co_await (*raw)->command(not_json);
    auto second = co_await backend->publish_cancel(id, "second");
    co_await backend->publish_cancel(id, "third");
    // Waits up to a second for both callbacks. The extra 20 ms afterwards gives any wrongful
    // second call time to show up in the sizes.
    for (int i = 0; i < 100 && (before_calls->empty() || after_calls->empty()); ++i) co_await sleep_for(10ms);
    co_await sleep_for(20ms);
    CO_ASSERT_TRUE(before_calls->size() == 1u);
    EXPECT_EQ((*before_calls)[0]->at("cancel_id"), first->cancel_id);
    CO_ASSERT_TRUE(after_calls->size() == 1u);
    EXPECT_EQ((*after_calls)[0]->at("cancel_id"), second->cancel_id);
  }(*settings));
}

// A connection-closed signal arrives a while after its stream ended; by then
// a newer request may hold the connection. A subscription made for the newer
// registration skips the earlier one's signal, whether it came before the
// callback was set or after, and still hears its own; one that names no
// registration hears every close.
asio::awaitable<void> earlier_registration_skipped(std::shared_ptr<CancellationBackend> backend) {
  auto ex = co_await asio::this_coro::executor;
  const std::string id = "agent_sse_reg_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  // Three subscriptions are bound to registration r2 and one names none. Each r2 subscription is
  // checked in a different way: a callback set after the signal, a callback set later still, and a
  // plain wait.
  auto pending = co_await backend->subscribe(SignalKind::ConnectionClosed, id, "r2");
  auto later = co_await backend->subscribe(SignalKind::ConnectionClosed, id, "r2");
  auto waiting = co_await backend->subscribe(SignalKind::ConnectionClosed, id, "r2");
  auto any = co_await backend->subscribe(SignalKind::ConnectionClosed, id, "");
  CO_ASSERT_TRUE(pending && later && waiting && any);
  // This close names the earlier registration r1 and is sent before any callback exists, so it is
  // already held when the callbacks are set.
  CO_ASSERT_TRUE(co_await backend->publish_connection_closed(id, "r1"));
  co_await sleep_for(50ms);  // every subscriber holds the message by now
  Calls pending_calls = std::make_shared<std::vector<std::optional<Json>>>();
  Calls later_calls = std::make_shared<std::vector<std::optional<Json>>>();
  Calls any_calls = std::make_shared<std::vector<std::optional<Json>>>();
  (*pending)->on_signal(ex, recording(pending_calls));
  (*any)->on_signal(ex, recording(any_calls));
  co_await sleep_for(50ms);
  // The r2 callback skipped the held r1 close, while the subscription that names no registration
  // heard it.
  EXPECT_TRUE(pending_calls->empty());
  CO_ASSERT_TRUE(any_calls->size() == 1u);
  EXPECT_EQ((*any_calls)[0]->at("registration"), "r1");
  (*later)->on_signal(ex, recording(later_calls));
  CO_ASSERT_TRUE(co_await backend->publish_connection_closed(id, "r1"));
  CO_ASSERT_TRUE(co_await backend->publish_connection_closed(id, "r2"));
  // A plain wait skips both r1 closes the same way and returns the r2 close.
  auto own = co_await (*waiting)->wait();
  CO_ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->at("registration"), "r2");
  for (int i = 0; i < 100 && (pending_calls->empty() || later_calls->empty()); ++i) co_await sleep_for(10ms);
  for (const Calls& calls : {pending_calls, later_calls}) {
    CO_ASSERT_TRUE(calls->size() == 1u);
    EXPECT_EQ((*calls)[0]->at("registration"), "r2");
    EXPECT_EQ((*calls)[0]->at("connection_id"), id);
  }
}

// A takeover names the registration that gives way: a subscription for
// another one skips it, and a client's cancel is a cancel whatever its reason.
asio::awaitable<void> takeovers_reach_their_registration_only(std::shared_ptr<CancellationBackend> backend) {
  const std::string id = "agent_sse_take_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  auto listening = co_await backend->subscribe(SignalKind::Cancel, id, "r2");
  CO_ASSERT_TRUE(listening.has_value());
  // The first cancel is a takeover for r1, which the r2 listener skips. The second names no
  // registration, so it is a client cancel despite its superseded reason.
  CO_ASSERT_TRUE(co_await backend->publish_cancel(id, "superseded", "r1"));
  CO_ASSERT_TRUE(co_await backend->publish_cancel(id, "superseded"));
  auto heard = co_await (*listening)->wait();
  CO_ASSERT_TRUE(heard.has_value());
  auto cancel = CancelContext::from_json(*heard);
  CO_ASSERT_TRUE(cancel.has_value());
  EXPECT_EQ(cancel->reason, "superseded");
  EXPECT_FALSE(cancel->is_takeover());

  // A fresh r2 subscription hears a takeover that names r2, and the registration survives parsing.
  auto replaced = co_await backend->subscribe(SignalKind::Cancel, id, "r2");
  CO_ASSERT_TRUE(replaced.has_value());
  CO_ASSERT_TRUE(co_await backend->publish_cancel(id, "superseded", "r2"));
  auto takeover = co_await (*replaced)->wait();
  CO_ASSERT_TRUE(takeover.has_value());
  auto context = CancelContext::from_json(*takeover);
  CO_ASSERT_TRUE(context.has_value());
  EXPECT_EQ(context->registration, "r2");
}

TEST(LocalSignals, ATakeoverReachesOnlyTheRegistrationItNames) {
  // Checked after run_async returns, once the coroutine's subscriptions are destroyed, so every
  // local channel must be gone.
  vq_test::run_async(takeovers_reach_their_registration_only(make_local_backend()));
  EXPECT_EQ(local_channel_count(), 0u);
}

TEST(RedisSignals, ATakeoverReachesOnlyTheRegistrationItNames) {
  auto settings = test_redis();
  if (!settings) GTEST_SKIP() << "VQ_TEST_REDIS_URL is not set";
  vq_test::run_async(takeovers_reach_their_registration_only(make_redis_backend(settings->url())));
}

TEST(LocalSignals, AClosedSignalOfAnEarlierRegistrationIsSkipped) {
  vq_test::run_async(earlier_registration_skipped(make_local_backend()));
  EXPECT_EQ(local_channel_count(), 0u);
}

TEST(RedisSignals, AClosedSignalOfAnEarlierRegistrationIsSkipped) {
  auto settings = test_redis();
  if (!settings) GTEST_SKIP() << "VQ_TEST_REDIS_URL is not set";
  vq_test::run_async(earlier_registration_skipped(make_redis_backend(settings->url())));
}

TEST(RedisSignals, AnUnreachableRedisOrAnUnreadableUrlFailsPublishAndSubscribe) {
  vq_test::run_async([]() -> asio::awaitable<void> {
    // The first URL names a port with nothing listening, and the second is rejected by scheme.
    // Both must make publish and subscribe fail rather than hang or succeed.
    for (const char* url : {"redis://127.0.0.1:9", "http://127.0.0.1:9/0"}) {
      auto backend = make_redis_backend(url);
      EXPECT_FALSE(co_await backend->publish_cancel("agent_sse_x", "r")) << url;
      EXPECT_FALSE(co_await backend->publish_connection_closed("agent_sse_x", "")) << url;
      EXPECT_FALSE(co_await backend->subscribe(SignalKind::Cancel, "agent_sse_x", "")) << url;
    }
  }());
}

}  // namespace
