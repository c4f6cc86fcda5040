#pragma once

// The one gesture ledger of a Core: the current shell generation, the gesture
// kinds that shell can perform, and the one-use tickets issued under it. Every
// operation runs under the ledger's mutex.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vorel/json/value.hpp"

namespace vorel::server {

enum class GestureKind : std::uint8_t {
  PickFolder = 0,
  PickFile = 1,
  SaveFile = 2,
  Confirm = 3,
  Reveal = 4,
  Drag = 5,
  OpenUrl = 6,
  Relaunch = 7,
  QuitInstall = 8,
};

std::string_view gesture_kind_name(GestureKind k);  // "pick-folder", ...
std::optional<GestureKind> parse_gesture_kind(std::string_view name);
// 600 s for the dialogs (kinds 0 to 3), 30 s for the others.
std::chrono::seconds gesture_kind_lifetime(GestureKind k);

// A refusal of the ledger: the message and its code.
struct GestureRefusal {
  std::string message;
  std::string code;
};

// The Core's own state for a gesture's completion, kept with its ticket and
// never sent to the shell. Two levels, as the completion has two stages: the
// first finishes the outer variants and hands a `Files` payload's inner value
// to the second.
namespace gesture_payload {
struct Acknowledge {};            // nothing left to do: ok, data null
struct ChooseStorageLocation {};  // storage:choose-location
struct OpenFeedback {             // feedback:open
  std::string kind;               // "bug", "feature" or "question"
  bool diag_attached = false;
};
struct ExportStems {  // stems:export
  std::string track_id;
  std::string set_id;
};
struct ExportBenchmark {  // processors:export-benchmark
  std::string benchmark_id;
};
struct ImportAdapter {  // adapters:import-from-dialog
  json::Value details;  // the page's second argument, null when absent
};
struct ScanFolder {};  // training:scanFolder
using FileGesturePayload = std::variant<ExportStems, ExportBenchmark, ImportAdapter, ScanFolder>;
struct Files {
  FileGesturePayload inner;
};
struct RunCompatibilityProof {  // adapters:run-compatibility-proof
  std::string adapter_id;
};
}  // namespace gesture_payload

using GesturePayload =
    std::variant<gesture_payload::Acknowledge, gesture_payload::ChooseStorageLocation,
                 gesture_payload::OpenFeedback, gesture_payload::Files,
                 gesture_payload::RunCompatibilityProof>;
using FileGesturePayload = gesture_payload::FileGesturePayload;

// What claiming a ticket yields.
struct ClaimedGesture {
  std::string channel;  // the verb the ticket was issued for
  GesturePayload payload;
  GestureKind kind = GestureKind::Reveal;
};

class GestureLedger {
 public:
  using Clock = std::chrono::steady_clock;

  GestureLedger() = default;

  // Raises the generation, replaces the kinds with `kinds`, drops every
  // pending ticket; returns the new generation.
  std::uint64_t reset(const std::vector<GestureKind>& kinds);
  std::uint64_t generation() const;

  // Refusals ("native_required"): "the shell session was replaced" when
  // `generation` is stale; "<channel>: the shell cannot perform this gesture"
  // when the shell did not offer the kind. Otherwise prunes expired tickets
  // and stores a new one under a 22-character URL-safe id.
  std::expected<std::string, GestureRefusal> issue(std::uint64_t generation,
                                                   std::string_view channel, GesturePayload payload,
                                                   GestureKind kind);

  // "unknown gesture ticket" (gesture_unknown), "gesture ticket already used"
  // (gesture_spent), "gesture ticket expired" (gesture_expired; the ticket
  // counts as used from then on). A ticket whose age equals its lifetime is
  // still accepted.
  std::expected<ClaimedGesture, GestureRefusal> claim(std::uint64_t generation, std::string_view id);

  // For tests: move the clock used for ages.
  void set_clock_for_test(Clock::time_point (*now)());

 private:
  struct Ticket {
    std::string channel;
    GesturePayload payload;
    std::uint64_t generation = 0;
    Clock::time_point issued;
    GestureKind kind = GestureKind::Reveal;
    bool used = false;
  };
  Clock::time_point now() const;

  mutable std::mutex mutex_;
  std::uint64_t generation_ = 0;
  std::set<GestureKind> kinds_;
  std::map<std::string, Ticket, std::less<>> tickets_;
  Clock::time_point (*clock_)() = nullptr;
};

// 16 random bytes as 22 characters of URL-safe base64 without padding.
std::string random_url_safe_id();

}  // namespace vorel::server
