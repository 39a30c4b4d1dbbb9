// The byte-bounded reply and outbound queues: senders wait for room, a ping
// finding none is turned away, and both ends learn when the other is gone.
#include "server/websocket/frame_queue.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/run_async.h"

namespace vq_server::websocket {
namespace {

namespace asio = boost::asio;

WsMessage message_of_size(std::size_t bytes) { return WsMessage{"x", "i", "t", 0, std::string(bytes, 'a')}; }

asio::awaitable<void> pause() {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(FrameQueue, ASenderWaitsForRoomAndNothingIsLostOrDoubled) {
  vq_test::run_async([]() -> asio::awaitable<void> {
    auto [sender, receiver] = make_frame_channel(1000);
    std::vector<std::string> sent_order;
    auto producer = [](FrameSender s, std::vector<std::string>& log) -> asio::awaitable<void> {
      for (int i = 0; i < 5; ++i) {
        auto m = message_of_size(400);
        m.id = std::to_string(i);
        const bool sent = co_await s.send(m);
        if (sent) log.push_back(m.id);
      }
    };
    asio::co_spawn(co_await asio::this_coro::executor, producer(sender, sent_order), asio::detached);
    sender.reset();
    co_await pause();
    // Two frames of ~450 bytes fit; the third waits.
    EXPECT_EQ(sent_order.size(), 2u);
    std::vector<std::string> received;
    for (;;) {
      auto frame = co_await receiver.receive();
      if (!frame) break;
      received.push_back(frame->id);
    }
    EXPECT_EQ(received, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
  }());
}

TEST(FrameQueue, PingsFindingNoRoomAreSkippedAndLargeFramesPassAlone) {
  auto [sender, receiver] = make_frame_channel(1000);
  EXPECT_EQ(sender.try_send(message_of_size(5000)), PushResult::Queued);  // alone, even over the bound
  EXPECT_EQ(sender.try_send(message_of_size(10)), PushResult::Full);
  auto first = vq_test::run_async(receiver.receive());
  ASSERT_TRUE(first);
  EXPECT_EQ(sender.try_send(message_of_size(10)), PushResult::Queued);
}

TEST(FrameQueue, AGoneReceiverFailsWaitingAndLaterSenders) {
  vq_test::run_async([]() -> asio::awaitable<void> {
    auto channel = std::make_unique<FrameChannel>(make_frame_channel(100));
    FrameSender sender = channel->sender;
    EXPECT_TRUE(co_await sender.send(message_of_size(200)));
    bool finished = false, outcome = true;
    auto waiter = [](FrameSender s, bool& done, bool& result) -> asio::awaitable<void> {
      result = co_await s.send(message_of_size(10));
      done = true;
    };
    asio::co_spawn(co_await asio::this_coro::executor, waiter(sender, finished, outcome), asio::detached);
    co_await pause();
    EXPECT_FALSE(finished);
    channel.reset();  // the receiver goes
    co_await pause();
    EXPECT_TRUE(finished);
    EXPECT_FALSE(outcome);
    EXPECT_EQ(sender.try_send(message_of_size(1)), PushResult::Closed);
  }());
}

TEST(FrameQueue, ReplyRoomsCountAgainstTheBoundAndNeverWaitForEachOtherAlone) {
  vq_test::run_async([]() -> asio::awaitable<void> {
    auto channel = std::make_unique<FrameChannel>(make_frame_channel(1000));
    FrameSender sender = channel->sender;
    ReplyRoom first = sender.open_room();
    ReplyRoom second = sender.open_room();
    EXPECT_TRUE(co_await first.grow(600));
    bool grown = false;
    auto grow = [](ReplyRoom& room, bool& done) -> asio::awaitable<void> {
      done = co_await room.grow(600);
    };
    asio::co_spawn(co_await asio::this_coro::executor, grow(second, grown), asio::detached);
    co_await pause();
    EXPECT_FALSE(grown) << "a room grew past the bound";
    // Nothing is queued to make room: the oldest room holding bytes grows
    // anyway, or both would wait for ever.
    EXPECT_TRUE(co_await first.grow(600));
    EXPECT_FALSE(grown);
    // Its frame is queued without waiting, in place of the room.
    EXPECT_TRUE(sender.forward_in(OutboundFrame::of(message_of_size(1100)), std::move(first)));
    EXPECT_EQ(sender.try_send(message_of_size(10)), PushResult::Full);
    co_await pause();
    EXPECT_FALSE(grown);
    auto frame = co_await channel->receiver.receive();
    EXPECT_TRUE(frame);
    co_await pause();
    EXPECT_TRUE(grown);

    ReplyRoom third = sender.open_room();
    channel.reset();  // the receiver goes: a reply can never leave
    EXPECT_FALSE(co_await third.grow(1));
  }());
}

}  // namespace
}  // namespace vq_server::websocket
