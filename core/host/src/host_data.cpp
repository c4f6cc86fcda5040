/*
 * Works out data folders and looks up named entries in generation evidence.
 */
#include "vorel/host/host_data.hpp"

#include <cstdlib>

namespace vorel::host {

std::filesystem::path tracks_folder(const std::filesystem::path& data_dir) {
  const char* env = std::getenv("VOREL_TRACKS_DIR");
  // An empty variable counts as unset. A non-empty one replaces the whole path, so data_dir plays
  // no part.
  if (env != nullptr && *env != '\0') return std::filesystem::path(env);
  return data_dir / "tracks";
}

std::filesystem::path external_analysis_folder(const std::filesystem::path& data_dir) {
  return data_dir / "taqen" / "analysis";
}

// Returns a copy of the entry; a missing name becomes an error that carries it.
std::expected<json::Value, std::string> evidence_entry(const json::Object& evidence,
                                                       std::string_view name) {
  if (const json::Value* v = evidence.find(name)) return *v;
  return std::unexpected("generation evidence has no " + std::string(name));
}

}  // namespace vorel::host
