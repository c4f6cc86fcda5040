#pragma once

// The generation queue's records: one entry (a take waiting, running or
// finished), the engine it is bound to, its place in a blind A/B pair, and
// the snapshot that the page and the rest of the Core see.
//
// Entry readers skip keys they do not name (the queue store keeps them in
// its file); `job` and `error` are read leniently: a value that does not
// read as that record leaves the field absent. Writers leave absent fields
// out, never null.
//
// Plain values: no identity, no threads, copy freely.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "vorel/contract/job_state.hpp"
#include "vorel/json/enum_text.hpp"
#include "vorel/json/json.hpp"
#include "vorel/json/value.hpp"

namespace vorel::contract {

enum class QueueEntryStatus : std::uint8_t {
  Pending,
  Running,
  Done,
  Failed,
  Cancelled,
  Interrupted
};
constexpr auto json_enum(std::type_identity<QueueEntryStatus>) {
  return json::enum_texts("pending", "running", "done", "failed", "cancelled", "interrupted");
}

// Done, failed, cancelled or interrupted.
bool is_finished(QueueEntryStatus s);

enum class BlindLabel : std::uint8_t { A, B };
constexpr auto json_enum(std::type_identity<BlindLabel>) {
  return json::enum_texts("A", "B");
}

struct QueueTarget {
  std::string plugin_id;
  std::string version;
  std::uint8_t protocol = 0;
  std::optional<std::string> descriptor_hash;
  friend bool operator==(const QueueTarget&, const QueueTarget&) = default;
};

struct QueueComparison {
  std::string group_id;
  BlindLabel blind_label = BlindLabel::A;
  bool revealed = false;
  // Opaque engine text handed from the pair's first finished take to the
  // one still waiting; never shown in snapshots.
  std::optional<std::string> internal_blueprint;
};

struct QueueEntry {
  std::string id;
  json::Value request;  // the prepared request, as stored
  QueueEntryStatus status = QueueEntryStatus::Pending;
  std::int64_t created_at = 0;  // ms since the Unix epoch
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> started_at;
  std::optional<std::int64_t> finished_at;
  std::optional<std::string> job_id;
  std::optional<JobState> job;
  std::optional<JobError> error;
  std::optional<QueueComparison> comparison;
  std::optional<QueueTarget> target;
};

struct QueueSnapshot {
  std::uint8_t version = 1;
  bool paused = false;
  std::optional<std::string> pause_reason;
  std::vector<QueueEntry> entries;
  std::optional<std::string> active_id;
  std::uint64_t pending_count = 0;
};

std::expected<QueueTarget, json::Error> read_queue_target(const json::Value& v);
std::expected<QueueComparison, json::Error> read_queue_comparison(const json::Value& v);
std::expected<QueueEntry, json::Error> read_queue_entry(const json::Value& v);

json::Value write_queue_target(const QueueTarget& t);
json::Value write_queue_comparison(const QueueComparison& c);
json::Value write_queue_entry(const QueueEntry& e);
// The same, moving the request out of `e`.
json::Value write_queue_entry(QueueEntry&& e);
json::Value write_queue_snapshot(const QueueSnapshot& s);

}  // namespace vorel::contract
