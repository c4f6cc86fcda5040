#pragma once

// The vocabulary of adapter training as plain values, each with one JSON
// form: the job view the page sees (also stored inside every job of
// `jobs.json`), its nested records, and the argument of `training:start`.
//
// Plain values without state or threads: copy freely, any thread. Readers
// never throw; a failure is the record mapping's message ("missing field
// `folderToken`", "unknown variant `Running`, expected one of ...").
// Floating-point fields are written by the ECMAScript number rule (50.0 as
// 50, NaN as null); the job store keeps them finite before writing.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "vorel/contract/adapter_records.hpp"
#include "vorel/json/enum_text.hpp"
#include "vorel/json/record.hpp"
#include "vorel/json/value.hpp"

namespace vorel::contract {

enum class TrainingJobStatus : std::uint8_t {
  Running,
  Interrupted,
  AwaitingUpload,
  Uploading,
  Live,
  Saved,
  Failed,
  Cancelled
};
constexpr auto json_enum(std::type_identity<TrainingJobStatus>) {
  return json::enum_texts("running", "interrupted", "awaiting-upload", "uploading", "live", "saved",
                          "failed", "cancelled");
}
enum class TrainingStageName : std::uint8_t {
  Scan,
  Stems,
  Tag,
  Dataset,
  TrainTexture,
  TrainGroove,
  Export,
  Upload,
  Pulldown,
  Register
};
constexpr auto json_enum(std::type_identity<TrainingStageName>) {
  return json::enum_texts("scan", "stems", "tag", "dataset", "train-texture", "train-groove",
                          "export", "upload", "pulldown", "register");
}
// A stage has no cancelled status: a cancelled job leaves its stage as it was.
enum class TrainingStageStatus : std::uint8_t { Queued, Active, Done, Failed, Skipped };
constexpr auto json_enum(std::type_identity<TrainingStageStatus>) {
  return json::enum_texts("queued", "active", "done", "failed", "skipped");
}
enum class TrainingOptimizer : std::uint8_t { Adamw, Adafactor };
constexpr auto json_enum(std::type_identity<TrainingOptimizer>) {
  return json::enum_texts("adamw", "adafactor");
}
enum class TrainingPrecision : std::uint8_t { Auto, Bf16, Fp16, Fp32 };
constexpr auto json_enum(std::type_identity<TrainingPrecision>) {
  return json::enum_texts("auto", "bf16", "fp16", "fp32");
}

struct TrainingStageRecord {
  TrainingStageName name = TrainingStageName::Scan;
  TrainingStageStatus status = TrainingStageStatus::Queued;
  double percent = 0;
  std::optional<std::int64_t> started_at;
  std::optional<std::string> detail;
  std::optional<std::int64_t> finished_at;
  std::optional<std::string> error;
  friend bool operator==(const TrainingStageRecord&, const TrainingStageRecord&) = default;
};
constexpr auto json_record(std::type_identity<TrainingStageRecord>) {
  using namespace vorel::json;
  using S = TrainingStageRecord;
  return record<S>("TrainingStageRecord", field("name", &S::name), field("status", &S::status),
                   field("percent", &S::percent, kEcmaNumber),
                   field("startedAt", &S::started_at, kMayBeLeftOff),
                   field("detail", &S::detail, kMayBeLeftOff),
                   field("finishedAt", &S::finished_at, kMayBeLeftOff),
                   field("error", &S::error, kMayBeLeftOff));
}

struct TrainingArtifact {
  TrainingCategory category = TrainingCategory::Texture;
  std::string file_name;
  std::uint64_t bytes = 0;
  std::string sha256;
  friend bool operator==(const TrainingArtifact&, const TrainingArtifact&) = default;
};
constexpr auto json_record(std::type_identity<TrainingArtifact>) {
  using namespace vorel::json;
  using A = TrainingArtifact;
  return record<A>("TrainingArtifact", field("category", &A::category),
                   field("fileName", &A::file_name), field("bytes", &A::bytes),
                   field("sha256", &A::sha256));
}

struct TrainingConsentRecord {
  std::optional<std::int64_t> public_upload_acknowledged_at;  // null when never acknowledged
  std::int64_t rights_attested_at = 0;
  friend bool operator==(const TrainingConsentRecord&, const TrainingConsentRecord&) = default;
};
constexpr auto json_record(std::type_identity<TrainingConsentRecord>) {
  using namespace vorel::json;
  using C = TrainingConsentRecord;
  return record<C>("TrainingConsentRecord",
                   field("publicUploadAcknowledgedAt", &C::public_upload_acknowledged_at,
                         kNullWhenAbsent),
                   field("rightsAttestedAt", &C::rights_attested_at));
}

struct TrainingFolderSummary {
  std::uint64_t track_count = 0;
  double total_duration_sec = 0;
  friend bool operator==(const TrainingFolderSummary&, const TrainingFolderSummary&) = default;
};
constexpr auto json_record(std::type_identity<TrainingFolderSummary>) {
  using namespace vorel::json;
  using F = TrainingFolderSummary;
  return record<F>("TrainingFolderSummary", field("trackCount", &F::track_count),
                   field("totalDurationSec", &F::total_duration_sec, kEcmaNumber));
}

// The trainer may leave optimizer and precision out: they are written as
// null then, and a stored profile without them still reads.
struct TrainingResolvedProfile {
  std::string tier;
  double rank = 0;
  std::optional<std::string> optimizer;  // free text, not matched against TrainingOptimizer
  std::optional<std::string> precision;  // free text, not matched against TrainingPrecision
  friend bool operator==(const TrainingResolvedProfile&, const TrainingResolvedProfile&) = default;
};
constexpr auto json_record(std::type_identity<TrainingResolvedProfile>) {
  using namespace vorel::json;
  using P = TrainingResolvedProfile;
  return record<P>("TrainingResolvedProfile", field("tier", &P::tier),
                   field("rank", &P::rank, kEcmaNumber),
                   field("optimizer", &P::optimizer, kNullWhenAbsent | kMayBeLeftOff),
                   field("precision", &P::precision, kNullWhenAbsent | kMayBeLeftOff));
}

// Ordered by category code: "texture" is written before "groove".
using TrainingProfiles = std::map<TrainingCategory, TrainingResolvedProfile>;

struct TrainingAdvancedSettings {
  std::optional<double> rank;
  std::optional<double> epochs;
  std::optional<double> batch_size;
  std::optional<double> gradient_accumulation;
  std::optional<double> learning_rate;
  std::optional<TrainingOptimizer> optimizer;
  std::optional<TrainingPrecision> precision;
  std::optional<bool> gradient_checkpointing;
  std::optional<bool> offload_encoder;
  friend bool operator==(const TrainingAdvancedSettings&, const TrainingAdvancedSettings&) = default;
};
constexpr auto json_record(std::type_identity<TrainingAdvancedSettings>) {
  using namespace vorel::json;
  using A = TrainingAdvancedSettings;
  constexpr unsigned kNum = kEcmaNumber | kMayBeLeftOff;
  return record<A>("TrainingAdvancedSettings", field("rank", &A::rank, kNum),
                   field("epochs", &A::epochs, kNum), field("batchSize", &A::batch_size, kNum),
                   field("gradientAccumulation", &A::gradient_accumulation, kNum),
                   field("learningRate", &A::learning_rate, kNum),
                   field("optimizer", &A::optimizer, kMayBeLeftOff),
                   field("precision", &A::precision, kMayBeLeftOff),
                   field("gradientCheckpointing", &A::gradient_checkpointing, kMayBeLeftOff),
                   field("offloadEncoder", &A::offload_encoder, kMayBeLeftOff));
}

// The argument of `training:start` (read only).
struct TrainingStartInput {
  std::string folder_token;  // the token the folder scan handed out
  std::string name;
  std::string training_id;
  std::uint64_t version = 0;
  std::vector<TrainingCategory> categories;
  bool public_upload_acknowledged = false;
  bool rights_attested = false;
  std::optional<TrainingAdvancedSettings> advanced;
  friend bool operator==(const TrainingStartInput&, const TrainingStartInput&) = default;
};
constexpr auto json_record(std::type_identity<TrainingStartInput>) {
  using namespace vorel::json;
  using I = TrainingStartInput;
  return record<I>("TrainingStartInput", field("folderToken", &I::folder_token),
                   field("name", &I::name), field("trainingId", &I::training_id),
                   field("version", &I::version), field("categories", &I::categories),
                   field("publicUploadAcknowledged", &I::public_upload_acknowledged),
                   field("rightsAttested", &I::rights_attested),
                   field("advanced", &I::advanced, kMayBeLeftOff));
}

// What the page sees of one job; the same keys stand inside the stored job.
struct TrainingJobView {
  std::string id;
  std::string name;
  std::string training_id;
  std::uint64_t version = 0;
  std::vector<TrainingCategory> categories;
  std::optional<AdapterVisibility> visibility;
  TrainingFolderSummary folder;
  TrainingConsentRecord consent;
  std::vector<TrainingStageRecord> stages;
  std::vector<TrainingArtifact> artifacts;
  TrainingJobStatus status = TrainingJobStatus::Running;
  std::optional<std::string> server_status;  // as the community trainings service last reported
  std::optional<std::string> error;
  std::optional<TrainingAdvancedSettings> advanced;
  std::optional<TrainingProfiles> profiles;
  std::int64_t created_at = 0;  // Unix milliseconds
  std::int64_t updated_at = 0;  // Unix milliseconds
  friend bool operator==(const TrainingJobView&, const TrainingJobView&) = default;
};
constexpr auto json_record(std::type_identity<TrainingJobView>) {
  using namespace vorel::json;
  using V = TrainingJobView;
  return record<V>("TrainingJobView", field("id", &V::id), field("name", &V::name),
                   field("trainingId", &V::training_id), field("version", &V::version),
                   field("categories", &V::categories), field("visibility", &V::visibility),
                   field("folder", &V::folder), field("consent", &V::consent),
                   field("stages", &V::stages), field("artifacts", &V::artifacts),
                   field("status", &V::status), field("serverStatus", &V::server_status),
                   field("error", &V::error), field("advanced", &V::advanced),
                   field("profiles", &V::profiles), field("createdAt", &V::created_at),
                   field("updatedAt", &V::updated_at))
      .no_array_form();
}

// The 17 keys of the view, in its field order.
inline constexpr std::string_view kTrainingJobViewKeys[] = {
    "id",     "name",         "trainingId", "version",  "categories", "visibility",
    "folder", "consent",      "stages",     "artifacts", "status",    "serverStatus",
    "error",  "advanced",     "profiles",   "createdAt", "updatedAt"};

// Reads the view out of a stored job's object: only the view's keys count,
// wherever they stand; every other member is left to the stored record.
std::expected<TrainingJobView, std::string> read_training_job_view(const json::Object& job);
// Reads the argument of `training:start` (object or positional form).
std::expected<TrainingStartInput, std::string> read_training_start_input(const json::Value& v);

// Sets every floating-point field that is NaN or infinite to 0, so the
// written form is one the readers accept again.
void make_training_numbers_finite(TrainingJobView& view);

}  // namespace vorel::contract
