/*
 * Turns a WAV, held in memory, opened by path or adopted as a descriptor, into an AudioAnalysis,
 * and finds where its audible part begins and ends. The three entry points wrap their input in a
 * source and share analyse, which checks the facts, streams decoded blocks into a WaveformEngine
 * and takes the result from its finish. AudibleBoundsDetector is a state machine over one level
 * per window: push needs the levels in time order, and finish turns the state it left into frame
 * bounds with margins.
 */
#include "vorel/media/analysis.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include "checked_facts.hpp"
#include "decode.hpp"
#include "file_bytes.hpp"
#include "memory_bytes.hpp"
#include "saturate.hpp"
#include "wav_parse.hpp"
#include "waveform_engine.hpp"

namespace vorel::media {

namespace {

using detail::saturate_u64;

// Adding 0.5 before the floor rounds halves up: 10 ms at 22050 Hz is 220.5 frames and gives 221.
std::uint64_t half_up_frames(double ms, std::uint32_t rate) {
  return saturate_u64(std::floor(ms * static_cast<double>(rate) / 1000.0 + 0.5));
}

// The two thresholds are linear levels 6 dB apart. A level between them keeps an open region open
// but cannot open one, so a sound hovering near one threshold does not toggle the state.
constexpr double kOpenThreshold = 0.005623413251903491;   // -45 dBFS
constexpr double kCloseThreshold = 0.002818382931264455;  // -51 dBFS
// Runs of consecutive windows: with the 10 ms windows of audible_window_frames, about 50 ms of
// loud sound opens a region and about 150 ms of quiet closes it.
constexpr std::uint64_t kOpenWindows = 5;
constexpr std::uint64_t kCloseWindows = 15;

// A streaming error returns before finish, so a partly fed engine never yields a result.
template <class Source>
std::expected<AudioAnalysis, WaveformAnalysisError> analyse(Source& source,
                                                            std::uint64_t bucket_limit) {
  auto facts = detail::checked_facts(source, bucket_limit);
  if (!facts) return std::unexpected(std::move(facts.error()));
  detail::WaveformEngine engine(*facts, bucket_limit);
  auto streamed = detail::stream_samples(
      source, *facts, detail::kBlockFrames,
      [&](const double* block, std::size_t frames) { engine.push(block, frames); });
  if (!streamed) return std::unexpected(std::move(streamed.error()));
  return engine.finish();
}

// A file source whose sample reads fail once the stop flag is set.
class StoppableFile {
 public:
  StoppableFile(detail::FileBytes& inner, const std::atomic<bool>* stop)
      : inner_(inner), stop_(stop) {}
  std::uint64_t size() const { return inner_.size(); }
  const std::uint8_t* bytes(std::uint64_t offset, std::size_t n) { return inner_.bytes(offset, n); }
  const std::uint8_t* data(std::uint64_t offset, std::size_t n) {
    // The flag is looked at once per data read, so a stop takes effect at the next read, not
    // within one. Relaxed order is enough because only the flag's own value matters here. A null
    // pointer reports the failure, and stopped_ lets read_error tell a stop from a real read
    // failure.
    if (stop_ && stop_->load(std::memory_order_relaxed)) {
      stopped_ = true;
      return nullptr;
    }
    return inner_.data(offset, n);
  }
  static constexpr std::size_t max_data_read() { return detail::FileBytes::max_data_read(); }
  WaveformAnalysisError read_error() const {
    return stopped_ ? WaveformAnalysisError::analysis("analysis_stopped", "analysis stopped")
                    : inner_.read_error();
  }

