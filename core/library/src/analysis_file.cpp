/*
 * Turns an audio analysis into JSON text tied to the audio file's identity, and reads such text
 * back. The writer packs the peak envelope as base64 and adds the source facts, levels and audible
 * bounds. The reader recomputes what it can from the source facts and checks the other parts
 * against them, so the source check has to come first. A check that fails yields no analysis at
 * all, without saying which one it was. No state is kept between calls.
 */
#include "vorel/library/analysis_file.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "vorel/json/json.hpp"
#include "vorel/json/ordered_json.hpp"
#include "vorel/media/analysis_json.hpp"
#include "vorel/media/wav_json.hpp"

namespace vorel::library {

namespace {

using json::Value;

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// A null object gives a null member, so lookups can be chained without testing the parent first.
const Value* get(const Value* o, std::string_view key) {
  return o ? json::ordered_json_get(*o, key) : nullptr;
}
// A missing member and one of another type look the same to the caller: both give nothing.
std::optional<double> num(const Value* o, std::string_view key) {
  const Value* v = get(o, key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->to_double();
}
bool integral(double d) {
  return std::isfinite(d) && std::floor(d) == d;
}
// A finite integral number from 0 up to `max`.
std::optional<double> whole(const Value* o, std::string_view key, double max) {
  auto d = num(o, key);
  if (!d || !integral(*d) || *d < 0 || *d > max) return std::nullopt;
  return d;
}
bool nonempty_object(const Value* v) {
  return v && v->is_object() && !v->as_object().empty();
}
bool is_str(const Value* v, std::string_view s) {
  return v && v->is_string() && v->as_string() == s;
}

// Kept as doubles because the checks compare them with JSON numbers. The source check bounds
// frames by the container size, far below 2^53, so the whole values are exact.
struct SourceFacts {
  double frames = 0, rate = 0, duration = 0, channels = 0;
};

// Accepts the source block only when its numbers agree with each other and with `size`, the
// expected length of the audio file. The later checks divide by rate and frames, so they depend on
// the positive values proved here.
std::optional<SourceFacts> check_sidecar_source(const Value* src, double size) {
  const Value* codec = get(src, "codec");
  bool pcm = is_str(codec, "pcm");
  if (!pcm && !is_str(codec, "ieee-float")) return std::nullopt;
  // The upper bound is 2^29 bytes, 512 MiB.
  if (!integral(size) || size <= 0 || size > 536870912.0) return std::nullopt;
  auto container = num(src, "containerBytes");
  if (!container || *container != size) return std::nullopt;
  // The limits 65535 and 4294967295 are the largest values of 16-bit and 32-bit fields. Channels
  // are held to 32.
  auto format = whole(src, "formatTag", 65535), codec_tag = whole(src, "codecTag", 65535),
       rate = whole(src, "sampleRateHz", 4294967295.0), channels = whole(src, "channels", 32),
       bits = whole(src, "bitsPerSample", 65535), align = whole(src, "blockAlignBytes", 65535),
       byte_rate = whole(src, "byteRateBytesPerSec", 4294967295.0),
       offset = whole(src, "dataOffset", 4294967295.0),
       data = whole(src, "dataBytes", 4294967295.0);
  if (!format || !codec_tag || !rate || !channels || !bits || !align || !byte_rate || !offset ||
      !data)
    return std::nullopt;
  auto frames = num(src, "frames");
  auto duration = num(src, "durationSec");
  if (!frames || !integral(*frames) || !duration) return std::nullopt;
  // Format tag 65534 is the extensible WAV header, which carries valid bits and a channel mask.
  // Both must be present with that tag and absent with the others, so a mixture of the two layouts
  // is refused.
  if (*format == 65534) {
    auto valid = num(src, "validBitsPerSample");
    if (!valid || !integral(*valid) || *valid <= 0 || *valid > *bits) return std::nullopt;
    if (!whole(src, "channelMask", 4294967295.0)) return std::nullopt;
  } else if (get(src, "validBitsPerSample") || get(src, "channelMask")) {
    return std::nullopt;
  }
  if (*rate <= 0 || *channels <= 0 || *align <= 0 || *byte_rate <= 0 || *data <= 0 || *frames <= 0)
    return std::nullopt;
  if (*offset < 20) return std::nullopt;
  if (*format != 1 && *format != 3 && *format != 65534) return std::nullopt;
  if (*format != 65534 && *format != *codec_tag) return std::nullopt;
  if (*codec_tag != (pcm ? 1 : 3)) return std::nullopt;
  if (pcm ? (*bits != 8 && *bits != 16 && *bits != 24 && *bits != 32)
          : (*bits != 32 && *bits != 64))
    return std::nullopt;
  if (size < *offset + *data) return std::nullopt;
  // From here each derived value must equal its recomputation exactly. For 16-bit stereo at 48000
  // Hz the block is 16 * 0.125 * 2 = 4 bytes and the byte rate 192000; 480000 frames then need
  // 1920000 data bytes and a duration of 10 seconds.
  if (*align != *bits * 0.125 * *channels) return std::nullopt;
  if (*byte_rate != *rate * *align) return std::nullopt;
  if (*data != *align * *frames) return std::nullopt;
  if (*duration != *frames / *rate) return std::nullopt;
  return SourceFacts{*frames, *rate, *duration, *channels};
}

// Compares the listed members with the facts the caller holds. A member absent on both sides
// matches, one present on a single side does not, and values of different JSON types differ.
// Members outside the list are ignored.
bool source_facts_match(const Value* file, const Value& expected) {
  for (std::string_view key :
       {"containerBytes", "formatTag", "codecTag", "codec", "sampleRateHz", "channels",
        "bitsPerSample", "validBitsPerSample", "channelMask", "blockAlignBytes",
        "byteRateBytesPerSec", "dataOffset", "dataBytes", "frames", "durationSec"}) {
    const Value* a = get(file, key);
    const Value* b = expected.is_object() ? get(&expected, key) : nullptr;
    if (!a && !b) continue;
    if (!a || !b) return false;
    if (a->is_bool() && b->is_bool()) {
      if (a->as_bool() != b->as_bool()) return false;
    } else if (a->is_number() && b->is_number()) {
      if (a->to_double() != b->to_double()) return false;
    } else if (a->is_string() && b->is_string()) {
      if (a->as_string() != b->as_string()) return false;
    } else if (!(a->is_null() && b->is_null())) {
      return false;
    }
  }
  return true;
}

// Checks the audible range against the source. The three classifications have different shapes:
// silent has no frame range, indeterminate covers the whole file without detected frames, and
// audible has a detected range that is widened by the pads.
bool check_sidecar_audible(const Value* a, const SourceFacts& s) {
  if (!nonempty_object(a)) return false;
  const Value* cls = get(a, "classification");
  bool silent = is_str(cls, "silent"), audible = is_str(cls, "audible");
  if (!silent && !audible && !is_str(cls, "indeterminate")) return false;
  if (!is_str(get(a, "algorithm"), "sustained-channel-rms-v1")) return false;
  const double F = s.frames, R = s.rate, D = s.duration;
  // A missing member counts as a mismatch.
  auto eq = [&](std::string_view k, double want) {
    auto d = num(a, k);
    return d && *d == want;
  };
  // A window is 10 ms rounded to the nearest frame, and at least one frame: 441 at 44100 Hz, 110
  // at 11025 Hz.
  auto w = num(a, "windowFrames");
  if (!eq("openDbfs", -45) || !eq("closeDbfs", -51) || !w || !integral(*w) ||
      *w != std::max(std::floor(R * 10 / 1000 + 0.5), 1.0) || !eq("openWindows", 5) ||
      !eq("closeWindows", 15) || !eq("attackPadMs", 50) || !eq("reverbPadMs", 500))
    return false;
  auto lead = num(a, "leadingSilenceSec"), trail = num(a, "trailingSilenceSec");
  if (!lead || !trail || !std::isfinite(*lead) || !std::isfinite(*trail) || *lead < 0 || *trail < 0)
    return false;
  // In a silent file the leading and the trailing silence each span the whole duration, so the two
  // add up to twice its length.
  if (silent) {
    for (std::string_view k : {"startFrame", "endFrameExclusive", "detectedStartFrame",
                               "detectedEndFrameExclusive", "audibleDurationSec"}) {
      if (get(a, k)) return false;
    }
    return *lead == D && *trail == D;
  }
  auto s0 = num(a, "startFrame"), e0 = num(a, "endFrameExclusive");
  auto dur = num(a, "audibleDurationSec");
  // The range is half open and cannot be empty; its end may equal the frame count.
  if (!s0 || !e0 || !integral(*s0) || !integral(*e0) || !(0 <= *s0 && *s0 < *e0 && *e0 <= F))
    return false;
  if (!dur || !std::isfinite(*dur) || *dur != (*e0 - *s0) / R) return false;
  // The silences are compared without tolerance, so they must come from the same division of
  // frames by rate as here.
  if (*lead != *s0 / R || *trail != (F - *e0) / R) return false;
  if (!audible) {
    return !get(a, "detectedStartFrame") && !get(a, "detectedEndFrameExclusive") && *s0 == 0 &&
           *e0 == F;
  }
  auto ds = num(a, "detectedStartFrame"), de = num(a, "detectedEndFrameExclusive");
  if (!ds || !de || !integral(*ds) || !integral(*de)) return false;
  const double W = *w;
  if (*ds < 0 || *ds > F || *de < 0 || *de > F) return false;
  // Detection starts on a window boundary. It ends on one too, unless it runs to the end of the
  // file, where the last window may be short.
  if (std::fmod(*ds, W) != 0 || *ds >= *de) return false;
  if (*de != F && std::fmod(*de, W) != 0) return false;
  // Opening takes five windows in a row, so the file must reach into the fifth window after the
  // start, and the detected range must cover all five or run to the end of the file.
  if (!(F > *ds + 4 * W) || *de < std::min(*ds + 5 * W, F)) return false;
  // The pads widen the detected range by 50 ms before and 500 ms after, clamped to the file. At
  // 48000 Hz they are 2400 and 24000 frames, so a detected 48000 to 96000 becomes 45600 to 120000
  // when the file is that long.
  if (*s0 != std::max(*ds - std::floor(50 * R / 1000 + 0.5), 0.0)) return false;
  if (*e0 != std::min(*de + std::floor(500 * R / 1000 + 0.5), F)) return false;
  return true;
}

// Unpacks the envelope: for each bucket a minimum and a maximum, 4 bytes each. Its frames, rate
// and duration must repeat those of the source.
std::optional<media::PeakEnvelope> decode_sidecar_envelope(const Value* e, const SourceFacts& s) {
  if (!nonempty_object(e)) return std::nullopt;
  auto buckets = num(e, "buckets");
  const Value* data = get(e, "data");
  auto frames = num(e, "frames"), rate = num(e, "sampleRateHz"), dur = num(e, "durationSec");
  if (!buckets || !integral(*buckets) || !data || !data->is_string() ||
      !is_str(get(e, "encoding"), "f32le-interleaved-min-max") || !frames || *frames != s.frames ||
      !rate || *rate != s.rate || !dur)
    return std::nullopt;
  // A file shorter than 4096 frames gets one bucket for each frame.
  if (*buckets != std::min(s.frames, 4096.0) || *dur != s.duration) return std::nullopt;
  const auto b = static_cast<std::size_t>(*buckets);
  // The exact base64 length is tested before decoding, so text of the wrong size costs no
  // decoding. 4096 buckets are 32768 bytes, or 43692 characters.
  if (data->as_string().size() != 4 * ((8 * b + 2) / 3)) return std::nullopt;
  auto bytes = base64_decode(data->as_string());
  if (!bytes || bytes->size() != 8 * b) return std::nullopt;
  media::PeakEnvelope env;
  env.frames = static_cast<std::uint64_t>(s.frames);
  env.sample_rate_hz = static_cast<std::uint32_t>(s.rate);
  env.duration_sec = *dur;
  env.min.reserve(b);
  env.max.reserve(b);
  for (std::size_t i = 0; i < b; ++i) {
    std::uint32_t lo, hi;
    std::memcpy(&lo, bytes->data() + 8 * i, 4);
    std::memcpy(&hi, bytes->data() + 8 * i + 4, 4);
    double mn = std::bit_cast<float>(lo), mx = std::bit_cast<float>(hi);
    if (!std::isfinite(mn) || !std::isfinite(mx) || !(-1 <= mn && mn <= mx && mx <= 1))
      return std::nullopt;
    // Negative zero compares equal to zero, so this assignment turns it into positive zero.
    if (mn == 0) mn = 0.0;
    if (mx == 0) mx = 0.0;
    // With one frame per bucket and one channel, a bucket holds a single sample, so its minimum
    // and maximum must be the same.
    if (s.frames == *buckets && s.channels == 1 && mn != mx) return std::nullopt;
    env.min.push_back(mn);
    env.max.push_back(mx);
  }
  return env;
}

// Tests whether peak P, RMS Q and clipped count C can belong to one signal of N samples (channels
// times the F frames) with this envelope. The bounds follow from the definition of RMS; the small
// tolerances absorb rounding.
bool check_sidecar_amplitudes(double P, double Q, double C, double N, bool silent,
                              const media::PeakEnvelope& env, double F) {
  const double tol = 16 * 2.220446049250313e-16 * std::max({P, Q, 5e-324});
  double M = 0, sum_sq = 0;
  std::vector<double> p(env.min.size());
  for (std::size_t i = 0; i < p.size(); ++i) {
    p[i] = std::max(std::fabs(env.min[i]), std::fabs(env.max[i]));
    M = std::max(M, p[i]);
    sum_sq += p[i] * p[i];
  }
  if (!(Q <= P + tol)) return false;
  // Envelope values are floats within -1 to 1, so the largest of them must equal the peak after
  // the same clamp and rounding to float. A peak of 1.3 needs an envelope that reaches exactly 1.
  if (M != static_cast<double>(static_cast<float>(std::fabs(std::min(P, 1.0))))) return false;
  // One sample at the peak already forces an RMS of P / sqrt(N): a peak of 0.5 among 100 samples
  // needs at least 0.05. The next line applies the same idea to C samples of at least full scale.
  if (!(P / std::sqrt(N) <= Q + tol)) return false;
  if (!(std::sqrt(C / N) <= Q + tol)) return false;
  if (P <= 1.0 ? C != 0 : C <= 0) return false;
  // The constant is -45 dBFS as an amplitude, 10^(-45/20), the same level as openDbfs. A peak
  // below it cannot open a window, so the file has to be classified as silent.
  if (P < 0.005623413251903491 && !silent) return false;
  // Each bucket holds at least one sample at its own peak, so the squares of the bucket peaks give
  // a lower bound for the RMS.
  if (!(std::sqrt(sum_sq / N) <= Q + 0.0000001)) return false;
  // The upper bound treats each sample as loud as its bucket's peak. It holds only for peaks up to
  // 1, because above that the envelope is clamped and hides the true level.
  if (P <= 1.0) {
    const double B = static_cast<double>(p.size());
    double acc = 0;
    for (std::size_t i = 0; i < p.size(); ++i) {
      // Frames in bucket i, from the rounded-down bucket edges. 10000 frames in 4096 buckets put
      // 2, 2 and 3 frames in the first three.
      const double fi = std::floor((i + 1) * F / B) - std::floor(i * F / B);
      acc += (p[i] + 0.0000001) * (p[i] + 0.0000001) * fi;
    }
    if (!(Q <= std::sqrt(acc / F) + 0.0000001)) return false;
  }
  return true;
}

}  // namespace

// A time before the epoch becomes 0. Otherwise the fraction of a millisecond is kept: 12 s and
// 345678900 ns give 12345.6789. The sidecar reader compares this number exactly.
double audio_mtime_ms(std::int64_t seconds, std::int64_t nanoseconds) {
  if (seconds < 0) return 0;
  return static_cast<double>(seconds) * 1000.0 + static_cast<double>(nanoseconds) / 1000000.0;
}

// Packs three bytes into 24 bits and writes them as four 6-bit characters. A rest of one or two
// bytes is padded with "=": "M" gives "TQ==" and "Ma" gives "TWE=".
std::string base64_encode(std::string_view in) {
  std::string out;
  out.reserve(4 * ((in.size() + 2) / 3));
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t n =
        (std::uint8_t(in[i]) << 16) | (std::uint8_t(in[i + 1]) << 8) | std::uint8_t(in[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += kAlphabet[(n >> k) & 63];
  }
  if (std::size_t rest = in.size() - i; rest > 0) {
    std::uint32_t n = std::uint8_t(in[i]) << 16;
    if (rest == 2) n |= std::uint8_t(in[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Strict inverse of base64_encode: white space, a missing pad or "=" anywhere but at the end gives
// nothing. Empty text decodes to an empty string.
std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    std::uint32_t n = 0;
    for (int k = 0; k < 4; ++k) {
      // Padding positions count as zero bits; "=" in another position reaches val() and is
      // refused.
      int v = k >= 4 - pad ? 0 : val(text[i + k]);
      if (v < 0) return std::nullopt;
      n = (n << 6) | static_cast<std::uint32_t>(v);
    }
    // Bits below the padding must be zero (canonical form).
    if ((pad == 1 && (n & 0xFF)) || (pad == 2 && (n & 0xFFFF))) return std::nullopt;
    out += static_cast<char>((n >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

// Builds the sidecar text, failing only when one of the JSON parts does not parse back. The
// reader's consistency checks are not run here. Needs peaks.max to be at least as long as
// peaks.min, whose length sets the bucket count.
std::expected<std::string, std::string> write_waveform_sidecar(const media::AudioAnalysis& a,
                                                               const AudioIdentity& identity) {
  std::string bytes;
  bytes.reserve(a.peaks.min.size() * 8);
  for (std::size_t i = 0; i < a.peaks.min.size(); ++i) {
    for (double v : {a.peaks.min[i], a.peaks.max[i]}) {
      // Values are narrowed to float and written low byte first whatever the byte order of the
      // machine, minimum before maximum, as the "encoding" member states.
      const std::uint32_t bits = std::bit_cast<std::uint32_t>(static_cast<float>(v));
      for (int k = 0; k < 4; ++k) bytes += static_cast<char>((bits >> (8 * k)) & 0xFF);
    }
  }
  // The digest passes through the JSON string writer for escaping. Size and time start as 0 and
  // are set as number values after parsing, so they need no formatting by hand here.
  std::string id_text = "{\"sha256\":";
  json::write_string(id_text, identity.sha256);
  id_text += ",\"size\":0,\"mtimeMs\":0}";
  auto id_value = json::parse_ordered_json(id_text);
  std::string facts_text, bounds_text;
  media::write_wav_facts_json(a.source, facts_text);
  media::write_audible_bounds_json(a.audible, bounds_text);
  auto facts = json::parse_ordered_json(facts_text);
  auto bounds = json::parse_ordered_json(bounds_text);
  if (!id_value || !facts || !bounds) return std::unexpected("analysis record is not JSON");
  json::ordered_object_insert(id_value->as_object(), "size", Value(identity.size));
  json::ordered_object_insert(id_value->as_object(), "mtimeMs", Value(identity.mtime_ms));

  json::Object env;
  env.push_back("frames", Value(static_cast<double>(a.peaks.frames)));
  env.push_back("sampleRateHz", Value(static_cast<double>(a.peaks.sample_rate_hz)));
  env.push_back("durationSec", Value(a.peaks.duration_sec));
  env.push_back("encoding", Value("f32le-interleaved-min-max"));
  env.push_back("buckets", Value(static_cast<double>(a.peaks.min.size())));
  env.push_back("data", Value(base64_encode(bytes)));
  json::Object root;
  root.push_back("schema", Value(1.0));
  root.push_back("analyzer", Value(std::string(kAnalyzerName)));
  root.push_back("identity", std::move(*id_value));
  root.push_back("source", std::move(*facts));
  root.push_back("envelope", Value(std::move(env)));
  root.push_back("peakAmplitude", Value(a.peak_amplitude));
  root.push_back("rmsAmplitude", Value(a.rms_amplitude));
  root.push_back("clippedSamples", Value(static_cast<double>(a.clipped_samples)));
  root.push_back("audible", std::move(*bounds));
  std::string text = json::ordered_json_to_text(Value(std::move(root)), false, 0);
  text += '\n';
  return text;
}

// Runs the numbered checks in order and builds the result only after the last of them. Later steps
// use what earlier ones proved: the source facts of step 7 give the sample count and the limits
// for the range, envelope and amplitude checks.
std::optional<media::AudioAnalysis> read_waveform_sidecar(std::string_view text,
                                                          const SidecarExpectation& expected) {
  auto parsed = json::parse_ordered_json(text);  // 1
  if (!parsed || !nonempty_object(&*parsed)) return std::nullopt;
  const Value* root = &*parsed;
  const Value* identity = get(root, "identity");  // 2
  if (!nonempty_object(identity)) return std::nullopt;
  const Value* sha = get(identity, "sha256");
  if (!sha || !sha->is_string()) return std::nullopt;
  const Value* source = get(root, "source");  // 3
  if (!source || !source->is_object()) return std::nullopt;
  auto schema = num(root, "schema");  // 4
  if (!schema || *schema != 1) return std::nullopt;
  const Value* analyzer = get(root, "analyzer");  // 5
  // The digest is checked for its form alone, 64 lowercase hex digits. What ties the text to the
  // expected file is the size and modification time in step 6.
  if (!analyzer || !analyzer->is_string() || analyzer->as_string().size() != 17 ||
      sha->as_string().size() != 64 || analyzer->as_string() != kAnalyzerName)
    return std::nullopt;
  for (char c : sha->as_string()) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  auto size = num(identity, "size"), mtime = num(identity, "mtimeMs");  // 6
  if (!size || *size != expected.size || !mtime || *mtime != expected.mtime_ms) return std::nullopt;
  auto facts = check_sidecar_source(source, expected.size);  // 7
  if (!facts) return std::nullopt;
  if (expected.source && !source_facts_match(source, *expected.source)) return std::nullopt;  // 8
  auto P = num(root, "peakAmplitude"), Q = num(root, "rmsAmplitude");                         // 9
  if (!P || !Q || !std::isfinite(*P) || !std::isfinite(*Q) || *P < 0 || *Q < 0) return std::nullopt;
  auto C = num(root, "clippedSamples");  // 10
  // Clipping is counted per sample, not per frame, so the limit is channels times frames.
  const double N = facts->channels * facts->frames;
  if (!C || !integral(*C) || *C < 0 || *C > N) return std::nullopt;
  const Value* audible = get(root, "audible");  // 11
  if (!check_sidecar_audible(audible, *facts)) return std::nullopt;
  auto env = decode_sidecar_envelope(get(root, "envelope"), *facts);  // 12
  if (!env) return std::nullopt;
  // The typed readers take text, so the checked part is written out again for them. The same
  // happens to the source in step 15.
  auto bounds = media::read_audible_bounds(json::ordered_json_to_text(*audible, false, 0));  // 13
  if (!bounds) return std::nullopt;
  if (!check_sidecar_amplitudes(*P, *Q, *C, N, is_str(get(audible, "classification"), "silent"),
                                *env,
                                facts->frames))  // 14
    return std::nullopt;
  auto wav = media::read_wav_facts_json(json::ordered_json_to_text(*source, false, 0));  // 15
  if (!wav) return std::nullopt;
  media::AudioAnalysis out;  // 16
  out.version = 1;
  out.source = std::move(*wav);
  out.peaks = std::move(*env);
  out.peak_amplitude = *P;
  out.rms_amplitude = *Q;
  out.clipped_samples = static_cast<std::uint64_t>(*C);
  out.audible = std::move(*bounds);
  return out;
}

}  // namespace vorel::library
