#pragma once

// The user's acknowledgements of model licence notices, kept in
// `model-licenses.json` of the application folder (version 1, at most 512
// entries, one-space indent, written atomically and synced). A document that
// cannot be decoded loads as empty and is set aside as
// "model-licenses.json.corrupt-<UTC stamp>" before the next recording
// writes; a read error other than "not found" leaves the file alone and
// makes recordings fail.
//
// Threading: one mutex guards the cached list and every read and write of
// the document (blocking I/O while it is held). One store per Core.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorel/json/value.hpp"
#include "vorel/plugins/manifest.hpp"

namespace vorel::plugins {

using sdk::ModelLicenseNotice;

struct ModelLicenseAcknowledgement {
  std::string plugin_id;
  std::string model;
  std::string revision;
  std::string spdx;
  double acknowledged_at = 0;  // ms since the Unix epoch
};

// The compact JSON array [pluginId, model, revision].
std::string model_license_key(std::string_view plugin_id, std::string_view model,
                              std::string_view revision);
json::Value acknowledgement_to_value(const ModelLicenseAcknowledgement& a);
json::Value notice_to_value(const ModelLicenseNotice& n);

class ModelLicenseStore {
 public:
  explicit ModelLicenseStore(std::filesystem::path path) : path_(std::move(path)) {}

  std::vector<ModelLicenseAcknowledgement> list_acknowledgements();
  bool is_acknowledged(const std::string& key);
  // Replaces entries with the same keys, keeps the newest 512, writes.
  std::expected<void, std::string> record_acknowledgements(
      const std::vector<ModelLicenseAcknowledgement>& entries);
  std::vector<ModelLicenseNotice> unacknowledged_notices(const PluginManifest& m);
  // "license-acknowledgement-required: read and acknowledge the licence for
  // <model> (<spdx>), ... before downloading", or none.
  std::optional<std::string> license_acknowledgement_required(const PluginManifest& m);
  // Requests are (model, revision); unmatched ones are dropped.
  std::expected<std::vector<ModelLicenseAcknowledgement>, std::string> acknowledge_notices(
      const PluginManifest& m, const std::vector<std::pair<std::string, std::string>>& requests,
      double now);

  const std::filesystem::path& path() const { return path_; }

 private:
  void load_locked();

  std::filesystem::path path_;
  std::mutex mutex_;
  std::optional<std::vector<ModelLicenseAcknowledgement>> cached_;
  bool corrupt_ = false;            // set aside before the next write
  std::optional<std::string> read_error_;
};

}  // namespace vorel::plugins
