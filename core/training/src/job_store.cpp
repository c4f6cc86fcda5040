/*
 * Converts the list of training jobs between its JSON document and records, and loads and saves
 * that document on disk. Loading checks the shape of the whole document before reading jobs one by
 * one, and a document that fails either step is moved aside and replaced by an empty one. Each
 * record keeps the JSON object it came from, and a save starts from that object and merges the
 * known fields over it. Helpers prepare jobs between runs: a running job found after a stop
 * becomes interrupted, and its active stage is queued again.
 */
#include "vorel/training/job_store.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <system_error>

#include "vorel/json/codec.hpp"
#include "vorel/json/json.hpp"
#include "vorel/json/ordered_record.hpp"
#include "vorel/storage/atomic.hpp"
#include "vorel/storage/diag_redact.hpp"
#include "vorel/storage/document.hpp"
#include "vorel/storage/store_file.hpp"

namespace vorel::training {
namespace {

using contract::TrainingJobView;

// The keys this code owns in a job object, in written order. ordered_training_job_fields walks
// this table, so a view field whose key is missing here is left out of the fields it returns.
constexpr std::array<std::string_view, 22> kJobKeys = {
    "id",        "name",       "trainingId", "version",    "claimToken",  "categories",
    "visibility", "folder",    "consent",    "stages",     "artifacts",   "status",
    "advanced",  "createdAt",  "updatedAt",  "folderPath", "scratchDir",  "vramTotalMb",
    "profiles",  "error",      "uploadedParts", "serverStatus"};

// 2^53 - 1: above this, a double can no longer tell every integer from its neighbour.
constexpr double kMaxSafe = 9007199254740991.0;

// The parser may hold a whole number in any of three kinds, so each is tested in its own type. As
// a double, 3.0 passes while 3.5, infinity and NaN fail.
bool is_safe_integer(const json::Value& v) {
  if (v.kind() == json::Kind::U64) return v.as_u64() <= 9007199254740991ull;
  if (v.kind() == json::Kind::I64) {
    std::int64_t i = v.as_i64();
    return i >= -9007199254740991ll && i <= 9007199254740991ll;
  }
  if (v.kind() == json::Kind::F64) {
    double d = v.as_f64();
    return std::isfinite(d) && std::trunc(d) == d && std::fabs(d) <= kMaxSafe;
  }
  return false;
}

// A null pointer gives false, so callers can pass the result of find() directly and a missing key
// fails like a wrong value.
bool is_string_in(const json::Value* v, std::initializer_list<std::string_view> texts) {
  if (v == nullptr || !v->is_string()) return false;
  for (std::string_view t : texts)
    if (v->as_string() == t) return true;
  return false;
}

bool is_number(const json::Value* v) { return v != nullptr && v->is_number(); }
bool is_string(const json::Value* v) { return v != nullptr && v->is_string(); }

// Checks the required members only; the optional vramTotalMb and uploadedParts are checked later
// in read_job. One job that fails here makes the whole document unacceptable.
bool job_acceptable(const json::Value& jv) {
  if (!jv.is_object()) return false;
  const json::Object& job = jv.as_object();
  for (std::string_view k : {"id", "name", "trainingId", "claimToken", "folderPath", "scratchDir"})
    if (!is_string(job.find(k))) return false;
  const json::Value* version = job.find("version");
  if (version == nullptr || !is_safe_integer(*version)) return false;
  const json::Value* categories = job.find("categories");
  if (categories == nullptr || !categories->is_array()) return false;
  for (const json::Value& c : categories->as_array())
    if (!is_string_in(&c, {"texture", "groove"})) return false;
  if (!is_string_in(job.find("status"), {"running", "interrupted", "awaiting-upload", "uploading",
                                         "live", "saved", "failed", "cancelled"}))
    return false;
  const json::Value* stages = job.find("stages");
  if (stages == nullptr || !stages->is_array()) return false;
  for (const json::Value& s : stages->as_array()) {
    if (!s.is_object()) return false;
    const json::Object& so = s.as_object();
    if (!is_string(so.find("name"))) return false;
    if (!is_string_in(so.find("status"), {"queued", "active", "done", "failed", "skipped"}))
      return false;
    if (!is_number(so.find("percent"))) return false;
  }
  const json::Value* artifacts = job.find("artifacts");
  if (artifacts == nullptr || !artifacts->is_array()) return false;
  const json::Value* consent = job.find("consent");
  if (consent == nullptr || !consent->is_object()) return false;
  const json::Value* ack = consent->as_object().find("publicUploadAcknowledgedAt");
  // The key must be present even for a private training, where its value may be null.
  if (ack == nullptr) return false;
  // A missing visibility counts as community. So a null acknowledgement passes with "private" but
  // fails with "community" or with no visibility at all, because a public upload needs a recorded
  // time.
  const json::Value* visibility = job.find("visibility");
  if (visibility != nullptr && is_string_in(visibility, {"private"})) {
    if (!ack->is_number() && !ack->is_null()) return false;
  } else if (visibility == nullptr || is_string_in(visibility, {"community"})) {
    if (!ack->is_number()) return false;
  } else {
    return false;
  }
  if (!is_number(consent->as_object().find("rightsAttestedAt"))) return false;
  return is_number(job.find("createdAt")) && is_number(job.find("updatedAt"));
}

// Builds a record from one job object, or returns the text of the first problem. The caller has
// already run job_acceptable, but the reads here still report their own errors.
std::expected<TrainingJobRecord, std::string> read_job(const json::Object& job) {
  TrainingJobRecord r;
  // Returns an error text on failure and nothing on success, so a true `e` at the calls below
  // means the read failed.
  auto own_string = [&](std::string_view key, std::string& out) -> std::optional<std::string> {
    const json::Value* v = job.find(key);
    if (v == nullptr) return "missing field `" + std::string(key) + "`";
    if (!v->is_string()) return json::invalid_type_of(*v, "a string");
    out = v->as_string();
    return std::nullopt;
  };
  // Read before the other fields so that the token is registered as a secret even when a later
  // field makes this job fail.
  if (auto e = own_string("claimToken", r.claim_token)) return std::unexpected(*e);
  // A stored claim token is a live secret: it never reaches a log line or a
  // diagnostics bundle.
  (void)storage::SecretRegistry::hold(r.claim_token);
  if (auto e = own_string("folderPath", r.folder_path)) return std::unexpected(*e);
  if (auto e = own_string("scratchDir", r.scratch_dir)) return std::unexpected(*e);
  // Three states are kept apart: no key leaves the outer optional empty, null sets it around an
  // empty inner one, and a number fills both. Writing the record back relies on this difference.
  if (const json::Value* vram = job.find("vramTotalMb")) {
    if (vram->is_null()) {
      r.vram_total_mb = std::optional<double>();
    } else if (vram->is_number()) {
      r.vram_total_mb = std::optional<double>(vram->to_double());
    } else {
      return std::unexpected(json::invalid_type_of(*vram, "f64"));
    }
  }
  // A null here is read as if the key were absent.
  if (const json::Value* parts = job.find("uploadedParts"); parts != nullptr && !parts->is_null()) {
    if (!parts->is_object()) return std::unexpected(json::invalid_type_of(*parts, "a map"));
    r.uploaded_parts = parts->as_object();
  }
  auto view = contract::read_training_job_view(job);
  if (!view) return std::unexpected(view.error());
  r.view = std::move(*view);
  // The complete source object is kept, including members outside kJobKeys, as the base for the
  // next write.
  r.preserved = job;
  return r;
}

// The record's known keys, in the stored table's order.
json::Object ordered_training_job_fields(const TrainingJobRecord& record) {
  // Works on a copy, because the numbers are made finite first (JSON has no NaN or infinity) and
  // the fields are then moved out one by one.
  TrainingJobView view = record.view;
  contract::make_training_numbers_finite(view);
  json::Value written = json::to_value(view);
  json::Object& v = written.as_object();
  json::Object out;
  out.reserve(kJobKeys.size());
  for (std::string_view key : kJobKeys) {
    if (key == "claimToken") {
      out.push_back(std::string(key), json::Value(record.claim_token));
    } else if (key == "folderPath") {
      out.push_back(std::string(key), json::Value(record.folder_path));
    } else if (key == "scratchDir") {
      out.push_back(std::string(key), json::Value(record.scratch_dir));
    } else if (key == "vramTotalMb") {
      // The outer optional decides whether the key is written at all, the inner one whether it
      // carries a number.
      if (record.vram_total_mb) {
        json::Value n;
        if (*record.vram_total_mb) n = json::Codec<double>::to_value(**record.vram_total_mb, json::kEcmaNumber);
        out.push_back(std::string(key), std::move(n));
      }
    } else if (key == "uploadedParts") {
      if (record.uploaded_parts) out.push_back(std::string(key), json::Value(*record.uploaded_parts));
    } else if (json::Value* field = v.find(key)) {
      out.push_back(std::string(key), std::move(*field));
    }
  }
  return out;
}

}  // namespace

std::span<const std::string_view> training_job_keys() { return kJobKeys; }

// The version is compared as a double, so both 1 and 1.0 are accepted. An empty jobs list passes.
bool training_document_acceptable(const json::Value& doc) {
  if (!doc.is_object()) return false;
  const json::Value* version = doc.as_object().find("version");
  if (version == nullptr || !version->is_number() || version->to_double() != 1.0) return false;
  const json::Value* jobs = doc.as_object().find("jobs");
  if (jobs == nullptr || !jobs->is_array()) return false;
  for (const json::Value& job : jobs->as_array())
    if (!job_acceptable(job)) return false;
  return true;
}

std::expected<TrainingDocument, std::string> parse_training_document(const json::Value& doc) {
  // This check must come first: the lookups of "version" and "jobs" below are dereferenced without
  // a null test.
  if (!training_document_acceptable(doc)) return std::unexpected("the document is not acceptable");
  const json::Object& o = doc.as_object();
  auto version = json::from_value<std::uint8_t>(*o.find("version"));
  if (!version) return std::unexpected(version.error().text());
  TrainingDocument out;
  out.version = *version;
  for (const json::Value& job : o.find("jobs")->as_array()) {
    auto record = read_job(job.as_object());
    if (!record) return std::unexpected(record.error());
    out.jobs.push_back(std::move(*record));
  }
  return out;
}

json::Object training_job_to_value(const TrainingJobRecord& record) {
  json::Object base = record.preserved;
  // The known fields always form an object, so the merge cannot fail.
  (void)json::merge_owned_members(base, json::Value(ordered_training_job_fields(record)), kJobKeys);
  return base;
}

// The size limit applies to the finished text. load() reads with the same limit and sets a file
// that is too large aside, so refusing it here keeps the last saved document in use.
std::expected<std::string, TrainingError> encode_training_document(const TrainingDocument& doc) {
  json::Array jobs;
  jobs.reserve(doc.jobs.size());
  for (const TrainingJobRecord& r : doc.jobs) jobs.emplace_back(training_job_to_value(r));
  json::Object top;
  top.push_back("version", json::Value(static_cast<std::uint64_t>(doc.version)));
  top.push_back("jobs", json::Value(std::move(jobs)));
  std::string text = json::json_to_indented_string(json::Value(std::move(top)), 1);
  if (text.size() > kTrainingStoreCap)
    return std::unexpected(TrainingError::message(std::string(kTrainingStoreCapText)));
  return text;
}

// Writes each record's current known fields into its preserved object, from which
// training_job_to_value starts.
void refresh_preserved_objects(std::vector<TrainingJobRecord>& jobs) {
  for (TrainingJobRecord& r : jobs) {
    for (json::Member& m : ordered_training_job_fields(r)) r.preserved.insert(std::move(m.key), std::move(m.value));
  }
}

// Changes only jobs stored as running; an uploading job is left alone, since resumable_upload_jobs
// picks it up. A stage that stood active at 40 percent goes back to queued at 0, while finished
// stages stay done and are passed over by a later run. Returns true when at least one job changed.
bool mark_interrupted_training_jobs(std::vector<TrainingJobRecord>& jobs) {
  bool any = false;
  for (TrainingJobRecord& r : jobs) {
    if (r.view.status != contract::TrainingJobStatus::Running) continue;
    any = true;
    r.view.status = contract::TrainingJobStatus::Interrupted;
    r.view.error = std::string(kInterruptedJobText);
    for (contract::TrainingStageRecord& s : r.view.stages) {
      if (s.status != contract::TrainingStageStatus::Active) continue;
      s.status = contract::TrainingStageStatus::Queued;
      s.percent = 0;
      s.detail = std::string(kInterruptedStageDetail);
    }
  }
  return any;
}

// Sets only the name; the other members keep the defaults of the record type.
std::vector<contract::TrainingStageRecord> new_training_stage_list(
    std::span<const contract::TrainingStageName> names) {
  std::vector<contract::TrainingStageRecord> out;
  out.reserve(names.size());
  for (contract::TrainingStageName n : names) {
    contract::TrainingStageRecord s;
    s.name = n;
    out.push_back(std::move(s));
  }
  return out;
}

// "tr-" and 16 lower-case hex digits make 19 characters; upper-case digits are refused. The length
// test comes first, so the substr below stays in range.
bool is_valid_training_id(std::string_view id) {
  if (id.size() != 19 || !id.starts_with("tr-")) return false;
  for (char c : id.substr(3))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

namespace {
class RealTrainingFiles final : public TrainingFiles {
 public:
  std::expected<void, storage::IoError> write_atomic(const std::filesystem::path& target,
                                                     std::string_view bytes) override {
    storage::AtomicWriteOptions options;
    // The document holds claim tokens, so only the file's owner may read or write it.
    options.mode = 0600;
    options.unique = true;
    options.sync = true;
    return storage::write_file_atomic_blocking(target, bytes, options);
  }
};
}  // namespace

std::shared_ptr<TrainingFiles> real_training_files() {
  static const std::shared_ptr<TrainingFiles> files = std::make_shared<RealTrainingFiles>();
  return files;
}

FileTrainingDocumentStore::FileTrainingDocumentStore(std::filesystem::path jobs_json,
                                                     std::shared_ptr<TrainingFiles> files)
    : path_(std::move(jobs_json)), files_(std::move(files)) {}

// Has three kinds of result. With no stored text it returns an empty document, a refused document
// is quarantined and replaced by an empty one, and other read failures are returned as errors with
// the file left in place.
std::expected<LoadedTrainingDocument, std::string> FileTrainingDocumentStore::load() {
  const std::string prefix = "could not read jobs.json: ";
  auto text = storage::read_store_file(path_, kTrainingStoreCap);
  bool refused = false;
  if (!text) {
    // Only an oversized file is treated like a corrupt one. Another read error may pass, so the
    // file must not be moved or replaced because of it.
    if (text.error().kind != storage::StoreReadError::Kind::TooLarge)
      return std::unexpected(prefix + text.error().text());
    refused = true;
  } else if (!text->has_value()) {
    return LoadedTrainingDocument{};
  } else {
    auto parsed = json::parse(**text);
    if (!parsed) {
      refused = true;
    } else {
      auto doc = parse_training_document(*parsed);
      if (!doc) {
        refused = true;
      } else {
        return LoadedTrainingDocument{std::move(*doc), false};
      }
    }
  }
  (void)refused;
  // Refused: keep it under a stamped name; if that fails, nothing may later
  // save over it, so the load fails instead.
  auto moved = storage::quarantine_corrupt(path_);
  if (!moved) return std::unexpected(prefix + moved.error().text());
  // The flag tells the caller that this empty document stands in for a refused one.
  return LoadedTrainingDocument{TrainingDocument{}, true};
}

std::expected<void, TrainingError> FileTrainingDocumentStore::save(const TrainingDocument& doc) {
  // Encoded before the lock and before anything on disk changes, so a document over the limit
  // leaves the stored file as it was.
  auto text = encode_training_document(doc);
  if (!text) return std::unexpected(std::move(text.error()));
  // Held until the write ends, so two saves through this object cannot overlap.
  std::lock_guard lock(save_mutex_);
  const std::filesystem::path folder = path_.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    // The error is dropped because the mkdir below fails in turn if the parent is missing, and
    // that failure is reported.
    std::filesystem::create_directories(folder.parent_path(), ec);
    // An existing folder is fine. The chmod that follows matters for that case, since mkdir's mode
    // applies only to a folder it creates.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected(TrainingError::io(storage::io_error_from_errno(errno).text()));
    ::chmod(folder.c_str(), 0700);
  }
  auto written = files_->write_atomic(path_, *text);
  if (!written) return std::unexpected(TrainingError::io(written.error().text()));
  return {};
}

}  // namespace vorel::training
