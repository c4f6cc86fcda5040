#pragma once

// Analysis results that sibling applications post back for a track
// (verb "analysis.result"): the posted record, its reader and checks, the
// stored record and the store that keeps each result as two files under
// <data>/taqen/analysis/<trackId>/: "<recordId>.data.json" (the tool's data,
// compact JSON) and "<recordId>.json" (the record, compact JSON), the data
// file written and synced before the record file.
//
// The store keeps no state besides its root; its functions block on file
// input and output, so callers on the runtime run them on the blocking pool.
// Concurrent calls are safe; two overlapping stores of one hand-off may both
// write, and later lookups return the earlier record.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorel/json/codec.hpp"
#include "vorel/json/record.hpp"
#include "vorel/storage/io_error.hpp"

namespace vorel::library {

// A JSON value held as its compact text (the tool's own data).
struct RawJsonText {
  std::string text;
};

}  // namespace vorel::library

template <>
struct vorel::json::Codec<vorel::library::RawJsonText> {
  static constexpr bool optional = false;
  static Value to_value(const vorel::library::RawJsonText& v, unsigned flags);
  static bool read_text(TextReader& r, vorel::library::RawJsonText& out, unsigned flags);
  static bool read_value(const Value& v, vorel::library::RawJsonText& out, unsigned flags,
                         Error& err);
};

