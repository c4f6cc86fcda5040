/*
 * Decodes a WAV into one mono float track at the analysis rate, from memory or from a file. The
 * public functions differ in where bytes and facts come from; all end in mix_down, which averages
 * the channels block by block and calls resample_linear only when the file has another rate.
 * Errors carry a flag that separates failed reads from content that is refused.
 */
#include "vorel/media/analysis_audio.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "decode.hpp"
#include "file_bytes.hpp"
#include "memory_bytes.hpp"
#include "saturate.hpp"
#include "wav_parse.hpp"

namespace vorel::media {

namespace {

// The leading false marks a refusal of the content; failed reads are built with true.
AnalysisAudioError general(std::string message) {
  return {false, std::move(message)};
}

using detail::saturate_u64;

// Minutes of samples are written over tens of thousands of fresh pages; where the system allows
// huge pages for the range, far fewer first-touch faults are taken.
void advise_huge_pages(void* data, std::size_t bytes) {
  constexpr std::uintptr_t kHuge = 2u << 20;
  if (bytes < 2 * kHuge) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  // The range is rounded inward, so the advice covers only huge pages lying wholly inside the
  // buffer: 8 MiB starting at 3 MiB is advised from 4 to 10 MiB. The result is ignored because the
  // call is only a hint.
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (begin + bytes) & ~(kHuge - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

// The mean of each of the first min(frames, rate x 480) frames, read
// through `source` in blocks.
template <class Source>
std::expected<AnalysisAudio, AnalysisAudioError> mix_down(Source& source, const WavFacts& facts,
                                                          std::vector<float> mono = {}) {
  const std::uint64_t limit =
      static_cast<std::uint64_t>(facts.sample_rate_hz) * kAnalysisAudioMaxSeconds;
  const std::uint64_t frames = std::min(facts.frames, limit);
  const std::size_t channels = facts.channels;
  const std::size_t width = facts.bits_per_sample / 8;
  const std::size_t align = facts.block_align_bytes;
  // Each frame must have room for all its samples. This also keeps align above zero for the
  // division below.
  if (channels == 0 || width == 0 || align < channels * width) {
    return std::unexpected(general("Offset is outside the bounds of the DataView"));
  }
  // Clearing keeps the capacity of a vector passed in. Reserving everything first means push_back
  // never reallocates, so the advised pages are the ones written.
  mono.clear();
  mono.reserve(static_cast<std::size_t>(frames));
  advise_huge_pages(mono.data(), mono.capacity() * sizeof(float));
  // A block must fit the source's largest single read; the minimum of 1 keeps the loop advancing.
  const std::size_t block_frames = std::max<std::size_t>(
      1, std::min<std::size_t>(detail::kBlockFrames, Source::max_data_read() / align));
  std::vector<double> values(block_frames * channels);
  for (std::uint64_t frame = 0; frame < frames;) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(block_frames, frames - frame));
    // The last frame needs only its samples, not the whole block alignment.
    const std::uint64_t start = facts.data_offset + frame * align;
    // Three stereo 16-bit frames with an alignment of 6 need 2 * 6 + 4 = 16 bytes, not 18.
    const std::uint64_t need = (n - 1) * static_cast<std::uint64_t>(align) + channels * width;
    if (start > source.size() || need > source.size() - start) {
      return std::unexpected(general("Offset is outside the bounds of the DataView"));
    }
    const std::uint8_t* p = source.data(start, static_cast<std::size_t>(need));
    if (p == nullptr) return std::unexpected(AnalysisAudioError{true, source.read_error().message});
    if (align == channels * width) {
      // Frames without padding: the block is one run of samples, decoded in one call (a call
      // per frame cost a third of the stem measurement).
      detail::decode_samples(p, n * channels, facts.codec, facts.bits_per_sample, values.data());
    } else {
      for (std::size_t f = 0; f < n; ++f) {
        detail::decode_samples(p + f * align, channels, facts.codec, facts.bits_per_sample,
                               values.data() + f * channels);
      }
    }
    for (std::size_t f = 0; f < n; ++f) {
      double sum = 0.0;
      for (std::size_t c = 0; c < channels; ++c) sum += values[f * channels + c];
      const double mean = sum / static_cast<double>(channels);
      // A NaN or infinity in one channel makes the mean non-finite and fails the whole decode.
      // Frames past the time limit are never looked at.
      if (!std::isfinite(mean))
        return std::unexpected(general("audio contains non-finite samples"));
      mono.push_back(static_cast<float>(mean));
    }
    frame += n;
  }
  AnalysisAudio out;
  out.samples = facts.sample_rate_hz == kAnalysisAudioRateHz
                    ? std::move(mono)
                    : resample_linear(mono, facts.sample_rate_hz);
  return out;
}

}  // namespace

// Output sample k lies at source position k * step and is interpolated between its two neighbours.
// Three samples at 22050 Hz give six with a step of 0.5. Empty input still gives one sample, 0.0.
std::vector<float> resample_linear(std::span<const float> x, std::uint32_t source_rate_hz) {
  const std::uint64_t d = x.size();
  const double rate = static_cast<double>(source_rate_hz);
  const std::uint64_t m =
      std::max<std::uint64_t>(saturate_u64(std::floor(static_cast<double>(d) * 44100.0 / rate)), 1);
  std::vector<float> out(static_cast<std::size_t>(m));
  const double step = rate / 44100.0;
  for (std::uint64_t k = 0; k < m; ++k) {
    const double pos = static_cast<double>(k) * step;
    const double fi = std::floor(pos);
    const std::uint64_t i = saturate_u64(fi);
    const double a = i < d ? static_cast<double>(x[i]) : 0.0;
    // Past the last sample there is no right neighbour, so the last value is held: in that example
    // k = 5 lands at 2.5 and returns x[2].
    const double b = i + 1 < d ? static_cast<double>(x[i + 1]) : a;
    out[k] = static_cast<float>((b - a) * (pos - fi) + a);
  }
  return out;
}

// The facts are not parsed again, so they must describe these same bytes.
std::expected<AnalysisAudio, AnalysisAudioError> decode_analysis_audio(
    std::span<const std::uint8_t> bytes, const WavFacts& facts) {
  detail::MemoryBytes source(bytes);
  return mix_down(source, facts);
}

std::expected<AnalysisAudio, AnalysisAudioError> decode_wav_for_analysis(
    std::span<const std::uint8_t> bytes) {
  auto facts = parse_wav_facts(bytes);
  if (!facts) return std::unexpected(general(fmt_wav_error(facts.error())));
  return decode_analysis_audio(bytes, *facts);
}

// The contents of storage are dropped and its memory reused for the mono mix. It leaves in the
// result only when no resampling is needed; otherwise the result has its own buffer.
std::expected<AnalysisAudio, AnalysisAudioError> decode_wav_for_analysis(
    std::span<const std::uint8_t> bytes, std::vector<float> storage) {
  auto facts = parse_wav_facts(bytes);
  if (!facts) return std::unexpected(general(fmt_wav_error(facts.error())));
  detail::MemoryBytes source(bytes);
  return mix_down(source, *facts, std::move(storage));
}

std::expected<AnalysisAudio, AnalysisAudioError> load_analysis_audio(const std::string& path) {
  auto source = detail::FileBytes::open(path);
  if (!source) return std::unexpected(AnalysisAudioError{true, source.error().message});
  // Checked before parsing, so an oversized file is refused whatever its header says.
  if (source->size() > kAnalysisAudioMaxFileBytes) {
    return std::unexpected(general("audio exceeds the analysis size limit"));
  }
  auto facts = detail::parse_wav(*source);
  if (!facts) {
    // The parser reports a failed read as one of its own codes. It is turned back into a read
    // error here, with the source's message, so that it is not taken for a malformed WAV.
    if (facts.error().code == detail::kReadFailedCode) {
      return std::unexpected(AnalysisAudioError{true, source->read_error().message});
    }
    return std::unexpected(general(fmt_wav_error(facts.error())));
  }
  return mix_down(*source, *facts);
}

}  // namespace vorel::media
