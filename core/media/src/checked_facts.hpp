#pragma once

#include <cstdint>
#include <expected>

#include "vorel/media/analysis.hpp"
#include "wav_parse.hpp"

namespace vorel::media::detail {

// The facts of the WAV file behind `source`, refused with the waveform
// analysis error when they cannot be read or exceed the limits for
// `bucket_limit` buckets; a failed read is the source's own read error.
template <class Source>
std::expected<WavFacts, WaveformAnalysisError> checked_facts(Source& source,
                                                             std::uint64_t bucket_limit) {
  auto facts = parse_wav(source);
  if (!facts) {
    if (facts.error().code == kReadFailedCode) return std::unexpected(source.read_error());
    return std::unexpected(WaveformAnalysisError::from_wav(std::move(facts.error())));
  }
  if (auto limits = check_waveform_limits(*facts, bucket_limit); !limits) {
    return std::unexpected(std::move(limits.error()));
  }
  return *facts;
}

}  // namespace vorel::media::detail
