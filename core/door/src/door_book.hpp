#pragma once

// The door's ledger and its decisions, apart from sockets: the places held,
// the unproven among them by what they have said, and who gives way to a
// newcomer. door.hpp gives the rules in words; every choice
// it describes is made here, as a function of the places, the unproven set
// and the time given.
//
// Ids are given in accept order, so the lowest is the oldest.
//
// Threading: none of its own; the door calls it under its mutex. Lifetime:
// a value, owned by the door.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "vorel/door/door.hpp"

namespace vorel::door::detail {

class DoorBook {
 public:
  using Clock = std::chrono::steady_clock;
  using Reason = DoorGuest::Reason;

  struct Victim {
    std::uint64_t id = 0;
    Reason why = Reason::Grace;
    friend bool operator==(const Victim&, const Victim&) = default;
  };
  // A newcomer taken from the listen queue: booked under `id`, or to be
  // closed at once (`id` 0); and the one asked to give way for it.
  struct Taken {
    std::uint64_t id = 0;
    std::optional<Victim> victim;
  };
  // A newcomer waits at the cap: the one to ask; or none, while those asked
  // already are leaving, or `until` the grace of a whole head being judged
  // runs out; `full_of_keepers` when every place is proven.
  struct Room {
    std::optional<Victim> victim;
    Clock::time_point until = Clock::time_point::max();
    bool full_of_keepers = false;
  };

  DoorBook(std::size_t places, std::chrono::milliseconds silent_grace,
           std::chrono::milliseconds grace);

  std::size_t places() const { return places_; }
  // Places the unproven may hold before each newcomer displaces one.
  std::size_t share() const { return share_; }
  std::size_t booked() const { return booked_.size(); }
  bool has_room() const { return booked_.size() < places_; }
  bool unproven(std::uint64_t id) const { return unproven_.contains(id); }

  // Books a newcomer while a place is free. `made` is when it connected,
  // its silent wait in the listen queue before `now`, for one that has sent
  // nothing (`silent`).
  Taken take(bool silent, Clock::time_point made, Clock::time_point now);
  // At the cap, with a newcomer waiting.
  Room make_room(Clock::time_point now);

  void first_bytes(std::uint64_t id, bool whole_head);
  void chance_taken(std::uint64_t id);
  void quiet(std::uint64_t id);
  void proven(std::uint64_t id);
  void spared(std::uint64_t id);
  // False when the place was free already.
  bool left(std::uint64_t id);

 private:
  // In the order they give way: Quiet sent a whole first message and nothing since.
  enum class Said { ChanceTaken, Nothing, Quiet, Spoke };
  struct Entry {
    Said said;
    Clock::time_point accepted;
    bool leaving = false;  // asked to give way, not yet gone or spared
  };

  std::optional<Victim> pick(Clock::time_point now);
  void say(std::uint64_t id, Said said);
  // No longer unproven: proven, or gone.
  void forget(std::uint64_t id);
  std::set<std::uint64_t>& line(Said said) { return lines_[static_cast<int>(said)]; }

  std::size_t places_;
  std::size_t share_;
  std::chrono::milliseconds silent_grace_;
  std::chrono::milliseconds grace_;
  std::uint64_t next_id_ = 1;
  std::unordered_set<std::uint64_t> booked_;
  std::unordered_map<std::uint64_t, Entry> unproven_;
  // The unproven not asked to leave, oldest first, one line per Said.
  std::set<std::uint64_t> lines_[4];
};

}  // namespace vorel::door::detail
