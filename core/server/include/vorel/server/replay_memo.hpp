#pragma once

// The memory behind idempotent retries: a call is keyed by its caller's key
// and the SHA-256 of its body. While the first call with a key runs, it holds
// a mark; a repeat with the same body waits for the mark's result, and once
// the call ended with a result worth keeping, a repeat is answered from
// memory instead of running again. Used by the sibling hand-offs and by the
// phone verb route of the LAN server.
//
// A repeat under the same key with another body is either a conflict (the
// sibling hand-offs) or a new call that takes the key over (the phones); a
// call that was taken over neither clears the new mark nor stores its result,
// while its own waiters still get it.
//
// Not thread-safe: the owner keeps the memo behind its own mutex, and sets a
// mark's result cell after letting go of that mutex (waiters resume on it).

#include <chrono>
#include <cstddef>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "vorel/runtime/watch.hpp"
#include "vorel/server/tokens.hpp"

namespace vorel::server {

struct ReplayMemoLimits {
  std::chrono::nanoseconds lifetime{std::chrono::hours(24)};  // counted from the stored result
  std::size_t max_entries = std::numeric_limits<std::size_t>::max();
  std::size_t max_bytes = std::numeric_limits<std::size_t>::max();  // of the stored results
  bool other_body_takes_over = false;  // else: Conflict
};

template <class Key, class Result>
class ReplayMemo {
 public:
  using Clock = std::chrono::steady_clock;
  using Cell = std::shared_ptr<runtime::Watch<std::optional<Result>>>;

  struct Lookup {
    enum class Kind { Miss, Replay, Conflict, Wait };
    Kind kind = Kind::Miss;
    Result stored{};  // Replay
    Cell cell;        // Miss: this call's own mark; Wait: the running call's
  };

  explicit ReplayMemo(ReplayMemoLimits limits = {}) : limits_(limits) {}

  // Drops expired results; then Replay or Conflict for a stored result, Wait
  // or Conflict for a call in flight, else Miss: a mark is placed, which the
  // caller must end with finish() on every path.
  Lookup lookup(const Key& key, const Sha256Digest& digest, Clock::time_point now) {
    expire(now);
    Lookup out;
    if (auto it = entries_.find(key); it != entries_.end()) {
      if (digests_equal_constant_time(it->second.digest, digest)) {
        out.kind = Lookup::Kind::Replay;
        out.stored = it->second.result;
        return out;
      }
      if (!limits_.other_body_takes_over) {
        out.kind = Lookup::Kind::Conflict;
        return out;
      }
      erase_entry(it);
    }
    if (auto it = in_flight_.find(key); it != in_flight_.end()) {
      if (digests_equal_constant_time(it->second.digest, digest)) {
        out.kind = Lookup::Kind::Wait;
        out.cell = it->second.cell;
        return out;
      }
      if (!limits_.other_body_takes_over) {
        out.kind = Lookup::Kind::Conflict;
        return out;
      }
      in_flight_.erase(it);
    }
    out.cell = std::make_shared<runtime::Watch<std::optional<Result>>>(std::nullopt);
    in_flight_.emplace(key, Mark{digest, out.cell});
    return out;
  }

  // Ends the mark of `key` (only `own`'s, when given: a call that was taken
  // over changes nothing) and, with `keep`, stores the result, counted as
  // `bytes`; the oldest results go first past the limits. Returns the mark's
  // cell, which the caller sets to the result after releasing its mutex.
  Cell finish(const Key& key, const Sha256Digest& digest, const Result& result, bool keep,
              std::size_t bytes, Clock::time_point now, const Cell& own = nullptr) {
    auto it = in_flight_.find(key);
    if (own && (it == in_flight_.end() || it->second.cell != own)) return own;
    Cell cell;
    if (it != in_flight_.end()) {
      cell = std::move(it->second.cell);
      in_flight_.erase(it);
    }
    if (!keep) return cell;
    if (auto old = entries_.find(key); old != entries_.end()) erase_entry(old);
    entries_.emplace(key, Entry{digest, result, now, bytes});
    order_.push_back(key);
    bytes_ += bytes;
    while (!order_.empty() && (entries_.size() > limits_.max_entries || bytes_ > limits_.max_bytes))
      drop_oldest();
    return cell;
  }

  std::size_t stored_count() const { return entries_.size(); }
  std::size_t running_count() const { return in_flight_.size(); }  // marks not yet finished

 private:
  struct Mark {
    Sha256Digest digest{};
    Cell cell;
  };
  struct Entry {
    Sha256Digest digest{};
    Result result;
    Clock::time_point stored;
    std::size_t bytes = 0;
  };
  using EntryIt = typename std::map<Key, Entry>::iterator;

  void erase_entry(EntryIt it) {
    bytes_ -= it->second.bytes;
    std::erase(order_, it->first);
    entries_.erase(it);
  }
  void drop_oldest() {
    Key key = std::move(order_.front());
    order_.pop_front();
    if (auto it = entries_.find(key); it != entries_.end()) {
      bytes_ -= it->second.bytes;
      entries_.erase(it);
    }
  }
  // Results are stored in time order, so the expired ones lead.
  void expire(Clock::time_point now) {
    while (!order_.empty()) {
      auto it = entries_.find(order_.front());
      if (it != entries_.end() && now - it->second.stored < limits_.lifetime) break;
      drop_oldest();
    }
  }

  ReplayMemoLimits limits_;
  std::map<Key, Entry> entries_;
  std::map<Key, Mark> in_flight_;
  std::deque<Key> order_;  // stored results, oldest first
  std::size_t bytes_ = 0;
};

}  // namespace vorel::server
