#pragma once

// The result values of analysis processors (tempo and key), the error record
// processors report, and the failures of the processor layer.
//
// Every record is written with all its members in table order; tempos and
// confidences go through the ECMAScript number rule (120.0 is written 120)
// and an absent confidence is written as null. Reading accepts the object
// form in any member order and the array form in table order.
//
// Plain values: no identity, no threads, copy freely.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vorel/json/codec.hpp"
#include "vorel/json/enums.hpp"
#include "vorel/json/record.hpp"

namespace vorel::processor_api {

namespace json = vorel::json;
using json::KeyMode;

enum class ProcessorAnalysisCapability : std::uint8_t { BpmDetect, KeyDetect };
constexpr auto json_enum(std::type_identity<ProcessorAnalysisCapability>) {
  return json::enum_texts("bpm-detect", "key-detect");
}

// Exact, case-sensitive match of a capability name.
std::optional<ProcessorAnalysisCapability> processor_capability_from_name(std::string_view name);
std::string_view capability_name(ProcessorAnalysisCapability c);

// Tonic, index 0 (C) to 11 (B); sharp names only.
enum class CanonicalKeyPitchClass : std::uint8_t { C, Cs, D, Ds, E, F, Fs, G, Gs, A, As, B };
constexpr auto json_enum(std::type_identity<CanonicalKeyPitchClass>) {
  return json::enum_texts("C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B");
}

// Index 0 to 11 of a pitch class name, 12 for any other text.
std::uint8_t parse_pitch_class_name(std::string_view name);

enum class ProcessorLegalStatus : std::uint8_t {
  CommercialCandidate,
  EvaluationOnly,
  LicenceRequired,
  Blocked,
  Unreviewed,
};
constexpr auto json_enum(std::type_identity<ProcessorLegalStatus>) {
  return json::enum_texts("commercial-candidate", "evaluation-only", "licence-required", "blocked",
                          "unreviewed");
}

// A record's schema version: read from any whole number 0 to 255 (1.0 reads
// as 1), written as an integer.
struct SchemaVersion {
  std::uint8_t value = 1;
  friend bool operator==(const SchemaVersion&, const SchemaVersion&) = default;
};

struct BpmAlternativeV1 {
  double bpm = 0;
  std::optional<double> confidence;
  friend bool operator==(const BpmAlternativeV1&, const BpmAlternativeV1&) = default;
};

struct KeyAlternativeV1 {
  CanonicalKeyPitchClass pitch_class = CanonicalKeyPitchClass::C;
  KeyMode mode = KeyMode::Major;
  std::optional<double> confidence;
  friend bool operator==(const KeyAlternativeV1&, const KeyAlternativeV1&) = default;
};

struct BpmDetectionValueV1 {
  SchemaVersion schema_version;
  double bpm = 0;
  std::optional<double> confidence;
  std::vector<BpmAlternativeV1> alternatives;
  friend bool operator==(const BpmDetectionValueV1&, const BpmDetectionValueV1&) = default;
};

struct KeyDetectionValueV1 {
  SchemaVersion schema_version;
  CanonicalKeyPitchClass pitch_class = CanonicalKeyPitchClass::C;
  KeyMode mode = KeyMode::Major;
  std::optional<double> confidence;
  std::vector<KeyAlternativeV1> alternatives;
  friend bool operator==(const KeyDetectionValueV1&, const KeyDetectionValueV1&) = default;
};

// One result, tagged by its capability (the variant's alternative). JSON:
// {"capability": ..., "value": ...}.
struct ProcessorResultValue {
  std::variant<BpmDetectionValueV1, KeyDetectionValueV1> value;
  ProcessorAnalysisCapability capability() const {
    return value.index() == 0 ? ProcessorAnalysisCapability::BpmDetect
                              : ProcessorAnalysisCapability::KeyDetect;
  }
  friend bool operator==(const ProcessorResultValue&, const ProcessorResultValue&) = default;
};

struct ProcessorErrorV1 {
  std::string code;
  std::string message;
  bool retryable = false;
  friend bool operator==(const ProcessorErrorV1&, const ProcessorErrorV1&) = default;
};

// The failure of the processor layer: a coded error a processor or job
// reported, or a plain message (general, or file-system when reading a file
// failed). text() is the message in every case.
struct ProcessorError {
  enum class Kind : std::uint8_t { Coded, General, FileSystem };
  Kind kind = Kind::General;
  ProcessorErrorV1 coded;  // code and retryable meaningful only when Coded
  static ProcessorError from_coded(ProcessorErrorV1 e) { return {Kind::Coded, std::move(e)}; }
  static ProcessorError general(std::string message) {
    return {Kind::General, {{}, std::move(message), false}};
  }
  static ProcessorError file_system(std::string message) {
    return {Kind::FileSystem, {{}, std::move(message), false}};
  }
  const std::string& text() const { return coded.message; }
  bool is_coded() const { return kind == Kind::Coded; }
  friend bool operator==(const ProcessorError&, const ProcessorError&) = default;
};

constexpr auto json_record(std::type_identity<BpmAlternativeV1>) {
  using namespace vorel::json;
  return record<BpmAlternativeV1>(
      "BpmAlternativeV1", field("bpm", &BpmAlternativeV1::bpm, kEcmaNumber),
      field("confidence", &BpmAlternativeV1::confidence, kEcmaNumber | kNullWhenAbsent));
}

constexpr auto json_record(std::type_identity<KeyAlternativeV1>) {
  using namespace vorel::json;
  return record<KeyAlternativeV1>(
      "KeyAlternativeV1", field("pitchClass", &KeyAlternativeV1::pitch_class),
      field("mode", &KeyAlternativeV1::mode),
      field("confidence", &KeyAlternativeV1::confidence, kEcmaNumber | kNullWhenAbsent));
}

constexpr auto json_record(std::type_identity<BpmDetectionValueV1>) {
  using namespace vorel::json;
  return record<BpmDetectionValueV1>(
      "BpmDetectionValueV1", field("schemaVersion", &BpmDetectionValueV1::schema_version),
      field("bpm", &BpmDetectionValueV1::bpm, kEcmaNumber),
      field("confidence", &BpmDetectionValueV1::confidence, kEcmaNumber | kNullWhenAbsent),
      field("alternatives", &BpmDetectionValueV1::alternatives, kEcmaNumber));
}

constexpr auto json_record(std::type_identity<KeyDetectionValueV1>) {
  using namespace vorel::json;
  return record<KeyDetectionValueV1>(
      "KeyDetectionValueV1", field("schemaVersion", &KeyDetectionValueV1::schema_version),
      field("pitchClass", &KeyDetectionValueV1::pitch_class),
      field("mode", &KeyDetectionValueV1::mode),
      field("confidence", &KeyDetectionValueV1::confidence, kEcmaNumber | kNullWhenAbsent),
      field("alternatives", &KeyDetectionValueV1::alternatives, kEcmaNumber));
}

constexpr auto json_record(std::type_identity<ProcessorErrorV1>) {
  using namespace vorel::json;
  return record<ProcessorErrorV1>("ProcessorErrorV1", field("code", &ProcessorErrorV1::code),
                                  field("message", &ProcessorErrorV1::message),
                                  field("retryable", &ProcessorErrorV1::retryable));
}

// Appends the two members `capability` and `value` of `v` to `o` (records
// that carry a result inline write them among their own members).
void append_result_members(json::Object& o, const ProcessorResultValue& v);

}  // namespace vorel::processor_api

template <>
struct vorel::json::Codec<vorel::processor_api::SchemaVersion> {
  static Value to_value(const vorel::processor_api::SchemaVersion& v, unsigned) {
    return Value(static_cast<unsigned>(v.value));
  }
  static bool read_text(TextReader& r, vorel::processor_api::SchemaVersion& out, unsigned);
  static bool read_value(const Value& v, vorel::processor_api::SchemaVersion& out, unsigned,
                         Error& err);
};

template <>
struct vorel::json::Codec<vorel::processor_api::ProcessorResultValue> {
  static Value to_value(const vorel::processor_api::ProcessorResultValue& v, unsigned);
  static bool read_text(TextReader& r, vorel::processor_api::ProcessorResultValue& out, unsigned);
  static bool read_value(const Value& v, vorel::processor_api::ProcessorResultValue& out, unsigned,
                         Error& err);
};
