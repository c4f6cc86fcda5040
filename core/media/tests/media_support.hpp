#pragma once

// WAV files and signals made in the tests, plus the helpers that run the
// reference tools (sox, ffmpeg) in a scratch folder.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorel/test_support/temp_dir.hpp"

namespace vorel::media::testing {

enum class Format : std::uint8_t { Pcm8, Pcm16, Pcm24, Pcm32, F32, F64 };

std::string_view format_name(Format f);
std::uint32_t format_bits(Format f);
bool format_is_float(Format f);

struct WavSpec {
  Format format = Format::Pcm16;
  std::uint32_t rate = 48000;
  std::uint32_t channels = 2;
  bool extensible = false;
};

// Little-endian appenders for hand-made headers.
void put16(std::vector<std::uint8_t>& out, std::uint32_t v);
void put32(std::vector<std::uint8_t>& out, std::uint32_t v);
void put_id(std::vector<std::uint8_t>& out, std::string_view id);

// One chunk: id, payload, and the pad byte when the payload is odd.
void put_chunk(std::vector<std::uint8_t>& out, std::string_view id,
               std::span<const std::uint8_t> payload, bool pad = true);

// The 16-byte (plain) or 40-byte (extensible) fmt payload of a spec.
std::vector<std::uint8_t> fmt_payload(const WavSpec& spec);

// RIFF/WAVE around the given chunk bytes, with the size field filled in.
std::vector<std::uint8_t> riff_wave(std::span<const std::uint8_t> chunks);

// The sample bytes of a spec: values outside the integer range saturate.
std::vector<std::uint8_t> encode_samples(const WavSpec& spec, std::span<const double> interleaved);

// A whole canonical file: "fmt " then "data".
std::vector<std::uint8_t> encode_wav(const WavSpec& spec, std::span<const double> interleaved);

enum class Signal : std::uint8_t { Music, Silence, Clipping, Impulses };

// Deterministic test signals: Music mixes tones, noise bursts and silent
// gaps per channel; Clipping is music driven to about 1.6 x full scale.
std::vector<double> make_signal(Signal kind, std::uint32_t rate, std::uint32_t channels,
                                std::size_t frames, std::uint64_t seed);

std::vector<double> sine(std::uint32_t rate, std::uint32_t channels, std::size_t frames,
                         double freq_hz, double amplitude, double phase_rad = 0.0);

std::vector<std::uint8_t> read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// Folders made here carry "vorel-media" in their name.
struct ScratchDir : test_support::TempDir {
  ScratchDir() : test_support::TempDir("vorel-media") {}
};

// Runs a shell command; returns its standard output, and the exit status
// through `status`.
std::string run_command(const std::string& command, int* status = nullptr);

// Quotes one argument for the shell.
std::string shell_quote(std::string_view s);

}  // namespace vorel::media::testing
