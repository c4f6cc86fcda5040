#pragma once

// The small closed enumerations that many records share, and their JSON
// texts. Each enumeration has one table of texts in declaration order:
// to_text() is total, from_text<E>() is an exact, case-sensitive lookup, and
// enum_texts<E>() lists the accepted texts (for "unknown variant" messages).
// Values compare in declaration order.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

namespace vorel::json {

// Specialized once per enumeration: `texts` holds the JSON text of each
// value, indexed by the value.
template <class E>
struct EnumTexts;

template <class E>
concept TextEnum = std::is_enum_v<E> && requires {
  EnumTexts<E>::texts;
};

template <TextEnum E>
constexpr std::string_view to_text(E value) {
  return EnumTexts<E>::texts[static_cast<std::size_t>(value)];
}

template <TextEnum E>
constexpr std::optional<E> from_text(std::string_view text) {
  const auto& texts = EnumTexts<E>::texts;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

template <TextEnum E>
constexpr std::span<const std::string_view> enum_texts() {
  return EnumTexts<E>::texts;
}

#define VOREL_JSON_ENUM_TEXTS(Enum, ...)                                          \
  template <>                                                                     \
  struct EnumTexts<Enum> {                                                        \
    static constexpr auto texts = std::to_array<std::string_view>({__VA_ARGS__}); \
  }

enum class GenerationPhaseName : std::uint8_t { Lm, Synth, Finishing };
VOREL_JSON_ENUM_TEXTS(GenerationPhaseName, "lm", "synth", "finishing");

enum class GenerationTraceEventName : std::uint8_t {
  Started,
  PhaseStarted,
  PhaseFinished,
  AudioValidated,
};
VOREL_JSON_ENUM_TEXTS(GenerationTraceEventName, "started", "phase_started", "phase_finished",
                      "audio_validated");

enum class TrackProvenance : std::uint8_t { Recorded, Legacy, Imported };
VOREL_JSON_ENUM_TEXTS(TrackProvenance, "recorded", "legacy", "imported");

enum class BlindLabel : std::uint8_t { A, B };
VOREL_JSON_ENUM_TEXTS(BlindLabel, "A", "B");

enum class KeyMode : std::uint8_t { Major, Minor };
VOREL_JSON_ENUM_TEXTS(KeyMode, "major", "minor");

enum class StemBackend : std::uint8_t { Auto, Gpu, Cpu };
VOREL_JSON_ENUM_TEXTS(StemBackend, "auto", "gpu", "cpu");

enum class EngineReadiness : std::uint8_t { Running, Busy, Ready, Stopped };
VOREL_JSON_ENUM_TEXTS(EngineReadiness, "running", "busy", "ready", "stopped");

enum class EngineExecution : std::uint8_t { LocalSidecar };
VOREL_JSON_ENUM_TEXTS(EngineExecution, "local-sidecar");

enum class AdapterIngress : std::uint8_t { VorelRootV1 };
VOREL_JSON_ENUM_TEXTS(AdapterIngress, "vorel-root-v1");

enum class EngineActionsTask : std::uint8_t { RepaintExtend };
VOREL_JSON_ENUM_TEXTS(EngineActionsTask, "repaint-extend");

enum class ProcessorRuntime : std::uint8_t { NativeSidecar, BuiltIn };
VOREL_JSON_ENUM_TEXTS(ProcessorRuntime, "native-sidecar", "built-in");

// The processor legal status has a fifth text, "unreviewed"; it is not a
// value of this enumeration.
enum class EvaluationStatus : std::uint8_t {
  CommercialCandidate,
  EvaluationOnly,
  LicenceRequired,
  Blocked,
};
VOREL_JSON_ENUM_TEXTS(EvaluationStatus, "commercial-candidate", "evaluation-only",
                      "licence-required", "blocked");

enum class EvaluationDistribution : std::uint8_t {
  PublicCatalog,
  PrivateLab,
  VendorDirectOnly,
};
VOREL_JSON_ENUM_TEXTS(EvaluationDistribution, "public-catalog", "private-lab",
                      "vendor-direct-only");

enum class AdapterVisibility : std::uint8_t { Private, Community };
VOREL_JSON_ENUM_TEXTS(AdapterVisibility, "private", "community");

enum class AdapterOfferLane : std::uint8_t { Community, Experimental };
VOREL_JSON_ENUM_TEXTS(AdapterOfferLane, "community", "experimental");

enum class ImportedAdapterFormat : std::uint8_t { Safetensors, Peft };
VOREL_JSON_ENUM_TEXTS(ImportedAdapterFormat, "safetensors", "peft");

enum class TrainingCategory : std::uint8_t { Texture, Groove };
VOREL_JSON_ENUM_TEXTS(TrainingCategory, "texture", "groove");

enum class TrainingOptimizer : std::uint8_t { Adamw, Adafactor };
VOREL_JSON_ENUM_TEXTS(TrainingOptimizer, "adamw", "adafactor");

enum class PreflightStatus : std::uint8_t { Pass, Warn, Fail };
VOREL_JSON_ENUM_TEXTS(PreflightStatus, "pass", "warn", "fail");

enum class PluginInstallPhase : std::uint8_t { Queued, Installing };
VOREL_JSON_ENUM_TEXTS(PluginInstallPhase, "queued", "installing");

enum class PluginInstallOutcome : std::uint8_t { Completed, Cancelled, Failed };
VOREL_JSON_ENUM_TEXTS(PluginInstallOutcome, "completed", "cancelled", "failed");

enum class CloudProviderId : std::uint8_t { Openrouter, Imagerouter };
VOREL_JSON_ENUM_TEXTS(CloudProviderId, "openrouter", "imagerouter");

enum class CloudCacheState : std::uint8_t { Empty, Fresh, Stale, Offline };
VOREL_JSON_ENUM_TEXTS(CloudCacheState, "empty", "fresh", "stale", "offline");

// A closed set: no other host can be held.
enum class LocalHost : std::uint8_t { Ipv4Loopback, Localhost, Ipv6Loopback };
VOREL_JSON_ENUM_TEXTS(LocalHost, "127.0.0.1", "localhost", "[::1]");

enum class DiagLevel : std::uint8_t { Off, Errors, Verbose };
VOREL_JSON_ENUM_TEXTS(DiagLevel, "off", "errors", "verbose");

#undef VOREL_JSON_ENUM_TEXTS

}  // namespace vorel::json
