/*
 * Reads the library document from JSON text into typed records and writes it back with a fixed
 * member order and one space of indentation per level. Parsing tells two outcomes apart: text that
 * is not a version 1 document gives an empty optional, while a document with an entry that cannot
 * be read gives an error. Writing runs through ObjectWriter and write_list, which append to one
 * shared string and pass the nesting depth along. The find functions search the parsed document by
 * track id.
 */
#include "vorel/library/document.hpp"

#include <cmath>

#include "vorel/json/ecma.hpp"
#include "vorel/json/ordered_json.hpp"
#include "vorel/json/ordered_record.hpp"
#include "vorel/json/utf8.hpp"
#include "vorel/library/folders.hpp"

namespace vorel::library {

namespace {

// The value is read straight into the record; only a refusal goes the long
// way through the element's compact text, whose reader gives the message
// with its position there.
template <class R>
std::expected<R, json::Error> read_entry(const json::Value& v) {
  auto direct = json::from_value<R>(v);
  if (direct) return direct;
  auto via_text = json::decode_record_from_ordered_json<R>(v);
  // The text route accepted what the direct one refused. The direct error still stands, so a
  // refused entry is never let through here.
  if (via_text) return std::unexpected(std::move(direct.error()));
  return std::unexpected(std::move(via_text.error()));
}

// Starts a new line with one space per level: depth 2 gives a newline and two spaces.
void indent(std::string& out, unsigned depth) {
  out.push_back('\n');
  out.append(depth, ' ');
}

// JSON has no NaN or infinity, so these become null, as JSON.stringify does.
void number(std::string& out, double d) {
  if (std::isfinite(d)) {
    json::append_js_number(out, d);
  } else {
    out.append("null");
  }
}

// Writes the members of one object at `depth` (the object's own level).
class ObjectWriter {
 public:
  // The opening brace is written on construction, so a nested writer may only be made once the key
  // or list position before it has been written.
  ObjectWriter(std::string& out, unsigned depth) : out_(out), depth_(depth) { out_.push_back('{'); }
  // The comma goes in front of each member but the first, so skipped optional members leave no
  // stray comma. The caller must write exactly one value next.
  void key(std::string_view k) {
    if (!first_) out_.push_back(',');
    first_ = false;
    indent(out_, depth_ + 1);
    json::write_string(out_, k);
    out_.append(": ");
  }
  void text(std::string_view k, std::string_view v) {
    key(k);
    json::write_string(out_, v);
  }
  void num(std::string_view k, double v) {
    key(k);
    number(out_, v);
  }
  void value(std::string_view k, const json::Value& v) {
    key(k);
    json::json_stringify_value(out_, v, 1, depth_ + 1);
  }
  void opt_text(std::string_view k, const std::optional<std::string>& v) {
    if (v) text(k, *v);
  }
  void opt_num(std::string_view k, const std::optional<double>& v) {
    if (v) num(k, *v);
  }
  void opt_value(std::string_view k, const std::optional<json::Value>& v) {
    if (v) value(k, *v);
  }
  // An object without members closes on the same line as "{}".
  void finish() {
    if (!first_) indent(out_, depth_);
    out_.push_back('}');
  }

