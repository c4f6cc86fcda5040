#pragma once

// The page's mirrored preferences (display settings, chosen skin, skin
// overrides) in "renderer-prefs.json" of the default data folder, and the
// verbs renderer-prefs:get and renderer-prefs:set.
//
// Document: {schemaVersion: u32, values: {key: any}, ...other members kept},
// written as JSON indented by two spaces plus a line feed, atomically and
// synced. An undecodable file is set aside as
// "renderer-prefs.json.corrupt-<UTC stamp>" (never replacing an earlier one)
// and read as the empty document; a read error other than "not found" fails
// both verbs with "could not read renderer-prefs.json: <text>" and leaves the
// file alone.
//
// Threading: one async lock per store orders every load and every
// load-change-write; the file work runs on the blocking pool. Nothing is
// cached. Lifetime: one store per Core, shared by both verbs.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vorel/json/value.hpp"
#include "vorel/runtime/async_mutex.hpp"
#include "vorel/server/verb_registry.hpp"

namespace vorel::runtime {
class Runtime;
}

namespace vorel::host {

class VerbRegistrar;

inline constexpr std::size_t kRendererPrefMaxBytes = 262144;

// Nothing, or "unknown renderer preference: <key>" / "renderer preference
// value is too long (<n> bytes, max 262144)". The key is judged first; a
// removal (no length) is never too long.
std::optional<std::string> check_renderer_pref(std::string_view key,
                                               std::optional<std::size_t> value_bytes);

// The string members of `values`, keys in ascending byte order.
json::Value renderer_prefs_view(const json::Object& document);

class RendererPrefsStore {
 public:
  RendererPrefsStore(runtime::Runtime& rt, std::filesystem::path path)
      : rt_(rt), path_(std::move(path)) {}

  // The preferences view, or the read failure's text.
  boost::asio::awaitable<server::VerbResult> get();
  // Applies one change (value absent: remove) and answers the view after it.
  boost::asio::awaitable<server::VerbResult> set(json::Value key, json::Value value);

  const std::filesystem::path& path() const { return path_; }

 private:
  runtime::Runtime& rt_;
  std::filesystem::path path_;
  runtime::AsyncMutex lock_;
};

// renderer-prefs:get then renderer-prefs:set over one store on
// "<default_data_dir>/renderer-prefs.json".
std::expected<void, std::string> register_renderer_prefs_verbs(
    VerbRegistrar& verbs, runtime::Runtime& rt, const std::filesystem::path& default_data_dir);

}  // namespace vorel::host
