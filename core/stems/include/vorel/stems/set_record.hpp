#pragma once

// The stem set record `set.v1.json` and the stem folders of a track:
// writing and reading the record, the acceptance check, the listing of a
// track's sets, the finder of one stem file, and the set view the page sees.
//
// Every path below the track folder is opened with links refused
// (openat2 RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS): a `stems` or set folder
// that is a link shows no sets. Blocking; callers run these on the blocking
// pool. Plain values otherwise.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorel/json/value.hpp"
#include "vorel/processor_api/transform.hpp"

namespace vorel::stems {

using processor_api::StemRole;

std::string_view stem_role_text(StemRole r);
// One of the six role texts ("stem.vocals" ...), else none.
std::optional<StemRole> parse_stem_role(std::string_view s);

struct StemPeaks {
  std::vector<double> min;
  std::vector<double> max;
  friend bool operator==(const StemPeaks&, const StemPeaks&) = default;
};
struct StemMeasuredBpm {
  double value = 0;
  std::optional<double> confidence;
  friend bool operator==(const StemMeasuredBpm&, const StemMeasuredBpm&) = default;
};
struct StemMeasuredKey {
  std::uint8_t pitch_class = 0;  // index into the pitch-class texts
  std::uint8_t mode = 0;         // 0 major, 1 minor
  std::optional<double> confidence;
  friend bool operator==(const StemMeasuredKey&, const StemMeasuredKey&) = default;
};
struct StemMeasuredFacts {
  std::optional<StemMeasuredBpm> bpm;
  std::optional<StemMeasuredKey> key;
  friend bool operator==(const StemMeasuredFacts&, const StemMeasuredFacts&) = default;
};

struct StemFileRecord {
  StemRole role = StemRole::Vocals;
  std::string file;
  std::string sha256;
  std::uint64_t bytes = 0;
  std::uint32_t sample_rate_hz = 0;
  std::uint32_t channels = 0;
  std::uint64_t frames = 0;
  double duration_sec = 0;
  double peak_db = 0;
  double rms_db = 0;
  bool silent = false;
  StemPeaks peaks;
  StemMeasuredFacts measured;
  friend bool operator==(const StemFileRecord&, const StemFileRecord&) = default;
};

struct StemSetRecordV1 {
  std::uint32_t schema = 1;
  std::string id;
  std::string track_id;
  std::int64_t created_at = 0;
  std::string source_sha256;
  std::string provider_id;
  std::string provider_name;
  std::string provider_version;
  std::string model;
  std::string model_label;
  std::string backend;
  std::optional<std::string> notice;
  double compute_ms = 0;
  double residual_db = 0;
  std::vector<StemFileRecord> files;
  friend bool operator==(const StemSetRecordV1&, const StemSetRecordV1&) = default;
};

json::Value stem_set_record_to_value(const StemSetRecordV1& r);
// Indented by two spaces, no final line break.
std::string stem_set_record_text(const StemSetRecordV1& r);
// May the value be read as the record of that set of that track?
bool check_stem_set_value(const json::Value& v, std::string_view set_id, std::string_view track_id);
// The typed read after the check; a mistyped member fails.
std::expected<StemSetRecordV1, std::string> read_stem_set_value(const json::Value& v);

// The accepted sets in <track folder>/stems, newest first (ties in folder
// name order). Never fails: anything unreadable is left out.
std::vector<StemSetRecordV1> load_stem_sets(const std::filesystem::path& track_folder,
                                            std::string_view track_id);
// <track folder>/stems/<set>/<file> of the first file with that role in that
// set, when it is a regular file reached without a link; else none.
std::optional<std::filesystem::path> find_stem_set(const std::filesystem::path& track_folder,
                                                   std::string_view track_id,
                                                   std::string_view set_id, StemRole role);

// The page's set view (`StemSetView` with its `StemFileView`s).
json::Value stem_set_view_from_record(const StemSetRecordV1& r);

}  // namespace vorel::stems
