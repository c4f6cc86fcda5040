#pragma once

// The one strict RIFF/WAVE reader of the system. Every caller that needs to
// know where a file's samples are and how to read them starts from WavFacts.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vorel::media {

enum class WavCodec : std::uint8_t { Pcm, IeeeFloat };

// "pcm" or "ieee-float": the spelling in JSON and in messages.
std::string_view wav_codec_name(WavCodec codec) noexcept;

struct WavFacts {
  std::uint64_t container_bytes = 0;
  std::uint32_t format_tag = 0;
  std::uint8_t codec_tag = 0;
  WavCodec codec = WavCodec::Pcm;
  std::uint32_t sample_rate_hz = 0;
  std::uint32_t channels = 0;
  std::uint32_t bits_per_sample = 0;
  std::optional<std::uint32_t> valid_bits_per_sample;
  std::optional<std::uint32_t> channel_mask;
  std::uint32_t block_align_bytes = 0;
  std::uint64_t byte_rate_bytes_per_sec = 0;
  std::uint64_t data_offset = 0;
  std::uint64_t data_bytes = 0;
  std::uint64_t frames = 0;
  double duration_sec = 0.0;

  friend bool operator==(const WavFacts&, const WavFacts&) = default;
};

// `code` is one of the parser's fixed snake_case codes (static text).
struct WavError {
  std::string_view code;
  std::string message;
};

// The message alone, without the code.
std::string fmt_wav_error(const WavError& error);

// The buffer must be exactly one RIFF container.
std::expected<WavFacts, WavError> parse_wav_facts(std::span<const std::uint8_t> bytes);

// The bytes of the container within a longer buffer: always the buffer's
// start and `length` = containerBytes.
struct ContainerRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

struct WavContainerPrefix {
  WavFacts facts;
  ContainerRange range;
};

// For buffers that may carry bytes after the container.
std::expected<WavContainerPrefix, WavError> parse_wav_container_prefix(
    std::span<const std::uint8_t> bytes);

// parse_wav_facts with the error dropped.
std::optional<WavFacts> read_wav_facts(std::span<const std::uint8_t> bytes);

// The same judgement of a whole file read through a small bounded window,
// never the whole file at once. `fd` is borrowed (read with pread; its offset
// is left alone) and must be an open regular file; a read failure counts as
// a refusal.
std::optional<WavFacts> read_wav_facts_fd(int fd);
// The same with the reason of a refusal as text: the parser's message, or
// the file reader's when the bytes could not be read.
std::expected<WavFacts, std::string> parse_wav_facts_fd(int fd);

}  // namespace vorel::media
