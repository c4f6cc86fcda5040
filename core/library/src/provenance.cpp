/*
 * Writes and reads the JSON record of how a track was generated. Evidence of a job is read into a
 * typed value, combined with the track's audio facts, validated, rendered within a size limit and
 * written to the track's folder. Reading back accepts a record only if it is valid and fits the
 * given track's id and audio facts. An audio analysis may then be started, whose summary is added
 * to the same file later. Both writers hold the track's lock, and file access goes through
 * spawn_blocking so that the coroutines do not block their threads.
 */
#include "vorel/library/provenance.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>

#include "vorel/json/json.hpp"
#include "vorel/json/ordered_json.hpp"
#include "vorel/library/analysis_file.hpp"
#include "vorel/library/analysis_supervisor.hpp"
#include "vorel/library/service.hpp"
#include "vorel/runtime/blocking.hpp"
#include "vorel/runtime/runtime.hpp"
#include "vorel/storage/atomic.hpp"
#include "vorel/storage/regular_file.hpp"

namespace vorel::library {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using json::Value;

namespace {

// Analysis files are tens of kilobytes; this only bounds a damaged one.
constexpr std::size_t kMaxProvenanceAnalysisBytes = 8 * 1024 * 1024;

// Owns one folder descriptor for a scope. Copy construction is deleted because a second owner
// would close the same number again, perhaps after it had been given to another file.
struct ProvenanceFd {
  int fd = -1;
  explicit ProvenanceFd(int f) : fd(f) {}
  ProvenanceFd(const ProvenanceFd&) = delete;
  ~ProvenanceFd() {
    if (fd >= 0) ::close(fd);
  }
};

// The whole file `name` of `folder`, opened without following a link at
// either step; nothing when it is missing, not a regular file, longer than
// `max`, or changes length while read. Blocking.
std::optional<std::string> read_in_folder(const fs::path& folder, std::string_view name,
                                          std::size_t max) {
  // A folder: O_DIRECTORY refuses anything else before it could wait.
  ProvenanceFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.fd < 0) return std::nullopt;
  auto file =
      storage::open_regular_file_at(dir.fd, std::string(name).c_str(), storage::LinkRule::Refuse);
  if (!file) return std::nullopt;
  const struct stat& st = file->stat();
  if (static_cast<std::uint64_t>(st.st_size) > max) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  // A read may return fewer bytes than asked for, so the loop goes on until the buffer is full. An
  // end of file before that means the file shrank, and the partial text is discarded.
  while (got < bytes.size()) {
    const ssize_t n = ::read(file->fd(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  // One more byte is asked for past the expected end. Getting one means the file grew in the
  // meantime, so a text that is returned has exactly the length measured at the start.
  char extra = 0;
  if (::read(file->fd(), &extra, 1) != 0) return std::nullopt;
  return bytes;
}

fs::path folder_of(const TrackRecord& track) { return generation_json_path(track).parent_path(); }

// Blocks on the disk, so both callers reach it through spawn_blocking.
std::expected<void, storage::IoError> write_record_blocking(const fs::path& path,
                                                            const std::string& text) {
  storage::AtomicWriteOptions options;
  options.unique = true;
  options.sync = true;
  return storage::write_file_atomic_blocking(path, text, options);
}

std::string compact(const Value& v) { return json::ordered_json_to_text(v, false, 0); }
std::string indented(const Value& v) { return json::ordered_json_to_text(v, true, 1); }

// Renders the record; over the limit, empties its recipe list in place and
// renders again. The text, or "generation provenance exceeds its size limit".
std::expected<std::string, LibraryError> render_within_limit(Value& record) {
  std::string text = indented(record);
  if (text.size() <= kGenerationRecordMaxBytes) return text;
  // Changing the record itself, and not just the text, keeps the two alike: the caller goes on
  // with the same content that it writes. With no recipes left to give up, a second rendering
  // could not be shorter and is skipped.
  Value* recipes = record.find("resolvedRecipes");
  if (recipes != nullptr && recipes->is_array() && !recipes->as_array().empty()) {
    *recipes = Value(json::Array{});
    text = indented(record);
    if (text.size() <= kGenerationRecordMaxBytes) return text;
  }
  return std::unexpected(LibraryError::msg("generation provenance exceeds its size limit"));
}

// Numbers are compared as doubles, so 2 and 2.0 agree however the text spelled them. An array or
// object on the left gives false, even against an equal one.
bool same_scalar(const Value& a, const Value& b) {
  if (a.is_null() || a.is_bool() || a.is_string()) return a == b;
  if (a.is_number()) return b.is_number() && a.to_double() == b.to_double();
  return false;
}

// The record's output.audio holds exactly the track's audio facts.
bool audio_matches(const TrackRecord& track, const Value& record) {
  if (!track.audio || !track.audio->is_object()) return false;
  const Value* output = json::ordered_json_get(record, "output");
  const Value* audio = output ? json::ordered_json_get(*output, "audio") : nullptr;
  if (audio == nullptr || !audio->is_object()) return false;
  const json::Object& mine = track.audio->as_object();
  // The equal count closes the gap the loop leaves: the loop looks up the track's members in the
  // record, and would not notice an extra member there. The order of members does not matter.
  if (audio->as_object().size() != mine.size()) return false;
  for (const json::Member& m : mine) {
    if (m.value.is_array() || m.value.is_object()) return false;
    const Value* theirs = json::ordered_object_get(audio->as_object(), m.key);
    if (theirs == nullptr || !same_scalar(m.value, *theirs)) return false;
  }
  return true;
}

std::expected<Value, LibraryError> to_ordered(const std::string& text) {
  auto parsed = json::parse_ordered_json(text);
  if (!parsed) return std::unexpected(LibraryError::from_json(std::move(parsed.error())));
  return std::move(*parsed);
}

// The base recipe (the effective request's allow-listed members) merged
// under each of the synth text's recipes.
std::vector<Value> resolve_recipes(const GenerationEvidence& evidence) {
  // sanitize_resolved_recipes takes the text of a list, so the request is wrapped in brackets to
  // pass through the same filter as the synth text's recipes.
  std::string base_text = "[";
  json::write_ordered_json_text(base_text, evidence.effective_request, false, 0, 0);
  base_text.push_back(']');
  std::vector<Value> base_list = sanitize_resolved_recipes(base_text);
  json::Object base = base_list.empty() ? json::Object{} : base_list.front().as_object();
  std::vector<Value> synth = sanitize_resolved_recipes(evidence.resolved_synth_text);
  // With no synth recipe an empty one takes its place, so that the base alone still makes an
  // entry.
  if (synth.empty()) synth.emplace_back(json::Object{});
  std::vector<Value> out;
  for (const Value& recipe : synth) {
    json::Object merged = base;
    // The recipe's members go in after the base's and win where both have the key: a base of a=1,
    // b=2 and a recipe of b=3 give a=1, b=3.
    for (const json::Member& m : recipe.as_object()) json::ordered_object_insert(merged, m.key, m.value);
    Value v(std::move(merged));
    // Each merged recipe is measured against an empty list, so one that does not fit is dropped
    // without regard to the others.
    if (recipe_list_fits({}, v)) out.push_back(std::move(v));
  }
  return out;
}

}  // namespace

// Takes the members in a fixed order and stops at the first that is missing or of the wrong type,
// so the message names one problem even when there are several. The two requests are copied as
// they are, without a look at their content. The engine object must be there, but its id and
// version are optional and keep their defaults when absent or not text.
std::expected<GenerationEvidence, std::string> read_generation_evidence(const json::Value& ev) {
  auto missing = [](std::string_view key) {
    return std::unexpected("generation evidence has no " + std::string(key));
  };
  auto not_string = [](std::string_view key) {
    return std::unexpected("generation evidence " + std::string(key) + " is not a string");
  };
  auto not_number = [](std::string_view key) {
    return std::unexpected("generation evidence " + std::string(key) + " is not a number");
  };
  GenerationEvidence out;
  const Value* engine = json::ordered_json_get(ev, "engine");
  if (engine == nullptr) return missing("engine");
  const Value* job = json::ordered_json_get(ev, "jobId");
  if (job == nullptr) return missing("jobId");
  if (!job->is_string()) return not_string("jobId");
  out.job_id = job->as_string();
  const Value* request = json::ordered_json_get(ev, "request");
  if (request == nullptr) return missing("request");
  out.request = *request;
  for (std::string_view key : {std::string_view("startedAt"), std::string_view("finishedAt")}) {
    const Value* t = json::ordered_json_get(ev, key);
    if (t == nullptr) return missing(key);
    // An infinite or NaN time is refused with the same message as a value of another type; JSON
    // has no number for either, so it could not be written into the record.
    if (!t->is_number() || !std::isfinite(t->to_double())) return not_number(key);
    (key == "startedAt" ? out.started_at : out.finished_at) = t->to_double();
  }
  const Value* phases = json::ordered_json_get(ev, "phases");
  if (phases == nullptr) return missing("phases");
  // The contract readers take text, so the subtree is written out compactly and parsed again by
  // them, which also puts it through their checks. The trace below goes the same way.
  auto read_phases = contract::read_phase_timings(compact(*phases));
  if (!read_phases) return std::unexpected(read_phases.error().text());
  out.phases = std::move(*read_phases);
  const Value* trace = json::ordered_json_get(ev, "trace");
  if (trace == nullptr) return missing("trace");
  auto read_trace = contract::read_trace_events(compact(*trace));
  if (!read_trace) return std::unexpected(read_trace.error().text());
  out.trace = std::move(*read_trace);
  const Value* synth = json::ordered_json_get(ev, "resolvedSynthText");
  if (synth == nullptr) return missing("resolvedSynthText");
  if (!synth->is_string()) return not_string("resolvedSynthText");
  out.resolved_synth_text = synth->as_string();
  const Value* effective = json::ordered_json_get(ev, "effectiveRequest");
  if (effective == nullptr) return missing("effectiveRequest");
  out.effective_request = *effective;
  if (const Value* id = json::ordered_json_get(*engine, "id"); id && id->is_string())
    out.engine_plugin_id = id->as_string();
  if (const Value* v = json::ordered_json_get(*engine, "version"); v && v->is_string())
    out.engine_plugin_version = v->as_string();
  return out;
}

// Takes the evidence by value because it shortens its lists and moves the request out of it.
// Building, validating and rendering come before the lock, so a refusal up to there leaves an
// existing file untouched, and the lock is held just for the write.
asio::awaitable<std::expected<GenerationRecordV1, LibraryError>> build_generation_provenance(
    LibraryService& service, GenerationEvidence evidence, TrackRecord track) {
  std::vector<Value> recipes = resolve_recipes(evidence);
  if (!track.audio) co_return std::unexpected(invalid_generation_provenance_error());
  const Value* container = json::ordered_json_get(*track.audio, "containerBytes");
  // Audio facts without containerBytes give a null sizeBytes here; whether the record may hold
  // that is decided by the validation below.
  Value size_bytes = container != nullptr ? *container : Value();

  // A list over its limit keeps its first entries: with three phases too many, the last three are
  // lost.
  if (evidence.phases.size() > kMaxPhaseTimings) evidence.phases.resize(kMaxPhaseTimings);
  if (evidence.trace.size() > kMaxTraceEvents) evidence.trace.resize(kMaxTraceEvents);
  std::string phases_text;
  contract::write_phase_timings(phases_text, evidence.phases);
  auto phases = to_ordered(phases_text);
  if (!phases) co_return std::unexpected(std::move(phases.error()));
  std::string trace_text;
  contract::write_trace_events(trace_text, evidence.trace);
  auto trace = to_ordered(trace_text);
  if (!trace) co_return std::unexpected(std::move(trace.error()));

  json::Object engine;
  engine.push_back("pluginId", Value(evidence.engine_plugin_id));
  engine.push_back("pluginVersion", evidence.engine_plugin_version
                                        ? Value(*evidence.engine_plugin_version)
                                        : Value());
  json::Object result;
  result.push_back("status", Value("done"));
  result.push_back("trackId", Value(track.id));
  result.push_back("format", Value("wav"));
  json::Object output;
  output.push_back("codec", Value("wav"));
  output.push_back("sizeBytes", std::move(size_bytes));
  output.push_back("audio", *track.audio);
  json::Object o;
  o.push_back("schema", Value::from_f64(1.0));
  o.push_back("jobId", Value(evidence.job_id));
  o.push_back("request", std::move(evidence.request));
  o.push_back("startedAt", Value::from_f64(evidence.started_at));
  o.push_back("finishedAt", Value::from_f64(evidence.finished_at));
  o.push_back("engine", Value(std::move(engine)));
  o.push_back("phases", std::move(*phases));
  o.push_back("trace", std::move(*trace));
  o.push_back("resolvedRecipes", Value(json::Array(std::make_move_iterator(recipes.begin()),
                                                   std::make_move_iterator(recipes.end()))));
  o.push_back("result", Value(std::move(result)));
  o.push_back("output", Value(std::move(output)));
  Value record(std::move(o));

  if (!is_valid_generation_record_v1(record))
    co_return std::unexpected(invalid_generation_provenance_error());
  auto text = render_within_limit(record);
  if (!text) co_return std::unexpected(std::move(text.error()));

  const fs::path path = generation_json_path(track);
  {
    // A summary rewrite of the same track runs before or after, never
    // between its own read and write.
    auto lock = track_lock_for(track.id);
    auto permit = co_await lock->lock();
    auto written = co_await runtime::spawn_blocking(
        *service.store->rt, [&] { return write_record_blocking(path, *text); });
    if (!written) co_return std::unexpected(LibraryError::from_io(std::move(written.error())));
  }
  // The typed result is read from the record and not from the evidence, so it shows what was
  // written, including a recipe list emptied to save space. The file is already in place by now,
  // and an error here does not undo the write.
  auto typed = read_generation_record_v1(compact(record));
  if (!typed) co_return std::unexpected(invalid_generation_provenance_error());
  co_return std::move(*typed);
}

// A missing, damaged or foreign record gives the same empty result, so the caller cannot tell
// these apart. It takes no lock itself: record_analysis_summary calls it while holding the track's
// lock, and asking for that lock again here could leave the call waiting for itself.
asio::awaitable<std::optional<json::Value>> read_generation_record(LibraryService& service,
                                                                   TrackRecord track) {
  const fs::path folder = folder_of(track);
  auto text = co_await runtime::spawn_blocking(*service.store->rt, [&] {
    // A track path without a folder part has an empty parent, which open would refuse; it stands
    // for the working directory.
    return read_in_folder(folder.empty() ? fs::path(".") : folder, kGenerationFileName,
                          kGenerationRecordMaxBytes);
  });
  if (!text) co_return std::nullopt;
  auto parsed = json::parse_ordered_json(*text);
  if (!parsed || !is_valid_generation_record_v1(*parsed)) co_return std::nullopt;
  const Value* result = json::ordered_json_get(*parsed, "result");
  const Value* id = result ? json::ordered_json_get(*result, "trackId") : nullptr;
  // A valid record is not enough. One copied from another track's folder fails on the id, and one
  // left over from different audio fails on the facts compared next.
  if (id == nullptr || !id->is_string() || id->as_string() != track.id) co_return std::nullopt;
  if (!audio_matches(track, *parsed)) co_return std::nullopt;
  co_return std::move(*parsed);
}

asio::awaitable<std::optional<GenerationRecordV1>> read_generation_record_typed(
    LibraryService& service, TrackRecord track) {
  auto value = co_await read_generation_record(service, std::move(track));
  if (!value) co_return std::nullopt;
  auto typed = read_generation_record_v1(compact(*value));
  if (!typed) co_return std::nullopt;
  co_return std::move(*typed);
}

// Reading, changing and writing happen under one hold of the track's lock; otherwise a record
// built in between would be overwritten with the older one plus a summary. A track without an
// acceptable record counts as success, and nothing is written.
asio::awaitable<std::expected<void, LibraryError>> record_analysis_summary(
    LibraryService& service, TrackRecord track, media::AudioAnalysis analysis) {
  auto lock = track_lock_for(track.id);
  auto permit = co_await lock->lock();
  auto record = co_await read_generation_record(service, track);
  if (!record) co_return std::expected<void, LibraryError>();

  const fs::path folder = folder_of(track);
  auto analysis_text = co_await runtime::spawn_blocking(*service.store->rt, [&] {
    return read_in_folder(folder.empty() ? fs::path(".") : folder, kAnalysisFileName,
                          kMaxProvenanceAnalysisBytes);
  });
  // The digest is optional. An analysis file that is missing, cannot be parsed or has no
  // well-formed digest leaves sourceSha256 out, and the summary is still written.
  std::optional<std::string> sha;
  if (analysis_text) {
    if (auto parsed = json::parse_ordered_json(*analysis_text)) {
      const Value* identity = json::ordered_json_get(*parsed, "identity");
      const Value* digest = identity ? json::ordered_json_get(*identity, "sha256") : nullptr;
      if (digest != nullptr && digest->is_string()) sha = digest->as_string();
    }
  }

  std::string bounds_text;
  media::write_audible_bounds_json(analysis.audible, bounds_text);
  auto bounds = to_ordered(bounds_text);
  if (!bounds) co_return std::unexpected(std::move(bounds.error()));
  json::Object summary;
  if (sha && is_sha256_hex(*sha)) summary.push_back("sourceSha256", Value(*sha));
  summary.push_back("peakAmplitude", Value::from_f64(analysis.peak_amplitude));
  summary.push_back("rmsAmplitude", Value::from_f64(analysis.rms_amplitude));
  summary.push_back("clippedSamples",
                    Value::from_f64(static_cast<double>(analysis.clipped_samples)));
  summary.push_back("audible", std::move(*bounds));

  // The pointer needs no null check: read_generation_record returned this record after
  // audio_matches had found the audio facts inside its output.
  Value* output = record->find("output");
  json::ordered_object_insert(output->as_object(), "analysis", Value(std::move(summary)));
  // The summary adds length, so a record that fitted before may now lose its recipes or be
  // refused. After a refusal the file keeps its former content.
  auto text = render_within_limit(*record);
  if (!text) co_return std::unexpected(std::move(text.error()));
  const fs::path path = generation_json_path(track);
  auto written = co_await runtime::spawn_blocking(
      *service.store->rt, [&] { return write_record_blocking(path, *text); });
  if (!written) co_return std::unexpected(LibraryError::from_io(std::move(written.error())));
  co_return std::expected<void, LibraryError>();
}

// The order of the steps matters: the evidence is checked before the library is asked, the audio
// path before the record is written, and the record is written before the analysis starts, since a
// summary has nothing to extend without it. Success means that the record was saved; the analysis
// is not awaited.
asio::awaitable<std::expected<void, std::string>> record_generation_provenance(
    std::shared_ptr<LibraryService> service, json::Value evidence_value, std::string track_id) {
  auto evidence = read_generation_evidence(evidence_value);
  if (!evidence) co_return std::unexpected(std::move(evidence.error()));
  auto track = co_await get_track(service, track_id);
  if (!track) co_return std::unexpected(track.error().text());
  auto checked = co_await track_with_audio_path(service, std::move(*track));
  if (!checked) co_return std::unexpected(checked.error().text());
  TrackRecord record = *checked;
  auto built = co_await build_generation_provenance(*service, std::move(*evidence), *checked);
  if (!built) co_return std::unexpected(built.error().text());
  if (service->analysis) {
    // A strong pointer in the callback would keep the service alive for as long as the analysis
    // holds on to the callback. With a weak one the summary is skipped if the service is gone by
    // then; once locked, it stays alive until the summary has been dealt with.
    std::weak_ptr<LibraryService> weak = service;
    spawn_track_analysis(service->analysis, std::move(record),
                         [weak](TrackRecord t, media::AudioAnalysis a) -> asio::awaitable<void> {
                           // The outcome is dropped: a failed summary write
                           // leaves the record as it was.
                           if (auto s = weak.lock())
                             (void)co_await record_analysis_summary(*s, std::move(t), std::move(a));
                         });
  }
  co_return std::expected<void, std::string>();
}

}  // namespace vorel::library
