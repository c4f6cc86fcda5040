#pragma once

// What the page sees of the library: view records built from the stored
// ones (times and ratings as integers, audio facts and settings decoded,
// output-level figures lifted from the retained members) and their JSON
// objects. Views are fresh values; building one never fails and takes no
// lock.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vorel/contract/generate_config.hpp"
#include "vorel/json/value.hpp"
#include "vorel/library/records.hpp"
#include "vorel/media/wav.hpp"

namespace vorel::library {

struct LibraryService;

struct LibraryTrack {
  std::string id;
  std::string name;
  std::string prompt;
  std::int64_t created_at = 0;
  std::int8_t rating = 0;
  std::string format;
  std::vector<std::string> tags;
  std::optional<std::string> folder_id;
  std::optional<double> requested_duration_sec;
  std::optional<double> duration_sec;
  std::optional<media::WavFacts> audio;
  std::optional<std::string> preset;
  std::optional<std::int64_t> seed;
  std::optional<std::string> lyrics;
  std::optional<std::string> generation_job_id;
  std::optional<contract::GenerateConfig> config;
  std::optional<json::Value> detected;  // from the processor host, never from the record
  std::optional<double> true_peak_dbtp;
  std::optional<double> loudness_lufs;
  std::optional<double> gain_db;
};

struct LibraryFolder {
  std::string id;
  std::optional<std::string> parent_id;
  std::string name;
  std::int64_t created_at = 0;
  double sort_order = 0;
};

struct LibraryPrompt {
  std::string id;
  std::string text;
  std::int64_t last_used_at = 0;
  std::uint64_t use_count = 0;
  bool starred = false;
};

struct LibraryOrganizerSnapshot {
  std::vector<LibraryTrack> tracks;
  std::vector<LibraryFolder> folders;
};

// Truncated toward zero, saturating, NaN as 0.
std::int64_t view_i64(double x);
std::int8_t view_rating(double x);
std::uint64_t view_u64(double x);

LibraryTrack library_track_from_record(const TrackRecord& record);
// The view of one track with the detected facts the service's host bridge
// reports for it. Calls the bridge: never under the document lock.
LibraryTrack build_library_track_view(LibraryService& service, const TrackRecord& record);
LibraryFolder library_folder_from_record(const FolderRecord& folder);
LibraryPrompt library_prompt_from_record(const PromptRecord& prompt);

json::Value serialize_library_track(const LibraryTrack& view);
// The same, taking the view's texts instead of copying them.
json::Value serialize_library_track(LibraryTrack&& view);
json::Value serialize_library_folder(const LibraryFolder& view);
json::Value serialize_library_prompt(const LibraryPrompt& view);
json::Value serialize_organizer_snapshot(const LibraryOrganizerSnapshot& snapshot);

}  // namespace vorel::library
