#pragma once

// The RIFF/WAVE checks, written once over a byte reader so that a buffer in
// memory and a file on disk are judged by the same code. A reader offers
// size() and bytes(offset, n) -> pointer to n bytes, or nullptr when the
// bytes could not be read (only a file reader fails; it keeps its own error).
// Every read is bounded by a length that has been checked against size()
// first, and no read is larger than one fmt payload.

#include <cstdint>
#include <cstring>
#include <expected>
#include <string>

#include "vorel/media/wav.hpp"

namespace vorel::media::detail {

inline std::uint16_t le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

inline WavError wav_error(std::string_view code, std::string message) {
  return WavError{code, std::move(message)};
}

// Stands for a failed read of the reader; the caller replaces it with the
// reader's own error.
inline constexpr std::string_view kReadFailedCode = "read_failed";

// Header checks; yields the declared container length (RIFF size + 8).
template <class Reader>
std::expected<std::uint64_t, WavError> check_riff_header(Reader& r) {
  if (r.size() < 12)
    return std::unexpected(wav_error("header_too_short", "WAV header is shorter than 12 bytes"));
  const std::uint8_t* h = r.bytes(0, 12);
  if (h == nullptr) return std::unexpected(wav_error(kReadFailedCode, {}));
  if (std::memcmp(h, "RIFF", 4) != 0) {
    return std::unexpected(wav_error("not_riff", "WAV container does not start with RIFF"));
  }
  if (std::memcmp(h + 8, "WAVE", 4) != 0) {
    return std::unexpected(wav_error("not_wave", "RIFF container is not WAVE"));
  }
  const std::uint32_t riff_size = le32(h + 4);
  if (riff_size == 0xFFFFFFFFu) {
    return std::unexpected(wav_error("streaming_size", "RIFF length was never finalized"));
  }
  if (riff_size < 4) {
    return std::unexpected(
        wav_error("bad_riff_size", "RIFF payload is too short: " + std::to_string(riff_size)));
  }
  return static_cast<std::uint64_t>(riff_size) + 8;
}

inline std::string length_message(std::uint64_t declared, std::uint64_t received) {
  return "RIFF declares " + std::to_string(declared) + " bytes; received " +
         std::to_string(received);
}

struct FmtFields {
  std::uint32_t format_tag = 0;
  std::uint8_t codec_tag = 0;
  WavCodec codec = WavCodec::Pcm;
  std::uint32_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint32_t byte_rate = 0;
  std::uint32_t block_align = 0;
  std::uint32_t bits = 0;
  std::optional<std::uint32_t> valid_bits;
  std::optional<std::uint32_t> channel_mask;
};

std::expected<FmtFields, WavError> read_fmt_payload(const std::uint8_t* p, std::uint32_t size);

std::expected<WavFacts, WavError> validate_wav_format(const FmtFields& fmt,
                                                      std::uint64_t container_bytes,
                                                      std::uint64_t data_offset,
                                                      std::uint64_t data_bytes);

// Walks the chunks of a container of `declared` bytes (already checked to be
// exactly the reader's size, or its prefix) and validates the format.
template <class Reader>
std::expected<WavFacts, WavError> walk_wav_chunks(Reader& r, std::uint64_t declared) {
  if (declared == 12)
    return std::unexpected(wav_error("missing_fmt", "WAV has no supported fmt chunk"));
  std::optional<FmtFields> fmt;
  bool have_data = false;
  std::uint64_t data_offset = 0;
  std::uint64_t data_bytes = 0;
  std::uint64_t offset = 12;
  while (offset < declared) {
    if (declared - offset < 8) {
      return std::unexpected(wav_error("truncated_chunk_header", "RIFF chunk header is truncated"));
    }
    const std::uint8_t* h = r.bytes(offset, 8);
    if (h == nullptr) return std::unexpected(wav_error(kReadFailedCode, {}));
    char id[4];
    std::memcpy(id, h, 4);
    const std::uint32_t size = le32(h + 4);
    if (size == 0xFFFFFFFFu) {
      return std::unexpected(wav_error("streaming_size", "RIFF chunk length was never finalized"));
    }
    const std::uint64_t end = offset + 8 + size;
    if (end > declared) {
      return std::unexpected(wav_error("truncated_chunk", "RIFF chunk payload exceeds container"));
    }
    if ((size & 1u) != 0 && end + 1 > declared) {
      return std::unexpected(
          wav_error("missing_chunk_pad", "Odd RIFF chunk is missing its pad byte"));
    }
    if (std::memcmp(id, "fmt ", 4) == 0) {
      if (fmt)
        return std::unexpected(wav_error("duplicate_fmt", "WAV contains more than one fmt chunk"));
      if (size < 16)
        return std::unexpected(wav_error("bad_fmt", "WAV fmt chunk is shorter than 16 bytes"));
      const std::uint32_t want = size < 40 ? size : 40;
      const std::uint8_t* p = r.bytes(offset + 8, want);
      if (p == nullptr) return std::unexpected(wav_error(kReadFailedCode, {}));
      auto fields = read_fmt_payload(p, size);
      if (!fields) return std::unexpected(std::move(fields.error()));
      fmt = *fields;
    } else if (std::memcmp(id, "data", 4) == 0) {
      if (have_data)
        return std::unexpected(
            wav_error("duplicate_data", "WAV contains more than one data chunk"));
      have_data = true;
      data_offset = offset + 8;
      data_bytes = size;
    }
    offset = end + (size & 1u);
  }
  if (!fmt) return std::unexpected(wav_error("missing_fmt", "WAV has no supported fmt chunk"));
  if (!have_data) return std::unexpected(wav_error("missing_data", "WAV has no data chunk"));
  return validate_wav_format(*fmt, declared, data_offset, data_bytes);
}

template <class Reader>
std::expected<WavFacts, WavError> parse_wav(Reader& r) {
  auto declared = check_riff_header(r);
  if (!declared) return std::unexpected(std::move(declared.error()));
  if (*declared > r.size()) {
    return std::unexpected(wav_error("truncated_container", length_message(*declared, r.size())));
  }
  if (*declared < r.size()) {
    return std::unexpected(wav_error("trailing_bytes", length_message(*declared, r.size())));
  }
  return walk_wav_chunks(r, *declared);
}

}  // namespace vorel::media::detail
