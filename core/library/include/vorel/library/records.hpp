#pragma once

// The stored records of library.json: tracks, folders, remembered prompts,
// and the document that holds them. Plain values; a copy shares nothing
// with its source. Documents are guarded by their store's lock.

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "vorel/json/record.hpp"
#include "vorel/json/value.hpp"

namespace vorel::library {

struct TrackRecord {
  std::string id;
  double created_at = 0;  // ms since the epoch
  double updated_at = 0;
  std::string name;
  std::string prompt;
  std::optional<std::string> lyrics;
  std::optional<double> requested_duration_sec;
  std::optional<double> duration_sec;
  std::optional<json::Value> audio;  // the WavFacts of the audio, as stored
  std::string file_path;
  std::string format;
  std::optional<std::string> preset;
  std::optional<std::string> engine_plugin_id;
  std::optional<std::string> engine_plugin_version;
  std::optional<std::string> generation_job_id;
  std::optional<double> seed;
  std::optional<json::Value> config;  // the generation settings, as stored
  double rating = 0;
  std::vector<std::string> tags;
  std::optional<std::string> cover_path;
  std::optional<std::string> folder_id;
  // Members of the stored object that none of the fields names, in their
  // stored order, written after the fields.
  json::Object extra;
};

struct FolderRecord {
  std::string id;
  std::string name;
  double created_at = 0;
  double sort_order = 0;  // a whole number from 0 to 2^53 - 1
  std::optional<std::string> parent_id;
};

struct PromptRecord {
  std::string id;
  std::string text;
  double first_used_at = 0;
  double last_used_at = 0;
  double use_count = 0;
  bool starred = false;
};

struct TrackLibraryDocument {
  std::uint8_t version = 1;
  std::vector<TrackRecord> tracks;
  std::vector<FolderRecord> folders;
  std::vector<PromptRecord> prompts;
};

constexpr auto json_record(std::type_identity<TrackRecord>) {
  using namespace vorel::json;
  using R = TrackRecord;
  return record<R>("TrackRecord", field("id", &R::id), field("createdAt", &R::created_at),
                   field("updatedAt", &R::updated_at), field("name", &R::name),
                   field("prompt", &R::prompt), field("lyrics", &R::lyrics),
                   field("requestedDurationSec", &R::requested_duration_sec),
                   field("durationSec", &R::duration_sec), field("audio", &R::audio, kOrderedJson),
                   field("filePath", &R::file_path), field("format", &R::format),
                   field("preset", &R::preset), field("enginePluginId", &R::engine_plugin_id),
                   field("enginePluginVersion", &R::engine_plugin_version),
                   field("generationJobId", &R::generation_job_id), field("seed", &R::seed),
                   field("config", &R::config, kOrderedJson), field("rating", &R::rating),
                   field("tags", &R::tags), field("coverPath", &R::cover_path),
                   field("folderId", &R::folder_id))
      .keep_unknown_keys(&R::extra, kOrderedJson);
}

constexpr auto json_record(std::type_identity<FolderRecord>) {
  using namespace vorel::json;
  using R = FolderRecord;
  return record<R>("FolderRecord", field("id", &R::id), field("name", &R::name),
                   field("createdAt", &R::created_at), field("sortOrder", &R::sort_order),
                   field("parentId", &R::parent_id));
}

constexpr auto json_record(std::type_identity<PromptRecord>) {
  using namespace vorel::json;
  using R = PromptRecord;
  return record<R>("PromptRecord", field("id", &R::id), field("text", &R::text),
                   field("firstUsedAt", &R::first_used_at), field("lastUsedAt", &R::last_used_at),
                   field("useCount", &R::use_count), field("starred", &R::starred));
}

}  // namespace vorel::library
