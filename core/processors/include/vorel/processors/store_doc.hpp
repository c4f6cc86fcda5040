#pragma once

// The processor store document (`processor-jobs.json`) and its records: the
// analysis jobs, the stored results, the benchmark runs and the settings
// (default providers and acknowledgements).
//
// Beside every typed record the document keeps the JSON object the record
// was read from, so members this version does not know survive a load and a
// save at their places. A document is accepted or refused as a whole.
//
// Plain values: no identity, no threads; the store service owns the one
// document of a Core under its lock.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorel/json/value.hpp"
#include "vorel/processor_api/records.hpp"
#include "vorel/processor_api/values.hpp"

namespace vorel::processors {

using processor_api::ProcessorAcknowledgement;
using processor_api::ProcessorLegalStatus;
using processor_api::ProcessorResultRecord;
using Capability = processor_api::ProcessorAnalysisCapability;

enum class ProcessorJobStatus : std::uint8_t { Queued, Running, Done, Error, Cancelled };
std::string_view job_status_name(ProcessorJobStatus s);

struct ProcessorJob {
  std::string id;
  std::string track_id;
  std::vector<Capability> capabilities;  // in the job's order
  std::string plugin_id;
  std::string plugin_version;
  ProcessorJobStatus status = ProcessorJobStatus::Queued;
  std::uint32_t attempts = 0;  // starts so far
  double progress = 0;         // 0 to 1
  std::string source_sha256;   // digest of the audio when the job was made
  std::map<Capability, json::Object> config;  // per capability, bpm-detect first
  std::string config_hash;
  std::int64_t created_at = 0;  // ms since the Unix epoch
  std::int64_t updated_at = 0;
  std::optional<std::string> benchmark_id;
  std::optional<processor_api::ProcessorErrorV1> error;  // the last failure
};

// A typed record with the JSON object it was read from (empty for a record
// the program made).
template <class T>
struct Ordered {
  T value;
  json::Object retained;
};

// The job as the page sees it: no digest, no configuration; `error` before
// the timestamps, `benchmarkId` last.
json::Object processor_job_view(const ProcessorJob& job);
// The job's object in the fixed member order of a new job.
json::Object order_processor_job_fields(const ProcessorJob& job);
// None when a member is missing, of the wrong type, out of range, or names
// no status or capability.
std::optional<Ordered<ProcessorJob>> ordered_processor_job_from_object(const json::Object& o);
// Brings the retained object up to date with the job: known members take
// their new values in place, `benchmarkId` and `error` go when absent, new
// members are appended, unknown members stay.
void ordered_processor_job_to_object(Ordered<ProcessorJob>& job);

struct ProcessorBenchmarkProvider {
  std::string id;
  std::string name;
  std::string version;
  std::vector<Capability> capabilities;
  ProcessorLegalStatus legal_status = ProcessorLegalStatus::Unreviewed;
};

struct ProcessorBenchmarkRun {
  std::string id;
  std::string track_id;
  std::string source_sha256;
  std::vector<ProcessorBenchmarkProvider> providers;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

json::Object benchmark_run_to_object(const ProcessorBenchmarkRun& run);

struct StoredSettings {
  std::map<Capability, std::string> defaults;
  std::map<std::string, ProcessorAcknowledgement> acknowledgements;  // by id, byte order
};

struct ProcessorStoreDoc {
  // Unknown members with their values; the five known ones are placeholders
  // the writer replaces at their places.
  json::Object top;
  json::Object defaults;
  json::Object acknowledgements;
  std::vector<Ordered<ProcessorJob>> jobs;
  std::vector<Ordered<ProcessorResultRecord>> results;
  std::vector<Ordered<ProcessorBenchmarkRun>> benchmarks;
};

ProcessorStoreDoc processor_store_doc_empty();
// None when the bytes are not an acceptable document (no reason given).
std::optional<ProcessorStoreDoc> parse_processor_store_doc(std::string_view bytes);
// Indented by one space per level, numbers as ECMAScript prints them;
// brings every job's retained object up to date.
std::string processor_store_doc_to_text(ProcessorStoreDoc& doc);
StoredSettings stored_settings_from_doc(const ProcessorStoreDoc& doc);
Ordered<ProcessorResultRecord> stored_result_from_record(const ProcessorResultRecord& r);

// Readers shared with the benchmark export and the verbs.
std::optional<Capability> read_capability(const json::Value& v);
std::optional<ProcessorLegalStatus> read_legal_status(const json::Value& v);
json::Value capabilities_to_json(const std::vector<Capability>& caps);

}  // namespace vorel::processors
