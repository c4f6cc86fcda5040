#pragma once

// The generation queue's errors. Each carries a fixed English text (or the
// text of its payload) and no code: the queue verbs answer with the text
// alone. Plain values.

#include <cstdint>
#include <string>

namespace vorel::queue {

struct QueueError {
  enum class Kind : std::uint8_t {
    ShuttingDown,
    NotPending,
    ComparisonCandidate,
    PendingCap,
    EmptyBatch,
    InvalidComparisonBatch,
    TooManyUnrevealedComparisons,
    ComparisonUnavailable,
    ComparisonUnfinished,
    ComparisonRunning,
    ComparisonHasNoUnfinishedCandidate,
    Blocked,
    AdmissionInProgress,
    AdmissionPaused,
    InvalidRequest,
    InvalidComparisonVariant,
    InvalidComparisonGroup,
    Store,
    Engine,
  };
  Kind kind = Kind::Store;
  // The id (NotPending), the cap in decimal (PendingCap) or the text
  // (Blocked, InvalidRequest, Store, Engine).
  std::string payload;

  // What the caller sees.
  std::string text() const;
  // The variant name, then the payload for the variants that carry one
  // ("NotPending(abc)", "Store(disk full)").
  std::string diagnostic() const;

  static QueueError of(Kind k, std::string payload = {}) {
    return QueueError{k, std::move(payload)};
  }
};

inline constexpr std::uint64_t kPendingCap = 32;
inline constexpr std::size_t kUnrevealedGroupCap = 16;
inline constexpr std::size_t kFinishedHistoryKept = 64;

}  // namespace vorel::queue
