#pragma once

// At most one log line per kind of warning a minute, for warnings a client
// can cause at will (refused requests, a descriptor shortage): a flood must
// not rotate the log and push out what came before it. The line written
// after a quiet spell says how many were left out since the last one.
//
// Threading: all members are safe to call from any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vorel::door {

class WarnLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::minutes kPeriod{1};

  // Whether the warning of this kind is written now: then how many of its
  // kind were left out before it; nothing when this one is left out.
  std::optional<std::uint64_t> admit(std::string_view kind, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto it = kinds_.find(kind);
    if (it == kinds_.end()) {
      // Kinds are few (the refusal texts), so the map stays small.
      kinds_.emplace(std::string(kind), Kind{now, 0});
      return 0;
    }
    if (now - it->second.last < kPeriod) {
      ++it->second.left_out;
      return std::nullopt;
    }
    it->second.last = now;
    return std::exchange(it->second.left_out, 0);
  }

 private:
  struct Kind {
    Clock::time_point last;
    std::uint64_t left_out = 0;
  };
  std::mutex mutex_;
  std::map<std::string, Kind, std::less<>> kinds_;
};

// At most `limit` bytes of `text`, not cutting a UTF-8 sequence; "..." marks
// a cut.
inline std::string cut_for_log(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return std::string(text.substr(0, n)) + "...";
}

}  // namespace vorel::door
