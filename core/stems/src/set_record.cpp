/*
 * Turns stem set records into JSON and back, and finds them on disk below a track's stems folder.
 * A document read from disk passes two stages: a check of its schema, ids, roles and file names,
 * then a typed read that fills the record. The listing runs both stages for each set folder and
 * leaves out a set that fails either, and the lookup of a single stem builds on that listing.
 * Files are opened relative to a folder descriptor that is already open, starting from the track
 * folder. The stored form and the shorter view share the same helpers for numbers, peaks and
 * measured facts.
 */
#include "vorel/stems/set_record.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>

#include "vorel/contract/stem_records.hpp"
#include "vorel/json/ecma.hpp"
#include "vorel/json/json.hpp"
#include "vorel/json/utf8.hpp"
#include "vorel/stems/beneath.hpp"
#include "vorel/storage/regular_file.hpp"

namespace vorel::stems {

namespace {

constexpr std::string_view kRoleTexts[] = {"stem.vocals", "stem.drums",  "stem.bass",
                                           "stem.other",  "stem.guitar", "stem.piano"};
// Equals 1,048,576 bytes. read_small compares the size with it before allocating, so an oversized
// file costs no memory.
constexpr std::size_t kMaxRecordBytes = 1024 * 1024;

// A value that is not finite comes out as null, and a whole one without a fraction: 1200.0 is
// written as 1200.
json::Value num(double d) { return json::js_number_to_json(d); }
// An absent value becomes an explicit null, so the member itself stays in the object.
json::Value opt_num(const std::optional<double>& d) {
  return d ? num(*d) : json::Value(nullptr);
}
json::Value str(std::string_view s) { return json::Value(std::string(s)); }

// Writes one element for each input element, with null standing for a value that is not finite, so
// positions still line up when read_numbers reads the list back.
json::Value numbers(const std::vector<double>& v) {
  json::Array a;
  a.reserve(v.size());
  for (double d : v) a.push_back(num(d));
  return json::Value(std::move(a));
}

// A fact that was not measured is left out, so a stem with none gives an empty object. Only the
// confidence inside a fact is written as null when absent. read_measured takes both shapes back.
json::Value measured_value(const StemMeasuredFacts& m) {
  json::Object o;
  if (m.bpm) {
    json::Object b;
    b.insert("value", num(m.bpm->value));
    b.insert("confidence", opt_num(m.bpm->confidence));
    o.insert("bpm", json::Value(std::move(b)));
  }
  if (m.key) {
    json::Object k;
    // The modulo keeps the index below 12, and the one for the mode below 2, so an out of range
    // number still gives some text instead of a read past the table.
    k.insert("pitchClass", str(contract::kPitchClassTexts[m.key->pitch_class % 12]));
    k.insert("mode", str(contract::kModeTexts[m.key->mode % 2]));
    k.insert("confidence", opt_num(m.key->confidence));
    o.insert("key", json::Value(std::move(k)));
  }
  return json::Value(std::move(o));
}

// Both lists are written even when empty, as [], and nothing here requires them to have the same
// length.
json::Value peaks_value(const StemPeaks& p) {
  json::Object o;
  o.insert("min", numbers(p.min));
  o.insert("max", numbers(p.max));
  return json::Value(std::move(o));
}

// Typed reading: a missing member keeps its empty value, a present one of
// the wrong type fails.
struct Reader {
  // A reference only: the JSON value must outlive the Reader.
  const json::Object& o;
  // Set by fail and empty until then. The callers stop at the first failure, so it names the first
  // member that did not fit.
  std::string err;
  // Null counts as a wrong type here, unlike in number, where it has a meaning.
  bool text(std::string_view k, std::string& out) {
    const json::Value* v = o.find(k);
    if (!v) return true;
    if (!v->is_string()) return fail(k);
    out = v->as_string();
    return true;
  }
  bool number(std::string_view k, double& out) {
    const json::Value* v = o.find(k);
    if (!v) return true;
    // The writer gives null for a value that is not finite.
    if (v->is_null()) {
      // NaN closes the round trip, because num writes it as null again.
      out = std::nan("");
      return true;
    }
    if (!v->is_number()) return fail(k);
    out = v->to_double();
    return true;
  }
  // Takes only numbers that the parser holds as integers. For a 32-bit unsigned T, 4294967295
  // passes and 4294967296 fails.
  template <class T>
  bool integer(std::string_view k, T& out) {
    const json::Value* v = o.find(k);
    if (!v) return true;
    if (v->kind() == json::Kind::U64) {
      // The comparison is made in 64 bits before the cast, since the cast alone would wrap: 65536
      // put into 16 bits becomes 0.
      if (v->as_u64() > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return fail(k);
      out = static_cast<T>(v->as_u64());
      return true;
    }
    // An unsigned target falls through to the failure below, where a cast would turn a negative
    // number into a large positive one.
    if (v->kind() == json::Kind::I64 && std::numeric_limits<T>::is_signed) {
      out = static_cast<T>(v->as_i64());
      return true;
    }
    return fail(k);
  }
  bool boolean(std::string_view k, bool& out) {
    const json::Value* v = o.find(k);
    if (!v) return true;
    if (!v->is_bool()) return fail(k);
    out = v->as_bool();
    return true;
  }
  // Returns false so that a reader can record the error and give up in one return statement.
  bool fail(std::string_view k) {
    err = "invalid type for `" + std::string(k) + "`";
    return false;
  }
};

// Appends, so out should be empty on entry. After a failure it still holds the elements read
// before the bad one; read_stem_set_value then drops the whole record.
bool read_numbers(const json::Value* v, std::vector<double>& out) {
  if (!v) return true;
  if (!v->is_array()) return false;
  for (const json::Value& e : v->as_array()) {
    if (e.is_null()) {
      // NaN holds the place of the null, so [0.1,null,0.3] still gives three elements.
      out.push_back(std::nan(""));
      continue;
    }
    if (!e.is_number()) return false;
    out.push_back(e.to_double());
  }
  return true;
}

// A missing confidence and a null one mean the same and leave out empty; any other type but a
// number fails.
bool read_confidence(const json::Object& o, std::optional<double>& out) {
  const json::Value* c = o.find("confidence");
  if (!c || c->is_null()) return true;
  if (!c->is_number()) return false;
  out = c->to_double();
  return true;
}

// Reads what measured_value writes. A missing or null fact leaves its optional empty, but a
// malformed one fails the whole reading, not just that fact. Each fact is built in a local and
// assigned last, so m never holds a half read one.
bool read_measured(const json::Value* v, StemMeasuredFacts& m) {
  if (!v) return true;
  if (!v->is_object()) return false;
  if (const json::Value* b = v->find("bpm"); b && !b->is_null()) {
    if (!b->is_object()) return false;
    StemMeasuredBpm bpm;
    const json::Value* value = b->find("value");
    // Unlike the confidence, the value has to be present and a number, so a null is refused.
    if (!value || !value->is_number()) return false;
    bpm.value = value->to_double();
    if (!read_confidence(b->as_object(), bpm.confidence)) return false;
    m.bpm = bpm;
  }
  if (const json::Value* k = v->find("key"); k && !k->is_null()) {
    if (!k->is_object()) return false;
    StemMeasuredKey key;
    const json::Value* pc = k->find("pitchClass");
    const json::Value* mode = k->find("mode");
    if (!pc || !pc->is_string() || !mode || !mode->is_string()) return false;
    // The position in the table is the stored number, the reverse of the lookup in measured_value:
    // "A" is found at index 9 and gives pitch class 9.
    auto pi = std::find(std::begin(contract::kPitchClassTexts), std::end(contract::kPitchClassTexts),
                        pc->as_string());
    auto mi = std::find(std::begin(contract::kModeTexts), std::end(contract::kModeTexts),
                        mode->as_string());
    // A text that is not in its table leaves the iterator at the end, and the subtraction below
    // would then give an index one past the last entry.
    if (pi == std::end(contract::kPitchClassTexts) || mi == std::end(contract::kModeTexts))
      return false;
    key.pitch_class = static_cast<std::uint8_t>(pi - std::begin(contract::kPitchClassTexts));
    key.mode = static_cast<std::uint8_t>(mi - std::begin(contract::kModeTexts));
    if (!read_confidence(k->as_object(), key.confidence)) return false;
    m.key = key;
  }
  return true;
}

// Gives nothing when the file cannot be opened, is not a regular file or is over the limit. The
// size is taken once, before reading, so bytes appended later are not read.
std::optional<std::string> read_small(int dir, const std::string& name) {
  // A read-only open of a pipe waits for a writer; O_NONBLOCK makes it return at once, so that the
  // regular file check can turn the pipe down.
  auto fd = open_beneath(dir, name, O_RDONLY | O_NONBLOCK);
  if (!fd) return std::nullopt;
  auto settled = storage::settle_regular_file(fd->get());
  if (!settled) return std::nullopt;
  const struct stat& st = *settled;
  if (static_cast<std::uint64_t>(st.st_size) > kMaxRecordBytes) return std::nullopt;
  std::string out(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  // One read may return less than asked for. With 1000 bytes wanted and 600 received, the next
  // call asks for 400 at offset 600.
  while (got < out.size()) {
    ssize_t k = ::read(fd->get(), out.data() + got, out.size() - got);
    // A signal that arrives before any byte was read is not a failure, so the call is repeated.
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    got += static_cast<std::size_t>(k);
  }
  // End of file or a read error can end the loop early; this cuts off the zero bytes that were
  // never filled.
  out.resize(got);
  return out;
}

}  // namespace

// The modulo keeps the index inside the six texts, so even a number outside the enum gives one of
// them: 6 gives stem.vocals.
std::string_view stem_role_text(StemRole r) { return kRoleTexts[static_cast<std::size_t>(r) % 6]; }

// Case counts: stem.vocals is a role and stem.Vocals is not.
std::optional<StemRole> parse_stem_role(std::string_view s) {
  return processor_api::stem_role_from_name(s);
}

// Members appear in the text in the order of the inserts, so moving a line changes the saved form.
// read_stem_set_value looks members up by name and does not depend on that order.
json::Value stem_set_record_to_value(const StemSetRecordV1& r) {
  json::Object o;
  o.insert("schema", json::Value(static_cast<std::uint64_t>(r.schema)));
  o.insert("id", str(r.id));
  o.insert("trackId", str(r.track_id));
  o.insert("createdAt", json::Value::from_i64(r.created_at));
  o.insert("sourceSha256", str(r.source_sha256));
  o.insert("providerId", str(r.provider_id));
  o.insert("providerName", str(r.provider_name));
  o.insert("providerVersion", str(r.provider_version));
  o.insert("model", str(r.model));
  o.insert("modelLabel", str(r.model_label));
  o.insert("backend", str(r.backend));
  // An empty notice counts as none. It is left out, so reading the record back gives an empty
  // optional and not an empty string.
  if (r.notice && !r.notice->empty()) o.insert("notice", str(*r.notice));
  o.insert("computeMs", num(r.compute_ms));
  o.insert("residualDb", num(r.residual_db));
  json::Array files;
  for (const StemFileRecord& f : r.files) {
    json::Object e;
    e.insert("role", str(stem_role_text(f.role)));
    e.insert("file", str(f.file));
    e.insert("sha256", str(f.sha256));
    e.insert("bytes", json::Value(f.bytes));
    e.insert("sampleRateHz", json::Value(static_cast<std::uint64_t>(f.sample_rate_hz)));
    e.insert("channels", json::Value(static_cast<std::uint64_t>(f.channels)));
    e.insert("frames", json::Value(f.frames));
    e.insert("durationSec", num(f.duration_sec));
    e.insert("peakDb", num(f.peak_db));
    e.insert("rmsDb", num(f.rms_db));
    e.insert("silent", json::Value(f.silent));
    e.insert("peaks", peaks_value(f.peaks));
    e.insert("measured", measured_value(f.measured));
    files.push_back(json::Value(std::move(e)));
  }
  o.insert("files", json::Value(std::move(files)));
  return json::Value(std::move(o));
}

std::string stem_set_record_text(const StemSetRecordV1& r) {
  return json::json_to_indented_string(stem_set_record_to_value(r), 2);
}

// Decides whether a document is acceptable for the folder it was found in: its id and track id
// must equal the ones asked for, so a set folder renamed to another id drops out. Sizes, times and
// measured facts are left to read_stem_set_value.
bool check_stem_set_value(const json::Value& v, std::string_view set_id,
                          std::string_view track_id) {
  if (!v.is_object()) return false;
  const json::Value* schema = v.find("schema");
  // Comparing as a double takes 1 in whatever numeric kind it was parsed; read_stem_set_value is
  // stricter and wants an unsigned integer.
  if (!schema || !schema->is_number() || schema->to_double() != 1.0) return false;
  const json::Value* id = v.find("id");
  if (!id || !id->is_string() || id->as_string() != set_id) return false;
  const json::Value* track = v.find("trackId");
  if (!track || !track->is_string() || track->as_string() != track_id) return false;
  const json::Value* files = v.find("files");
  // An empty list is refused only here; read_stem_set_value alone would accept it.
  if (!files || !files->is_array() || files->as_array().empty()) return false;
  for (const json::Value& f : files->as_array()) {
    if (!f.is_object()) return false;
    const json::Value* role = f.find("role");
    const json::Value* file = f.find("file");
    if (!role || !role->is_string() || !parse_stem_role(role->as_string())) return false;
    // The name is later joined to the set folder's path, so it has to be a bare one: a/v.wav,
    // .v.wav and v.mp3 are refused, and so is Vocals.wav.
    if (!file || !file->is_string() || !processor_api::is_bare_wav_file_name(file->as_string()))
      return false;
  }
  return true;
}

// Fills a record or says what does not fit. The schema, the files list and each file's role and
// name are required; other members may be missing and keep the record's defaults. It neither
// compares ids nor insists on schema 1, so a document from disk goes through check_stem_set_value
// first.
std::expected<StemSetRecordV1, std::string> read_stem_set_value(const json::Value& v) {
  if (!v.is_object()) return std::unexpected(std::string("expected an object"));
  StemSetRecordV1 r;
  Reader rd{v.as_object(), {}};
  const json::Value* schema = v.find("schema");
  // 0xffffffff is the most the 32-bit field can hold, so the cast below loses nothing.
  if (!schema || schema->kind() != json::Kind::U64 || schema->as_u64() > 0xffffffffu)
    return std::unexpected(std::string("invalid type for `schema`"));
  r.schema = static_cast<std::uint32_t>(schema->as_u64());
  std::string notice;
  bool has_notice = v.find("notice") != nullptr;
  // The chain stops at the first member that fails, and the ones after it are not read.
  bool ok = rd.text("id", r.id) && rd.text("trackId", r.track_id) &&
            rd.integer("createdAt", r.created_at) && rd.text("sourceSha256", r.source_sha256) &&
            rd.text("providerId", r.provider_id) && rd.text("providerName", r.provider_name) &&
            rd.text("providerVersion", r.provider_version) && rd.text("model", r.model) &&
            rd.text("modelLabel", r.model_label) && rd.text("backend", r.backend) &&
            rd.number("computeMs", r.compute_ms) && rd.number("residualDb", r.residual_db);
  // Reader::text would refuse a null, but for the notice null means the same as absent, so it is
  // read apart.
  if (ok && has_notice) {
    const json::Value* n = v.find("notice");
    if (n->is_string()) {
      r.notice = n->as_string();
    } else if (!n->is_null()) {
      ok = rd.fail("notice");
    }
  }
  if (!ok) return std::unexpected(rd.err);
  const json::Value* files = v.find("files");
  if (!files || !files->is_array()) return std::unexpected(std::string("invalid type for `files`"));
  for (const json::Value& fv : files->as_array()) {
    if (!fv.is_object()) return std::unexpected(std::string("invalid type for `files`"));
    StemFileRecord f;
    // A Reader is bound to one object and holds one error, so each file gets its own.
    Reader fr{fv.as_object(), {}};
    std::string role;
    const json::Value* rv = fv.find("role");
    if (!rv || !rv->is_string()) return std::unexpected(std::string("missing field `role`"));
    auto parsed = parse_stem_role(rv->as_string());
    if (!parsed) return std::unexpected(std::string("unknown stem role"));
    f.role = *parsed;
    const json::Value* file = fv.find("file");
    if (!file || !file->is_string()) return std::unexpected(std::string("missing field `file`"));
    f.file = file->as_string();
    bool fok = fr.text("sha256", f.sha256) && fr.integer("bytes", f.bytes) &&
               fr.integer("sampleRateHz", f.sample_rate_hz) && fr.integer("channels", f.channels) &&
               fr.integer("frames", f.frames) && fr.number("durationSec", f.duration_sec) &&
               fr.number("peakDb", f.peak_db) && fr.number("rmsDb", f.rms_db) &&
               fr.boolean("silent", f.silent);
    if (!fok) return std::unexpected(fr.err);
    if (const json::Value* p = fv.find("peaks")) {
      if (!p->is_object() || !read_numbers(p->find("min"), f.peaks.min) ||
          !read_numbers(p->find("max"), f.peaks.max))
        return std::unexpected(std::string("invalid type for `peaks`"));
    }
    // A missing member arrives as a null pointer, which read_measured takes as no facts.
    if (!read_measured(fv.find("measured"), f.measured))
      return std::unexpected(std::string("invalid type for `measured`"));
    r.files.push_back(std::move(f));
  }
  return r;
}

// A missing folder gives an empty list, and a set that cannot be opened, parsed or accepted is
// skipped without an error, so one bad set does not hide the others. The newest set comes first.
std::vector<StemSetRecordV1> load_stem_sets(const std::filesystem::path& track_folder,
                                            std::string_view track_id) {
  std::vector<StemSetRecordV1> out;
  auto track = open_folder(track_folder);
  if (!track) return out;
  // A stems entry that is a link is not followed, so such a track has no sets.
  auto stems = open_beneath(track->get(), "stems", O_RDONLY | O_DIRECTORY);
  if (!stems) return out;
  std::vector<std::string> names;
  {
    // fdopendir takes over the descriptor it gets and closedir closes it. The duplicate leaves
    // stems open for the lookups below.
    int listed = ::dup(stems->get());
    DIR* d = listed >= 0 ? ::fdopendir(listed) : nullptr;
    if (!d) {
      // A failed fdopendir has not taken the descriptor over, so it must be closed by hand.
      if (listed >= 0) ::close(listed);
      return out;
    }
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      if (!json::is_valid_utf8(n)) continue;
      names.push_back(std::move(n));
    }
    ::closedir(d);
  }
  // readdir promises no order. Sorting here is what gives sets of equal time a fixed order after
  // the stable sort below.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    // Names with a leading dot are not sets; the .staging folder lies beside the finished ones.
    if (name.empty() || name.front() == '.' || !processor_api::is_valid_short_id(name)) continue;
    auto set = open_beneath(stems->get(), name, O_RDONLY | O_DIRECTORY);
    if (!set) continue;
    auto text = read_small(set->get(), "set.v1.json");
    if (!text || !json::is_valid_utf8(*text)) continue;
    auto value = json::parse(*text);
    // The folder name serves as the expected id, so a record for s1 lying in folder s2 is skipped.
    if (!value || !check_stem_set_value(*value, name, track_id)) continue;
    auto record = read_stem_set_value(*value);
    if (!record) continue;
    out.push_back(std::move(*record));
  }
  // Must be stable to keep the name order among equal times: with a and b at 7 and c at 9 the
  // result is c, a, b.
  std::stable_sort(out.begin(), out.end(), [](const StemSetRecordV1& a, const StemSetRecordV1& b) {
    return a.created_at > b.created_at;
  });
  return out;
}

// Gives a path only for a set that load_stem_sets accepts, and only when the stem's file can be
// opened at that moment. Unlike the listing, it looks at the audio file itself.
std::optional<std::filesystem::path> find_stem_set(const std::filesystem::path& track_folder,
                                                   std::string_view track_id,
                                                   std::string_view set_id, StemRole role) {
  if (!processor_api::is_valid_short_id(set_id)) return std::nullopt;
  for (const StemSetRecordV1& set : load_stem_sets(track_folder, track_id)) {
    if (set.id != set_id) continue;
    for (const StemFileRecord& f : set.files) {
      // The first file with the role decides: if it cannot be opened, a second one with the same
      // role is not tried.
      if (f.role != role) continue;
      auto track = open_folder(track_folder);
      if (!track) return std::nullopt;
      const std::string relative = "stems/" + std::string(set_id) + "/" + f.file;
      // Only a regular file is a stem: whoever then reads it (an export,
      // the media route) must not meet a pipe or a device there.
      auto fd = open_beneath(track->get(), relative, O_RDONLY | O_NONBLOCK);
      if (!fd || !storage::settle_regular_file(fd->get())) return std::nullopt;
      return track_folder / "stems" / std::string(set_id) / f.file;
    }
    // The set is there but has no such role. Accepted ids equal their folder names, so no later
    // set can match either.
    return std::nullopt;
  }
  return std::nullopt;
}

// Repeats values of the stored form but leaves out, among others, the schema, the track id, the
// hashes and the file names, and calls the list stems instead of files. A member added to the
// record appears here only once it is inserted here too.
json::Value stem_set_view_from_record(const StemSetRecordV1& r) {
  json::Object o;
  o.insert("id", str(r.id));
  o.insert("createdAt", json::Value::from_i64(r.created_at));
  o.insert("providerId", str(r.provider_id));
  o.insert("providerName", str(r.provider_name));
  o.insert("providerVersion", str(r.provider_version));
  o.insert("model", str(r.model));
  o.insert("modelLabel", str(r.model_label));
  o.insert("backend", str(r.backend));
  if (r.notice && !r.notice->empty()) o.insert("notice", str(*r.notice));
  o.insert("computeMs", num(r.compute_ms));
  o.insert("residualDb", num(r.residual_db));
  json::Array stems;
  for (const StemFileRecord& f : r.files) {
    json::Object e;
    e.insert("role", str(stem_role_text(f.role)));
    e.insert("peakDb", num(f.peak_db));
    e.insert("rmsDb", num(f.rms_db));
    e.insert("durationSec", num(f.duration_sec));
    e.insert("bytes", json::Value(f.bytes));
    e.insert("peaks", peaks_value(f.peaks));
    e.insert("silent", json::Value(f.silent));
    e.insert("measured", measured_value(f.measured));
    stems.push_back(json::Value(std::move(e)));
  }
  o.insert("stems", json::Value(std::move(stems)));
  return json::Value(std::move(o));
}

}  // namespace vorel::stems
