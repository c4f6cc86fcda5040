#pragma once

// The engine-v2 records as the Core reads and writes them: the closed
// enumerations, the advanced and common controls, the descriptor an engine
// plugin describes itself with, the state of one engine job and the recipe
// the Core posts. Typed readers stop at the first problem with one text in
// the JSON reader's words ("missing field `x`", "unknown variant ..."); they
// add no path (the checks in v2_checks.hpp put theirs in front).
//
// Plain values and pure functions: no state, any thread.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vorel/contract/generate_config.hpp"
#include "vorel/json/value.hpp"

namespace vorel::engine_api {

enum class EngineOperationIdV2 : std::uint8_t {
  Generate, Cover, Extend, Inpaint, Complete, AddLayer, ExtractLayer
};
enum class EngineInputRoleV2 : std::uint8_t { Source, Reference };
enum class EngineOutputRoleV2 : std::uint8_t {
  Mix, Vocals, Accompaniment, Layer, Residual, Preview, Metadata
};
enum class EngineJobStatusV2 : std::uint8_t { Queued, Running, Done, Error, Cancelled };
enum class EngineSeedModeV2 : std::uint8_t { None, Uint32 };
enum class EngineAudioFormatV2 : std::uint8_t { Wav, Flac, Mp3 };
enum class EngineLyricsDialectV2 : std::uint8_t { Plain, AceStructured };
enum class EngineCommonControlV2 : std::uint8_t { NegativePrompt, Bpm, Keyscale, TimeSignature };
enum class EngineControlKindV2 : std::uint8_t { Boolean, Number, Integer, Enum };

// Wire texts, in declared order.
std::string_view wire_text(EngineOperationIdV2 v);
std::string_view wire_text(EngineInputRoleV2 v);
std::string_view wire_text(EngineOutputRoleV2 v);
std::string_view wire_text(EngineJobStatusV2 v);
std::string_view wire_text(EngineSeedModeV2 v);
std::string_view wire_text(EngineAudioFormatV2 v);
std::string_view wire_text(EngineLyricsDialectV2 v);
std::string_view wire_text(EngineCommonControlV2 v);
std::string_view wire_text(EngineControlKindV2 v);

// Enumeration readers: a string of the set, or a one-key object whose value
// is null; otherwise the reader's "unknown variant"/"invalid type" text.
std::expected<EngineOperationIdV2, std::string> read_operation_id(const json::Value& v);
std::expected<EngineInputRoleV2, std::string> read_input_role(const json::Value& v);
std::expected<EngineOutputRoleV2, std::string> read_output_role(const json::Value& v);
std::expected<EngineJobStatusV2, std::string> read_job_status(const json::Value& v);
std::expected<EngineSeedModeV2, std::string> read_seed_mode(const json::Value& v);
std::expected<EngineAudioFormatV2, std::string> read_audio_format(const json::Value& v);
std::expected<EngineLyricsDialectV2, std::string> read_lyrics_dialect(const json::Value& v);
std::expected<EngineCommonControlV2, std::string> read_common_control(const json::Value& v);
std::optional<EngineOperationIdV2> operation_id_of(std::string_view text);
std::optional<EngineOutputRoleV2> output_role_of(std::string_view text);

// --- controls ---------------------------------------------------------------

struct EngineBooleanControlV2 {
  std::string id, label;
  std::optional<std::string> help;
  bool default_value = false;
};
struct EngineNumericControlV2 {
  std::string id, label;
  std::optional<std::string> help;
  double min = 0, max = 0, default_value = 0;
  std::optional<double> step;
};
struct EngineEnumControlV2 {
  std::string id, label;
  std::optional<std::string> help;
  std::vector<std::string> values;
  std::string default_value;
};

struct EngineAdvancedControlV2 {
  EngineControlKindV2 kind = EngineControlKindV2::Boolean;
  // Boolean; Number and Integer; Enum.
  std::variant<EngineBooleanControlV2, EngineNumericControlV2, EngineEnumControlV2> record;
  // The recognised keys of the object it was read from, in that order; the
  // writer gives them back in this order.
  std::vector<std::string_view> present_fields;
};

const std::string& engine_control_key(const EngineAdvancedControlV2& c);
const std::string& engine_control_label(const EngineAdvancedControlV2& c);
std::expected<EngineAdvancedControlV2, std::string> read_advanced_control(const json::Value& v);
json::Value write_advanced_control(const EngineAdvancedControlV2& c);

// --- descriptor -------------------------------------------------------------

struct EngineModelV2 {
  std::string id, revision;
};
struct EngineProfileV2 {
  std::string id, label, model_id;
};
struct EngineOperationInputV2 {
  EngineInputRoleV2 role = EngineInputRoleV2::Source;
  bool required = false;
  std::vector<EngineAudioFormatV2> formats;
  double max_duration_sec = 0;
  std::uint32_t max_ranges = 0;
};
struct EngineOperationOutputV2 {
  EngineOutputRoleV2 role = EngineOutputRoleV2::Mix;
  std::uint32_t max_count = 0;
};
struct EnginePromptClaimV2 {
  bool required = false;
  std::uint32_t max_bytes = 0;
};
struct EngineLyricsClaimV2 {
  EngineLyricsDialectV2 dialect = EngineLyricsDialectV2::Plain;
  std::uint32_t max_bytes = 0;
};
struct EngineDurationClaimV2 {
  double min_sec = 0, max_sec = 0;
};
struct EngineAdapterClaimV2 {
  std::vector<std::string> families;
  std::uint32_t max_active = 0;
};
struct EngineOperationV2 {
  EngineOperationIdV2 id = EngineOperationIdV2::Generate;
  std::vector<EngineOperationInputV2> inputs;
  std::optional<EnginePromptClaimV2> prompt;
  std::optional<EngineLyricsClaimV2> lyrics;
  std::optional<EngineDurationClaimV2> duration;
  std::vector<EngineOperationOutputV2> outputs;
  std::vector<EngineCommonControlV2> common_controls;
  std::vector<EngineAdvancedControlV2> advanced_controls;
  std::vector<std::string> profile_ids;
  std::optional<EngineAdapterClaimV2> adapters;
  EngineSeedModeV2 seed = EngineSeedModeV2::None;
  bool cancellation = false;
};
struct EngineDescriptorV2 {
  std::string engine_family;
  std::vector<EngineModelV2> models;
  std::vector<EngineProfileV2> profiles;
  std::vector<std::string> phases;
  std::vector<EngineOperationV2> operations;
};

// The first operation with that id, or null.
const EngineOperationV2* find_operation_by_id(const EngineDescriptorV2& d, EngineOperationIdV2 id);

std::expected<EngineDescriptorV2, std::string> descriptor_from_value(const json::Value& v);
std::expected<EngineOperationV2, std::string> operation_from_value(const json::Value& v);
std::expected<EngineLyricsClaimV2, std::string> lyrics_claim_from_value(const json::Value& v);
std::expected<EngineAdapterClaimV2, std::string> adapter_claim_from_value(const json::Value& v);

// The count rule of these records: a whole number 0..4294967295 in any
// number form; else "expected an unsigned integer, got <x>" or the
// invalid-type text expecting "f64".
std::expected<std::uint32_t, std::string> value_to_u32(const json::Value& v);
// A number equal to 2; else "expected protocolVersion 2" or invalid type.
std::expected<void, std::string> read_protocol_version(const json::Value& v);

// --- job state --------------------------------------------------------------

struct EngineJobErrorV2 {
  std::string code, message;
};
struct EngineJobOutputV2 {
  EngineOutputRoleV2 role = EngineOutputRoleV2::Mix;
  std::string path;
};
struct EngineJobStateV2 {
  std::string job_id;
  EngineJobStatusV2 status = EngineJobStatusV2::Queued;
  double progress = 0;
  std::optional<std::string> phase;
  std::optional<EngineJobErrorV2> error;
  std::optional<json::Value> outputs;  // raw; judged by the outputs check
};

std::expected<EngineJobStateV2, std::string> job_state_from_value(const json::Value& v);
std::expected<EngineJobErrorV2, std::string> job_error_from_value(const json::Value& v);
std::expected<std::vector<EngineJobOutputV2>, std::string> job_outputs_from_value(
    const json::Value& v);

// --- recipe -----------------------------------------------------------------

struct EngineTimeRangeV2 {
  double start_sec = 0, end_sec = 0;
};
struct EngineRecipeInputV2 {
  EngineInputRoleV2 role = EngineInputRoleV2::Source;
  std::string artifact_id;
  std::optional<EngineTimeRangeV2> range;
};
struct EngineRecipeCommonV2 {
  std::optional<std::string> negative_prompt;
  std::optional<double> bpm;
  std::optional<std::string> keyscale;
  std::optional<std::string> time_signature;
};
struct EngineRecipeAdapterV2 {
  std::string library_id;
  double scale = 0;
};
struct EngineRecipeV2 {
  EngineOperationIdV2 operation = EngineOperationIdV2::Generate;
  std::string provider_id;
  std::string plugin_version;
  std::string descriptor_hash;
  std::string profile_id;
  std::optional<std::string> prompt;
  std::optional<std::string> lyrics;
  std::vector<EngineRecipeInputV2> inputs;
  std::optional<double> target_duration_sec;
  std::optional<std::vector<EngineTimeRangeV2>> regions;
  std::optional<EngineRecipeCommonV2> common;
  std::optional<std::map<std::string, contract::AdvancedValue>> advanced;
  std::optional<std::vector<EngineRecipeAdapterV2>> adapters;
  std::optional<std::uint32_t> seed;
};

// Reads a recipe that passed the shape check.
std::expected<EngineRecipeV2, std::string> read_recipe_v2(const json::Value& v);
// Keys in declared order; absent optionals left out; `inputs` always.
json::Value write_recipe_v2(const EngineRecipeV2& r);
// The names of the set common fields, in declared order.
std::vector<EngineCommonControlV2> present_common_controls(const EngineRecipeCommonV2& c);

}  // namespace vorel::engine_api
