/*
 * Runs the built-in detectors on an audio file and gathers their findings in one JSON array. The
 * file is decoded once, then the requested capabilities are dispatched one after the other on the
 * same samples, with one stop flag handed down to each estimator. A default-constructed detector
 * object uses this path as its function.
 */
#include "vorel/processors/builtin/detect.hpp"

#include "vorel/json/codec.hpp"
#include "vorel/media/analysis_audio.hpp"
#include "vorel/processors/builtin/dsp.hpp"

namespace vorel::processors {

namespace pa = vorel::processor_api;

// Only kBuiltinDspId computes anything: BpmDetect goes to the tempo estimator, and any other
// capability to the key estimator. The other known ids get one of two refusals: "not available"
// for a capability they are listed with, "does not support" otherwise. For example,
// kBuiltinAubioId is unavailable for tempo but does not support key.
std::expected<pa::ProcessorResultValue, std::string> dispatch_builtin_capability(
    std::string_view provider_id, pa::ProcessorAnalysisCapability capability,
    std::span<const float> samples, double sample_rate, const std::atomic<bool>* stop) {
  const bool tempo = capability == pa::ProcessorAnalysisCapability::BpmDetect;
  if (provider_id == kBuiltinDspId) {
    if (tempo) {
      auto v = estimate_tempo(samples, sample_rate, stop);
      if (!v) return std::unexpected(std::move(v.error()));
      return pa::ProcessorResultValue{std::move(*v)};
    }
    auto v = estimate_key(samples, sample_rate, stop);
    if (!v) return std::unexpected(std::move(v.error()));
    return pa::ProcessorResultValue{std::move(*v)};
  }
  const bool listed =
      provider_id == kBuiltinEssentiaId ||
      ((provider_id == kBuiltinAubioId || provider_id == kBuiltinMusicTempoId) && tempo);
  if (listed) {
    return std::unexpected("built-in provider " + std::string(provider_id) +
                           " is not available in the Core");
  }
  return std::unexpected("built-in provider " + std::string(provider_id) + " does not support " +
                         std::string(pa::capability_name(capability)));
}

std::expected<json::Value, pa::ProcessorErrorV1> run_builtin_detector(
    std::string_view provider_id, const std::string& audio_path,
    const std::vector<pa::ProcessorAnalysisCapability>& capabilities,
    const std::atomic<bool>* stop) {
  // The run is all or nothing: the first failure discards the results gathered so far. Each
  // failure has the same code and is marked as not retryable.
  auto failed = [](std::string message) {
    return std::unexpected(
        pa::ProcessorErrorV1{std::string(kDetectorFailedCode), std::move(message), false});
  };
  auto audio = media::load_analysis_audio(audio_path);
  if (!audio) return failed(audio.error().message);
  json::Array results;
  for (pa::ProcessorAnalysisCapability c : capabilities) {
    // A stopped run's outcome is dropped; no need to start the next detector.
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) return failed(kStoppedMessage);
    auto v = dispatch_builtin_capability(provider_id, c, audio->samples,
                                         static_cast<double>(audio->sample_rate_hz), stop);
    if (!v) return failed(std::move(v.error()));
    // Results follow the order of the requested capabilities.
    results.push_back(json::to_value(*v));
  }
  return json::Value(std::move(results));
}

BuiltinDetector::BuiltinDetector()
    : fn_([](std::string_view provider_id, const std::string& audio_path,
             const std::vector<pa::ProcessorAnalysisCapability>& capabilities,
             const std::atomic<bool>* stop) {
        return run_builtin_detector(provider_id, audio_path, capabilities, stop);
      }) {}

}  // namespace vorel::processors
