/*
 * Keeps a flat folder of hard links to the library's single-file adapters and points an engine at
 * it with "--adapters". engine_manifest_with_adapter_root opens the library, brings the folder in
 * line with it on a blocking thread, and only then returns a manifest copy with the extra
 * argument. Syncing removes entries that no longer belong before it links the missing ones. Syncs
 * of the same root path within the process take turns.
 */
#include "vorel/adapters/engine_root.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>

#include "vorel/adapters/library.hpp"
#include "vorel/json/ecma.hpp"
#include "vorel/json/utf8.hpp"
#include "vorel/runtime/blocking.hpp"
#include "vorel/runtime/runtime.hpp"
#include "vorel/storage/data_dir.hpp"
#include "vorel/storage/log.hpp"

namespace vorel::adapters {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr std::string_view kEngineRootLogTarget = "vorel_adapters::engine_root";

// The static guard covers only the map lookup; the caller locks the returned mutex for the whole
// sync. The key is the path text, so callers must spell a root the same way to share a lock.
std::shared_ptr<std::mutex> sync_mutex_for(const fs::path& root) {
  static std::mutex guard;
  static std::map<std::string, std::shared_ptr<std::mutex>> mutexes;
  std::lock_guard lock(guard);
  auto& m = mutexes[root.string()];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

}  // namespace

fs::path engine_root_dir(const fs::path& folder) { return folder / "engine-root"; }

// Returns the first match in record order, or nothing, in which case the sync skips the record.
std::optional<std::string> find_safetensors_asset(const contract::ImportedAdapterRecord& r) {
  for (const auto& f : r.files)
    if (f.name.size() >= 12 && f.name.ends_with(".safetensors")) return f.name;
  return std::nullopt;
}

std::string engine_adapter_slug(const contract::ImportedAdapterRecord& r) {
  return json::style_slug(r.details.display_name, r.sha256);
}

bool takes_engine_adapter_root(const sdk::PluginManifest& manifest) {
  return manifest.kind == sdk::PluginKind::Engine && !manifest.engine.has_value();
}

sdk::PluginManifest engine_args_with_adapters(const sdk::PluginManifest& manifest, const fs::path& root) {
  sdk::PluginManifest copy = manifest;
  if (copy.kind != sdk::PluginKind::Engine || !copy.executable) return copy;
  auto& args = copy.executable->args;
  // An existing flag wins, so applying this twice adds the argument only once.
  if (args && std::find(args->begin(), args->end(), "--adapters") != args->end()) return copy;
  if (!args) args.emplace();
  args->push_back("--adapters");
  std::string text;
  const std::string& raw = root.native();
  // A path can hold bytes that aren't valid UTF-8, so the argument text is rebuilt one code point
  // at a time. The loop relies on c.size being at least 1 to move forward.
  for (std::size_t i = 0; i < raw.size();) {
    auto c = json::decode_utf8(raw, i);
    json::append_utf8(text, c.cp);
    i += c.size;
  }
  args->push_back(std::move(text));
  return copy;
}

std::expected<fs::path, AdapterError> sync_engine_adapter_root(const AdapterLibrary& lib,
                                                               const fs::path& root) {
  // Without this lock, one sync could remove a link that another had just made from a newer
  // listing.
  auto mutex = sync_mutex_for(root);
  std::lock_guard lock(*mutex);
  auto listed = list_library_adapters(lib);
  if (!listed) return std::unexpected(listed.error());
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return std::unexpected(AdapterError::io_text(ec.message()));

  // Maps each entry name to its library file. If two records give the same name, the later one in
  // the listing takes the entry.
  std::map<std::string, fs::path> wanted;
  for (const auto& r : *listed) {
    if (r.format != contract::ImportedAdapterFormat::Safetensors) continue;
    auto file = find_safetensors_asset(r);
    if (!file) continue;
    wanted[engine_adapter_slug(r) + ".safetensors"] = adapter_item_dir(lib, r.id) / *file;
  }

  if (DIR* dir = ::opendir(root.c_str())) {
    // Names are collected first and unlinked after the directory is closed, since deleting during
    // readdir can affect what it returns. unlink doesn't remove directories, so a stray folder
    // stays.
    std::vector<std::string> doomed;
    while (dirent* e = ::readdir(dir)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (!json::is_valid_utf8(name) || !wanted.contains(std::string(name)))
        doomed.emplace_back(name);
    }
    ::closedir(dir);
    for (const auto& name : doomed) (void)::unlink((root / name).c_str());
  }

  for (const auto& [name, source] : wanted) {
    const fs::path entry = root / name;
    struct stat src {};
    if (::stat(source.c_str(), &src) != 0) {
      // A listed adapter whose folder is gone must not stop the engine.
      storage::log_warn(kEngineRootLogTarget, "adapter file is missing; skipped in the engine root",
                        {{"file", source.string()}});
      // A link made before the folder went would hand the engine an adapter
      // the library no longer holds.
      struct stat old {};
      if (::lstat(entry.c_str(), &old) == 0 && !S_ISDIR(old.st_mode)) (void)::unlink(entry.c_str());
      continue;
    }
    struct stat have {};
    if (::lstat(entry.c_str(), &have) == 0) {
      // The same device and inode mean the entry is already a hard link to this file, so an
      // unchanged adapter costs two stat calls and no writes.
      if (have.st_dev == src.st_dev && have.st_ino == src.st_ino) continue;
      // A hand-placed file or the link of an older adapter of the same name.
      if (!S_ISDIR(have.st_mode)) (void)::unlink(entry.c_str());
    }
    // A hard link needs both paths on one file system, which is why the root belongs inside the
    // library folder. EEXIST is tolerated, for example when a directory holds the name.
    if (::link(source.c_str(), entry.c_str()) != 0 && errno != EEXIST)
      return std::unexpected(AdapterError::io_errno(errno));
  }
  return root;
}

asio::awaitable<std::expected<sdk::PluginManifest, std::string>> engine_manifest_with_adapter_root(
    runtime::Runtime& rt, storage::DataDirConfig config, sdk::PluginManifest manifest) {
  auto opened = open_adapter_library(config);
  if (!opened) co_return std::unexpected(opened.error());
  const AdapterLibrary lib = std::move(opened->first);
  const fs::path root = engine_root_dir(lib.root);
  const AdapterLibrary* l = &lib;
  const fs::path* r = &root;
  // lib and root live in this coroutine's frame, which waits for the job, so the pointers stay
  // valid while it runs.
  auto job = [l, r] { return sync_engine_adapter_root(*l, *r); };
  auto synced = co_await runtime::spawn_blocking(rt, job);
  if (!synced) co_return std::unexpected(synced.error().text());
  co_return engine_args_with_adapters(manifest, root);
}

}  // namespace vorel::adapters