 private:
  detail::FileBytes& inner_;
  const std::atomic<bool>* stop_;
  bool stopped_ = false;
};

}  // namespace

std::expected<AudioAnalysis, WaveformAnalysisError> waveform_buckets_fd(
    int fd, std::uint64_t bucket_limit, const std::atomic<bool>* stop) {
  auto file = detail::FileBytes::adopt(fd);
  if (!file) return std::unexpected(std::move(file.error()));
  StoppableFile source(*file, stop);
  return analyse(source, bucket_limit);
}

std::string_view audible_algorithm_name(AudibleAlgorithm) noexcept {
  return "sustained-channel-rms-v1";
}

std::string_view audible_classification_name(AudibleClassification c) noexcept {
  switch (c) {
    case AudibleClassification::Audible:
      return "audible";
    case AudibleClassification::Silent:
      return "silent";
    case AudibleClassification::Indeterminate:
      return "indeterminate";
  }
  // Reached only by a value outside the enumerators.
  return "silent";
}

// The first limit broken decides the error, in the order size, channels, buckets. A value equal to
// its maximum passes.
std::expected<void, WaveformAnalysisError> check_waveform_limits(const WavFacts& facts,
                                                                 std::uint64_t bucket_limit) {
  if (facts.container_bytes > kAnalysisMaxContainerBytes) {
    return std::unexpected(WaveformAnalysisError::analysis(
        "analysis_too_large",
        "WAV exceeds the " + std::to_string(kAnalysisMaxContainerBytes) + "-byte analysis limit"));
  }
  if (facts.channels > kAnalysisMaxChannels) {
    return std::unexpected(WaveformAnalysisError::analysis(
        "too_many_channels", "WAV has " + std::to_string(facts.channels) +
                                 " channels; maximum is " + std::to_string(kAnalysisMaxChannels)));
  }
  if (bucket_limit < 1 || bucket_limit > kMaxPeakBuckets) {
    return std::unexpected(WaveformAnalysisError::analysis(
        "bad_bucket_limit", "peak bucket limit must be 1.." + std::to_string(kMaxPeakBuckets)));
  }
  return {};
}

std::expected<double, WaveformAnalysisError> decode_sample(std::span<const std::uint8_t> bytes,
                                                           std::uint64_t position,
                                                           const WavFacts& facts) {
  const std::uint32_t bits = facts.bits_per_sample;
  if (facts.codec == WavCodec::Pcm && bits != 8 && bits != 16 && bits != 24 && bits != 32) {
    return std::unexpected(detail::unsupported_depth_error(bits));
  }
  // A float that is not 32-bit is read as 64-bit.
  const std::uint32_t read_bits = facts.codec == WavCodec::IeeeFloat && bits != 32 ? 64 : bits;
  const std::uint64_t width = read_bits / 8;
  // Subtracting from the size avoids the overflow that position + width could have. In a 10-byte
  // buffer a 24-bit sample at position 7 fits, while at 8 only 2 bytes remain for its 3.
  if (position > bytes.size() || width > bytes.size() - position) {
    return std::unexpected(WaveformAnalysisError::analysis(
        "sample_out_of_bounds", "sample at byte " + std::to_string(position) +
                                    " lies outside the " + std::to_string(bytes.size()) +
                                    "-byte buffer"));
  }
  double v = 0.0;
  detail::decode_samples(bytes.data() + position, 1, facts.codec, read_bits, &v);
  return v;
}

std::uint64_t audible_window_frames(std::uint32_t sample_rate_hz) {
  const std::uint64_t w = half_up_frames(10.0, sample_rate_hz);
  // Rates below 50 Hz round to 0 frames; a window of 0 would put every window boundary at frame 0.
  return w == 0 ? 1 : w;
}

std::expected<AudioAnalysis, WaveformAnalysisError> waveform_buckets(
    std::span<const std::uint8_t> bytes, std::uint64_t bucket_limit) {
  detail::MemoryBytes source(bytes);
  return analyse(source, bucket_limit);
}

std::expected<AudioAnalysis, WaveformAnalysisError> waveform_buckets_file(
    const std::string& path, std::uint64_t bucket_limit) {
  auto source = detail::FileBytes::open(path);
  if (!source) return std::unexpected(std::move(source.error()));
  return analyse(*source, bucket_limit);
}

AudibleBoundsDetector::AudibleBoundsDetector(std::uint64_t frames, std::uint32_t sample_rate_hz,
                                             double duration_sec, std::uint64_t window_frames)
    : frames_(frames), rate_(sample_rate_hz), duration_(duration_sec), window_(window_frames) {}

// The exclusive end of the first j windows. The 128-bit product cannot wrap, and the clamp covers
// a short last window: with 441-frame windows and 1000 frames, j = 3 gives 1000 instead of 1323.
std::uint64_t AudibleBoundsDetector::window_end(std::uint64_t j) const {
  const unsigned __int128 end = static_cast<unsigned __int128>(j) * window_;
  return end < frames_ ? static_cast<std::uint64_t>(end) : frames_;
}

void AudibleBoundsDetector::push(double level) {
  const std::uint64_t k = index_++;
  const bool loud = level >= kOpenThreshold;
  if (loud) saw_loud_ = true;
  if (!open_) {
    if (loud) {
      ++loud_run_;
      if (loud_run_ == kOpenWindows) {
        open_ = true;
        quiet_run_ = 0;
        end_ = window_end(k + 1);
        // k is the fifth window of the run, so the region starts four windows back: windows 10 to
        // 14 at 441 frames start at 4410. Later openings keep this first start and only move the
        // end.
        if (!ever_opened_) detected_start_ = (k - (kOpenWindows - 1)) * window_;
        ever_opened_ = true;
      }
    } else {
      loud_run_ = 0;
    }
    return;
  }
  if (level >= kCloseThreshold) {
    quiet_run_ = 0;
    end_ = window_end(k + 1);
  } else if (quiet_run_ < kCloseWindows - 1) {
    ++quiet_run_;
  } else {
    // k - 14 is the first window of the quiet run, so the end falls where the quiet began: quiet
    // windows 20 to 34 give 20 * 441 = 8820.
    end_ = window_end(k - (kCloseWindows - 1));
    open_ = false;
    loud_run_ = 0;
  }
}

AudibleBounds AudibleBoundsDetector::finish() const {
  AudibleBounds b;
  b.window_frames = window_;
  const double rate = static_cast<double>(rate_);
  if (ever_opened_) {
    b.classification = AudibleClassification::Audible;
    // A region still open at the end of the file runs to the last frame, even over a quiet tail
    // too short to close it.
    const std::uint64_t detected_end = open_ ? frames_ : end_;
    const std::uint64_t attack = half_up_frames(50.0, rate_);
    const std::uint64_t reverb = half_up_frames(500.0, rate_);
    const std::uint64_t start = detected_start_ > attack ? detected_start_ - attack : 0;
    // Taking the smaller of the margin and the frames left keeps the end within the file. At 44100
    // Hz the margins are 2205 frames before and 22050 after, so a detected start of 4410 becomes
    // 2205.
    const std::uint64_t end = detected_end + std::min(reverb, frames_ - detected_end);
    b.detected_start_frame = detected_start_;
    b.detected_end_frame_exclusive = detected_end;
    b.start_frame = start;
    b.end_frame_exclusive = end;
    b.leading_silence_sec = static_cast<double>(start) / rate;
    b.trailing_silence_sec = static_cast<double>(frames_ - end) / rate;
    b.audible_duration_sec = static_cast<double>(end - start) / rate;
  } else if (saw_loud_) {
    // Some window was loud, but never five in a row, so the whole file is kept rather than cut on
    // weak evidence.
    b.classification = AudibleClassification::Indeterminate;
    b.start_frame = 0;
    b.end_frame_exclusive = frames_;
    b.leading_silence_sec = 0.0;
    b.trailing_silence_sec = 0.0;
    b.audible_duration_sec = duration_;
  } else {
    b.classification = AudibleClassification::Silent;
    // Both silences span the full duration, so for a silent file they must not be added together.
    b.leading_silence_sec = duration_;
    b.trailing_silence_sec = duration_;
  }
  return b;
}

// window_frames must be the window length the levels were computed with, since level i is taken to
// cover the frames from i * window_frames on.
AudibleBounds detect_audible_bounds(std::span<const double> window_levels, const WavFacts& facts,
                                    std::uint64_t window_frames) {
  AudibleBoundsDetector detector(facts.frames, facts.sample_rate_hz, facts.duration_sec,
                                 window_frames);
  for (double level : window_levels) detector.push(level);
  return detector.finish();
}

}  // namespace vorel::media
