#pragma once

// The built-in providers' analysis of one audio file: decode it to mono
// 44.1 kHz samples, run the detector of each requested capability in order,
// and hand back the processor `results` array.
//
// Blocking: runs only on the runtime's blocking pool. Stateless apart from
// the detect function it was made with; one instance per Core, shared.

#include <atomic>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorel/json/value.hpp"
#include "vorel/processor_api/values.hpp"

namespace vorel::processors {

inline constexpr std::string_view kBuiltinDspId = "tq.vorel.builtin.dsp";
inline constexpr std::string_view kBuiltinAubioId = "tq.vorel.builtin.aubio";
inline constexpr std::string_view kBuiltinEssentiaId = "tq.vorel.builtin.essentia";
inline constexpr std::string_view kBuiltinMusicTempoId = "tq.vorel.builtin.musictempo";
inline constexpr std::string_view kDetectorFailedCode = "detector_failed";

// One capability on decoded samples, by provider id (exact match). A
// provider the Core lists but cannot run fails with "built-in provider <id>
// is not available in the Core"; a combination nobody offers with "built-in
// provider <id> does not support <capability>". Detector failures pass
// through unchanged.
std::expected<processor_api::ProcessorResultValue, std::string> dispatch_builtin_capability(
    std::string_view provider_id, processor_api::ProcessorAnalysisCapability capability,
    std::span<const float> samples, double sample_rate, const std::atomic<bool>* stop = nullptr);

// Decode, then every capability in order; the first failure ends the run
// with {"detector_failed", its text, not retryable}.
std::expected<json::Value, processor_api::ProcessorErrorV1> run_builtin_detector(
    std::string_view provider_id, const std::string& audio_path,
    const std::vector<processor_api::ProcessorAnalysisCapability>& capabilities,
    const std::atomic<bool>* stop = nullptr);

class BuiltinDetector {
 public:
  using DetectFn = std::function<std::expected<json::Value, processor_api::ProcessorErrorV1>(
      std::string_view provider_id, const std::string& audio_path,
      const std::vector<processor_api::ProcessorAnalysisCapability>& capabilities,
      const std::atomic<bool>* stop)>;

  // The real detectors (run_builtin_detector).
  BuiltinDetector();
  // Another detect function (tests drive the runner with one they control).
  explicit BuiltinDetector(DetectFn fn) : fn_(std::move(fn)) {}

  // Blocks for the whole analysis; `stop` set ends it early.
  std::expected<json::Value, processor_api::ProcessorErrorV1> detect(
      std::string_view provider_id, const std::string& audio_path,
      const std::vector<processor_api::ProcessorAnalysisCapability>& capabilities,
      const std::atomic<bool>* stop) const {
    return fn_(provider_id, audio_path, capabilities, stop);
  }

 private:
  DetectFn fn_;
};

}  // namespace vorel::processors
