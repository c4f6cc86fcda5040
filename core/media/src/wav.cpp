/*
 * Extracts the format facts of a WAV from a buffer or a file descriptor, with the same templates
 * behind both. parse_wav checks the RIFF header and walks the chunks; the walk hands the fmt
 * payload to read_fmt_payload and, once both fmt and data have been seen, calls
 * validate_wav_format to build the result. The entry points differ in strictness and reporting:
 * one accepts bytes after the container, the others need an exact length, and the read_ functions
 * reduce an error to an empty optional.
 */
#include "vorel/media/wav.hpp"

#include <cerrno>
#include <cmath>
#include <cstring>

#include <fcntl.h>

#include "file_bytes.hpp"
#include "memory_bytes.hpp"
#include "wav_parse.hpp"

namespace vorel::media {

std::string_view wav_codec_name(WavCodec codec) noexcept {
  return codec == WavCodec::Pcm ? "pcm" : "ieee-float";
}

std::string fmt_wav_error(const WavError& error) {
  return error.message;
}

namespace detail {

namespace {
// Bytes 4..15 of the KSDATAFORMAT_SUBTYPE_PCM / _IEEE_FLOAT GUIDs.
constexpr std::uint8_t kGuidTail[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                                        0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
}  // namespace

// Needs size to be at least 16 and p to hold the smaller of size and 40 bytes, which
// walk_wav_chunks ensures. Fields from offset 16 on are read only once size is known to be 40 or
// more.
std::expected<FmtFields, WavError> read_fmt_payload(const std::uint8_t* p, std::uint32_t size) {
  FmtFields f;
  f.format_tag = le16(p);
  f.channels = le16(p + 2);
  f.sample_rate = le32(p + 4);
  f.byte_rate = le32(p + 8);
  f.block_align = le16(p + 12);
  f.bits = le16(p + 14);
  if (f.format_tag == 1 || f.format_tag == 3) {
    f.codec_tag = static_cast<std::uint8_t>(f.format_tag);
  } else if (f.format_tag == 0xFFFE) {
    if (size < 40) {
      return std::unexpected(
          wav_error("bad_extensible_fmt", "WAVE_FORMAT_EXTENSIBLE fmt chunk is too short"));
    }
    // The extension length counts the bytes after its own field, which ends at offset 18. The 22
    // bytes needed here end at 40. With size 40, a length of 22 passes and 24 fails, since 24 + 18
    // = 42.
    const std::uint32_t extension = le16(p + 16);
    if (extension < 22 || extension + 18 > size) {
      return std::unexpected(
          wav_error("bad_extensible_fmt", "WAVE_FORMAT_EXTENSIBLE extension length is invalid"));
    }
    // The subformat GUID spans offsets 24 to 39: its first four bytes carry the codec number and
    // the other twelve must equal kGuidTail.
    const std::uint32_t sub = le32(p + 24);
    if ((sub != 1 && sub != 3) || std::memcmp(p + 28, kGuidTail, sizeof kGuidTail) != 0) {
      return std::unexpected(wav_error(
          "unsupported_codec", "WAVE_FORMAT_EXTENSIBLE subformat is not PCM or IEEE float"));
    }
    f.codec_tag = static_cast<std::uint8_t>(sub);
    f.valid_bits = le16(p + 18);
    f.channel_mask = le32(p + 20);
  } else {
    return std::unexpected(
        wav_error("unsupported_codec",
                  "WAV codec tag " + std::to_string(f.format_tag) + " is not supported"));
  }
  f.codec = f.codec_tag == 1 ? WavCodec::Pcm : WavCodec::IeeeFloat;
  return f;
}

// The order of the checks matters. A nonzero channel count and an accepted bit depth make
// expected_align nonzero before it is used as a divisor, and the sample rate is known to be
// nonzero before the duration is computed.
std::expected<WavFacts, WavError> validate_wav_format(const FmtFields& fmt,
                                                      std::uint64_t container_bytes,
                                                      std::uint64_t data_offset,
                                                      std::uint64_t data_bytes) {
  if (fmt.channels == 0) {
    return std::unexpected(wav_error("bad_channels", "WAV channel count must be positive"));
  }
  if (fmt.sample_rate == 0) {
    return std::unexpected(wav_error("bad_sample_rate", "WAV sample rate must be positive"));
  }
  const bool depth_ok = fmt.codec == WavCodec::Pcm
                            ? (fmt.bits == 8 || fmt.bits == 16 || fmt.bits == 24 || fmt.bits == 32)
                            : (fmt.bits == 32 || fmt.bits == 64);
  if (!depth_ok) {
    return std::unexpected(
        wav_error("bad_bit_depth", std::string(wav_codec_name(fmt.codec)) + " WAV bit depth " +
                                       std::to_string(fmt.bits) + " is not supported"));
  }
  // valid_bits is set only for the extensible format; a plain fmt chunk skips this check.
  if (fmt.valid_bits && (*fmt.valid_bits < 1 || *fmt.valid_bits > fmt.bits)) {
    return std::unexpected(
        wav_error("bad_valid_bits", "WAV valid-bits value is outside its sample container"));
  }
  // Two channels at 24 bits give 2 * 3 = 6 bytes a frame, and at 48000 Hz a byte rate of 288000.
  // The rate is multiplied in 64 bits, so a product too large for the 32-bit header field counts
  // as a mismatch instead of wrapping.
  const std::uint32_t expected_align = fmt.channels * (fmt.bits / 8);
  if (fmt.block_align != expected_align) {
    return std::unexpected(
        wav_error("bad_block_align", "WAV block alignment " + std::to_string(fmt.block_align) +
                                         " does not match " + std::to_string(expected_align)));
  }
  const std::uint64_t expected_rate =
      static_cast<std::uint64_t>(fmt.sample_rate) * static_cast<std::uint64_t>(expected_align);
  if (fmt.byte_rate != expected_rate) {
    return std::unexpected(
        wav_error("bad_byte_rate", "WAV byte rate " + std::to_string(fmt.byte_rate) +
                                       " does not match " + std::to_string(expected_rate)));
  }
  if (data_bytes == 0) return std::unexpected(wav_error("empty_data", "WAV data chunk is empty"));
  if (data_bytes % expected_align != 0) {
    return std::unexpected(
        wav_error("unaligned_data", "WAV data length is not an exact number of sample frames"));
  }
  WavFacts f;
  f.container_bytes = container_bytes;
  f.format_tag = fmt.format_tag;
  f.codec_tag = fmt.codec_tag;
  f.codec = fmt.codec;
  f.sample_rate_hz = fmt.sample_rate;
  f.channels = fmt.channels;
  f.bits_per_sample = fmt.bits;
  f.valid_bits_per_sample = fmt.valid_bits;
  f.channel_mask = fmt.channel_mask;
  f.block_align_bytes = fmt.block_align;
  f.byte_rate_bytes_per_sec = fmt.byte_rate;
  f.data_offset = data_offset;
  f.data_bytes = data_bytes;
  // Exact, since a remainder was refused above: 288000 data bytes at 6 bytes a frame are 48000
  // frames, one second at 48000 Hz.
  f.frames = data_bytes / expected_align;
  f.duration_sec = static_cast<double>(f.frames) / static_cast<double>(f.sample_rate_hz);
  if (!std::isfinite(f.duration_sec) || !(f.duration_sec > 0.0)) {
    return std::unexpected(wav_error("bad_duration", "WAV duration is not finite and positive"));
  }
  return f;
}

}  // namespace detail

std::expected<WavFacts, WavError> parse_wav_facts(std::span<const std::uint8_t> bytes) {
  detail::MemoryBytes reader(bytes);
  return detail::parse_wav(reader);
}

// Accepts bytes after the container. The header is read from the whole buffer, then only the
// declared length is parsed, because parse_wav refuses trailing bytes. A RIFF size of 92 declares
// 100 bytes; in a buffer of 120 the first 100 are parsed and the returned range is 0 to 100.
std::expected<WavContainerPrefix, WavError> parse_wav_container_prefix(
    std::span<const std::uint8_t> bytes) {
  detail::MemoryBytes whole(bytes);
  auto declared = detail::check_riff_header(whole);
  if (!declared) return std::unexpected(std::move(declared.error()));
  if (*declared > bytes.size()) {
    return std::unexpected(
        detail::wav_error("truncated_container", detail::length_message(*declared, bytes.size())));
  }
  auto facts = parse_wav_facts(bytes.first(static_cast<std::size_t>(*declared)));
  if (!facts) return std::unexpected(std::move(facts.error()));
  return WavContainerPrefix{*facts, ContainerRange{0, *declared}};
}

std::optional<WavFacts> read_wav_facts(std::span<const std::uint8_t> bytes) {
  auto facts = parse_wav_facts(bytes);
  if (!facts) return std::nullopt;
  return *facts;
}

std::optional<WavFacts> read_wav_facts_fd(int fd) {
  auto facts = parse_wav_facts_fd(fd);
  if (!facts) return std::nullopt;
  return *facts;
}

std::expected<WavFacts, std::string> parse_wav_facts_fd(int fd) {
  // The reader is given a close-on-exec duplicate, so the caller keeps its own descriptor. The two
  // share one file position.
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return std::unexpected(std::string("cannot read WAV file: ") + std::strerror(errno));
  auto source = detail::FileBytes::adopt(own);
  if (!source) return std::unexpected(source.error().text());
  auto facts = detail::parse_wav(*source);
  if (!facts) {
    // This code comes with an empty message, so the text has to be taken from the reader while
    // source still exists.
    if (facts.error().code == detail::kReadFailedCode)
      return std::unexpected(source->read_error().text());
    return std::unexpected(fmt_wav_error(facts.error()));
  }
  return *facts;
}

}  // namespace vorel::media
