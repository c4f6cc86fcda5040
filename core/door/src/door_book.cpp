#include "door_book.hpp"

#include <algorithm>

namespace vorel::door::detail {

DoorBook::DoorBook(std::size_t places, std::chrono::milliseconds silent_grace,
                   std::chrono::milliseconds grace)
    : places_(std::max<std::size_t>(1, places)),
      share_(std::max<std::size_t>(1, places_ - places_ / 4)),
      silent_grace_(silent_grace),
      grace_(grace) {}

DoorBook::Taken DoorBook::take(bool silent, Clock::time_point made, Clock::time_point now) {
  Taken taken;
  if (unproven_.size() >= share_) {
    // Idle connections by the thousand must not fill the listen queue ahead
    // of a client: one that waited there in silence this long goes unbooked.
    if (silent && now - made >= silent_grace_) return taken;
    taken.victim = pick(now);
  }
  taken.id = next_id_++;
  booked_.insert(taken.id);
  const Said said = silent ? Said::Nothing : Said::Spoke;
  unproven_.emplace(taken.id, Entry{said, now});
  line(said).insert(taken.id);
  return taken;
}

DoorBook::Room DoorBook::make_room(Clock::time_point now) {
  if (has_room()) return {};
  Room room;
  room.victim = pick(now);
  if (!room.victim && !line(Said::Spoke).empty())
    room.until = unproven_.at(*line(Said::Spoke).begin()).accepted + grace_;
  // Unproven ones already asked to leave free a place soon: the clients
  // with the proof need not take turns for them.
  room.full_of_keepers = !room.victim && unproven_.empty();
  return room;
}

std::optional<DoorBook::Victim> DoorBook::pick(Clock::time_point now) {
  auto ask = [&](Said said, Reason why) -> std::optional<Victim> {
    auto& queue = line(said);
    const std::uint64_t id = *queue.begin();
    queue.erase(queue.begin());
    unproven_.at(id).leaving = true;
    return Victim{id, why};
  };
  if (!line(Said::ChanceTaken).empty()) return ask(Said::ChanceTaken, Reason::ChanceTaken);
  if (!line(Said::Nothing).empty()) return ask(Said::Nothing, Reason::Silent);
  if (!line(Said::Quiet).empty()) return ask(Said::Quiet, Reason::Silent);
  // A whole head is judged soon (proven, or answered and so its chance
  // taken): closing it would cut off a client with the proof whose head is
  // still to be read. Only one held longer than the grace is no client's.
  auto& spoke = line(Said::Spoke);
  if (!spoke.empty() && now - unproven_.at(*spoke.begin()).accepted >= grace_)
    return ask(Said::Spoke, Reason::Grace);
  return std::nullopt;
}

void DoorBook::say(std::uint64_t id, Said said) {
  auto it = unproven_.find(id);
  if (it == unproven_.end() || it->second.said == said) return;
  if (!it->second.leaving) {
    line(it->second.said).erase(id);
    line(said).insert(id);
  }
  it->second.said = said;
}

void DoorBook::first_bytes(std::uint64_t id, bool whole_head) {
  if (!whole_head) {
    chance_taken(id);
    return;
  }
  if (auto it = unproven_.find(id);
      it != unproven_.end() && (it->second.said == Said::Nothing || it->second.said == Said::Quiet))
    say(id, Said::Spoke);
}

void DoorBook::chance_taken(std::uint64_t id) {
  say(id, Said::ChanceTaken);
}

void DoorBook::quiet(std::uint64_t id) {
  if (auto it = unproven_.find(id); it != unproven_.end() && it->second.said == Said::Spoke)
    say(id, Said::Quiet);
}

void DoorBook::proven(std::uint64_t id) {
  forget(id);
}

void DoorBook::forget(std::uint64_t id) {
  auto it = unproven_.find(id);
  if (it == unproven_.end()) return;
  if (!it->second.leaving) line(it->second.said).erase(id);
  unproven_.erase(it);
}

void DoorBook::spared(std::uint64_t id) {
  auto it = unproven_.find(id);
  if (it == unproven_.end() || !it->second.leaving) return;
  it->second.leaving = false;
  // Spared for its silence, it has sent bytes.
  if (it->second.said == Said::Nothing || it->second.said == Said::Quiet)
    it->second.said = Said::Spoke;
  line(it->second.said).insert(id);
}

bool DoorBook::left(std::uint64_t id) {
  if (booked_.erase(id) == 0) return false;
  forget(id);
  return true;
}

}  // namespace vorel::door::detail
