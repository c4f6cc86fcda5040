/*
 * Pins down what subscribers of the event bus see: order, overflow, closing and waking. Most cases
 * poll with try_recv on one thread; one runs the coroutine receive on a separate io_context
 * thread, and another publishes from four threads at once. Payloads often carry a number under
 * "i", so that order and loss can be read from the events themselves.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>

#include "vorel/server/event_bus.hpp"

namespace asio = boost::asio;
using namespace vorel;
using namespace vorel::server;

namespace {
// Only for results of kind Event whose payload was built by payload(); neither the event nor the
// "i" lookup is checked.
std::uint64_t seq_of(const BusReceive& r) {
  return r.event->payload.find("i")->as_u64();
}
json::Value payload(std::uint64_t i) {
  json::Object o;
  o.push_back("i", json::Value::from_u64(i));
  return o;
}
}  // namespace

TEST(EventBus, NoSubscriberKeepsNothing) {
  EventBus bus;
  // publish returns how many subscribers it reached, here none.
  EXPECT_EQ(bus.publish("a:b", 1), 0u);
  auto sub = bus.subscribe();
  EXPECT_FALSE(sub.try_recv().has_value());  // the earlier event is gone
  EXPECT_EQ(bus.publish("a:b", 2), 1u);
  auto r = sub.try_recv();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, BusReceive::Kind::Event);
  EXPECT_EQ(r->event->channel, "a:b");
  EXPECT_EQ(r->event->payload, json::Value(2));
}

TEST(EventBus, EverySubscriberGetsEveryEventInOrder) {
  EventBus bus;
  auto a = bus.subscribe();
  auto b = bus.subscribe();
  for (std::uint64_t i = 0; i < 10; ++i) EXPECT_EQ(bus.publish("t:x", payload(i)), 2u);
  for (auto* s : {&a, &b}) {
    for (std::uint64_t i = 0; i < 10; ++i) {
      auto r = s->try_recv();
      ASSERT_TRUE(r && r->kind == BusReceive::Kind::Event);
      EXPECT_EQ(seq_of(*r), i);
    }
    EXPECT_FALSE(s->try_recv());
  }
  { auto gone = std::move(a); }
  // The moved-to subscription was destroyed with its scope, so only b is still counted.
  EXPECT_EQ(bus.publish("t:x", 0), 1u);
}

TEST(EventBus, LagReportsMissedThenOldestRetained) {
  EventBus bus;
  auto sub = bus.subscribe();
  // 1030 events exceed the 1024 retained by 6, so events 0 to 5 are lost. The receiver gets one
  // Lagged result with that count, then 6 to 1029 in order.
  for (std::uint64_t i = 0; i < 1030; ++i) bus.publish("t:x", payload(i));
  auto r = sub.try_recv();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, BusReceive::Kind::Lagged);
  EXPECT_EQ(r->missed, 6u);
  for (std::uint64_t i = 6; i < 1030; ++i) {
    auto e = sub.try_recv();
    ASSERT_TRUE(e && e->kind == BusReceive::Kind::Event);
    ASSERT_EQ(seq_of(*e), i);
  }
  EXPECT_FALSE(sub.try_recv());
  // Exactly full is not a lag.
  for (std::uint64_t i = 0; i < kEventBusCapacity; ++i) bus.publish("t:x", payload(i));
  EXPECT_EQ(sub.try_recv()->kind, BusReceive::Kind::Event);
}

TEST(EventBus, ClosedAfterTheLastSenderOnceDrained) {
  auto bus = std::make_unique<EventBus>();
  // A copied bus shares the channel, so the subscription closes only when both objects are gone.
  auto copy = std::make_unique<EventBus>(*bus);
  auto sub = bus->subscribe();
  bus->publish("t:x", 1);
  bus.reset();
  // The event queued before the reset is still delivered.
  EXPECT_EQ(sub.try_recv()->kind, BusReceive::Kind::Event);
  EXPECT_FALSE(sub.try_recv());  // a copy still holds the sending side
  copy.reset();
  EXPECT_EQ(sub.try_recv()->kind, BusReceive::Kind::Closed);
}

TEST(EventBus, WaitingReceiveWakesOnPublishCloseAndInterrupt) {
  asio::io_context io;
  auto bus = std::make_unique<EventBus>();
  auto sub = bus->subscribe();
  auto f = asio::co_spawn(io, sub.recv(), asio::use_future);
  std::thread runner([&] { io.run(); });
  // The pause lets recv suspend first, so that publish has to wake it. An event queued earlier
  // would also complete the receive, but without testing the wake.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  bus->publish("t:x", 5);
  EXPECT_EQ(f.get().event->payload, json::Value(5));
  runner.join();

  // run() returned when its work ran out and left the context stopped, so it must be restarted
  // before reuse, and only after the runner has been joined.
  io.restart();
  auto g = asio::co_spawn(io, sub.recv(), asio::use_future);
  runner = std::thread([&] { io.run(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  sub.interrupt();
  // An interrupt ends just the pending receive; the same subscription is used again below.
  EXPECT_EQ(g.get().kind, BusReceive::Kind::Interrupted);
  runner.join();

  io.restart();
  auto h = asio::co_spawn(io, sub.recv(), asio::use_future);
  runner = std::thread([&] { io.run(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  bus.reset();
  EXPECT_EQ(h.get().kind, BusReceive::Kind::Closed);
  runner.join();
}

TEST(EventBus, ConcurrentPublishersAreTotallyOrdered) {
  EventBus bus;
  auto a = bus.subscribe();
  auto b = bus.subscribe();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Offsets of 1000 per thread keep the numbers distinct (thread 3 sends 3000 to 3199), so
      // equal numbers mean the same event.
      for (std::uint64_t i = 0; i < 200; ++i) bus.publish("t:x", payload(t * 1000 + i));
    });
  }
  for (auto& t : threads) t.join();
  // 4 threads times 200 gives 800 events, under the capacity, so neither subscriber lags. Which
  // thread comes first is left open; both subscribers must only agree.
  for (int i = 0; i < 800; ++i) {
    auto ra = a.try_recv();
    auto rb = b.try_recv();
    ASSERT_TRUE(ra && rb);
    ASSERT_EQ(seq_of(*ra), seq_of(*rb));
  }
}
