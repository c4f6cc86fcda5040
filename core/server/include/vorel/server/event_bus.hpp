#pragma once

// The Core's event bus: a broadcast ring of 1024 events. Every subscriber has
// its own read position and starts with the next event published. Publishing
// never waits: a subscriber 1024 events behind has its oldest unread event
// overwritten and is told how many it lost on its next receive.
//
// EventBus is a handle; copies share one ring and count as senders. When the
// last EventBus handle is gone, subscribers drain what is left and then see
// Closed. Subscribers do not keep the bus open.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "vorel/json/value.hpp"
#include "vorel/server/envelope.hpp"

namespace vorel::server {

inline constexpr std::size_t kEventBusCapacity = 1024;

namespace detail {
struct BusCore;
struct BusSubscriberState;
}  // namespace detail

struct BusReceive {
  enum class Kind { Event, Lagged, Closed, Interrupted };
  Kind kind = Kind::Closed;
  std::shared_ptr<const EventMessage> event;  // Event
  std::uint64_t missed = 0;                   // Lagged
};

class EventSubscriber {
 public:
  EventSubscriber() = default;
  ~EventSubscriber();
  EventSubscriber(EventSubscriber&&) noexcept;
  EventSubscriber& operator=(EventSubscriber&&) noexcept;
  EventSubscriber(const EventSubscriber&) = delete;
  EventSubscriber& operator=(const EventSubscriber&) = delete;

  // The next event, a lag report, or Closed; never waits. Empty when nothing is unread.
  std::optional<BusReceive> try_recv();
  // Waits for the next event, a lag report, Closed, or an interrupt().
  boost::asio::awaitable<BusReceive> recv();
  // Thread-safe: makes a waiting (or the next) recv() return Interrupted.
  void interrupt();

  bool valid() const { return state_ != nullptr; }

 private:
  friend class EventBus;
  explicit EventSubscriber(std::shared_ptr<detail::BusSubscriberState> s);
  std::shared_ptr<detail::BusSubscriberState> state_;
};

class EventBus {
 public:
  EventBus();  // a new, independent bus with no subscriber
  ~EventBus();
  EventBus(const EventBus&);
  EventBus& operator=(const EventBus&);
  EventBus(EventBus&&) noexcept;
  EventBus& operator=(EventBus&&) noexcept;

  // Returns how many subscribers will receive it (0: discarded).
  std::size_t publish(std::string_view topic, json::Value payload) const;
  EventSubscriber subscribe() const;
  std::size_t subscriber_count() const;

 private:
  std::shared_ptr<detail::BusCore> core_;
};

inline EventBus event_bus_new() {
  return EventBus();
}
inline std::size_t event_bus_publish(const EventBus& bus, std::string_view topic,
                                     json::Value payload) {
  return bus.publish(topic, std::move(payload));
}
inline EventSubscriber event_bus_subscribe(const EventBus& bus) {
  return bus.subscribe();
}

}  // namespace vorel::server