 private:
  std::string& out_;
  unsigned depth_;
  bool first_ = true;
};

// `each` writes one item, without comma or line break. An empty list comes out as "[]".
template <class T, class F>
void write_list(std::string& out, const std::vector<T>& list, unsigned depth, F each) {
  out.push_back('[');
  bool first = true;
  for (const T& item : list) {
    if (!first) out.push_back(',');
    first = false;
    indent(out, depth + 1);
    each(item);
  }
  if (!first) indent(out, depth);
  out.push_back(']');
}

}  // namespace

std::expected<TrackRecord, json::Error> read_track_record_value(const json::Value& v) {
  return read_entry<TrackRecord>(v);
}

// An empty optional means the text is not a library document of this version; an error means it is
// one, but a prompt or track in it was refused. Callers must keep the two apart. One bad entry
// fails the whole parse, so no record is dropped silently.
std::expected<std::optional<TrackLibraryDocument>, LibraryError> parse_library_document(
    std::string_view text) {
  if (!json::is_valid_utf8(text)) return std::optional<TrackLibraryDocument>();
  auto parsed = json::parse_ordered_json(text);
  if (!parsed || !parsed->is_object()) return std::optional<TrackLibraryDocument>();
  const json::Object& top = parsed->as_object();
  const json::Value* version = top.find("version");
  // Compared as a double, so 1 and 1.0 both pass, while the string "1" does not.
  if (version == nullptr || !version->is_number() || version->to_double() != 1.0)
    return std::optional<TrackLibraryDocument>();
  const json::Value* tracks = top.find("tracks");
  if (tracks == nullptr || !tracks->is_array()) return std::optional<TrackLibraryDocument>();

  TrackLibraryDocument doc;
  doc.folders = read_folder_records(top.find("folders"));
  // Prompts are optional: when the member is missing or not an array, the list stays empty.
  // Tracks, by contrast, are required.
  if (const json::Value* prompts = top.find("prompts"); prompts != nullptr && prompts->is_array()) {
    doc.prompts.reserve(prompts->as_array().size());
    for (const json::Value& entry : prompts->as_array()) {
      auto p = read_entry<PromptRecord>(entry);
      if (!p) return std::unexpected(LibraryError::unsupported("prompt: " + p.error().text()));
      doc.prompts.push_back(std::move(*p));
    }
  }
  doc.tracks.reserve(tracks->as_array().size());
  for (const json::Value& entry : tracks->as_array()) {
    auto t = read_entry<TrackRecord>(entry);
    if (!t) return std::unexpected(LibraryError::unsupported("track: " + t.error().text()));
    doc.tracks.push_back(std::move(*t));
  }
  // Runs after folders and tracks are both read. With only folder "a" known, a track in folder "b"
  // loses its folder id and stays in the library; an empty id is kept as it is.
  for (TrackRecord& t : doc.tracks) {
    if (!t.folder_id || t.folder_id->empty()) continue;
    bool known = false;
    for (const FolderRecord& f : doc.folders) {
      if (f.id == *t.folder_id) {
        known = true;
        break;
      }
    }
    if (!known) t.folder_id.reset();
  }
  return std::optional<TrackLibraryDocument>(std::move(doc));
}

// The order of these calls is the member order in the file. Unset optional members are left out
// instead of written as null.
void write_track_record_indented(std::string& out, const TrackRecord& t, unsigned depth) {
  ObjectWriter w(out, depth);
  w.text("id", t.id);
  w.num("createdAt", t.created_at);
  w.num("updatedAt", t.updated_at);
  w.text("name", t.name);
  w.text("prompt", t.prompt);
  w.opt_text("lyrics", t.lyrics);
  w.opt_num("requestedDurationSec", t.requested_duration_sec);
  w.opt_num("durationSec", t.duration_sec);
  w.opt_value("audio", t.audio);
  w.text("filePath", t.file_path);
  w.text("format", t.format);
  w.opt_text("preset", t.preset);
  w.opt_text("enginePluginId", t.engine_plugin_id);
  w.opt_text("enginePluginVersion", t.engine_plugin_version);
  w.opt_text("generationJobId", t.generation_job_id);
  w.opt_num("seed", t.seed);
  w.opt_value("config", t.config);
  w.num("rating", t.rating);
  w.key("tags");
  // The list sits one level below the record. At depth 2 the keys are indented by 3 spaces, the
  // tags by 4 and the closing bracket by 3.
  write_list(out, t.tags, depth + 1, [&](const std::string& tag) { json::write_string(out, tag); });
  w.opt_text("coverPath", t.cover_path);
  w.opt_text("folderId", t.folder_id);
  // Members held in `extra` go last, after the named ones, so they survive a read and a write.
  for (const json::Member& m : t.extra) w.value(m.key, m.value);
  w.finish();
}

// Can write the document as if the track at index `at` were already `replace`, without changing or
// copying doc. With a null `replace` or an index past the end, the document is written as it
// stands.
std::string library_document_to_json(const TrackLibraryDocument& doc, const TrackRecord* replace,
                                     std::size_t at) {
  std::string out;
  // Only a first guess at the size to save regrowth: 3 tracks reserve 64 + 3 * 1024 = 3136 bytes.
  // Longer output still fits.
  out.reserve(64 + doc.tracks.size() * 1024);
  ObjectWriter w(out, 0);
  w.num("version", doc.version);
  w.key("tracks");
  const TrackRecord* substitute =
      replace != nullptr && at < doc.tracks.size() ? &doc.tracks[at] : nullptr;
  write_list(out, doc.tracks, 1, [&](const TrackRecord& t) {
    // Matched by address, not by id, so exactly one list position is replaced even if two tracks
    // share an id.
    write_track_record_indented(out, &t == substitute ? *replace : t, 2);
  });
  w.key("folders");
  write_list(out, doc.folders, 1, [&](const FolderRecord& f) {
    ObjectWriter fw(out, 2);
    fw.text("id", f.id);
    fw.text("name", f.name);
    fw.num("createdAt", f.created_at);
    fw.num("sortOrder", f.sort_order);
    fw.opt_text("parentId", f.parent_id);
    fw.finish();
  });
  w.key("prompts");
  write_list(out, doc.prompts, 1, [&](const PromptRecord& p) {
    ObjectWriter pw(out, 2);
    pw.text("id", p.id);
    pw.text("text", p.text);
    pw.num("firstUsedAt", p.first_used_at);
    pw.num("lastUsedAt", p.last_used_at);
    pw.num("useCount", p.use_count);
    pw.key("starred");
    out.append(p.starred ? "true" : "false");
    pw.finish();
  });
  w.finish();
  return out;
}

// Linear search; with duplicate ids the first one wins. The pointer leads into doc.tracks and is
// lost once that vector reallocates or shifts its elements.
TrackRecord* find_track(TrackLibraryDocument& doc, std::string_view id) {
  for (TrackRecord& t : doc.tracks) {
    if (t.id == id) return &t;
  }
  return nullptr;
}

const TrackRecord* find_track(const TrackLibraryDocument& doc, std::string_view id) {
  for (const TrackRecord& t : doc.tracks) {
    if (t.id == id) return &t;
  }
  return nullptr;
}

// For callers that need the track to exist: null becomes the unknown track error, so a returned
// pointer is not null.
std::expected<TrackRecord*, LibraryError> find_track_by_id(TrackLibraryDocument& doc,
                                                           std::string_view id) {
  if (TrackRecord* t = find_track(doc, id)) return t;
  return std::unexpected(unknown_track_error(id));
}

}  // namespace vorel::library
