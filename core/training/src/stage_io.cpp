/*
 * Translates between job records and the JSON that the training stages take and return. Before a
 * stage, its parameters are built from the job, and afterwards its output is written back into the
 * job as a folder summary, a profile or a list of artifacts. The recorded artifacts then supply
 * the import requests for a private job. The rest prepares the first scan of a folder, before any
 * job exists, and shapes its result for the caller. Stage output is read defensively: odd numbers
 * are clamped or replaced, and missing fields get defaults.
 */
#include "vorel/training/stage_io.hpp"

#include <cmath>
#include <limits>

#include "vorel/json/codec.hpp"
#include "vorel/json/enum_text.hpp"
#include "vorel/json/ecma.hpp"
#include "vorel/json/json.hpp"

namespace vorel::training {
namespace {

using contract::TrainingCategory;
using contract::TrainingStageName;

json::Value categories_value(const TrainingJobRecord& job) {
  json::Array out;
  for (TrainingCategory c : job.view.categories) out.push_back(json::to_value(c));
  return json::Value(std::move(out));
}

// Only these two exact names count as adapters. apply_export_output skips whatever else the export
// lists.
std::optional<TrainingCategory> category_of_file(std::string_view name) {
  if (name == "adapter_texture.safetensors") return TrainingCategory::Texture;
  if (name == "adapter_groove.safetensors") return TrainingCategory::Groove;
  return std::nullopt;
}

}  // namespace

// Both the hashing after export and the import requests get their paths here, so they refer to the
// same file.
std::filesystem::path stage_output_path(const TrainingJobRecord& job, std::string_view file_name) {
  return std::filesystem::path(job.scratch_dir) / "output" / std::string(file_name);
}

// Stages that fall to the default case, such as Stems and Tag, receive the scratch folder and
// nothing else.
json::Value build_stage_params(const TrainingJobRecord& job, TrainingStageName stage,
                               std::uint32_t threads) {
  json::Object o;
  o.push_back("scratch", json::Value(job.scratch_dir));
  switch (stage) {
    case TrainingStageName::Scan:
      o.push_back("source", json::Value(job.folder_path));
      o.push_back("ingest", json::Value(true));
      break;
    case TrainingStageName::Dataset:
      o.push_back("categories", categories_value(job));
      break;
    case TrainingStageName::TrainTexture:
    case TrainingStageName::TrainGroove: {
      const bool texture = stage == TrainingStageName::TrainTexture;
      o.push_back("category", json::to_value(texture ? TrainingCategory::Texture : TrainingCategory::Groove));
      o.push_back("threads", json::Value(static_cast<std::uint64_t>(threads)));
      // Flattens the nested optional. An unknown or non-finite amount is sent as null with the key
      // still present, while settings below is left out altogether when the job has none.
      const std::optional<double> vram = job.vram_total_mb ? *job.vram_total_mb : std::nullopt;
      o.push_back("vramTotalMb", vram && std::isfinite(*vram) ? json::js_number_to_json(*vram) : json::Value());
      if (job.view.advanced) o.push_back("settings", json::to_value(*job.view.advanced));
      break;
    }
    case TrainingStageName::Export:
      o.push_back("name", json::Value(job.view.name));
      o.push_back("categories", categories_value(job));
      o.push_back("consentSha256", json::Value(consent_digest(job)));
      break;
    default:
      break;
  }
  return json::Value(std::move(o));
}

// Uses the same keys as the Scan stage but with ingest off and a limit of 200 tracks. The two
// paths come from the arguments because there is no job record yet.
json::Value build_training_scan_input(const std::filesystem::path& folder,
                                      const std::filesystem::path& scratch) {
  json::Object o;
  o.push_back("scratch", json::Value(scratch.string()));
  o.push_back("source", json::Value(folder.string()));
  o.push_back("ingest", json::Value(false));
  o.push_back("maxTracks", json::Value(std::uint64_t{200}));
  return json::Value(std::move(o));
}

// The hash covers the exact compact JSON text, so the order of the keys and the null for a missing
// acknowledgement are part of the result. Reordering the fields or leaving the null out would
// change the digest for the same consent.
std::string consent_digest(const TrainingJobRecord& job) {
  json::Object o;
  o.push_back("name", json::Value(job.view.name));
  o.push_back("trainingId", json::Value(job.view.training_id));
  const auto& ack = job.view.consent.public_upload_acknowledged_at;
  o.push_back("publicUploadAcknowledgedAt", ack ? json::Value::from_i64(*ack) : json::Value());
  o.push_back("rightsAttestedAt", json::Value::from_i64(job.view.consent.rights_attested_at));
  return storage::sha256_hex(json::to_compact_string(json::Value(std::move(o))));
}

// Output without a text tier is ignored, and a profile recorded earlier stays. Otherwise the new
// profile replaces the one for its category, while the other category's profile is kept.
void record_resolved_profile(TrainingJobRecord& job, TrainingStageName stage, const json::Value& output) {
  const json::Value* tier = output.find("tier");
  if (tier == nullptr || !tier->is_string()) return;
  contract::TrainingResolvedProfile p;
  p.tier = tier->as_string();
  if (const json::Value* rank = output.find("rank"); rank != nullptr && !rank->is_null()) {
    const double r = json::js_number_of_value(*rank);
    p.rank = std::isfinite(r) ? r : 0;
  }
  auto text = [&](std::string_view key) -> std::optional<std::string> {
    const json::Value* v = output.find(key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    return json::js_string_of_value(*v);
  };
  p.optimizer = text("optimizer");
  p.precision = text("precision");
  if (!job.view.profiles) job.view.profiles.emplace();
  // Any stage other than TrainTexture is filed under groove, so this should be called for the two
  // training stages only.
  const TrainingCategory c =
      stage == TrainingStageName::TrainTexture ? TrainingCategory::Texture : TrainingCategory::Groove;
  (*job.view.profiles)[c] = std::move(p);
}

// If trackCount is not a number, the job keeps the folder summary it had. A bad duration, in
// contrast, only becomes 0.
void apply_scan_output(TrainingJobRecord& job, const json::Value& output) {
  const json::Value* count = output.find("trackCount");
  if (count == nullptr || !count->is_number()) return;
  const double n = count->to_double();
  std::uint64_t tracks = 0;
  // As a double this limit rounds up to 2^64, and converting a value that large to the integer
  // type would be undefined, so it is capped first. NaN fails both comparisons and leaves tracks
  // at 0.
  if (n >= 18446744073709551615.0)
    tracks = std::numeric_limits<std::uint64_t>::max();
  else if (n > 0)
    tracks = static_cast<std::uint64_t>(n);
  const json::Value* dur = output.find("totalDurationSec");
  double seconds = dur != nullptr && dur->is_number() ? dur->to_double() : 0;
  // Rounds to whole seconds with halves going up: 12.4 becomes 12 and 12.5 becomes 13.
  seconds = std::floor(seconds + 0.5);
  job.view.folder = contract::TrainingFolderSummary{tracks, std::isfinite(seconds) ? seconds : 0};
}

std::expected<void, std::string> apply_export_output(TrainingJobRecord& job, const json::Value& output,
                                                     const FileHasher& hash) {
  // Cleared first, so that running the export again does not list the same files twice. An export
  // that yields no known adapter file is an error.
  job.view.artifacts.clear();
  const json::Value* files = output.find("files");
  if (files != nullptr && files->is_array()) {
    for (const json::Value& f : files->as_array()) {
      const json::Value* name = f.find("name");
      if (name == nullptr || name->is_null()) continue;
      const std::string file_name = json::js_string_of_value(*name);
      auto category = category_of_file(file_name);
      if (!category) continue;
      auto digest = hash(stage_output_path(job, file_name));
      // One file that cannot be hashed fails the whole export instead of leaving its artifact out.
      if (!digest) return std::unexpected(digest.error());
      job.view.artifacts.push_back(
          contract::TrainingArtifact{*category, file_name, digest->bytes, digest->hex});
    }
  }
  if (job.view.artifacts.empty()) return std::unexpected(std::string(kNoArtifactsText));
  return {};
}

// Each entry gives exactly one result, with a default text for a missing or null field, so the
// list keeps its length and order.
std::vector<TrainingSkippedFile> collect_training_skipped_files(const json::Array& skipped) {
  std::vector<TrainingSkippedFile> out;
  for (const json::Value& e : skipped) {
    auto text = [&](std::string_view key, std::string_view fallback) {
      const json::Value* v = e.find(key);
      return v == nullptr || v->is_null() ? std::string(fallback) : json::js_string_of_value(*v);
    };
    out.push_back(TrainingSkippedFile{text("name", "unknown"), text("reason", "unsupported")});
  }
  return out;
}

// Converts the value instead of demanding a number, as apply_scan_output does. Fractions are cut
// off, so 7.9 gives 7, and negative or non-finite values give 0. Infinity therefore counts as 0
// here, while apply_scan_output caps it at the maximum.
std::uint64_t scanned_track_count(const json::Value& scan_output) {
  const json::Value* v = scan_output.find("trackCount");
  const double n = v == nullptr || v->is_null() ? 0 : json::js_number_of_value(*v);
  if (!std::isfinite(n) || n <= 0) return 0;
  if (n >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(n);
}

json::Value training_scan_result(std::string_view folder_token, std::string_view folder_path,
                                 const json::Value& scan_output, json::Value preflight,
                                 std::optional<double> vram_total_mb) {
  const json::Value* d = scan_output.find("totalDurationSec");
  double seconds = std::floor((d == nullptr || d->is_null() ? 0 : json::js_number_of_value(*d)) + 0.5);
  if (!std::isfinite(seconds)) seconds = 0;
  std::string name(folder_path);
  // Only "/" separates folders here: a backslash is an ordinary character of a name.
  if (auto cut = name.rfind('/'); cut != std::string::npos) name = name.substr(cut + 1);
  // "/music/My Songs" gives "My Songs". A path that ends in "/" has nothing after the cut, so the
  // fallback name is used.
  if (name.empty()) name = "folder";
  json::Array skipped;
  if (const json::Value* s = scan_output.find("skipped"); s != nullptr && s->is_array()) {
    for (const auto& f : collect_training_skipped_files(s->as_array())) {
      json::Object o;
      o.push_back("name", json::Value(f.name));
      o.push_back("reason", json::Value(f.reason));
      skipped.push_back(json::Value(std::move(o)));
    }
  }
  json::Object o;
  o.push_back("folderToken", json::Value(std::string(folder_token)));
  o.push_back("folderName", json::Value(name));
  o.push_back("trackCount", json::Value(scanned_track_count(scan_output)));
  o.push_back("totalDurationSec", json::js_number_to_json(seconds));
  o.push_back("skipped", json::Value(std::move(skipped)));
  o.push_back("preflight", std::move(preflight));
  o.push_back("vramTotalMb", vram_total_mb && std::isfinite(*vram_total_mb) ? json::js_number_to_json(*vram_total_mb)
                                                                           : json::Value());
  return json::Value(std::move(o));
}

// A single artifact takes the plain job name, and index is not looked at. With two or more, the
// category is added in brackets, and an index out of range makes at() throw.
// reserve_private_training_name searches the library for suffixed names of this kind, so the two
// have to stay in step.
std::string training_artifact_display_name(const TrainingJobRecord& job, std::size_t index) {
  if (job.view.artifacts.size() < 2) return job.view.name;
  const auto category = job.view.artifacts.at(index).category;
  return job.view.name + " (" + std::string(json::enum_text(category)) + ")";
}

// Makes one request per artifact, in the same order. The visibility is set to Private whatever the
// job says, so this is meant for private jobs. The files are named by their place in the scratch
// folder, which must still exist when the import reads them.
std::vector<PrivateImportRequest> build_private_import_requests(const TrainingJobRecord& job,
                                                                std::int64_t now) {
  std::vector<PrivateImportRequest> out;
  for (std::size_t i = 0; i < job.view.artifacts.size(); ++i) {
    PrivateImportRequest r;
    r.file = stage_output_path(job, job.view.artifacts[i].file_name);
    r.details.display_name = training_artifact_display_name(job, i);
    r.details.claimed_base_model = "ACE-Step 1.5";
    r.details.origin = contract::AdapterOrigin::Yours;
    r.details.visibility = contract::AdapterVisibility::Private;
    r.details.training_id = job.view.training_id;
    r.details.training_version = job.view.version;
    r.imported_at = now;
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace vorel::training
