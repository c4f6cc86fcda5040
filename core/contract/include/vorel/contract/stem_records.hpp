#pragma once

// The records of one stem separation job and of the stem settings, with
// their JSON forms: the stored job (`JobWire`, fifteen keys in a fixed
// order), the page's job view, the settings in page and document form, and
// the settings patch of `stems:set-settings`. Also the pitch-class and mode
// texts the stem set record shares.
//
// Plain values: no identity, no threads, copy freely. Readers never throw.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "vorel/json/enum_text.hpp"
#include "vorel/json/enums.hpp"
#include "vorel/json/value.hpp"

namespace vorel::contract {

using json::StemBackend;

enum class StemJobStatus : std::uint8_t { Queued, Running, Done, Error, Cancelled };
constexpr auto json_enum(std::type_identity<StemJobStatus>) {
  return json::enum_texts("queued", "running", "done", "error", "cancelled");
}
// Queued or running.
inline bool stem_job_unfinished(StemJobStatus s) { return static_cast<std::uint8_t>(s) < 2; }

struct StemJobView {
  std::string id;
  std::string track_id;
  std::string provider_id;
  std::string provider_name;
  StemBackend backend = StemBackend::Auto;
  StemJobStatus status = StemJobStatus::Queued;
  double progress = 0;
  std::optional<std::string> stage;
  std::optional<std::string> running_on;
  std::optional<std::string> notice;
  std::optional<std::string> error;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  friend bool operator==(const StemJobView&, const StemJobView&) = default;
};

struct StemJob {
  StemJobView view;
  std::string provider_version;
  std::string source_sha256;
  friend bool operator==(const StemJob&, const StemJob&) = default;
};

struct StemSettings {
  std::optional<std::string> default_provider;
  StemBackend backend = StemBackend::Auto;
  friend bool operator==(const StemSettings&, const StemSettings&) = default;
};

struct StemSettingsPatch {
  std::optional<StemBackend> backend;
  enum class Provider : std::uint8_t { Keep, Clear, Set } provider = Provider::Keep;
  std::string provider_value;  // Set only
};

// The fifteen keys of a stored job, in their written order.
inline constexpr std::string_view kJobWireKeys[] = {
    "id",        "trackId",   "providerId", "providerName", "providerVersion",
    "backend",   "sourceSha256", "status",  "progress",     "stage",
    "createdAt", "updatedAt", "runningOn",  "notice",       "error"};

json::Value serialize_stem_job_as_wire(const StemJob& job);
// A decoding failure gives its message.
std::expected<StemJob, std::string> decode_stem_job(const json::Value& v);
// The page's view: the thirteen keys, absent optional fields left out.
json::Value write_stem_job_view(const StemJobView& v);

StemSettingsPatch parse_stem_settings_patch(const json::Value& v);
void apply_stem_settings_patch(StemSettings& s, const StemSettingsPatch& p);
json::Value write_stem_settings_page(const StemSettings& s);
json::Value write_stem_settings_wire(const StemSettings& s);
// Lenient: anything unreadable gives the defaults.
StemSettings read_stem_settings_wire(const json::Value* settings);

// A JSON string clipped to 128 UTF-16 units between characters; anything
// else the empty text.
std::string json_string_clip_128(const json::Value& v);

inline constexpr std::string_view kPitchClassTexts[] = {"C",  "C#", "D",  "D#", "E",  "F",
                                                        "F#", "G",  "G#", "A",  "A#", "B"};
inline constexpr std::string_view kModeTexts[] = {"major", "minor"};

}  // namespace vorel::contract
