/*
 * Converts the processor store between JSON text and typed records without losing members it does
 * not know. Parsing is strict: one malformed job, result or benchmark run makes
 * parse_processor_store_doc return nullopt for the whole text. Each record is paired with the JSON
 * object it was read from, and the top-level object keeps the order of the members. On writing,
 * jobs are first merged back into their retained objects, while results and benchmark runs are
 * printed from the retained object as it stands. Settings are checked while parsing but stay raw
 * JSON until stored_settings_from_doc turns them into typed values.
 */
#include "vorel/processors/store_doc.hpp"

#include <array>
#include <limits>

#include "vorel/json/codec.hpp"
#include "vorel/json/json.hpp"

namespace vorel::processors {

namespace pa = vorel::processor_api;

namespace {

// The position of a name is the numeric value of its ProcessorJobStatus: job_status_name indexes
// by the enumerator and the job reader casts the index back. Reordering either side alone would
// change the meaning of stored jobs.
constexpr std::array<std::string_view, 5> kStatusNames = {"queued", "running", "done", "error",
                                                          "cancelled"};
// Tied by position to ProcessorLegalStatus in the same way, for read_legal_status and
// benchmark_run_to_object.
constexpr std::array<std::string_view, 5> kLegalNames = {
    "commercial-candidate", "evaluation-only", "licence-required", "blocked", "unreviewed"};

// An enumeration value: its name, or an object whose one member is named
// after it and holds null.
template <std::size_t N>
std::optional<std::size_t> read_enum(const json::Value& v,
                                     const std::array<std::string_view, N>& names) {
  // Only a view into v, which outlives the call, so no copy is made.
  std::string_view name;
  if (v.is_string()) {
    name = v.as_string();
  } else if (v.is_object() && v.as_object().size() == 1 &&
             v.as_object().members()[0].value.is_null()) {
    // For example, {"done": null} gives the name "done", which is index 2 in kStatusNames. An
    // object with a second member, or with a value other than null, is refused.
    name = v.as_object().members()[0].key;
  } else {
    return std::nullopt;
  }
  // The match is exact and case-sensitive, so "Done" finds nothing and the caller rejects the
  // record.
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == name) return i;
  return std::nullopt;
}

const json::Value* member(const json::Object& o, std::string_view key) { return o.find(key); }

// Leaves out untouched on failure. Callers chain these reads with ||, so a record may be half
// filled when one fails; they then return nullopt and drop it.
bool read_string(const json::Object& o, std::string_view key, std::string& out) {
  const json::Value* v = member(o, key);
  if (v == nullptr || !v->is_string()) return false;
  out = v->as_string();
  return true;
}

// Takes the pointer straight from find, so an absent member simply fails. Integers arrive in a
// signed or an unsigned kind and both are accepted; a fractional number is refused, not rounded.
bool read_i64(const json::Value* v, std::int64_t& out) {
  if (v == nullptr) return false;
  if (v->kind() == json::Kind::I64) {
    out = v->as_i64();
    return true;
  }
  // The range test has to come before the cast: 9223372036854775807 passes, while
  // 9223372036854775808 does not fit and is refused.
  if (v->kind() == json::Kind::U64 &&
      v->as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(v->as_u64());
    return true;
  }
  return false;
}

// Accepts only the unsigned kind, so negative and fractional numbers fail. The limit is inclusive,
// which lets callers narrow the result to a smaller type without losing bits.
bool read_u64_max(const json::Value* v, std::uint64_t max, std::uint64_t& out) {
  if (v == nullptr || v->kind() != json::Kind::U64 || v->as_u64() > max) return false;
  out = v->as_u64();
  return true;
}

// Keeps order and duplicates, and accepts an empty array. One unreadable element fails the whole
// list, and out then holds the elements before it, so it must not be used after a false return.
bool read_capabilities(const json::Value* v, std::vector<Capability>& out) {
  if (v == nullptr || !v->is_array()) return false;
  out.clear();
  for (const json::Value& e : v->as_array()) {
    auto c = read_capability(e);
    if (!c) return false;
    out.push_back(*c);
  }
  return true;
}

// Present and not null.
const json::Value* optional_member(const json::Object& o, std::string_view key) {
  // Treating null like an absent member means "error": null reads as no error, while a value of
  // the wrong type still reaches the caller and is rejected there.
  const json::Value* v = o.find(key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

// Reduces a failed decode to nullopt, since the callers here only need to know that the record is
// bad.
std::optional<pa::ProcessorErrorV1> read_error(const json::Value& v) {
  auto e = json::from_value<pa::ProcessorErrorV1>(v);
  if (!e) return std::nullopt;
  return *e;
}

// Accepts two forms of the same data: the array [version, upstreamRevision, acknowledgedAt] or an
// object with those member names. Both require all three values.
std::optional<ProcessorAcknowledgement> read_acknowledgement(const json::Value& v) {
  ProcessorAcknowledgement a;
  if (v.is_array()) {
    const json::Array& arr = v.as_array();
    // The size is tested first so that the three index accesses stay in bounds; a longer array is
    // refused as well.
    if (arr.size() != 3 || !arr[0].is_string() || !arr[1].is_string()) return std::nullopt;
    a.version = arr[0].as_string();
    a.upstream_revision = arr[1].as_string();
    if (!read_i64(&arr[2], a.acknowledged_at)) return std::nullopt;
    return a;
  }
  if (!v.is_object()) return std::nullopt;
  const json::Object& o = v.as_object();
  if (!read_string(o, "version", a.version) ||
      !read_string(o, "upstreamRevision", a.upstream_revision) ||
      !read_i64(o.find("acknowledgedAt"), a.acknowledged_at))
    return std::nullopt;
  return a;
}

// All or nothing: one unknown capability name or one value that is not a string rejects the whole
// map. An empty object gives an empty map, which is still a success.
std::optional<std::map<Capability, std::string>> read_defaults(const json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  std::map<Capability, std::string> out;
  for (const json::Member& m : v.as_object()) {
    auto c = pa::processor_capability_from_name(m.key);
    if (!c || !m.value.is_string()) return std::nullopt;
    out.insert_or_assign(*c, m.value.as_string());
  }
  return out;
}

// The keys are taken as they are, with no check that they name a known provider; one unreadable
// acknowledgement rejects the whole map.
std::optional<std::map<std::string, ProcessorAcknowledgement>> read_acks(const json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  std::map<std::string, ProcessorAcknowledgement> out;
  for (const json::Member& m : v.as_object()) {
    auto a = read_acknowledgement(m.value);
    if (!a) return std::nullopt;
    out.insert_or_assign(m.key, *a);
  }
  return out;
}

// The typed test of the settings: an object (other members ignored) or the
// array form of at most two elements.
bool settings_read(const json::Value& v) {
  if (v.is_object()) {
    const json::Object& o = v.as_object();
    // The typed map is built only to see whether it can be read and is then thrown away. An absent
    // or null member passes.
    if (auto* d = optional_member(o, "defaults"); d && !read_defaults(*d)) return false;
    if (auto* a = optional_member(o, "acknowledgements"); a && !read_acks(*a)) return false;
    return true;
  }
  if (v.is_array()) {
    const json::Array& arr = v.as_array();
    if (arr.size() > 2) return false;
    // The array form goes by position, defaults first and acknowledgements second. Both may be
    // missing or null, so [] and [null] pass.
    if (!arr.empty() && !arr[0].is_null() && !read_defaults(arr[0])) return false;
    if (arr.size() > 1 && !arr[1].is_null() && !read_acks(arr[1])) return false;
    return true;
  }
  return false;
}

// Reads the typed part of a stored result. The members may stand in any order and unknown ones are
// ignored here, because the caller keeps the whole object beside the record.
std::optional<ProcessorResultRecord> read_result(const json::Object& o) {
  ProcessorResultRecord r;
  if (!read_string(o, "trackId", r.track_id) || !read_string(o, "pluginId", r.plugin_id) ||
      !read_string(o, "pluginVersion", r.plugin_version) ||
      !read_string(o, "sourceSha256", r.source_sha256) ||
      !read_string(o, "configHash", r.config_hash))
    return std::nullopt;
  std::uint64_t schema = 0;
  // The limit of 255 makes the narrowing to eight bits below lossless; 256 is refused instead of
  // wrapping to 0.
  if (!read_u64_max(o.find("resultSchema"), 255, schema)) return std::nullopt;
  r.result_schema = static_cast<std::uint8_t>(schema);
  if (!read_i64(o.find("computedAt"), r.computed_at)) return std::nullopt;
  const json::Value* ms = o.find("computeMs");
  // Unlike the timestamps, the duration may be any kind of number, fractional included.
  if (ms == nullptr || !ms->is_number()) return std::nullopt;
  r.compute_ms = ms->to_double();
  const json::Value* cap = o.find("capability");
  const json::Value* value = o.find("value");
  if (cap == nullptr || value == nullptr) return std::nullopt;
  // In the store, capability and value sit among the other members of the result, but the codec
  // decodes them together from one object. A small object with copies of the two is built for it,
  // which leaves o intact for the caller to retain.
  json::Object tagged;
  tagged.push_back("capability", *cap);
  tagged.push_back("value", *value);
  auto rv = json::from_value<pa::ProcessorResultValue>(json::Value(std::move(tagged)));
  if (!rv) return std::nullopt;
  r.result = std::move(*rv);
  return r;
}

// Reads one provider from an array of five or from an object. Both forms only set the five
// pointers, so the checks and conversions after the branches are shared.
std::optional<ProcessorBenchmarkProvider> read_benchmark_provider(const json::Value& v) {
  ProcessorBenchmarkProvider p;
  const json::Value *id, *name, *version, *caps, *legal;
  if (v.is_array()) {
    const json::Array& a = v.as_array();
    // Exactly five elements are needed, as all five pointers are taken without a further check.
    if (a.size() != 5) return std::nullopt;
    id = &a[0], name = &a[1], version = &a[2], caps = &a[3], legal = &a[4];
  } else if (v.is_object()) {
    const json::Object& o = v.as_object();
    id = o.find("id"), name = o.find("name"), version = o.find("version");
    caps = o.find("capabilities"), legal = o.find("legalStatus");
  } else {
    return std::nullopt;
  }
  // An absent member of the object form is a null pointer here. caps is left out of the test
  // because read_capabilities refuses null itself, while legal must be tested before it is
  // dereferenced below.
  if (!id || !name || !version || !legal || !id->is_string() || !name->is_string() ||
      !version->is_string())
    return std::nullopt;
  p.id = id->as_string();
  p.name = name->as_string();
  p.version = version->as_string();
  if (!read_capabilities(caps, p.capabilities)) return std::nullopt;
  auto status = read_legal_status(*legal);
  if (!status) return std::nullopt;
  p.legal_status = *status;
  return p;
}

// Reads the typed part of a benchmark run. The provider list may be empty but must be present, and
// one bad provider rejects the run.
std::optional<ProcessorBenchmarkRun> read_benchmark_run(const json::Object& o) {
  ProcessorBenchmarkRun run;
  if (!read_string(o, "id", run.id) || !read_string(o, "trackId", run.track_id) ||
      !read_string(o, "sourceSha256", run.source_sha256))
    return std::nullopt;
  const json::Value* providers = o.find("providers");
  if (providers == nullptr || !providers->is_array()) return std::nullopt;
  for (const json::Value& e : providers->as_array()) {
    auto p = read_benchmark_provider(e);
    if (!p) return std::nullopt;
    run.providers.push_back(std::move(*p));
  }
  if (!read_i64(o.find("createdAt"), run.created_at) ||
      !read_i64(o.find("updatedAt"), run.updated_at))
    return std::nullopt;
  return run;
}

// Members come out in the map's capability order, whatever order they were read in.
json::Object config_to_object(const std::map<Capability, json::Object>& config) {
  json::Object o;
  for (const auto& [cap, value] : config)
    o.push_back(std::string(pa::capability_name(cap)), json::Value(value));
  return o;
}

// Prints an array that is the value of a top-level member: the elements start two spaces in and
// the closing bracket one space in. object_at is called once per index, in rising order.
void write_array_of(std::string& out, std::size_t n, const auto& object_at) {
  // An empty array stays on one line as [].
  if (n == 0) {
    out += "[]";
    return;
  }
  out += '[';
  for (std::size_t i = 0; i < n; ++i) {
    out += i == 0 ? "\n  " : ",\n  ";
    json::json_stringify_object(out, object_at(i), 1, 2);
  }
  out += "\n ]";
}

}  // namespace

// The enumerator indexes the table directly, so s must be one of the five known states.
std::string_view job_status_name(ProcessorJobStatus s) {
  return kStatusNames[static_cast<std::size_t>(s)];
}

std::optional<Capability> read_capability(const json::Value& v) {
  // The order must match the values of Capability, because the index is cast to it: "bpm-detect"
  // is 0 and "key-detect" is 1.
  constexpr std::array<std::string_view, 2> names = {"bpm-detect", "key-detect"};
  auto i = read_enum(v, names);
  if (!i) return std::nullopt;
  return static_cast<Capability>(*i);
}

std::optional<ProcessorLegalStatus> read_legal_status(const json::Value& v) {
  auto i = read_enum(v, kLegalNames);
  if (!i) return std::nullopt;
  return static_cast<ProcessorLegalStatus>(*i);
}

// Keeps order and duplicates, so read_capabilities gets the same list back; an empty list becomes
// an empty array.
json::Value capabilities_to_json(const std::vector<Capability>& caps) {
  json::Array a;
  a.reserve(caps.size());
  for (Capability c : caps) a.emplace_back(std::string(pa::capability_name(c)));
  return json::Value(std::move(a));
}

// Builds the shorter form of a job, without the source hash, the config and the config hash. The
// optional error and benchmarkId are left out when unset, not written as null.
json::Object processor_job_view(const ProcessorJob& job) {
  json::Object o;
  o.push_back("id", job.id);
  o.push_back("trackId", job.track_id);
  o.push_back("capabilities", capabilities_to_json(job.capabilities));
  o.push_back("pluginId", job.plugin_id);
  o.push_back("pluginVersion", job.plugin_version);
  o.push_back("status", std::string(job_status_name(job.status)));
  o.push_back("attempts", json::Value(static_cast<std::uint64_t>(job.attempts)));
  o.push_back("progress", json::Value(job.progress));
  if (job.error) o.push_back("error", json::to_value(*job.error));
  o.push_back("createdAt", json::Value::from_i64(job.created_at));
  o.push_back("updatedAt", json::Value::from_i64(job.updated_at));
  if (job.benchmark_id) o.push_back("benchmarkId", *job.benchmark_id);
  return o;
}

// Builds the full stored form of a job, with the member names that
// ordered_processor_job_from_object reads. The order here is the order in the text for a job that
// has no retained object yet; compared with the view, error moves to the end.
json::Object order_processor_job_fields(const ProcessorJob& job) {
  json::Object o;
  o.push_back("id", job.id);
  o.push_back("trackId", job.track_id);
  o.push_back("capabilities", capabilities_to_json(job.capabilities));
  o.push_back("pluginId", job.plugin_id);
  o.push_back("pluginVersion", job.plugin_version);
  o.push_back("status", std::string(job_status_name(job.status)));
  // Widened to an unsigned 64-bit value, the kind read_u64_max asks for when the job is read back.
  o.push_back("attempts", json::Value(static_cast<std::uint64_t>(job.attempts)));
  o.push_back("progress", json::Value(job.progress));
  o.push_back("sourceSha256", job.source_sha256);
  o.push_back("config", config_to_object(job.config));
  o.push_back("configHash", job.config_hash);
  o.push_back("createdAt", json::Value::from_i64(job.created_at));
  o.push_back("updatedAt", json::Value::from_i64(job.updated_at));
  if (job.benchmark_id) o.push_back("benchmarkId", *job.benchmark_id);
  if (job.error) o.push_back("error", json::to_value(*job.error));
  return o;
}

// Reads a stored job and pairs it with a copy of its whole object. Any missing or mistyped
// required member gives nullopt.
std::optional<Ordered<ProcessorJob>> ordered_processor_job_from_object(const json::Object& o) {
  ProcessorJob j;
  if (!read_string(o, "sourceSha256", j.source_sha256) ||
      !read_string(o, "configHash", j.config_hash))
    return std::nullopt;
  const json::Value* config = o.find("config");
  if (config == nullptr || !config->is_object()) return std::nullopt;
  // The keys must be known capabilities and the values objects, but what is inside those objects
  // is kept unchecked.
  for (const json::Member& m : config->as_object()) {
    auto c = pa::processor_capability_from_name(m.key);
    if (!c || !m.value.is_object()) return std::nullopt;
    j.config.insert_or_assign(*c, m.value.as_object());
  }
  if (!read_string(o, "id", j.id) || !read_string(o, "trackId", j.track_id) ||
      !read_string(o, "pluginId", j.plugin_id) ||
      !read_string(o, "pluginVersion", j.plugin_version))
    return std::nullopt;
  if (!read_capabilities(o.find("capabilities"), j.capabilities)) return std::nullopt;
  const json::Value* status = o.find("status");
  if (status == nullptr) return std::nullopt;
  auto s = read_enum(*status, kStatusNames);
  if (!s) return std::nullopt;
  j.status = static_cast<ProcessorJobStatus>(*s);
  std::uint64_t attempts = 0;
  // The limit keeps the cast below lossless: 4294967295 is accepted and 4294967296 refused.
  if (!read_u64_max(o.find("attempts"), std::numeric_limits<std::uint32_t>::max(), attempts))
    return std::nullopt;
  j.attempts = static_cast<std::uint32_t>(attempts);
  const json::Value* progress = o.find("progress");
  if (progress == nullptr || !progress->is_number()) return std::nullopt;
  j.progress = progress->to_double();
  if (!read_i64(o.find("createdAt"), j.created_at) ||
      !read_i64(o.find("updatedAt"), j.updated_at))
    return std::nullopt;
  if (const json::Value* b = optional_member(o, "benchmarkId")) {
    if (!b->is_string()) return std::nullopt;
    j.benchmark_id = b->as_string();
  }
  if (const json::Value* e = optional_member(o, "error")) {
    auto err = read_error(*e);
    if (!err) return std::nullopt;
    j.error = std::move(*err);
  }
  // Copying o here is what carries unknown members and the member order through to the next write.
  return Ordered<ProcessorJob>{std::move(j), o};
}

// Brings the retained object up to date with the typed job. It must run before the object is
// printed, or changes to the job would not reach the text.
void ordered_processor_job_to_object(Ordered<ProcessorJob>& job) {
  json::Object fresh = order_processor_job_fields(job.value);
  // The fresh object has no member for an unset optional, so the merge below could not remove an
  // old one. Without these two erasures, a job whose error was cleared would still be stored with
  // it.
  if (!job.value.benchmark_id) job.retained.erase("benchmarkId");
  if (!job.value.error) job.retained.erase("error");
  // A job with no retained object, such as a newly created one, takes the fresh object whole and
  // so gets its member order.
  if (job.retained.empty()) {
    job.retained = std::move(fresh);
    return;
  }
  // Known members are replaced where they stand and new ones are added, while unknown members keep
  // their values.
  for (json::Member& m : fresh) job.retained.insert(std::move(m.key), std::move(m.value));
}

// Writes the object form, with the names that read_benchmark_run and read_benchmark_provider look
// up, so a run written here can be read back.
json::Object benchmark_run_to_object(const ProcessorBenchmarkRun& run) {
  json::Object o;
  o.push_back("id", run.id);
  o.push_back("trackId", run.track_id);
  o.push_back("sourceSha256", run.source_sha256);
  json::Array providers;
  for (const ProcessorBenchmarkProvider& p : run.providers) {
    json::Object po;
    po.push_back("id", p.id);
    po.push_back("name", p.name);
    po.push_back("version", p.version);
    po.push_back("capabilities", capabilities_to_json(p.capabilities));
    po.push_back("legalStatus", std::string(kLegalNames[static_cast<std::size_t>(p.legal_status)]));
    providers.emplace_back(std::move(po));
  }
  o.push_back("providers", json::Value(std::move(providers)));
  o.push_back("createdAt", json::Value::from_i64(run.created_at));
  o.push_back("updatedAt", json::Value::from_i64(run.updated_at));
  return o;
}

// The nulls are placeholders that fix which members are printed and in what order. The writer
// walks doc.top, so a document without them would come out as {} even if it held jobs.
ProcessorStoreDoc processor_store_doc_empty() {
  ProcessorStoreDoc doc;
  for (const char* k : {"version", "settings", "jobs", "results", "benchmarks"})
    doc.top.push_back(k, json::Value());
  return doc;
}

std::optional<ProcessorStoreDoc> parse_processor_store_doc(std::string_view bytes) {
  auto parsed = json::parse(bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  json::Object& top = parsed->as_object();
  ProcessorStoreDoc doc;

  const json::Value* version = top.find("version");
  if (version == nullptr || !version->is_number()) return std::nullopt;
  // Compared as a double, so 1 and 1.0 both pass while 1.5 and 3 are refused.
  if (const double v = version->to_double(); v != 1 && v != 2) return std::nullopt;

  json::Value* jobs = top.find("jobs");
  if (jobs == nullptr || !jobs->is_array()) return std::nullopt;
  doc.jobs.reserve(jobs->as_array().size());
  for (json::Value& e : jobs->as_array()) {
    if (!e.is_object()) return std::nullopt;
    auto job = ordered_processor_job_from_object(e.as_object());
    if (!job) return std::nullopt;
    doc.jobs.push_back(std::move(*job));
  }

  json::Value* results = top.find("results");
  if (results == nullptr || !results->is_array()) return std::nullopt;
  doc.results.reserve(results->as_array().size());
  for (json::Value& e : results->as_array()) {
    if (!e.is_object()) return std::nullopt;
    auto r = read_result(e.as_object());
    if (!r) return std::nullopt;
    // read_result has already copied what it needs, so the object can be moved out of the parsed
    // tree without a second copy.
    doc.results.push_back({std::move(*r), std::move(e.as_object())});
  }

  // Absent or null settings leave both objects empty, which is not an error.
  if (const json::Value* settings = optional_member(top, "settings")) {
    if (!settings_read(*settings)) return std::nullopt;
    if (settings->is_object()) {
      // The raw object is kept, not the typed map. The is_object test is needed because
      // settings_read also lets a null member through.
      if (auto* d = settings->as_object().find("defaults"); d && d->is_object())
        doc.defaults = d->as_object();
      if (auto* a = settings->as_object().find("acknowledgements"); a && a->is_object())
        doc.acknowledgements = a->as_object();
    }
  }

  // Benchmarks are optional, unlike jobs and results: an absent member leaves the list empty, but
  // a bad run inside the array still fails the parse.
  if (json::Value* runs = top.find("benchmarks"); runs && runs->is_array()) {
    for (json::Value& e : runs->as_array()) {
      if (!e.is_object()) return std::nullopt;
      auto run = read_benchmark_run(e.as_object());
      if (!run) return std::nullopt;
      doc.benchmarks.push_back({std::move(*run), std::move(e.as_object())});
    }
  }

  // The known members become placeholders the writer fills at their places.
  for (const char* k : {"version", "settings", "benchmarks", "jobs", "results"})
    top.insert(k, json::Value());
  // Moved last, because the pointers used above refer to values inside top. Unknown top-level
  // members travel along in it.
  doc.top = std::move(top);
  return doc;
}

// Takes the document by non-const reference because it refreshes the retained object of each job.
// The sequence of members comes from doc.top, and the known ones are filled in by name.
std::string processor_store_doc_to_text(ProcessorStoreDoc& doc) {
  // Only jobs are merged. A change to the typed value of a result or benchmark run does not show
  // in the text unless its retained object is changed too.
  for (Ordered<ProcessorJob>& job : doc.jobs) ordered_processor_job_to_object(job);
  json::Object settings;
  settings.push_back("defaults", json::Value(doc.defaults));
  settings.push_back("providers", json::Value(json::Array{}));
  settings.push_back("acknowledgements", json::Value(doc.acknowledgements));

  std::string out;
  // Only a size estimate to save reallocations; longer output still grows as needed.
  out.reserve(256 + doc.jobs.size() * 700 + doc.results.size() * 600);
  out += '{';
  bool first = true;
  for (const json::Member& m : doc.top) {
    out += first ? "\n " : ",\n ";
    first = false;
    json::write_string(out, m.key);
    out += ": ";
    if (m.key == "version") {
      // A document read as version 1 is therefore written as version 2.
      out += '2';
    } else if (m.key == "settings") {
      json::json_stringify_object(out, settings, 1, 1);
    } else if (m.key == "jobs") {
      write_array_of(out, doc.jobs.size(),
                     [&](std::size_t i) -> const json::Object& { return doc.jobs[i].retained; });
    } else if (m.key == "results") {
      write_array_of(out, doc.results.size(), [&](std::size_t i) -> const json::Object& {
        return doc.results[i].retained;
      });
    } else if (m.key == "benchmarks") {
      write_array_of(out, doc.benchmarks.size(), [&](std::size_t i) -> const json::Object& {
        return doc.benchmarks[i].retained;
      });
    } else {
      // Members this code does not know are printed from the value kept in doc.top, at their old
      // place.
      json::json_stringify_value(out, m.value, 1, 1);
    }
  }
  // If first is still true, doc.top had no members and the text is just {}.
  out += first ? "}" : "\n}";
  return out;
}

// The two parts fail differently: one unreadable default leaves the whole defaults map empty,
// while an unreadable acknowledgement is skipped on its own and the others are kept.
StoredSettings stored_settings_from_doc(const ProcessorStoreDoc& doc) {
  StoredSettings s;
  if (auto d = read_defaults(json::Value(doc.defaults))) s.defaults = std::move(*d);
  for (const json::Member& m : doc.acknowledgements) {
    if (auto a = read_acknowledgement(m.value)) s.acknowledgements.insert_or_assign(m.key, *a);
  }
  return s;
}

// Gives a new result its retained object, which is the part processor_store_doc_to_text prints.
// The view has to be a JSON object for as_object to apply.
Ordered<ProcessorResultRecord> stored_result_from_record(const ProcessorResultRecord& r) {
  json::Value v = pa::processor_result_view_to_value(r);
  return {r, std::move(v.as_object())};
}

}  // namespace vorel::processors
