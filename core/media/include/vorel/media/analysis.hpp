#pragma once

// One track's waveform analysis: the min/max envelope, peak and RMS
// amplitude, clipped samples and the audible region ("sustained-channel-rms-v1").

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorel/media/wav.hpp"

namespace vorel::media {

// Limits shared by the waveform analysis and the level measurement.
inline constexpr std::uint64_t kAnalysisMaxContainerBytes = 536870912;  // 512 MiB
inline constexpr std::uint32_t kAnalysisMaxChannels = 32;
inline constexpr std::uint64_t kMaxPeakBuckets = 4096;

// Either the parser's WavError unchanged (kind Wav) or a coded failure of
// the analysis itself (kind Analysis). Shown as its message alone.
struct WaveformAnalysisError {
  enum class Kind : std::uint8_t { Wav, Analysis };
  Kind kind = Kind::Analysis;
  std::string_view code;
  std::string message;

  static WaveformAnalysisError from_wav(WavError e) {
    return {Kind::Wav, e.code, std::move(e.message)};
  }
  static WaveformAnalysisError analysis(std::string_view code, std::string message) {
    return {Kind::Analysis, code, std::move(message)};
  }
  bool is_wav() const { return kind == Kind::Wav; }
  WavError wav_error() const { return WavError{code, message}; }
  const std::string& text() const { return message; }
};

enum class AudibleAlgorithm : std::uint8_t { SustainedChannelRmsV1 };
enum class AudibleClassification : std::uint8_t { Audible, Silent, Indeterminate };

std::string_view audible_algorithm_name(AudibleAlgorithm a) noexcept;
std::string_view audible_classification_name(AudibleClassification c) noexcept;

struct AudibleBounds {
  AudibleAlgorithm algorithm = AudibleAlgorithm::SustainedChannelRmsV1;
  double open_dbfs = -45.0;
  double close_dbfs = -51.0;
  std::uint64_t window_frames = 0;
  std::uint64_t open_windows = 5;
  std::uint64_t close_windows = 15;
  double attack_pad_ms = 50.0;
  double reverb_pad_ms = 500.0;
  AudibleClassification classification = AudibleClassification::Silent;
  std::optional<std::uint64_t> detected_start_frame;
  std::optional<std::uint64_t> detected_end_frame_exclusive;
  std::optional<std::uint64_t> start_frame;
  std::optional<std::uint64_t> end_frame_exclusive;
  double leading_silence_sec = 0.0;
  double trailing_silence_sec = 0.0;
  std::optional<double> audible_duration_sec;

  friend bool operator==(const AudibleBounds&, const AudibleBounds&) = default;
};

struct PeakEnvelope {
  std::uint64_t frames = 0;
  std::uint32_t sample_rate_hz = 0;
  double duration_sec = 0.0;
  std::vector<double> min;
  std::vector<double> max;

  friend bool operator==(const PeakEnvelope&, const PeakEnvelope&) = default;
};

struct AudioAnalysis {
  std::uint8_t version = 1;
  WavFacts source;
  PeakEnvelope peaks;
  double peak_amplitude = 0.0;
  double rms_amplitude = 0.0;
  std::uint64_t clipped_samples = 0;
  AudibleBounds audible;

  friend bool operator==(const AudioAnalysis&, const AudioAnalysis&) = default;
};

// The whole analysis of one WAV file held in memory; bucket_limit 1..4096.
std::expected<AudioAnalysis, WaveformAnalysisError> waveform_buckets(
    std::span<const std::uint8_t> bytes, std::uint64_t bucket_limit);

// The same analysis read from a file through a bounded buffer, so memory
// does not grow with the file. An unreadable file fails with "read_failed".
std::expected<AudioAnalysis, WaveformAnalysisError> waveform_buckets_file(
    const std::string& path, std::uint64_t bucket_limit);

// The same over an open regular file, which is taken over and closed.
// `stop`, when given, is tested before each block of samples; once set the
// analysis ends with the code "analysis_stopped", so a caller that stops
// waiting also stops the work.
std::expected<AudioAnalysis, WaveformAnalysisError> waveform_buckets_fd(
    int fd, std::uint64_t bucket_limit, const std::atomic<bool>* stop = nullptr);

// File size, channel count and bucket limit, in that order.
std::expected<void, WaveformAnalysisError> check_waveform_limits(const WavFacts& facts,
                                                                 std::uint64_t bucket_limit);

// One sample at an absolute byte position of the file.
std::expected<double, WaveformAnalysisError> decode_sample(std::span<const std::uint8_t> bytes,
                                                           std::uint64_t position,
                                                           const WavFacts& facts);

// Window length of the audible-bounds rule: 10 ms, rounded half up, at least 1.
std::uint64_t audible_window_frames(std::uint32_t sample_rate_hz);

// The rule "sustained-channel-rms-v1" fed one 10 ms window level at a time,
// so that a caller streaming the samples keeps no list of levels.
class AudibleBoundsDetector {
 public:
  AudibleBoundsDetector(std::uint64_t frames, std::uint32_t sample_rate_hz, double duration_sec,
                        std::uint64_t window_frames);
  void push(double level);
  AudibleBounds finish() const;

 private:
  std::uint64_t window_end(std::uint64_t j) const;

  std::uint64_t frames_;
  std::uint32_t rate_;
  double duration_;
  std::uint64_t window_;
  std::uint64_t index_ = 0;
  bool open_ = false;
  std::uint64_t loud_run_ = 0;
  std::uint64_t quiet_run_ = 0;
  bool saw_loud_ = false;
  bool ever_opened_ = false;
  std::uint64_t detected_start_ = 0;
  std::uint64_t end_ = 0;
};

AudibleBounds detect_audible_bounds(std::span<const double> window_levels, const WavFacts& facts,
                                    std::uint64_t window_frames);

}  // namespace vorel::media
