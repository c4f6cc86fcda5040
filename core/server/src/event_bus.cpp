/*
 * Broadcasts events from copies of one EventBus to many subscribers through a shared ring of
 * recent messages. Publishing writes one slot and wakes waiting subscribers; each subscriber reads
 * from its own position, so a slow one is told how much it missed instead of holding up the
 * publisher. BusCore holds the shared state under one mutex, and wake-ups are gathered under that
 * lock but sent after it is released. When the last bus copy goes away the core is closed, and
 * subscribers drain what is left before they see Closed.
 */
#include "vorel/server/event_bus.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>
#include <vector>

namespace vorel::server {

namespace asio = boost::asio;
using WakeChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

namespace detail {

struct BusCore {
  std::mutex mutex;
  std::array<std::shared_ptr<const EventMessage>, kEventBusCapacity> ring;
  std::uint64_t next_seq = 0;  // sequence number of the next event published
  // Raw pointers that own nothing; ~EventSubscriber removes its entry under the mutex before the
  // state is freed.
  std::vector<BusSubscriberState*> subscribers;
  std::size_t senders = 0;
  bool closed = false;
};

struct BusSubscriberState {
  // Keeps the ring alive after the last EventBus is gone, so buffered events can still be read.
  std::shared_ptr<BusCore> core;
  // Guarded by core->mutex.
  std::uint64_t pos = 0;
  // Set by recv before it unlocks and cleared by whoever collects the wake, so one wait is not
  // signalled twice.
  bool waiting = false;
  bool interrupted = false;
  std::shared_ptr<WakeChannel> wake;

