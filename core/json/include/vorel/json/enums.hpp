/*
 * Pairs each enumeration with a table of its JSON texts, so the written form does not depend on
 * the C++ names. The templates in enum_text.hpp find each json_enum overload through the
 * enumeration's namespace and keep its result as a compile-time array. Writing uses the numeric
 * value as an index into that array; reading searches the array for the text and casts the index
 * it finds back to the enumeration. An enumerator and its text must therefore be added, moved or
 * removed together, at the same position and without explicit numeric values.
 */
#pragma once

// The small closed enumerations that many records share, with their JSON
// texts in declaration order (the first text belongs to the first value;
// values compare in that order). They are written as their exact texts and
// read back only from them (case-sensitive), through enum_text.hpp:
// enum_text(e), enum_from_text<E>(text), kEnumTexts<E>, and as record fields.

#include <cstdint>
#include <type_traits>

#include "vorel/json/enum_text.hpp"

namespace vorel::json {

enum class GenerationPhaseName : std::uint8_t { Lm, Synth, Finishing };
// The argument carries only a type, which selects the overload; constexpr is required because
// kEnumTexts is a constexpr variable. Here Synth is 1 and writes "synth", and reading "synth"
// finds index 1 and casts it back.
constexpr auto json_enum(std::type_identity<GenerationPhaseName>) {
  return enum_texts("lm", "synth", "finishing");
}

enum class GenerationTraceEventName : std::uint8_t {
  Started,
  PhaseStarted,
  PhaseFinished,
  AudioValidated,
};
constexpr auto json_enum(std::type_identity<GenerationTraceEventName>) {
  return enum_texts("started", "phase_started", "phase_finished", "audio_validated");
}

// As keys of a std::map these come out in declaration order, "recorded" before "imported", not
// alphabetically.
enum class TrackProvenance : std::uint8_t { Recorded, Legacy, Imported };
constexpr auto json_enum(std::type_identity<TrackProvenance>) {
  return enum_texts("recorded", "legacy", "imported");
}

enum class BlindLabel : std::uint8_t { A, B };
constexpr auto json_enum(std::type_identity<BlindLabel>) {
  // Upper-case texts: "a" matches neither and is refused on reading.
  return enum_texts("A", "B");
}

enum class KeyMode : std::uint8_t { Major, Minor };
constexpr auto json_enum(std::type_identity<KeyMode>) {
  return enum_texts("major", "minor");
}

enum class StemBackend : std::uint8_t { Auto, Gpu, Cpu };
constexpr auto json_enum(std::type_identity<StemBackend>) {
  return enum_texts("auto", "gpu", "cpu");
}

enum class EngineReadiness : std::uint8_t { Running, Busy, Ready, Stopped };
constexpr auto json_enum(std::type_identity<EngineReadiness>) {
  return enum_texts("running", "busy", "ready", "stopped");
}

enum class EngineExecution : std::uint8_t { LocalSidecar };
constexpr auto json_enum(std::type_identity<EngineExecution>) {
  // A table of one text still checks its input: another string is refused, not mapped to the sole
  // value.
  return enum_texts("local-sidecar");
}

enum class AdapterIngress : std::uint8_t { VorelRootV1 };
constexpr auto json_enum(std::type_identity<AdapterIngress>) {
  return enum_texts("vorel-root-v1");
}

enum class EngineActionsTask : std::uint8_t { RepaintExtend };
constexpr auto json_enum(std::type_identity<EngineActionsTask>) {
  return enum_texts("repaint-extend");
}

enum class ProcessorRuntime : std::uint8_t { NativeSidecar, BuiltIn };
constexpr auto json_enum(std::type_identity<ProcessorRuntime>) {
  return enum_texts("native-sidecar", "built-in");
}

// The processor legal status has a fifth text, "unreviewed"; it is not a
// value of this enumeration.
enum class EvaluationStatus : std::uint8_t {
  CommercialCandidate,
  EvaluationOnly,
  LicenceRequired,
  Blocked,
};
constexpr auto json_enum(std::type_identity<EvaluationStatus>) {
  // "unreviewed" has no index here, so enum_from_text gives nullopt and a record field of this
  // type fails to read; a caller that accepts that text must handle it before converting.
  return enum_texts("commercial-candidate", "evaluation-only", "licence-required", "blocked");
}

enum class EvaluationDistribution : std::uint8_t {
  PublicCatalog,
  PrivateLab,
  VendorDirectOnly,
};
constexpr auto json_enum(std::type_identity<EvaluationDistribution>) {
  return enum_texts("public-catalog", "private-lab", "vendor-direct-only");
}

enum class AdapterVisibility : std::uint8_t { Private, Community };
constexpr auto json_enum(std::type_identity<AdapterVisibility>) {
  return enum_texts("private", "community");
}

// "community" is 0 here but 1 in AdapterVisibility, so convert between the two by text or by name,
// not by casting the number.
enum class AdapterOfferLane : std::uint8_t { Community, Experimental };
constexpr auto json_enum(std::type_identity<AdapterOfferLane>) {
  return enum_texts("community", "experimental");
}

enum class ImportedAdapterFormat : std::uint8_t { Safetensors, Peft };
constexpr auto json_enum(std::type_identity<ImportedAdapterFormat>) {
  return enum_texts("safetensors", "peft");
}

enum class TrainingCategory : std::uint8_t { Texture, Groove };
constexpr auto json_enum(std::type_identity<TrainingCategory>) {
  return enum_texts("texture", "groove");
}

enum class TrainingOptimizer : std::uint8_t { Adamw, Adafactor };
constexpr auto json_enum(std::type_identity<TrainingOptimizer>) {
  return enum_texts("adamw", "adafactor");
}

// Comparisons follow severity: Pass (0) < Warn (1) < Fail (2), so the largest of several results
// is the worst. A new status has to go in at its rank.
enum class PreflightStatus : std::uint8_t { Pass, Warn, Fail };
constexpr auto json_enum(std::type_identity<PreflightStatus>) {
  return enum_texts("pass", "warn", "fail");
}

enum class PluginInstallPhase : std::uint8_t { Queued, Installing };
constexpr auto json_enum(std::type_identity<PluginInstallPhase>) {
  return enum_texts("queued", "installing");
}

enum class PluginInstallOutcome : std::uint8_t { Completed, Cancelled, Failed };
constexpr auto json_enum(std::type_identity<PluginInstallOutcome>) {
  return enum_texts("completed", "cancelled", "failed");
}

enum class CloudProviderId : std::uint8_t { Openrouter, Imagerouter };
constexpr auto json_enum(std::type_identity<CloudProviderId>) {
  return enum_texts("openrouter", "imagerouter");
}

enum class CloudCacheState : std::uint8_t { Empty, Fresh, Stale, Offline };
constexpr auto json_enum(std::type_identity<CloudCacheState>) {
  return enum_texts("empty", "fresh", "stale", "offline");
}

// A closed set: no other host can be held.
enum class LocalHost : std::uint8_t { Ipv4Loopback, Localhost, Ipv6Loopback };
constexpr auto json_enum(std::type_identity<LocalHost>) {
  // The IPv6 text includes its brackets, as in a URL; a bare "::1" does not match.
  return enum_texts("127.0.0.1", "localhost", "[::1]");
}

// Ordered from least to most output, so a test such as level >= DiagLevel::Errors also holds for
// Verbose.
enum class DiagLevel : std::uint8_t { Off, Errors, Verbose };
constexpr auto json_enum(std::type_identity<DiagLevel>) {
  return enum_texts("off", "errors", "verbose");
}

}  // namespace vorel::json
