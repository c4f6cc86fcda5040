/*
 * Issues and redeems single-use tickets that tie a gesture to a shell session. Calling reset
 * starts a new generation with the gesture kinds the shell supports and drops the earlier tickets;
 * issue stores a payload under a random id, and claim hands it out once. Both compare the caller's
 * generation with the current one, so a replaced session can neither create nor redeem tickets.
 * The mutex guards the generation, kinds, clock and tickets.
 */
#include "vorel/server/gesture_ledger.hpp"

#include <array>
#include <stdexcept>

#include "vorel/storage/random.hpp"

namespace vorel::server {

namespace {
// Indexed by the numeric value of GestureKind, so entries must follow the enum's order and match
// its length; parse_gesture_kind relies on the same order in reverse.
constexpr std::array<std::string_view, 9> kKindNames = {"pick-folder", "pick-file", "save-file",
                                                        "confirm",     "reveal",    "drag",
                                                        "open-url",    "relaunch",  "quit-install"};
}

std::string_view gesture_kind_name(GestureKind k) {
  return kKindNames[static_cast<std::size_t>(k)];
}

std::optional<GestureKind> parse_gesture_kind(std::string_view name) {
  for (std::size_t i = 0; i < kKindNames.size(); ++i) {
    if (kKindNames[i] == name) return static_cast<GestureKind>(i);
  }
  return std::nullopt;
}

std::chrono::seconds gesture_kind_lifetime(GestureKind k) {
  // Depends on enum order: value 3, "confirm" in the name table, gets 600 seconds, while value 4,
  // "reveal", gets 30. Inserting a kind earlier shifts this boundary.
  return static_cast<int>(k) <= 3 ? std::chrono::seconds(600) : std::chrono::seconds(30);
}

// Encodes 16 random bytes as unpadded URL-safe base64. Five groups of 3 bytes give 20 characters
// and the last byte gives 2, hence 22.
std::string random_url_safe_id() {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string raw = storage::random_bytes(16);
  const auto* b = reinterpret_cast<const std::uint8_t*>(raw.data());
  constexpr std::size_t kBytes = 16;
  std::string out;
  out.reserve(22);
  std::size_t i = 0;
  for (; i + 3 <= kBytes; i += 3) {
    std::uint32_t n = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One byte left: two characters, no padding.
  std::uint32_t n = b[i] << 16;
  out += kAlphabet[(n >> 18) & 63];
  // This character holds the last byte's low 2 bits followed by four zero bits, so it is one of A,
  // Q, g or w.
  out += kAlphabet[(n >> 12) & 63];
  return out;
}

// Reads clock_ without locking; issue and claim call it with mutex_ already held, and locking
// again here would deadlock.
GestureLedger::Clock::time_point GestureLedger::now() const {
  return clock_ ? clock_() : Clock::now();
}

void GestureLedger::set_clock_for_test(Clock::time_point (*now)()) {
  std::lock_guard lock(mutex_);
  clock_ = now;
}

std::uint64_t GestureLedger::reset(const std::vector<GestureKind>& kinds) {
  std::lock_guard lock(mutex_);
  ++generation_;
  kinds_ = std::set<GestureKind>(kinds.begin(), kinds.end());
  tickets_.clear();
  return generation_;
}

std::uint64_t GestureLedger::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

std::expected<std::string, GestureRefusal> GestureLedger::issue(std::uint64_t generation,
                                                                std::string_view channel,
                                                                GesturePayload payload,
                                                                GestureKind kind) {
  std::lock_guard lock(mutex_);
  if (generation != generation_) {
    return std::unexpected(GestureRefusal{"the shell session was replaced", "native_required"});
  }
  if (!kinds_.contains(kind)) {
    return std::unexpected(GestureRefusal{
        std::string(channel) + ": the shell cannot perform this gesture", "native_required"});
  }
  auto t = now();
  // Expired tickets are cleared when a new one is issued, which keeps the map from growing. Used
  // ones stay until they expire too, so a repeat claim until then is answered with gesture_spent.
  std::erase_if(tickets_, [&](const auto& entry) {
    return t - entry.second.issued > gesture_kind_lifetime(entry.second.kind);
  });
  std::string id;
  do {
    id = random_url_safe_id();
  } while (tickets_.contains(id));
  tickets_.emplace(id,
                   Ticket{std::string(channel), std::move(payload), generation, t, kind, false});
  return id;
}

std::expected<ClaimedGesture, GestureRefusal> GestureLedger::claim(std::uint64_t generation,
                                                                  std::string_view id) {
  std::lock_guard lock(mutex_);
  auto it = tickets_.find(id);
  // An unknown id and a stale generation get the same answer.
  if (it == tickets_.end() || generation != generation_ || it->second.generation != generation) {
    return std::unexpected(GestureRefusal{"unknown gesture ticket", "gesture_unknown"});
  }
  Ticket& t = it->second;
  if (t.used)
    return std::unexpected(GestureRefusal{"gesture ticket already used", "gesture_spent"});
  // Marked before the age check, so an expired ticket reports gesture_expired once and
  // gesture_spent after that. An age exactly equal to the lifetime still passes.
  t.used = true;
  if (now() - t.issued > gesture_kind_lifetime(t.kind)) {
    return std::unexpected(GestureRefusal{"gesture ticket expired", "gesture_expired"});
  }
  // The payload is moved out and replaced with an empty one, while the ticket itself remains as a
  // record of use.
  return ClaimedGesture{t.channel, std::exchange(t.payload, GesturePayload{}), t.kind};
}

}  // namespace vorel::server
