#pragma once

// The generation record generation.json beside a generated track's audio:
// its limits, the one shape check every stored or built record must pass,
// the sanitizer of an engine's resolved recipes, and the typed form in which
// the Core reads a record back and answers it to the page.
//
// Pure functions: no I/O, no state; safe from any thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "vorel/contract/generation_record.hpp"
#include "vorel/json/record.hpp"
#include "vorel/json/value.hpp"
#include "vorel/library/error.hpp"
#include "vorel/library/records.hpp"
#include "vorel/media/analysis_json.hpp"

namespace vorel::library {

inline constexpr std::string_view kGenerationFileName = "generation.json";
// Longest generation.json text written or read.
inline constexpr std::size_t kGenerationRecordMaxBytes = 262144;
// Longest text the recipe sanitizer looks at.
inline constexpr std::size_t kRecipeSourceMaxBytes = 262144;
// Longest compact JSON text of a record's recipe list.
inline constexpr std::size_t kRecipeListBudgetBytes = 163840;
inline constexpr std::size_t kMaxRecipes = 4;
inline constexpr std::size_t kMaxTraceEvents = 48;
inline constexpr std::size_t kMaxPhaseTimings = 3;

// The 33 keys a recipe object may hold, in their table order.
bool is_resolved_recipe_key(std::string_view key);
// A recipe value: a bool, a finite number, or a text of at most 16,384
// UTF-16 units (131,072 for "audio_codes").
bool is_resolved_recipe_value(std::string_view key, const json::Value& v);

// Exactly 64 characters of 0-9 and a-f.
bool is_sha256_hex(std::string_view text);

// The shape check of a stored or built record (held as an ordered value).
bool is_valid_generation_record_v1(const json::Value& record);

// The list followed by `next`, written as one compact JSON array, stays
// within the recipe list budget.
bool recipe_list_fits(const std::vector<json::Value>& list, const json::Value& next);
// At most four recipe objects from an engine's JSON text (an object or an
// array of objects); never fails: bad input gives fewer or none.
std::vector<json::Value> sanitize_resolved_recipes(std::string_view text);

// "invalid generation provenance"
LibraryError invalid_generation_provenance_error();

// The parent of the record's filePath joined with "generation.json" (the
// bare name when filePath has no parent).
std::filesystem::path generation_json_path(const TrackRecord& track);

// The typed form.
struct GenerationEngineRef {
  std::string plugin_id;
  std::optional<std::string> plugin_version;  // written as null when absent
};

struct GenerationResultRef {
  std::string status;
  std::string track_id;
  std::string format;
};

struct GenerationAnalysisSummary {
  std::optional<std::string> source_sha256;
  double peak_amplitude = 0;
  double rms_amplitude = 0;
  std::uint64_t clipped_samples = 0;
  media::AudibleBounds audible;
};

struct GenerationOutput {
  std::string codec;
  std::uint64_t size_bytes = 0;
  media::WavFacts audio;
  std::optional<GenerationAnalysisSummary> analysis;
};

struct GenerationRecordV1 {
  std::uint8_t schema = 1;
  std::string job_id;
  json::Value request;
  double started_at = 0;
  double finished_at = 0;
  GenerationEngineRef engine;
  std::vector<contract::GenerationPhaseTiming> phases;
  std::vector<contract::GenerationTraceEvent> trace;
  // Each a bool, number or text per key (checked by the reader).
  std::vector<json::Object> resolved_recipes;
  GenerationResultRef result;
  GenerationOutput output;
};

constexpr auto json_record(std::type_identity<GenerationEngineRef>) {
  using namespace vorel::json;
  using R = GenerationEngineRef;
  return record<R>("GenerationEngineRef", field("pluginId", &R::plugin_id),
                   field("pluginVersion", &R::plugin_version, kNullWhenAbsent));
}

constexpr auto json_record(std::type_identity<GenerationResultRef>) {
  using namespace vorel::json;
  using R = GenerationResultRef;
  return record<R>("GenerationResultRef", field("status", &R::status),
                   field("trackId", &R::track_id), field("format", &R::format));
}

constexpr auto json_record(std::type_identity<GenerationAnalysisSummary>) {
  using namespace vorel::json;
  using R = GenerationAnalysisSummary;
  return record<R>("GenerationAnalysisSummary", field("sourceSha256", &R::source_sha256),
                   field("peakAmplitude", &R::peak_amplitude, kEcmaNumber),
                   field("rmsAmplitude", &R::rms_amplitude, kEcmaNumber),
                   field("clippedSamples", &R::clipped_samples), field("audible", &R::audible));
}

constexpr auto json_record(std::type_identity<GenerationOutput>) {
  using namespace vorel::json;
  using R = GenerationOutput;
  return record<R>("GenerationOutput", field("codec", &R::codec),
                   field("sizeBytes", &R::size_bytes), field("audio", &R::audio),
                   field("analysis", &R::analysis));
}

constexpr auto json_record(std::type_identity<GenerationRecordV1>) {
  using namespace vorel::json;
  using R = GenerationRecordV1;
  return record<R>("GenerationRecordV1", field("schema", &R::schema), field("jobId", &R::job_id),
                   field("request", &R::request, kOrderedJson),
                   field("startedAt", &R::started_at, kEcmaNumber),
                   field("finishedAt", &R::finished_at, kEcmaNumber), field("engine", &R::engine),
                   field("phases", &R::phases), field("trace", &R::trace),
                   field("resolvedRecipes", &R::resolved_recipes, kOrderedJson),
                   field("result", &R::result), field("output", &R::output));
}

// Reads the typed form from JSON text; a recipe value other than a bool,
// number or text fails.
std::expected<GenerationRecordV1, json::Error> read_generation_record_v1(std::string_view text);
// The typed form as the page receives it.
json::Value serialize_generation_record(const GenerationRecordV1& record);

}  // namespace vorel::library
