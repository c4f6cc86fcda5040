/*
 * Accepts analysis results posted for a track by outside tools and keeps them as files, one
 * directory per track. A body passes through read_analysis_result and check_analysis_result before
 * external_analysis_store writes it as a data file plus a small record. Listing, storing and
 * removing all get the directory from external_analysis_track_dir, which refuses invalid track
 * ids. The handoff id makes storing repeatable: a second post with the same id returns the first
 * record. The service holds the store behind a mutex, and callers take a shared pointer to it.
 */
#include "vorel/library/external_analysis.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <iterator>
#include <system_error>

#include "vorel/json/json.hpp"
#include "vorel/json/text_reader.hpp"
#include "vorel/json/utf8.hpp"
#include "vorel/library/ids.hpp"
#include "vorel/library/service.hpp"
#include "vorel/storage/atomic.hpp"
#include "vorel/storage/io_error.hpp"
#include "vorel/storage/log.hpp"
#include "vorel/storage/regular_file.hpp"

namespace fs = std::filesystem;

// Text that does not parse gives a default-made Value instead of an error, as this function has no
// way to report one.
vorel::json::Value vorel::json::Codec<vorel::library::RawJsonText>::to_value(
    const vorel::library::RawJsonText& v, unsigned) {
  auto parsed = vorel::json::parse(v.text);
  return parsed ? std::move(*parsed) : vorel::json::Value();
}

bool vorel::json::Codec<vorel::library::RawJsonText>::read_text(TextReader& r,
                                                               vorel::library::RawJsonText& out,
                                                               unsigned) {
  // The body reaches the reader in compact form, so the compact text of the
  // value is the text as posted.
  Value v;
  if (!r.parse_value(v)) return false;
  out.text = to_compact_string(v);
  return true;
}

// Does not refuse: whatever value is there is kept as compact text, and its size is judged later
// in check_analysis_result.
bool vorel::json::Codec<vorel::library::RawJsonText>::read_value(const Value& v,
                                                                vorel::library::RawJsonText& out,
                                                                unsigned, Error&) {
  out.text = to_compact_string(v);
  return true;
}

