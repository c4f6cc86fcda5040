#pragma once

// Readers of the stem separator's answers (transform protocol version 2):
// health, start and job state, each giving a typed record or English problem
// messages; and the two text tests the stem subsystem uses for its own ids
// and file names. Text limits count UTF-16 units.
//
// Pure functions; any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vorel/json/enums.hpp"
#include "vorel/json/value.hpp"

namespace vorel::processor_api {

using json::StemBackend;

// Which stem a file holds; named "stem.vocals" ... "stem.piano".
enum class StemRole : std::uint8_t { Vocals, Drums, Bass, Other, Guitar, Piano };

// Exact match of a role name ("stem.vocals").
std::optional<StemRole> stem_role_from_name(std::string_view name);

struct TransformHealthV2 {
  std::string model;
  std::vector<std::string> stems;     // short names, as sent ("vocals")
  std::vector<StemBackend> backends;  // Gpu or Cpu only
  friend bool operator==(const TransformHealthV2&, const TransformHealthV2&) = default;
};

struct TransformAccepted {
  friend bool operator==(const TransformAccepted&, const TransformAccepted&) = default;
};
struct TransformRefused {
  std::string message;
  friend bool operator==(const TransformRefused&, const TransformRefused&) = default;
};
using TransformStartReplyV2 = std::variant<TransformAccepted, TransformRefused>;

struct TransformOutputV2 {
  StemRole role = StemRole::Vocals;
  std::string path;
  double peak_db = 0;
  double rms_db = 0;
  friend bool operator==(const TransformOutputV2&, const TransformOutputV2&) = default;
};

struct TransformMetricsV2 {
  double sample_rate = 0;
  double frames = 0;
  double seconds = 0;
  double residual_db = 0;
  double compute_ms = 0;
  friend bool operator==(const TransformMetricsV2&, const TransformMetricsV2&) = default;
};

struct TransformJobStateV2 {
  enum class Status : std::uint8_t { Queued, Running, Cancelled, Error, Done };
  Status status = Status::Queued;
  std::optional<std::string> stage;
  std::optional<std::string> backend;
  std::optional<std::string> notice;
  double progress = 0;                     // not for Done
  std::string message;                     // Error only
  std::vector<TransformOutputV2> outputs;  // Done only
  TransformMetricsV2 metrics;              // Done only
  friend bool operator==(const TransformJobStateV2&, const TransformJobStateV2&) = default;
};

using Problems = std::vector<std::string>;

std::expected<TransformHealthV2, Problems> parse_transform_health(const json::Value& v);
std::expected<TransformStartReplyV2, Problems> parse_transform_accepted(const json::Value& v,
                                                                        std::string_view job_id);
std::expected<TransformJobStateV2, Problems> parse_transform_job_event(const json::Value& v,
                                                                       std::string_view job_id);

// 1 to 64 bytes of ASCII letters, digits, "-" and "_".
bool is_valid_short_id(std::string_view s);
// A lower-case letter, up to 31 more of [a-z0-9_-], then ".wav": 5 to 36 bytes.
bool is_bare_wav_file_name(std::string_view s);

}  // namespace vorel::processor_api
