/*
 * Checks what a browser reported about a media item, compares its duration with the track's own
 * and writes the outcome as compact JSON. A raw report becomes typed facts in
 * check_browser_media_facts, build_media_observation joins these with the track's facts, and
 * write_media_observation turns the result into text. The builder repeats the duration and range
 * checks, since a caller can fill in the facts without going through a report.
 */
#include "vorel/media/browser_media.hpp"

#include <charconv>
#include <cmath>

namespace vorel::media {

namespace {

using Kind = BrowserMediaError::Kind;

// NaN fails both halves; negative zero passes, because it compares equal to zero.
bool range_value_ok(double v) {
  return v == 0 || (std::isfinite(v) && v > 0);
}

std::expected<void, BrowserMediaError> check_range(const BrowserMediaFacts& f) {
  const BrowserMediaError bad{Kind::SeekableRange};
  if (f.seekable_start_sec && !range_value_ok(*f.seekable_start_sec)) return std::unexpected(bad);
  if (f.seekable_end_sec && !range_value_ok(*f.seekable_end_sec)) return std::unexpected(bad);
  // Equal ends pass, so 0 to 0 is a valid, empty range.
  if (f.seekable_start_sec && f.seekable_end_sec && *f.seekable_start_sec > *f.seekable_end_sec)
    return std::unexpected(bad);
  // Seekable media must give both ends, while media that is not seekable may give one, both or
  // none.
  if (f.seekable && (!f.seekable_start_sec || !f.seekable_end_sec)) return std::unexpected(bad);
  return {};
}

// A float that reads back to itself, with ".0" on a whole value; null when
// not finite.
void append_float(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  // The shortest round-trip form of a double fits well inside 64 characters, so ec needs no check.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  out += text;
  // 12 comes out as "12" and gains ".0", while 1e+30 already has an exponent and stays as it is.
  if (text.find_first_of(".eE") == std::string_view::npos) out += ".0";
}

void member(std::string& out, std::string_view name) {
  // Only the opening brace is in the string before the first member, so a length above 1 means a
  // comma is due. The caller must therefore start with the brace in an otherwise empty string.
  if (out.size() > 1) out += ',';
  out += '"';
  out += name;
  out += "\":";
}

void escape(std::string& out, std::string_view s) {
  out += '"';
  // Unsigned, because bytes of multi-byte UTF-8 could be negative as plain char and would land in
  // the control-character branch; here they pass through unchanged.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

}  // namespace

std::string_view BrowserMediaError::text() const {
  switch (kind) {
    case Kind::Duration:
      return "browser media duration must be finite and positive";
    case Kind::SeekableState:
      return "browser seekable state must be boolean";
    case Kind::SeekableRange:
      return "browser seekable range is invalid";
  }
  return "browser seekable range is invalid";
}

std::expected<BrowserMediaFacts, BrowserMediaError> check_browser_media_facts(
    const json::Value* report) {
  // A null report or one that is not an object acts like one with no keys, so it ends in the
  // duration error.
  auto get = [&](std::string_view k) -> const json::Value* {
    return report && report->is_object() ? report->find(k) : nullptr;
  };
  BrowserMediaFacts f;
  const json::Value* d = get("durationSec");
  if (!d || !d->is_number() || !std::isfinite(d->to_double()) || !(d->to_double() > 0))
    return std::unexpected(BrowserMediaError{Kind::Duration});
  f.duration_sec = d->to_double();
  const json::Value* s = get("seekable");
  if (!s || !s->is_bool()) return std::unexpected(BrowserMediaError{Kind::SeekableState});
  f.seekable = s->as_bool();
  // An absent key leaves its slot empty, which check_range refuses only for seekable media; a
  // value that is not a number fails here.
  for (auto [key, slot] : {std::pair{"seekableStartSec", &f.seekable_start_sec},
                           std::pair{"seekableEndSec", &f.seekable_end_sec}}) {
    if (const json::Value* v = get(key)) {
      if (!v->is_number()) return std::unexpected(BrowserMediaError{Kind::SeekableRange});
      *slot = v->to_double();
    }
  }
  if (auto r = check_range(f); !r) return std::unexpected(r.error());
  return f;
}

std::expected<MediaObservation, BrowserMediaError> build_media_observation(
    std::string_view track_id, const TrackDurationFacts& track, const BrowserMediaFacts& facts) {
  if (!std::isfinite(facts.duration_sec) || !(facts.duration_sec > 0))
    return std::unexpected(BrowserMediaError{Kind::Duration});
  if (auto r = check_range(facts); !r) return std::unexpected(r.error());
  MediaObservation o;
  o.track_id = std::string(track_id);
  o.requested_duration_sec = track.requested_duration_sec;
  o.browser_duration_sec = facts.duration_sec;
  // WAV facts take precedence over the plain duration. They alone carry a sample rate, so
  // within_one_frame stays unset in the other branch.
  if (track.wav) {
    o.container_duration_sec = track.wav->duration_sec;
    o.duration_delta_sec = facts.duration_sec - track.wav->duration_sec;
    // At 48000 Hz one frame lasts about 20.8 microseconds, so a difference of 20 microseconds in
    // either direction passes and 30 does not.
    o.within_one_frame = 1.0 / track.wav->sample_rate_hz >= std::fabs(*o.duration_delta_sec);
  } else if (track.duration_sec) {
    o.container_duration_sec = track.duration_sec;
    o.duration_delta_sec = facts.duration_sec - *track.duration_sec;
  }
  o.seekable = facts.seekable;
  o.seekable_start_sec = facts.seekable_start_sec;
  o.seekable_end_sec = facts.seekable_end_sec;
  return o;
}

std::string write_media_observation(const MediaObservation& o) {
  std::string out;
  out.reserve(128);
  out += '{';
  member(out, "trackId");
  escape(out, o.track_id);
  // An empty optional leaves its member out altogether; null appears only for a value that is
  // present but not finite.
  auto opt = [&](std::string_view name, const std::optional<double>& v) {
    if (!v) return;
    member(out, name);
    append_float(out, *v);
  };
  opt("requestedDurationSec", o.requested_duration_sec);
  opt("containerDurationSec", o.container_duration_sec);
  member(out, "browserDurationSec");
  append_float(out, o.browser_duration_sec);
  opt("durationDeltaSec", o.duration_delta_sec);
  if (o.within_one_frame) {
    member(out, "withinOneFrame");
    out += *o.within_one_frame ? "true" : "false";
  }
  member(out, "seekable");
  out += o.seekable ? "true" : "false";
  opt("seekableStartSec", o.seekable_start_sec);
  opt("seekableEndSec", o.seekable_end_sec);
  out += '}';
  return out;
}

}  // namespace vorel::media
