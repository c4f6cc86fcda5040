/*
 * Builds WAV files in memory from interleaved doubles, where 1.0 is full scale, and generates the
 * signals that go into them. encode_wav is the main path: it wraps the format payload and the
 * encoded samples in chunks and then puts the RIFF header around both. Numbers are written low
 * byte first whatever the host's byte order, because the integer fields and floating-point bit
 * patterns are split up by shifting. The remaining helpers read and write files and run shell
 * commands, throwing std::runtime_error when a file cannot be opened or written or a pipe cannot
 * be started.
 */
#include "media_support.hpp"

#include <stdio.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>
#include <random>
#include <stdexcept>

namespace vorel::media::testing {

std::string_view format_name(Format f) {
  switch (f) {
    case Format::Pcm8:
      return "pcm8";
    case Format::Pcm16:
      return "pcm16";
    case Format::Pcm24:
      return "pcm24";
    case Format::Pcm32:
      return "pcm32";
    case Format::F32:
      return "f32";
    case Format::F64:
      return "f64";
  }
  // Reached only by a value outside the enumerators. Leaving out a default case lets compilers
  // warn when a new format is not handled.
  return "?";
}

std::uint32_t format_bits(Format f) {
  switch (f) {
    case Format::Pcm8:
      return 8;
    case Format::Pcm16:
      return 16;
    case Format::Pcm24:
      return 24;
    case Format::Pcm32:
      return 32;
    case Format::F32:
      return 32;
    case Format::F64:
      return 64;
  }
  return 0;
}

bool format_is_float(Format f) {
  return f == Format::F32 || f == Format::F64;
}

// Keeps the low 16 bits and silently drops the rest, so larger values must be split by the caller,
// as put32 does.
void put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// Copies the id at its given length, so a chunk id has to be exactly four characters for the
// following size field to line up.
void put_id(std::vector<std::uint8_t>& out, std::string_view id) {
  out.insert(out.end(), id.begin(), id.end());
}

void put_chunk(std::vector<std::uint8_t>& out, std::string_view id,
               std::span<const std::uint8_t> payload, bool pad) {
  put_id(out, id);
  // The size field leaves out the pad byte: a 3-byte payload is stored with size 3 but takes up 4
  // + 4 + 3 + 1 = 12 bytes.
  put32(out, static_cast<std::uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  if (pad && payload.size() % 2 == 1) out.push_back(0);
}

std::vector<std::uint8_t> fmt_payload(const WavSpec& spec) {
  const std::uint32_t bits = format_bits(spec.format);
  // Bytes per frame over all channels, for example 2 * 24 / 8 = 6 for 24-bit stereo.
  const std::uint32_t align = spec.channels * bits / 8;
  const std::uint32_t code = format_is_float(spec.format) ? 3 : 1;
  std::vector<std::uint8_t> p;
  // In the extensible form this field holds the marker 0xFFFE, and the real format code moves into
  // the extension below.
  put16(p, spec.extensible ? 0xFFFE : code);
  put16(p, spec.channels);
  put32(p, spec.rate);
  put32(p, spec.rate * align);
  put16(p, align);
  put16(p, bits);
  if (spec.extensible) {
    // Counts the extension bytes that follow this field: 2 for the bits, 4 for the mask and 16 for
    // the code with its tail. Together with the plain 16 bytes and this field that makes 40.
    put16(p, 22);
    put16(p, bits);
    // Sets one mask bit per channel, so 6 channels give 0x3F. Shifting a 32-bit value by 32 or
    // more is undefined, hence the separate branch.
    put32(p, spec.channels >= 32 ? 0xFFFFFFFFu : (1u << spec.channels) - 1);
    put32(p, code);
    const std::uint8_t tail[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                                   0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    p.insert(p.end(), std::begin(tail), std::end(tail));
  }
  return p;
}

std::vector<std::uint8_t> riff_wave(std::span<const std::uint8_t> chunks) {
  std::vector<std::uint8_t> out;
  put_id(out, "RIFF");
  // The RIFF size covers the four bytes of "WAVE" and the chunks, but not the "RIFF" id or the
  // size field itself.
  put32(out, static_cast<std::uint32_t>(4 + chunks.size()));
  put_id(out, "WAVE");
  out.insert(out.end(), chunks.begin(), chunks.end());
  return out;
}

std::vector<std::uint8_t> encode_samples(const WavSpec& spec, std::span<const double> samples) {
  std::vector<std::uint8_t> out;
  const std::uint32_t bits = format_bits(spec.format);
  out.reserve(samples.size() * bits / 8);
  for (double v : samples) {
    switch (spec.format) {
      case Format::F32: {
        // The floating-point formats are not clamped, so values above full scale, infinities and
        // NaN reach the file. Tests of clipping and non-finite samples depend on that.
        const float f = static_cast<float>(v);
        std::uint32_t u;
        std::memcpy(&u, &f, 4);
        put32(out, u);
        break;
      }
      case Format::F64: {
        std::uint64_t u;
        std::memcpy(&u, &v, 8);
        put32(out, static_cast<std::uint32_t>(u));
        put32(out, static_cast<std::uint32_t>(u >> 32));
        break;
      }
      default: {
        // For 16 bits the scale is 32768, so -1.0 maps to -32768, while 1.0 would give 32768 and
        // is clamped to 32767.
        const double scale = std::ldexp(1.0, static_cast<int>(bits) - 1);
        double q = std::round(v * scale);
        q = std::clamp(q, -scale, scale - 1);
        const auto i = static_cast<std::int64_t>(q);
        if (spec.format == Format::Pcm8) {
          // 8-bit WAV samples are unsigned around 128: silence is stored as 128 and -1.0 as 0.
          out.push_back(static_cast<std::uint8_t>(i + 128));
        } else {
          // The unsigned copy holds the two's complement bits, so shifting picks out the right
          // bytes for negatives too: -2 in 24 bits becomes FE FF FF.
          const auto u = static_cast<std::uint64_t>(i);
          for (std::uint32_t b = 0; b < bits / 8; ++b) {
            out.push_back(static_cast<std::uint8_t>(u >> (8 * b)));
          }
        }
      }
    }
  }
  return out;
}

std::vector<std::uint8_t> encode_wav(const WavSpec& spec, std::span<const double> samples) {
  std::vector<std::uint8_t> chunks;
  const auto fmt = fmt_payload(spec);
  put_chunk(chunks, "fmt ", fmt);
  const auto data = encode_samples(spec, samples);
  put_chunk(chunks, "data", data);
  return riff_wave(chunks);
}

std::vector<double> make_signal(Signal kind, std::uint32_t rate, std::uint32_t channels,
                                std::size_t frames, std::uint64_t seed) {
  std::vector<double> out(frames * channels, 0.0);
  if (kind == Signal::Silence) return out;
  // All randomness comes from this one generator in a fixed order of draws, so adding, removing or
  // moving a draw changes the signal for every seed. The output of the distribution may also
  // differ between standard libraries.
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> uni(0.0, 1.0);
  const double pi = std::numbers::pi;
  if (kind == Signal::Impulses) {
    // Gaps are random, from 1 frame up to a twentieth of a second, which is 2400 frames at 48000
    // Hz. All channels fire on the same frame, each with its own amplitude.
    for (std::size_t f = 0; f < frames; f += 1 + static_cast<std::size_t>(uni(rng) * rate / 20)) {
      for (std::uint32_t c = 0; c < channels; ++c) out[f * channels + c] = uni(rng) * 2.0 - 1.0;
    }
    return out;
  }
  const double gain = kind == Signal::Clipping ? 1.6 : 0.5;
  for (std::uint32_t c = 0; c < channels; ++c) {
    // Three tones with slow tremolo, noise bursts, and silent gaps.
    double freq[3], amp[3], phase[3];
    for (int t = 0; t < 3; ++t) {
      // Limits the span to 45% of the rate for low rates: at 8000 Hz the tones lie between 40 and
      // 3640 Hz, below the 4000 Hz limit.
      freq[t] = 40.0 + uni(rng) * std::min(8000.0, rate * 0.45);
      amp[t] = 0.2 + 0.5 * uni(rng);
      phase[t] = uni(rng) * 2 * pi;
    }
    const double trem = 0.5 + uni(rng) * 4.0;
    std::size_t segment_end = 0;
    int state = 0;  // 0 tones, 1 tones + noise, 2 silence
    double noise1 = 0.0, noise2 = 0.0;
    for (std::size_t f = 0; f < frames; ++f) {
      if (f >= segment_end) {
        // Draws a new segment of 1 frame up to about 0.3 s. The state is then tones in 60% of
        // draws, tones with noise in 25% and silence in 15%.
        segment_end = f + 1 + static_cast<std::size_t>(uni(rng) * rate * 0.3);
        const double r = uni(rng);
        state = r < 0.6 ? 0 : (r < 0.85 ? 1 : 2);
      }
      // The buffer starts out zeroed, so skipping the frame leaves silence. Noise draws pause as
      // well, while the tones depend on f and resume at the phase they would have reached anyway.
      if (state == 2) continue;
      const double t = static_cast<double>(f) / rate;
      double v = 0.0;
      for (int k = 0; k < 3; ++k) v += amp[k] * std::sin(2 * pi * freq[k] * t + phase[k]);
      v *= 0.6 + 0.4 * std::sin(2 * pi * trem * t);
      // Noise through two one-pole low-passes, as the hiss and cymbals of
      // real recordings fall off towards the top of the band.
      noise1 = 0.6 * noise1 + 0.4 * (uni(rng) * 2.0 - 1.0);
      noise2 = 0.6 * noise2 + 0.4 * noise1;
      // The filters also advance while only tones play, so a burst starts from running noise and
      // not from a filter at rest.
      if (state == 1) v += 1.2 * noise2;
      out[f * channels + c] = gain * v / 1.5;
    }
  }
  return out;
}

std::vector<double> sine(std::uint32_t rate, std::uint32_t channels, std::size_t frames,
                         double freq_hz, double amplitude, double phase_rad) {
  std::vector<double> out(frames * channels);
  for (std::size_t f = 0; f < frames; ++f) {
    // The product is already a double when it reaches the division, so the integer rate causes no
    // truncation. All channels get the same value.
    const double v = amplitude * std::sin(2 * std::numbers::pi * freq_hz * f / rate + phase_rad);
    for (std::uint32_t c = 0; c < channels; ++c) out[f * channels + c] = v;
  }
  return out;
}

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Reads to the end of the output before pclose waits for the command, since a command with more
// output than the pipe holds would otherwise block. Only standard output is collected. The status
// is -1 when the command did not exit normally, for instance when a signal ended it.
std::string run_command(const std::string& command, int* status) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen failed");
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  const int rc = ::pclose(pipe);
  if (status != nullptr) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

std::string shell_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // A single quote cannot be escaped inside single quotes, so this closes the string, adds an
      // escaped quote and opens it again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

}  // namespace vorel::media::testing