namespace vorel::library {

struct ToolRef {
  std::string id;
  std::string version;
  friend bool operator==(const ToolRef&, const ToolRef&) = default;
};
constexpr auto json_record(std::type_identity<ToolRef>) {
  using namespace vorel::json;
  return record<ToolRef>("ToolRef", field("id", &ToolRef::id),
                         field("version", &ToolRef::version));
}

struct AnalysisSummary {
  std::optional<double> lufs_integrated;
  std::optional<double> true_peak_dbtp;
  std::optional<double> lra;
  std::optional<double> bpm;
  std::optional<std::string> key;
  std::optional<bool> clipping;
  friend bool operator==(const AnalysisSummary&, const AnalysisSummary&) = default;
};
constexpr auto json_record(std::type_identity<AnalysisSummary>) {
  using namespace vorel::json;
  using R = AnalysisSummary;
  return record<R>("AnalysisSummary", field("lufsIntegrated", &R::lufs_integrated),
                   field("truePeakDbtp", &R::true_peak_dbtp), field("lra", &R::lra),
                   field("bpm", &R::bpm), field("key", &R::key), field("clipping", &R::clipping));
}

struct AnalysisPayload {
  std::string schema;
  RawJsonText data;
};
constexpr auto json_record(std::type_identity<AnalysisPayload>) {
  using namespace vorel::json;
  return record<AnalysisPayload>("AnalysisPayload", field("schema", &AnalysisPayload::schema),
                                 field("data", &AnalysisPayload::data));
}

struct AnalysisReport {
  std::string markdown;
};
constexpr auto json_record(std::type_identity<AnalysisReport>) {
  using namespace vorel::json;
  return record<AnalysisReport>("AnalysisReport", field("markdown", &AnalysisReport::markdown));
}

// A posted result.
struct AnalysisResult {
  std::uint64_t v = 0;
  std::string handoff_id;
  std::optional<std::string> correlation_id;
  std::string sent_at;
  std::string ref;  // "vorel:track:<trackId>"
  std::optional<std::string> source_sha256;
  ToolRef tool;
  AnalysisSummary summary;
  AnalysisPayload analysis;
  std::optional<AnalysisReport> report;
};
constexpr auto json_record(std::type_identity<AnalysisResult>) {
  using namespace vorel::json;
  using R = AnalysisResult;
  return record<R>("AnalysisResult", field("v", &R::v), field("handoffId", &R::handoff_id),
                   field("correlationId", &R::correlation_id), field("sentAt", &R::sent_at),
                   field("ref", &R::ref), field("sourceSha256", &R::source_sha256),
                   field("tool", &R::tool), field("summary", &R::summary, kMayBeLeftOff),
                   field("analysis", &R::analysis), field("report", &R::report))
      .no_array_form();
}

// A stored result (the record file).
struct ExternalAnalysisRecord {
  std::string record_id;
  std::string track_id;
  double received_at = 0;  // ms since 1970, whole
  std::string handoff_id;
  std::optional<std::string> correlation_id;
  std::string sent_at;
  std::optional<std::string> source_sha256;
  ToolRef tool;
  AnalysisSummary summary;
  std::string analysis_schema;
  std::uint64_t data_bytes = 0;
  std::optional<std::string> report_markdown;
  friend bool operator==(const ExternalAnalysisRecord&, const ExternalAnalysisRecord&) = default;
};
constexpr auto json_record(std::type_identity<ExternalAnalysisRecord>) {
  using namespace vorel::json;
  using R = ExternalAnalysisRecord;
  return record<R>("ExternalAnalysisRecord", field("recordId", &R::record_id),
                   field("trackId", &R::track_id), field("receivedAt", &R::received_at),
                   field("handoffId", &R::handoff_id),
                   field("correlationId", &R::correlation_id, kNullWhenAbsent),
                   field("sentAt", &R::sent_at),
                   field("sourceSha256", &R::source_sha256, kNullWhenAbsent),
                   field("tool", &R::tool), field("summary", &R::summary),
                   field("analysisSchema", &R::analysis_schema),
                   field("dataBytes", &R::data_bytes),
                   field("reportMarkdown", &R::report_markdown, kNullWhenAbsent));
}

struct ExternalAnalysisError {
  enum class Kind { NotFound, BadRequest, UnsupportedVersion, Storage };
  Kind kind = Kind::NotFound;
  std::string message;    // NotFound, BadRequest
  std::uint64_t v = 0;    // UnsupportedVersion
  storage::IoError cause; // Storage
  // The display text ("external analysis storage failed" for Storage).
  std::string text() const;
  // "not_found", "bad_request", "api_version_unsupported", "io".
  std::string code() const;
};

inline constexpr std::uint64_t kMaxAnalysisDataBytes = 4 * 1024 * 1024;
inline constexpr std::uint64_t kMaxReportMarkdownBytes = 256 * 1024;

// The version first, then the whole record.
std::expected<AnalysisResult, ExternalAnalysisError> read_analysis_result(std::string_view body);
std::expected<void, ExternalAnalysisError> check_analysis_result(std::string_view track_id,
                                                                 const AnalysisResult& result);

std::string write_external_analysis_record(const ExternalAnalysisRecord& record);
std::expected<ExternalAnalysisRecord, json::Error> read_external_analysis_record(
    std::string_view text);
std::expected<ToolRef, json::Error> read_tool_ref(std::string_view text);
json::Value tool_ref_to_value(const ToolRef& t);
json::Value analysis_summary_to_value(const AnalysisSummary& s);

struct ExternalAnalysisStore {
  std::filesystem::path root;  // <data>/taqen/analysis
};

struct LibraryService;
// Puts a store at `root` into the service's slot (only with a sibling link).
void attach_external_analysis_store(LibraryService& service, std::filesystem::path root);
// The attached store, or Storage "external analysis store is not attached".
std::expected<std::shared_ptr<ExternalAnalysisStore>, ExternalAnalysisError>
attached_external_analysis_store(LibraryService& service);

std::filesystem::path external_analysis_dir(const std::filesystem::path& data_dir);
// root/<trackId>, or NotFound "Vorel no longer has this track".
std::expected<std::filesystem::path, ExternalAnalysisError> external_analysis_track_dir(
    const ExternalAnalysisStore& store, std::string_view track_id);
// Checks, then returns the earliest record of the same hand-off, or writes a
// new one (data file, then record file, each synced).
std::expected<ExternalAnalysisRecord, ExternalAnalysisError> external_analysis_store(
    const ExternalAnalysisStore& store, std::string_view track_id, AnalysisResult result);
// The record file <recordId>.json of a track folder, read whole: NotFound
// "analysis result not found" when it does not exist or is not a readable
// record, Storage with the cause for any other failure to open or read it.
std::expected<ExternalAnalysisRecord, ExternalAnalysisError> read_analysis_record_file(
    const std::filesystem::path& track_dir, std::string_view record_id);
// Readable records of the track, by receivedAt then recordId; a record file
// that read_analysis_record_file refuses is left out.
std::expected<std::vector<ExternalAnalysisRecord>, ExternalAnalysisError>
list_track_analysis_records(const ExternalAnalysisStore& store, std::string_view track_id);
// Deletes root/<trackId>; a missing folder counts as deleted.
std::expected<void, ExternalAnalysisError> remove_track_external_analyses(
    const ExternalAnalysisStore& store, std::string_view track_id);
// The removal's last step: deletes the folder, logging "external analysis
// cleanup deferred" with trackId and code on failure. Never fails.
void cleanup_track_external_analyses(const ExternalAnalysisStore& store, std::string_view track_id);

}  // namespace vorel::library
