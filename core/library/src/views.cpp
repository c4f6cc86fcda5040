/*
 * Turns stored track, folder and prompt records into typed views, and those views into JSON
 * values. Building a view narrows numbers through the clamping helpers and drops optional parts
 * that cannot be read, so a bad audio or config value does not cost the rest of the track.
 * Detected facts come from the service's host in a separate step, after the record itself has been
 * converted. The serializers then push members in a fixed order and leave out optional ones that
 * are unset, rather than writing null.
 */
#include "vorel/library/views.hpp"

#include <cmath>
#include <limits>

#include "vorel/json/ecma.hpp"
#include "vorel/json/ordered_json.hpp"
#include "vorel/json/ordered_record.hpp"
#include "vorel/library/service.hpp"
#include "vorel/media/wav_json.hpp"

namespace vorel::library {

namespace {

// What reading the value's compact ECMAScript text gives: whole numbers as
// integers, others as floats. Within 2^53 the text is the exact integer;
// beyond it the number's text decides (js_number_to_json).
json::Value numbers_as_read(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::F64: {
      const double d = v.as_f64();
      // The range test runs before the casts, which keeps them defined, and NaN fails it and falls
      // through. So 3.0 becomes unsigned 3, -3.0 signed -3, and -0.0 unsigned 0 because it is not
      // below zero; 2.5 goes on to js_number_to_json.
      if (std::fabs(d) <= 9007199254740992.0 && std::trunc(d) == d) {
        return d < 0 ? json::Value::from_i64(static_cast<std::int64_t>(d))
                     : json::Value::from_u64(static_cast<std::uint64_t>(d));
      }
      return json::js_number_to_json(d);
    }
    case json::Kind::Array: {
      json::Array a;
      a.reserve(v.as_array().size());
      for (const json::Value& e : v.as_array()) a.push_back(numbers_as_read(e));
      return json::Value(std::move(a));
    }
    case json::Kind::Object: {
      json::Object o;
      o.reserve(v.as_object().size());
      for (const json::Member& m : v.as_object()) o.push_back(m.key, numbers_as_read(m.value));
      return json::Value(std::move(o));
    }
    // Values already held as integers also come through here unchanged; only F64 is rewritten.
    default:
      return v;
  }
}

// Yields a value only for a finite number: a missing key, a number stored as a string, NaN and
// infinity all give nothing, so the member is later left out of the JSON.
std::optional<double> finite_extra(const json::Object& extra, std::string_view key) {
  const json::Value* v = extra.find(key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  const double d = v->to_double();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

// The stored settings read as the settings record from their compact text;
// nothing when they do not read as one.
// (Normalising the numbers gives what reading the compact text gives: whole
// numbers as integers, others as floats.)
std::optional<contract::GenerateConfig> config_view(const json::Value& stored) {
  if (!stored.is_object()) return std::nullopt;
  auto config = contract::read_generate_config(numbers_as_read(stored));
  if (!config) return std::nullopt;
  return std::move(*config);
}

}  // namespace

// Truncates toward zero and saturates, since casting an out-of-range double is undefined. The
// upper literal rounds to 2^63 as a double, so >= catches the first value that does not fit;
// 1700000123.9 gives 1700000123.
std::int64_t view_i64(double x) {
  if (std::isnan(x)) return 0;
  if (x >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (x <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

// Clamps before the cast for the same reason, then drops the fraction: 300 gives 127, 4.7 gives 4,
// NaN gives 0.
std::int8_t view_rating(double x) {
  if (std::isnan(x)) return 0;
  if (x > 127) x = 127;
  if (x < -128) x = -128;
  return static_cast<std::int8_t>(x);
}

// Negative input gives 0 instead of wrapping to a huge count. The upper literal rounds to 2^64, so
// every double that passes the test fits.
std::uint64_t view_u64(double x) {
  if (std::isnan(x) || x <= 0) return 0;
  if (x >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(x);
}

// Fills a view from the record alone and does not set detected; build_library_track_view does
// that.
LibraryTrack library_track_from_record(const TrackRecord& r) {
  LibraryTrack v;
  v.id = r.id;
  v.name = r.name;
  v.prompt = r.prompt;
  v.created_at = view_i64(r.created_at);
  v.rating = view_rating(r.rating);
  v.format = r.format;
  v.tags = r.tags;
  v.folder_id = r.folder_id;
  v.requested_duration_sec = r.requested_duration_sec;
  v.duration_sec = r.duration_sec;
  if (r.audio && r.audio->is_object()) {
    // Numbers are normalised first, as for the config, so a rate held as 48000.0 is read as the
    // integer 48000. If the conversion fails, audio is not assigned and the rest of the track
    // still loads.
    auto facts = json::from_value<media::WavFacts>(numbers_as_read(*r.audio));
    if (facts) v.audio = *facts;
  }
  v.preset = r.preset;
  if (r.seed) v.seed = view_i64(*r.seed);
  v.lyrics = r.lyrics;
  v.generation_job_id = r.generation_job_id;
  if (r.config) v.config = config_view(*r.config);
  v.true_peak_dbtp = finite_extra(r.extra, "truePeakDbtp");
  v.loudness_lufs = finite_extra(r.extra, "loudnessLufs");
  v.gain_db = finite_extra(r.extra, "gainDb");
  return v;
}

// Without a host, the view stays exactly as the record gave it.
LibraryTrack build_library_track_view(LibraryService& service, const TrackRecord& record) {
  LibraryTrack view = library_track_from_record(record);
  if (service.host) view.detected = service.host->detected_facts_for_track(record.id);
  return view;
}

LibraryFolder library_folder_from_record(const FolderRecord& f) {
  LibraryFolder v;
  v.id = f.id;
  // An empty parent id counts as no parent, so the serializer omits parentId instead of writing an
  // empty string.
  if (f.parent_id && !f.parent_id->empty()) v.parent_id = f.parent_id;
  v.name = f.name;
  v.created_at = view_i64(f.created_at);
  v.sort_order = f.sort_order;
  return v;
}

LibraryPrompt library_prompt_from_record(const PromptRecord& p) {
  // Values are given by position, so their order must match the fields of LibraryPrompt.
  return LibraryPrompt{p.id, p.text, view_i64(p.last_used_at), view_u64(p.use_count), p.starred};
}

json::Value serialize_library_track(const LibraryTrack& v) {
  // The temporary copy selects the rvalue overload below, so this does not call itself, and the
  // caller's track keeps its strings.
  return serialize_library_track(LibraryTrack(v));
}

// Moves strings, tags and detected facts out of v, so the caller must not rely on their contents
// afterwards.
json::Value serialize_library_track(LibraryTrack&& v) {
  json::Object o;
  // Seven members are always written and thirteen are optional, which makes 20; raise it when
  // adding a member.
  o.reserve(20);
  o.push_back("id", std::move(v.id));
  o.push_back("name", std::move(v.name));
  o.push_back("prompt", std::move(v.prompt));
  o.push_back("createdAt", json::Value::from_i64(v.created_at));
  o.push_back("rating", json::Value::from_i64(v.rating));
  o.push_back("format", std::move(v.format));
  json::Array tags;
  tags.reserve(v.tags.size());
  for (std::string& t : v.tags) tags.emplace_back(std::move(t));
  o.push_back("tags", std::move(tags));
  if (v.folder_id) o.push_back("folderId", std::move(*v.folder_id));
  if (v.requested_duration_sec)
    o.push_back("requestedDurationSec", json::js_number_to_json(*v.requested_duration_sec));
  if (v.duration_sec) o.push_back("durationSec", json::js_number_to_json(*v.duration_sec));
  if (v.audio) o.push_back("audio", media::wav_facts_to_value(*v.audio));
  if (v.preset) o.push_back("preset", std::move(*v.preset));
  if (v.seed) o.push_back("seed", json::Value::from_i64(*v.seed));
  if (v.lyrics) o.push_back("lyrics", std::move(*v.lyrics));
  if (v.generation_job_id) o.push_back("generationJobId", std::move(*v.generation_job_id));
  if (v.config) o.push_back("config", contract::write_generate_config(*v.config));
  if (v.detected) o.push_back("detected", std::move(*v.detected));
  if (v.true_peak_dbtp) o.push_back("truePeakDbtp", json::js_number_to_json(*v.true_peak_dbtp));
  if (v.loudness_lufs) o.push_back("loudnessLufs", json::js_number_to_json(*v.loudness_lufs));
  if (v.gain_db) o.push_back("gainDb", json::js_number_to_json(*v.gain_db));
  return json::Value(std::move(o));
}

json::Value serialize_library_folder(const LibraryFolder& v) {
  json::Object o;
  o.push_back("id", v.id);
  if (v.parent_id) o.push_back("parentId", *v.parent_id);
  o.push_back("name", v.name);
  o.push_back("createdAt", json::Value::from_i64(v.created_at));
  // Unlike the timestamp, sort_order stays a double throughout, so a fractional position such as
  // 1.5 is not truncated.
  o.push_back("sortOrder", json::js_number_to_json(v.sort_order));
  return json::Value(std::move(o));
}

json::Value serialize_library_prompt(const LibraryPrompt& v) {
  json::Object o;
  o.push_back("id", v.id);
  o.push_back("text", v.text);
  o.push_back("lastUsedAt", json::Value::from_i64(v.last_used_at));
  o.push_back("useCount", json::Value::from_u64(v.use_count));
  o.push_back("starred", v.starred);
  return json::Value(std::move(o));
}

json::Value serialize_organizer_snapshot(const LibraryOrganizerSnapshot& s) {
  json::Array tracks;
  tracks.reserve(s.tracks.size());
  // t is const, so this picks the copying overload and the snapshot is left intact. Empty lists
  // still produce empty arrays.
  for (const LibraryTrack& t : s.tracks) tracks.push_back(serialize_library_track(t));
  json::Array folders;
  folders.reserve(s.folders.size());
  for (const LibraryFolder& f : s.folders) folders.push_back(serialize_library_folder(f));
  json::Object o;
  o.push_back("tracks", std::move(tracks));
  o.push_back("folders", std::move(folders));
  return json::Value(std::move(o));
}

}  // namespace vorel::library