  // Needs core->mutex held. The order matters: an interrupt comes ahead of data, lag ahead of
  // events, and Closed last, so closing loses no buffered event. Returns nullopt when there is
  // nothing to report yet.
  std::optional<BusReceive> take_locked() {
    if (interrupted) {
      interrupted = false;
      return BusReceive{BusReceive::Kind::Interrupted, nullptr, 0};
    }
    std::uint64_t behind = core->next_seq - pos;
    if (behind > kEventBusCapacity) {
      // Slots older than this have been overwritten. If the capacity were 4, with next_seq 10 and
      // pos 3, behind is 7 and oldest is 6: the caller hears of 3 missed events and reads event 6
      // next.
      std::uint64_t oldest = core->next_seq - kEventBusCapacity;
      BusReceive r{BusReceive::Kind::Lagged, nullptr, oldest - pos};
      pos = oldest;
      return r;
    }
    if (behind > 0) {
      auto ev = core->ring[pos % kEventBusCapacity];
      ++pos;
      return BusReceive{BusReceive::Kind::Event, std::move(ev), 0};
    }
    if (core->closed) return BusReceive{BusReceive::Kind::Closed, nullptr, 0};
    return std::nullopt;
  }
};

namespace {
// Wakes the given channels outside the bus lock: a wake may run the waiting
// coroutine inline when the caller is already on its strand.
void wake_all(std::vector<std::shared_ptr<WakeChannel>>& wakes) {
  for (auto& w : wakes) w->try_send(boost::system::error_code{});
  wakes.clear();
}

void collect_waiting_locked(BusCore& core, std::vector<std::shared_ptr<WakeChannel>>& out) {
  for (BusSubscriberState* s : core.subscribers) {
    if (s->waiting) {
      s->waiting = false;
      out.push_back(s->wake);
    }
  }
}
}  // namespace

}  // namespace detail

// --- EventSubscriber ---

EventSubscriber::EventSubscriber(std::shared_ptr<detail::BusSubscriberState> s)
    : state_(std::move(s)) {}

EventSubscriber::~EventSubscriber() {
  if (!state_) return;
  // The state, and through it the core owning this mutex, is released after the body ends, so the
  // lock is dropped while the mutex still exists.
  std::lock_guard lock(state_->core->mutex);
  auto& subs = state_->core->subscribers;
  subs.erase(std::remove(subs.begin(), subs.end(), state_.get()), subs.end());
}

EventSubscriber::EventSubscriber(EventSubscriber&& o) noexcept : state_(std::move(o.state_)) {}

EventSubscriber& EventSubscriber::operator=(EventSubscriber&& o) noexcept {
  if (this != &o) {
    // Moving the old state into a local lets its destructor unregister it; a plain overwrite would
    // free the state after this object lost track of it.
    EventSubscriber old(std::move(*this));
    state_ = std::move(o.state_);
  }
  return *this;
}

std::optional<BusReceive> EventSubscriber::try_recv() {
  if (!state_) return BusReceive{BusReceive::Kind::Closed, nullptr, 0};
  std::lock_guard lock(state_->core->mutex);
  return state_->take_locked();
}

asio::awaitable<BusReceive> EventSubscriber::recv() {
  if (!state_) co_return BusReceive{BusReceive::Kind::Closed, nullptr, 0};
  for (;;) {
    std::shared_ptr<WakeChannel> wake;
    {
      std::lock_guard lock(state_->core->mutex);
      if (auto r = state_->take_locked()) co_return std::move(*r);
      if (!state_->wake) {
        // Made on first wait because it needs the receiving coroutine's executor. The capacity of
        // 1 stores a wake sent between the unlock and async_receive, which would otherwise be
        // lost.
        state_->wake = std::make_shared<WakeChannel>(co_await asio::this_coro::executor, 1);
      }
      state_->waiting = true;
      wake = state_->wake;
    }
    // The wake carries no data, so the loop asks take_locked again; a leftover wake costs just one
    // extra pass.
    co_await wake->async_receive(asio::as_tuple(asio::use_awaitable));
  }
}

void EventSubscriber::interrupt() {
  if (!state_) return;
  std::shared_ptr<WakeChannel> wake;
  {
    std::lock_guard lock(state_->core->mutex);
    // The flag stays set when nobody is waiting, so the next receive returns Interrupted at once.
    state_->interrupted = true;
    if (state_->waiting) {
      state_->waiting = false;
      wake = state_->wake;
    }
  }
  if (wake) wake->try_send(boost::system::error_code{});
}

// --- EventBus ---

EventBus::EventBus() : core_(std::make_shared<detail::BusCore>()) {
  core_->senders = 1;
}

EventBus::~EventBus() {
  if (!core_) return;
  std::vector<std::shared_ptr<WakeChannel>> wakes;
  {
    std::lock_guard lock(core_->mutex);
    // Copies share the core, so just the last one to go closes it.
    if (--core_->senders > 0) return;
    core_->closed = true;
    detail::collect_waiting_locked(*core_, wakes);
  }
  detail::wake_all(wakes);
}

EventBus::EventBus(const EventBus& o) : core_(o.core_) {
  if (!core_) return;
  std::lock_guard lock(core_->mutex);
  ++core_->senders;
}

EventBus& EventBus::operator=(const EventBus& o) {
  if (this != &o) {
    EventBus copy(o);
    *this = std::move(copy);
  }
  return *this;
}

EventBus::EventBus(EventBus&& o) noexcept : core_(std::move(o.core_)) {}

EventBus& EventBus::operator=(EventBus&& o) noexcept {
  if (this != &o) {
    EventBus old(std::move(*this));
    core_ = std::move(o.core_);
  }
  return *this;
}

std::size_t EventBus::publish(std::string_view topic, json::Value payload) const {
  thread_local std::vector<std::shared_ptr<WakeChannel>> wakes;
  std::size_t receivers = 0;
  std::shared_ptr<const EventMessage> overwritten;  // released outside the lock
  {
    // A first look under the lock avoids building a message when nobody listens.
    std::unique_lock lock(core_->mutex);
    if (core_->subscribers.empty()) return 0;
    lock.unlock();
    auto ev =
        std::make_shared<const EventMessage>(EventMessage{std::string(topic), std::move(payload)});
    lock.lock();
    receivers = core_->subscribers.size();
    // Subscribers may have left while the lock was released. The event is then dropped without
    // using up a sequence number.
    if (receivers == 0) return 0;
    overwritten = std::exchange(core_->ring[core_->next_seq % kEventBusCapacity], std::move(ev));
    ++core_->next_seq;
    detail::collect_waiting_locked(*core_, wakes);
  }
  detail::wake_all(wakes);
  return receivers;
}

EventSubscriber EventBus::subscribe() const {
  auto s = std::make_shared<detail::BusSubscriberState>();
  s->core = core_;
  std::lock_guard lock(core_->mutex);
  // Starting at next_seq means a new subscriber sees later events, not those already in the ring.
  s->pos = core_->next_seq;
  core_->subscribers.push_back(s.get());
  return EventSubscriber(std::move(s));
}

std::size_t EventBus::subscriber_count() const {
  std::lock_guard lock(core_->mutex);
  return core_->subscribers.size();
}

}  // namespace vorel::server
