#pragma once

// The waveform analysis, loudness and true peak exactly as they are defined
// step by step: whole-file buffers, one sample at a time, no blocking. Slow
// and memory-hungry on purpose; the streaming code must give the same bits.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "vorel/media/analysis.hpp"
#include "vorel/media/level/level.hpp"

namespace vorel::media::reference {

std::expected<AudioAnalysis, WaveformAnalysisError> waveform(std::span<const std::uint8_t> bytes,
                                                             std::uint64_t bucket_limit);

AudibleBounds audible_bounds(const std::vector<double>& levels, const WavFacts& facts,
                             std::uint64_t window);

std::expected<std::vector<double>, WaveformAnalysisError> level_samples(
    std::span<const std::uint8_t> bytes, WavFacts* facts_out);

double true_peak(std::span<const double> samples, std::size_t channels);

std::optional<double> lufs(std::span<const double> samples, std::size_t channels, double rate,
                           std::vector<double>* block_powers = nullptr);

std::optional<double> gated_mean(const std::vector<double>& powers, double threshold);

std::expected<OutputLevel, WaveformAnalysisError> measure(std::span<const std::uint8_t> bytes);

}  // namespace vorel::media::reference
