#pragma once

// The job document `jobs.json` in the data folder's `training` folder: its
// typed form, the acceptance rule and typed read of a load, the writer that
// keeps keys this program does not know in place, the marking of jobs left
// running, and the file store behind it.
//
// The file holds claim tokens: it is written owner-only (0600) in an
// owner-only folder (0700), synced before and after its atomic rename; its
// content is never logged. A document the load refuses is set aside under a
// stamped name (earlier ones are kept); a file that merely could not be read
// is left alone and the load answers the read error, so nothing ever saves
// over it. Pure functions are thread-safe; a FileTrainingDocumentStore
// serialises its own saves and blocks the calling thread (call it from the
// blocking pool).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorel/contract/training_records.hpp"
#include "vorel/json/value.hpp"
#include "vorel/storage/io_error.hpp"
#include "vorel/training/error.hpp"

namespace vorel::training {

// Both sides of the document are capped: a larger file is not read, a larger
// document not written.
inline constexpr std::uint64_t kTrainingStoreCap = 4'194'304;
inline constexpr std::string_view kTrainingStoreCapText = "training store exceeds the size cap";
inline constexpr std::string_view kInterruptedJobText =
    "A previous Vorel session closed while this training was running.";
inline constexpr std::string_view kInterruptedStageDetail =
    "Interrupted \u2014 will re-run from this stage.";

struct TrainingJobRecord {
  contract::TrainingJobView view;
  std::string claim_token;  // secret: never logged or shown
  std::string folder_path;
  std::string scratch_dir;
  // Absent, null, or a number; each state survives a load and a save.
  std::optional<std::optional<double>> vram_total_mb;
  std::optional<json::Object> uploaded_parts;
  // The job object as read from the file (empty for a new job): keys this
  // program does not know survive a save in their places.
  json::Object preserved;
};

struct TrainingDocument {
  std::uint8_t version = 1;
  std::vector<TrainingJobRecord> jobs;
};

struct LoadedTrainingDocument {
  TrainingDocument document;
  bool set_aside = false;  // an unreadable document was renamed away
};

// The 22 keys of a stored job, in their written order.
std::span<const std::string_view> training_job_keys();

// True when `doc` passes the load's acceptance rule.
bool training_document_acceptable(const json::Value& doc);
// The acceptance rule, the typed read and the preserved objects.
std::expected<TrainingDocument, std::string> parse_training_document(const json::Value& doc);
// The record's known keys in table order, merged into its preserved object.
json::Object training_job_to_value(const TrainingJobRecord& record);
// The whole file's text (one-space indentation, no final line break), or the
// size-cap failure.
std::expected<std::string, TrainingError> encode_training_document(const TrainingDocument& doc);
// Updates each preserved object from the record's known fields in place.
void refresh_preserved_objects(std::vector<TrainingJobRecord>& jobs);
// Running jobs become interrupted, their active stages queued; true when any
// job was running.
bool mark_interrupted_training_jobs(std::vector<TrainingJobRecord>& jobs);
// One queued stage at 0 % per name, in the given order.
std::vector<contract::TrainingStageRecord> new_training_stage_list(
    std::span<const contract::TrainingStageName> names);
// "tr-" and 16 characters of 0-9 a-f.
bool is_valid_training_id(std::string_view id);

// The file operations of the store, a seam so tests can make a save fail the
// way a full disk does.
class TrainingFiles {
 public:
  virtual ~TrainingFiles() = default;
  virtual std::expected<void, storage::IoError> write_atomic(const std::filesystem::path& target,
                                                             std::string_view bytes) = 0;
};
// Synced atomic replacement with a unique temporary name, mode 0600.
std::shared_ptr<TrainingFiles> real_training_files();

// Backend of the document.
class TrainingDocumentStore {
 public:
  virtual ~TrainingDocumentStore() = default;
  // The document; an empty one when the file is missing or was set aside; an
  // error text ("could not read jobs.json: ...") when it could not be read or
  // set aside, the file then left as it was.
  virtual std::expected<LoadedTrainingDocument, std::string> load() = 0;
  virtual std::expected<void, TrainingError> save(const TrainingDocument& doc) = 0;
};

class FileTrainingDocumentStore final : public TrainingDocumentStore {
 public:
  explicit FileTrainingDocumentStore(std::filesystem::path jobs_json,
                                     std::shared_ptr<TrainingFiles> files = real_training_files());
  std::expected<LoadedTrainingDocument, std::string> load() override;
  // Creates the owner-only folder when missing; serialised with other saves.
  std::expected<void, TrainingError> save(const TrainingDocument& doc) override;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::shared_ptr<TrainingFiles> files_;
  std::mutex save_mutex_;
};

}  // namespace vorel::training
