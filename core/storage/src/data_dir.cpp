/*
 * Works out which folder holds the application's data and describes that choice as JSON. An
 * override, which data_dir_config_from_env takes from the environment, wins; next comes the path
 * saved in the settings file; last comes the default folder. The settings file is looked up in the
 * default folder, so it can be found before the data folder is known. Failures travel as
 * StorageLocationError values, and a settings file that exists but cannot be understood is an
 * error, not a reason to fall back to the default.
 */
#include "vorel/storage/data_dir.hpp"

#include <cstdint>
#include <cstdlib>

#include "text.hpp"
#include "vorel/json/json.hpp"
#include "vorel/json/utf8.hpp"
#include "vorel/storage/store_file.hpp"

namespace vorel::storage {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSettingsFile = "storage-location.json";
// Two paths and a version: anything larger is not a document we wrote.
constexpr std::uint64_t kSettingsCap = 1 << 20;

// The cause is kept in the error, but text() answers a fixed sentence for this kind; whoever wants
// the detail has to read cause.
StorageLocationError unavailable(std::string cause) {
  return StorageLocationError{StorageLocationError::Kind::Unavailable, std::move(cause)};
}

// Absent or null: none; a string: its text; anything else refuses the document.
std::expected<std::optional<std::string>, StorageLocationError> read_optional_text_field(
    const json::Value& doc, std::string_view name) {
  const json::Value* v = doc.find(name);
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return std::unexpected(unavailable(std::string(name) + " is not a string"));
  return std::optional<std::string>(v->as_string());
}

}  // namespace

std::string path_text_lossy(const fs::path& p) {
  return detail::utf8_lossy(p.native());
}

DataDirConfig with_data_dir_override(DataDirConfig config, const std::optional<std::string>& value) {
  // An empty string counts as no override, and reset() also clears an override that config already
  // carried.
  if (value && !value->empty()) {
    config.override = *value;
  } else {
    config.override.reset();
  }
  return config;
}

DataDirConfig data_dir_config_from_env(fs::path default_dir) {
  std::optional<std::string> value;
  // A value that is not valid UTF-8 is treated as if the variable were not set, so the settings
  // file or the default folder decides.
  if (const char* v = std::getenv("VOREL_DATA_DIR"); v && json::is_valid_utf8(v)) value = v;
  return with_data_dir_override(DataDirConfig{std::move(default_dir), std::nullopt}, value);
}

std::string StorageLocationError::text() const {
  switch (kind) {
    case Kind::Unavailable:
      return "storage location settings are unavailable";
    case Kind::AlreadyCurrent:
      return "This is already Vorel\u2019s data location.";
    case Kind::InsideCurrent:
      return "Choose a folder outside the current Vorel data location.";
    case Kind::NotEmpty:
      return "Choose an empty folder for Vorel data.";
    case Kind::Io:
    case Kind::Json:
      return cause;
  }
  return cause;
}

json::Value storage_location_to_json(const StorageLocation& view) {
  json::Object o;
  o.push_back("dataPath", view.data_path);
  o.push_back("defaultPath", view.default_path);
  if (view.pending_data_path) o.push_back("pendingDataPath", *view.pending_data_path);
  return json::Value(std::move(o));
}

// Works on the text of the path alone: the folder need not exist and symbolic links are not
// followed. For example /a/./b/../c collects a, then b, drops b at the two dots, adds c and gives
// /a/c.
fs::path absolute_normalized_path(const fs::path& p) {
  fs::path joined = p;
  if (!p.is_absolute()) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (!ec) joined = cwd / p;
  }
  fs::path out;
  std::vector<fs::path> names;
  bool rooted = false;
  for (const auto& part : joined) {
    if (part == "/" || (part.has_root_directory() && part.filename().empty())) {
      rooted = true;
      continue;
    }
    if (part == "." || part.empty()) continue;
    if (part == "..") {
      // At the root there is no name left to drop, so /../a becomes /a.
      if (!names.empty()) names.pop_back();
      continue;
    }
    names.push_back(part);
  }
  if (rooted) out = "/";
  for (auto& n : names) out /= n;
  return out;
}

std::expected<StorageSettings, StorageLocationError> read_storage_settings(const fs::path& folder) {
  auto read = read_store_file(folder / kSettingsFile, kSettingsCap);
  if (!read) return std::unexpected(unavailable(read.error().text()));
  // An empty result is no error: it yields empty settings, and resolve_data_dir then goes on to
  // the default folder.
  if (!read->has_value()) return StorageSettings{};
  const std::string& text = **read;
  if (!json::is_valid_utf8(text)) return std::unexpected(unavailable("stream did not contain valid UTF-8"));
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(unavailable(doc.error().message));
  const json::Value* version = doc->find("version");
  if (!doc->is_object() || !version || !version->is_number() || version->to_double() != 1.0)
    return std::unexpected(unavailable("unsupported storage settings"));
  auto data_path = read_optional_text_field(*doc, "dataPath");
  if (!data_path) return std::unexpected(data_path.error());
  auto pending = read_optional_text_field(*doc, "pendingDataPath");
  if (!pending) return std::unexpected(pending.error());
  return StorageSettings{std::move(*data_path), std::move(*pending)};
}

std::expected<fs::path, StorageLocationError> resolve_data_dir(const DataDirConfig& config) {
  // Taken before the settings file is touched, so a damaged file cannot make this call fail when
  // an override is set.
  if (config.override) return absolute_normalized_path(fs::path(*config.override));
  auto settings = read_storage_settings(config.default_dir);
  if (!settings) return std::unexpected(settings.error());
  if (settings->data_path && !settings->data_path->empty())
    return absolute_normalized_path(fs::path(*settings->data_path));
  return absolute_normalized_path(config.default_dir);
}

std::expected<StorageLocation, StorageLocationError> storage_location_view(
    const DataDirConfig& config) {
  // Read here for the pending path, and whatever the override says: unlike resolve_data_dir, this
  // view fails on a damaged settings file even when an override is set.
  auto settings = read_storage_settings(config.default_dir);
  if (!settings) return std::unexpected(settings.error());
  auto resolved = resolve_data_dir(config);
  if (!resolved) return std::unexpected(resolved.error());
  StorageLocation view;
  view.data_path = path_text_lossy(*resolved);
  view.default_path = path_text_lossy(config.default_dir);
  if (settings->pending_data_path && !settings->pending_data_path->empty())
    view.pending_data_path = settings->pending_data_path;
  return view;
}

}  // namespace vorel::storage