namespace vorel::library {

namespace {

constexpr std::string_view kLogTarget = "vorel::library::external_analysis";
constexpr std::string_view kNoTrack = "Vorel no longer has this track";

ExternalAnalysisError not_found(std::string message) {
  return ExternalAnalysisError{ExternalAnalysisError::Kind::NotFound, std::move(message), 0, {}};
}
ExternalAnalysisError bad_request(std::string message) {
  return ExternalAnalysisError{ExternalAnalysisError::Kind::BadRequest, std::move(message), 0, {}};
}
// The message stays empty, since text() gives a fixed sentence for storage failures; the cause
// travels in the last member.
ExternalAnalysisError storage_error(storage::IoError cause) {
  return ExternalAnalysisError{ExternalAnalysisError::Kind::Storage, {}, 0, std::move(cause)};
}
ExternalAnalysisError storage_error(const std::error_code& ec) {
  return storage_error(storage::IoError{ec, ec.message()});
}

// Only Unicode White_Space characters (or nothing).
bool is_blank(std::string_view s) {
  // Steps by decoded characters, not bytes, because white space can be longer than one byte:
  // U+3000 takes three in UTF-8. An empty string never enters the loop and counts as blank.
  for (std::size_t i = 0; i < s.size();) {
    json::Utf8Char c = json::decode_utf8(s, i);
    char32_t cp = c.cp;
    bool ws = (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 ||
              cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
              cp == 0x202F || cp == 0x205F || cp == 0x3000;
    if (!ws) return false;
    i += c.size;
  }
  return true;
}

// Reads just the version ahead of the full result. The member is optional so that a missing
// version gets its own message.
struct VersionProbe {
  std::optional<json::Value> v;
};
constexpr auto json_record(std::type_identity<VersionProbe>) {
  using namespace vorel::json;
  return record<VersionProbe>("VersionProbe", field("v", &VersionProbe::v)).no_array_form();
}

}  // namespace

// The storage text leaves out the cause, so paths and system messages held there do not reach
// whoever is shown this text.
std::string ExternalAnalysisError::text() const {
  switch (kind) {
    case Kind::NotFound:
    case Kind::BadRequest:
      return message;
    case Kind::UnsupportedVersion:
      return "analysis.result version " + std::to_string(v) + " is not supported";
    case Kind::Storage:
      return "external analysis storage failed";
  }
  return message;
}

std::string ExternalAnalysisError::code() const {
  switch (kind) {
    case Kind::NotFound:
      return "not_found";
    case Kind::BadRequest:
      return "bad_request";
    case Kind::UnsupportedVersion:
      return "api_version_unsupported";
    case Kind::Storage:
      return "io";
  }
  return "io";
}

// Reads the body twice: first only for its version, then in full. A body of version 2 with a
// different shape is therefore reported as unsupported and not as malformed.
std::expected<AnalysisResult, ExternalAnalysisError> read_analysis_result(std::string_view body) {
  auto probe = json::from_json_text<VersionProbe>(body);
  if (!probe) return std::unexpected(bad_request("analysis.result is not JSON: " + probe.error().text()));
  // Only a value held as an unsigned integer passes, which as_u64 below relies on. A missing
  // version and one such as "1" in quotes get the same message.
  if (!probe->v || probe->v->kind() != json::Kind::U64) {
    return std::unexpected(bad_request("analysis.result needs a numeric v"));
  }
  std::uint64_t v = probe->v->as_u64();
  if (v != 1) {
    return std::unexpected(
        ExternalAnalysisError{ExternalAnalysisError::Kind::UnsupportedVersion, {}, v, {}});
  }
  auto result = json::from_json_text<AnalysisResult>(body);
  if (!result) {
    return std::unexpected(bad_request("analysis.result is malformed: " + result.error().text()));
  }
  return std::move(*result);
}

// The version is tested here too, because a result may have been built without
// read_analysis_result. Sizes are tested last, and a size exactly at its limit still passes.
std::expected<void, ExternalAnalysisError> check_analysis_result(std::string_view track_id,
                                                                 const AnalysisResult& r) {
  if (r.v != 1) {
    return std::unexpected(
        ExternalAnalysisError{ExternalAnalysisError::Kind::UnsupportedVersion, {}, r.v, {}});
  }
  if (!is_valid_library_id(track_id)) return std::unexpected(not_found(std::string(kNoTrack)));
  // "vorel:track:" is 12 bytes long, so for track "abc" the reference must be the 15 bytes
  // "vorel:track:abc". The length test comes first, which also keeps substr(12) within the string.
  // A reference to another track is answered as not found.
  if (r.ref.size() != 12 + track_id.size() || !r.ref.starts_with("vorel:track:") ||
      std::string_view(r.ref).substr(12) != track_id) {
    return std::unexpected(not_found(std::string(kNoTrack)));
  }
  // The handoff id must have visible content because external_analysis_store uses it to recognise
  // a repeated post.
  if (is_blank(r.handoff_id)) return std::unexpected(bad_request("analysis.result needs a handoffId"));
  if (is_blank(r.analysis.schema)) return std::unexpected(bad_request("analysis.schema is required"));
  if (r.analysis.data.text.size() > kMaxAnalysisDataBytes) {
    return std::unexpected(bad_request("analysis.data is " +
                                       std::to_string(r.analysis.data.text.size()) +
                                       " bytes; the limit is 4 MiB"));
  }
  if (r.report && r.report->markdown.size() > kMaxReportMarkdownBytes) {
    return std::unexpected(bad_request("report.markdown is over the 256 KiB limit"));
  }
  return {};
}

std::string write_external_analysis_record(const ExternalAnalysisRecord& record) {
  return json::to_compact_json(record);
}

std::expected<ExternalAnalysisRecord, json::Error> read_external_analysis_record(
    std::string_view text) {
  return json::from_json_text<ExternalAnalysisRecord>(text);
}

std::expected<ToolRef, json::Error> read_tool_ref(std::string_view text) {
  return json::from_json_text<ToolRef>(text);
}

json::Value tool_ref_to_value(const ToolRef& t) {
  return json::to_value(t);
}

json::Value analysis_summary_to_value(const AnalysisSummary& s) {
  return json::to_value(s);
}

fs::path external_analysis_dir(const fs::path& data_dir) {
  return data_dir / "taqen" / "analysis";
}

// The id becomes a directory name, so it is checked before it is joined to the root. The directory
// itself need not exist yet.
std::expected<fs::path, ExternalAnalysisError> external_analysis_track_dir(
    const ExternalAnalysisStore& store, std::string_view track_id) {
  if (!is_valid_library_id(track_id)) return std::unexpected(not_found(std::string(kNoTrack)));
  return store.root / std::string(track_id);
}

// The record id is joined to the path as given, so callers check it first, as the listing does. A
// file that opens but does not hold a record is reported as not found, the same as a missing one.
std::expected<ExternalAnalysisRecord, ExternalAnalysisError> read_analysis_record_file(
    const fs::path& track_dir, std::string_view record_id) {
  const fs::path file = track_dir / (std::string(record_id) + ".json");
  auto opened = storage::open_regular_file(file, storage::LinkRule::Follow);
  if (!opened) {
    if (opened.error().is_not_found())
      return std::unexpected(not_found("analysis result not found"));
    return std::unexpected(storage_error(std::move(opened.error())));
  }
  std::string text;
  char buf[65536];
  // One read may return less than the file holds, so the loop goes on until 0 marks the end. An
  // interrupted read is simply tried again.
  for (;;) {
    const ssize_t n = ::read(opened->fd(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(storage_error(storage::io_error_from_errno(errno)));
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  auto record = read_external_analysis_record(text);
  if (!record) return std::unexpected(not_found("analysis result not found"));
  return std::move(*record);
}

// Returns the readable records of a track, oldest first. external_analysis_store relies on it to
// find a handoff that was stored before.
std::expected<std::vector<ExternalAnalysisRecord>, ExternalAnalysisError>
list_track_analysis_records(const ExternalAnalysisStore& store, std::string_view track_id) {
  auto dir = external_analysis_track_dir(store, track_id);
  if (!dir) return std::unexpected(dir.error());
  std::vector<ExternalAnalysisRecord> out;
  std::error_code ec;
  fs::directory_iterator it(*dir, ec);
  if (ec) {
    // The directory is created with the first stored result, so a missing one means no results and
    // not a failure.
    if (ec == std::errc::no_such_file_or_directory) return out;
    return std::unexpected(storage_error(ec));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(storage_error(ec));
    std::string name = it->path().filename().string();
    // Data files end in ".json" too: "x.data.json" gives the id "x.data". The id check and then
    // the record reader decide what is taken as a record.
    if (!name.ends_with(".json")) continue;
    std::string id = name.substr(0, name.size() - 5);
    if (!is_valid_library_id(id)) continue;
    // A record that cannot be read (gone meanwhile, an I/O failure, not a
    // record) does not stop the listing: the others still count.
    auto rec = read_analysis_record_file(*dir, id);
    if (rec) out.push_back(std::move(*rec));
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops without
  // reaching its own check. Without this one, a listing cut short would pass as complete.
  if (ec) return std::unexpected(storage_error(ec));
  // Ordered by arrival time, with the record id deciding between equal times, so the result does
  // not depend on the order in which the directory yields its entries.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    auto ord = std::strong_order(a.received_at, b.received_at);
    if (ord != 0) return ord < 0;
    return a.record_id < b.record_id;
  });
  return out;
}

// Checks, looks for an earlier record of the same handoff, then writes. The result is taken by
// value because most of its strings are moved into the record.
std::expected<ExternalAnalysisRecord, ExternalAnalysisError> external_analysis_store(
    const ExternalAnalysisStore& store, std::string_view track_id, AnalysisResult result) {
  if (auto checked = check_analysis_result(track_id, result); !checked) {
    return std::unexpected(checked.error());
  }
  auto dir = external_analysis_track_dir(store, track_id);
  if (!dir) return std::unexpected(dir.error());
  auto listed = list_track_analysis_records(store, track_id);
  if (!listed) return std::unexpected(listed.error());
  for (auto& r : *listed) {
    // A repeated post gets the stored record back, even if its data differs from the first;
    // nothing is written.
    if (r.handoff_id == result.handoff_id) return std::move(r);
  }
  double now_ms = std::floor(system_now_ms());
  // Written as a negation so that NaN is caught as well: every comparison with NaN is false, so it
  // becomes 0, like a clock before the epoch.
  if (!(now_ms >= 0)) now_ms = 0;
  ExternalAnalysisRecord rec;
  // Uses the same instant as received_at, so the id and the record agree on the time.
  rec.record_id = new_library_id(now_ms, library_random_bytes(16));
  rec.track_id = std::string(track_id);
  rec.received_at = now_ms;
  rec.handoff_id = result.handoff_id;
  rec.correlation_id = std::move(result.correlation_id);
  rec.sent_at = std::move(result.sent_at);
  rec.source_sha256 = std::move(result.source_sha256);
  rec.tool = std::move(result.tool);
  rec.summary = std::move(result.summary);
  rec.analysis_schema = std::move(result.analysis.schema);
  // Only the size goes into the record. The text itself stays in `result`, because it is written
  // to the data file below.
  rec.data_bytes = result.analysis.data.text.size();
  if (result.report) rec.report_markdown = std::move(result.report->markdown);

  std::error_code ec;
  // An existing directory is not an error, so later results for the track pass through here too.
  fs::create_directories(*dir, ec);
  if (ec) return std::unexpected(storage_error(ec));
  storage::AtomicWriteOptions opts;
  opts.unique = true;
  // The data file is durable before the record that points at it.
  auto data = storage::write_file_atomic_blocking(*dir / (rec.record_id + ".data.json"),
                                                  result.analysis.data.text, opts);
  if (!data) return std::unexpected(storage_error(data.error()));
  // If the data write failed, this point is not reached, so the handoff stays unlisted and a later
  // post of it is stored anew under a fresh record id.
  auto written = storage::write_file_atomic_blocking(*dir / (rec.record_id + ".json"),
                                                     write_external_analysis_record(rec), opts);
  if (!written) return std::unexpected(storage_error(written.error()));
  return rec;
}

// Removes the track's whole directory, records and data files alike. Having nothing to remove
// counts as success, so it can be called for a track that never had results, and called again
// after a failure.
std::expected<void, ExternalAnalysisError> remove_track_external_analyses(
    const ExternalAnalysisStore& store, std::string_view track_id) {
  auto dir = external_analysis_track_dir(store, track_id);
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  fs::remove_all(*dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(storage_error(ec));
  return {};
}

// Attaching again replaces the store; callers that already hold the earlier one keep it through
// their shared pointer. The mutex guards the pointer, not the files underneath.
void attach_external_analysis_store(LibraryService& service, fs::path root) {
  std::lock_guard lock(service.external_analysis_mutex);
  service.external_analysis = std::make_shared<ExternalAnalysisStore>(ExternalAnalysisStore{std::move(root)});
}

// The pointer is copied under the lock, so the caller can go on using the store after the lock is
// released. A service with no store attached gives a storage error and not a null pointer, so a
// returned pointer needs no test.
std::expected<std::shared_ptr<ExternalAnalysisStore>, ExternalAnalysisError>
attached_external_analysis_store(LibraryService& service) {
  std::lock_guard lock(service.external_analysis_mutex);
  if (!service.external_analysis) {
    return std::unexpected(storage_error(storage::IoError{
        std::make_error_code(std::errc::io_error), "external analysis store is not attached"}));
  }
  return service.external_analysis;
}

// For callers that must not fail over leftover files: an error is logged with its code and goes no
// further. An invalid track id also ends in this warning, with the code "not_found".
void cleanup_track_external_analyses(const ExternalAnalysisStore& store, std::string_view track_id) {
  auto removed = remove_track_external_analyses(store, track_id);
  if (!removed) {
    storage::log_warn(kLogTarget, "external analysis cleanup deferred",
                      {{"trackId", std::string(track_id)}, {"code", removed.error().code()}});
  }
}

}  // namespace vorel::library
