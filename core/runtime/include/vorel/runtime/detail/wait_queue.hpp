#pragma once

// Parking for the async primitives: a FIFO of suspended coroutines, each
// completed exactly once, either woken by the primitive or aborted by its
// own cancellation slot.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace vorel::runtime::detail {

namespace asio = boost::asio;

// Not synchronised itself: the owning state's `mutex` guards it.
class WaitQueue {
 public:
  using Resume = std::move_only_function<void(boost::system::error_code)>;

  struct Entry {
    Resume resume;
    std::list<std::shared_ptr<Entry>>::iterator pos;
    bool queued = false;
  };

  std::shared_ptr<Entry> push(Resume resume) {
    auto entry = std::make_shared<Entry>();
    entry->resume = std::move(resume);
    entry->pos = entries_.insert(entries_.end(), entry);
    entry->queued = true;
    return entry;
  }

  bool empty() const { return entries_.empty(); }

  // The oldest waiter's resume function; empty when nobody waits.
  Resume pop_front() {
    if (entries_.empty()) return {};
    auto entry = std::move(entries_.front());
    entries_.pop_front();
    entry->queued = false;
    return std::move(entry->resume);
  }

  // Empty when `entry` already left the queue (woken or aborted).
  Resume remove(Entry& entry) {
    if (!entry.queued) return {};
    entries_.erase(entry.pos);
    entry.queued = false;
    return std::move(entry.resume);
  }

  std::vector<Resume> take_all() {
    std::vector<Resume> all;
    all.reserve(entries_.size());
    while (!entries_.empty()) all.push_back(pop_front());
    return all;
  }

 private:
  std::list<std::shared_ptr<Entry>> entries_;
};

// Parked coroutines live in a primitive's queue, not in the io_context, so
// the io_context cannot destroy them when it goes away; and each one keeps the
// primitive's state alive, so neither would ever be freed. This service,
// one per execution context, destroys the coroutines still parked on behalf
// of its context when the context shuts down, just as the context does for
// its own pending handlers.
class ParkRegistry : public asio::execution_context::service {
 public:
  using Dropper = std::move_only_function<void()>;

  static inline asio::execution_context::id id;

  explicit ParkRegistry(asio::execution_context& context);

  // `dropper` takes the entry out of its queue (if still there) and destroys
  // its coroutine without resuming it.
  void add(std::weak_ptr<void> entry, Dropper dropper);

 private:
  void shutdown() override;

  struct Parked {
    std::weak_ptr<void> entry;
    Dropper drop;
  };
  std::mutex mutex_;
  std::vector<Parked> parked_;
  std::size_t prune_at_ = 64;
};

inline void resume_all(std::vector<WaitQueue::Resume> waiters) {
  for (auto& resume : waiters) resume({});
}

// Suspends the calling coroutine until the primitive wakes it (returns) or
// the coroutine is cancelled (throws operation_aborted). `ready` runs under
// `state->mutex` just before parking; true completes at once without parking.
// `State` must hold `std::mutex mutex` and `WaitQueue waiters`. The
// cancellation handler keeps only weak references, so a late cancellation
// after the primitive is gone does nothing.
template <class State, class Ready>
asio::awaitable<void> park(std::shared_ptr<State> state, Ready ready) {
  // A cancellation emitted before the slot below is assigned would be missed
  // and leave the waiter parked for good.
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted, "park");
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void(boost::system::error_code)>(
      [&state, &ready](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto home = asio::prefer(asio::get_associated_executor(handler),
                                 asio::execution::outstanding_work.tracked);
        WaitQueue::Resume resume = [handler = std::move(handler),
                                    home](boost::system::error_code ec) mutable {
          // Never resume inline: the waker may hold locks or run on another
          // executor.
          asio::post(home,
                     [handler = std::move(handler), ec]() mutable { std::move(handler)(ec); });
        };
        std::unique_lock lock(state->mutex);
        if (ready()) {
          lock.unlock();
          resume({});
          return;
        }
        auto entry = state->waiters.push(std::move(resume));
        // Takes the entry out of the queue; whoever gets its resume function
        // completes it (cancellation) or destroys it (context shutdown).
        auto take = [weak_state = std::weak_ptr<State>(state),
                     weak_entry = std::weak_ptr<WaitQueue::Entry>(entry)]() -> WaitQueue::Resume {
          auto s = weak_state.lock();
          auto e = weak_entry.lock();
          if (!s || !e) return {};
          std::lock_guard guard(s->mutex);
          return s->waiters.remove(*e);
        };
        asio::use_service<ParkRegistry>(asio::query(home, asio::execution::context))
            .add(entry, [take] { take(); });
        if (slot.is_connected()) {
          slot.assign([take](asio::cancellation_type) {
            if (auto aborted = take()) aborted(asio::error::operation_aborted);
          });
        }
      },
      asio::use_awaitable);
}

}  // namespace vorel::runtime::detail
