/*
 * Installs one plugin version from the signed catalog and reports download progress on the way.
 * The main flow finds the entry, takes the change hold and the plugin's lock, and has the content
 * built in a staging folder that becomes the version folder by one rename. Only then is the
 * current pointer written, old versions pruned and the sidecar started. The progress state is fed
 * by the build step, which tells it about downloaded, reused and finished assets in turn. Slow
 * disk work runs through spawn_blocking, so the coroutine waits without holding up its executor.
 */
#include "vorel/plugins/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cmath>
#include <limits>

#include "vorel/json/ecma.hpp"
#include "vorel/plugins/archive.hpp"
#include "vorel/plugins/install_queue.hpp"
#include "vorel/plugins/manifest_order.hpp"
#include "vorel/plugins/model_licenses.hpp"
#include "vorel/plugins/registry.hpp"
#include "vorel/plugins/staging.hpp"
#include "vorel/runtime/blocking.hpp"
#include "vorel/sdk/platform.hpp"
#include "vorel/storage/atomic.hpp"
#include "vorel/storage/log.hpp"

namespace vorel::plugins {

namespace asio = boost::asio;
namespace fs = std::filesystem;

json::Value install_progress_to_value(const InstallProgress& p) {
  json::Object o;
  o.push_back("id", json::Value(p.id));
  o.push_back("version", json::Value(p.version));
  o.push_back("asset", json::Value(p.asset));
  o.push_back("assetIndex", json::Value(std::uint64_t{p.asset_index}));
  o.push_back("assetCount", json::Value(std::uint64_t{p.asset_count}));
  o.push_back("received", json::Value(p.received));
  o.push_back("total", json::Value(p.total));
  o.push_back("overallReceived", json::Value(p.overall_received));
  o.push_back("overallTotal", json::Value(p.overall_total));
  // The shared number rule: 100.0 is written 100, non-finite as null.
  o.push_back("percent", json::js_number_to_json(p.percent));
  return json::Value(std::move(o));
}

// The total is all or nothing. Sizes of 300 and 100 give 400, but if one asset has no usable
// declared size the total becomes 0, which stands for unknown and keeps the percentage at 0.
InstallProgressState::InstallProgressState(std::string id, std::string version,
                                           const std::vector<PluginAsset>& assets,
                                           InstallProgressPublisher publisher)
    : id_(std::move(id)),
      version_(std::move(version)),
      publisher_(std::move(publisher)),
      count_(static_cast<std::uint32_t>(assets.size())) {
  std::uint64_t sum = 0;
  bool known = true;
  for (const auto& a : assets) {
    auto size = declared_asset_size(a.bytes);
    // An unsigned sum that wraps comes out smaller than before, so this comparison catches
    // overflow and treats the total as unknown.
    if (!size || sum + *size < sum) {
      known = false;
      break;
    }
    sum += *size;
  }
  total_ = known ? sum : 0;
}

// Rounds down, so 100 appears only when the bytes are really there: 399 of 400 is 99.75 and gives
// 99. The early return for an unknown total also keeps the division away from zero.
std::int64_t InstallProgressState::percent_of(std::uint64_t overall) const {
  if (total_ == 0) return 0;
  double p = std::floor(static_cast<double>(overall) / static_cast<double>(total_) * 100.0);
  if (std::isnan(p)) return 0;
  // Casting a double beyond the int64 range is undefined behaviour, so large values are capped
  // before the cast.
  if (p >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(p);
}

// Adds the bytes of earlier assets to those of the current one, and publishes only when the whole
// percentage changes or the asset is complete. With a total of 400 and a base of 300, 50 received
// bytes give 87; a 51st still gives 87 and is dropped unless it is the asset's last. With an
// unknown total the percentage stays 0, so once that is stored only completed assets are
// published.
void InstallProgressState::on_download(const AssetProgress& a) {
  if (!publisher_) return;
  std::uint64_t overall = a.received + base_.load();
  std::int64_t percent = percent_of(overall);
  if (percent == last_percent_.load() && a.received != a.total) return;
  last_percent_.store(percent);
  publisher_(InstallProgress{id_, version_, a.asset, index_, count_, a.received, a.total, overall,
                             total_, static_cast<double>(percent)});
}

// Counts the whole asset in one step and publishes without the percentage filter. It moves the
// base itself, so finish_asset must not be called for the same asset or its size would count
// twice.
void InstallProgressState::on_reused(const PluginAsset& asset) {
  std::uint64_t size = declared_asset_size(asset.bytes).value_or(0);
  // fetch_add returns the old value, so the size is added again to get the new base.
  std::uint64_t base = base_.fetch_add(size) + size;
  std::int64_t percent = percent_of(base);
  last_percent_.store(percent);
  if (publisher_)
    publisher_(InstallProgress{id_, version_, asset.path, index_, count_, size, size, base, total_,
                               static_cast<double>(percent)});
}

// Moves the base by the declared size, the same figure the total was summed from, so both stay in
// step. Nothing is published here, because on_download already reports an asset whose last byte
// has arrived.
void InstallProgressState::finish_asset(const PluginAsset& asset) {
  base_.fetch_add(declared_asset_size(asset.bytes).value_or(0));
}

namespace {

constexpr std::string_view kInstallLogTarget = "vorel_plugins::install";

PluginError io_err(const std::error_code& e) {
  return io_plugin_error(e);
}

// Flushes every file of the staging tree (one syncfs of its file system).
std::expected<void, std::error_code> flush_tree(const fs::path& dir) {
  // A folder: O_DIRECTORY refuses anything else before it could wait.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  int rc = ::syncfs(fd);
  // Saved before close, which may overwrite errno.
  int e = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(std::error_code(e, std::generic_category()));
  return {};
}

// Makes the names inside a folder durable. Flushing the files does not cover a later rename, which
// changes the parent folder.
std::expected<void, std::error_code> sync_dir(const fs::path& dir) {
  // A folder: O_DIRECTORY refuses anything else before it could wait.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  int rc = ::fsync(fd);
  int e = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(std::error_code(e, std::generic_category()));
  return {};
}

// What one install shares with its build step. It lives in the frame of install_plugin_package,
// which awaits the build, so passing it by reference holds.
struct Files {
  PluginRuntime rt;
  std::string id;
  std::string version;
  std::shared_ptr<InstallCancelToken> cancel;
  InstallProgressPublisher progress;
  // Without a token the install cannot be cancelled.
  bool cancelled() const { return cancel && cancel->is_cancelled(); }
};

// Steps 9 to 13: staging, assets, manifest, flush and rename.
asio::awaitable<std::expected<void, PluginError>> build_version(
    Files& f, const sdk::CatalogEntry& entry, const std::optional<std::vector<sdk::AssetAccelerator>>& accel,
    const fs::path& version_dir, const fs::path& staging) {
  // Expects the staging folder to exist and be empty. On an error it is left as it is, and the
  // caller deletes it.
  auto& rt = *f.rt.rt;
  const auto& manifest = entry.manifest;
  auto target = host_platform_target(f.rt.store.host);
  auto assets = sdk::assets_for_platform(manifest, target, accel);
  // Built from the filtered list, so index, count and total describe the assets chosen here and
  // not the whole manifest.
  InstallProgressState progress(f.id, f.version, assets, f.progress);
  for (std::uint32_t i = 0; i < assets.size(); ++i) {
    const auto& asset = assets[i];
    progress.begin_asset(i);
    auto dest = join_under_root(staging, asset.path);
    if (!dest) co_return std::unexpected(dest.error());
    auto root = f.rt.store.root;
    // The lambda can capture locals by reference because this frame stays suspended until the
    // blocking work has returned.
    bool reused = co_await runtime::spawn_blocking(
        rt, [&] { return reuse_sibling_asset(root, f.id, f.version, asset, *dest); });
    if (reused) {
      progress.on_reused(asset);
      continue;
    }
    AssetDownloadOptions options;
    options.cancel = f.cancel;
    options.timeout = f.rt.download_timeout;
    options.retry_unit = f.rt.download_retry_unit;
    // The callback refers to the local progress state, which outlives the download awaited below.
    if (f.progress) options.progress = [&progress](const AssetProgress& p) { progress.on_download(p); };
    AssetFetch fetch = f.rt.fetch ? f.rt.fetch : plugin_asset_range_request(f.rt.transport);
    auto task = download_plugin_asset(fetch, asset, *dest, options);
    auto downloaded = co_await std::move(task);
    if (!downloaded) co_return std::unexpected(downloaded.error());
    // Must follow a successful download and come before the next asset starts, or the next overall
    // figure would fall back by this asset's size.
    progress.finish_asset(asset);
    if (asset.unpack == sdk::AssetUnpack::Zip) {
      // Unpacking gets no cancel token and runs to its end, so cancellation is checked right
      // before and right after it.
      if (f.cancelled())
        co_return std::unexpected(PluginError{PluginError::Kind::InstallCancelled, {}, {}});
      // Without a configured limit, free space is measured at this point, when the archive itself
      // already takes up its share of the disk.
      std::uint64_t limit = f.rt.unpack_free_limit ? *f.rt.unpack_free_limit : free_space_of(staging);
      auto archive = *dest;
      auto unpacked = co_await runtime::spawn_blocking(rt, [&]() -> std::expected<void, PluginError> {
        auto r = unpack_zip_archive(archive, staging, limit);
        if (!r) return r;
        // The whole staging folder becomes the version folder, so an archive left here would be
        // installed along with its content.
        if (auto removed = remove_file_if_exists(archive); !removed)
          return std::unexpected(io_err(removed.error()));
        return {};
      });
      if (!unpacked) co_return std::unexpected(unpacked.error());
      if (f.cancelled())
        co_return std::unexpected(PluginError{PluginError::Kind::InstallCancelled, {}, {}});
    }
  }
  // The program of this computer is owner-executable.
  if (manifest.executable) {
    auto exe = sdk::executable_for_platform(*manifest.executable, target);
    if (auto bin = join_under_root(staging, exe.bin)) {
      struct stat st;
      // lstat looks at the entry itself, so a symbolic link fails the regular file test and chmod,
      // which would follow it, is not reached.
      if (::lstat(bin->c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::chmod(bin->c_str(), 0700);
    }
  }
  auto text = manifest_json_bytes(manifest, json::Value(entry.manifest_json));
  if (!text) co_return std::unexpected(PluginError{PluginError::Kind::Json, text.error(), {}});
  auto written = co_await runtime::spawn_blocking(rt, [&]() -> std::expected<void, PluginError> {
    storage::AtomicWriteOptions options;
    options.mode = 0600;
    options.sync = false;  // the whole tree is flushed below
    if (auto w = storage::write_file_atomic_blocking(staging / "manifest.json", *text, options); !w)
      return std::unexpected(PluginError{PluginError::Kind::Io, w.error().text(), {}});
    // Must come after the manifest is written and before the rename. Otherwise a crash could leave
    // a version folder with its final name but incomplete content, and a later install would take
    // it as already installed.
    if (auto s = flush_tree(staging); !s) return std::unexpected(io_err(s.error()));
    // Only the parent is created, since the rename supplies the version folder itself.
    if (auto d = create_private_dirs(version_dir.parent_path()); !d)
      return std::unexpected(io_err(d.error()));
    return {};
  });
  if (!written) co_return std::unexpected(written.error());
  // Tries the rename up to 10 times with 200 ms between tries, so at most 9 pauses or about 1.8
  // seconds. An error that is not classed as retryable ends the loop at once.
  for (int attempt = 1;; ++attempt) {
    std::error_code ec;
    fs::rename(staging, version_dir, ec);
    if (!ec) break;
    if (attempt >= 10 || !is_retryable_rename_error(ec, true)) co_return std::unexpected(io_err(ec));
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
    co_await pause.async_wait(asio::use_awaitable);
  }
  // On a failure here the version folder already has its final name, so the next install of this
  // version only activates it.
  if (auto s = sync_dir(version_dir.parent_path()); !s) co_return std::unexpected(io_err(s.error()));
  co_return std::expected<void, PluginError>();
}

}  // namespace

// Errors from the catalog and licence steps are returned as they are; later ones go through
// finish. The parameters are taken by value because the coroutine needs them after the caller's
// expressions are gone.
asio::awaitable<std::expected<InstalledPlugin, std::string>> install_plugin_package(
    PluginRuntime prt, std::string id, std::string version, std::shared_ptr<InstallCancelToken> cancel,
    InstallProgressPublisher progress) {
  Files f{prt, id, version, cancel, std::move(progress)};
  auto& rt = *prt.rt;
  // 1-2. The signed catalog's entry.
  auto entry = co_await find_signed_catalog_entry(prt, id, version);
  if (!entry) co_return std::unexpected(entry.error());
  const auto& manifest = entry->manifest;
  // 3. Model licences.
  if (prt.licenses) {
    auto licenses = prt.licenses;
    auto message = co_await runtime::spawn_blocking(
        rt, [&] { return licenses->license_acknowledgement_required(manifest); });
    if (message) co_return std::unexpected(*message);
  }
  // Cancellation wins over the actual error. Its text must stay without the prefix, because
  // install_outcome_of_result compares the whole string to tell cancelled from failed.
  auto finish = [&](const PluginError& e) -> std::expected<InstalledPlugin, std::string> {
    if (f.cancelled()) return std::unexpected(std::string(kInstallCancelledText));
    return std::unexpected("install failed: " + e.text());
  };
  // 4. The change hold, kept to the end.
  ChangeHold hold;
  if (manifest.kind == PluginKind::Engine || manifest.kind == PluginKind::Processor) {
    std::expected<ChangeHold, std::string> h;
    if (manifest.kind == PluginKind::Engine)
      h = co_await prt.host->begin_engine_change();
    else
      h = co_await prt.host->begin_processor_change(id);
    if (!h) co_return finish(PluginError{PluginError::Kind::Host, h.error(), {}});
    hold = std::move(*h);
  }
  // 5. Host facts, when an asset names an accelerator.
  std::optional<std::vector<sdk::AssetAccelerator>> accel;
  // One asset with an accelerator is enough to collect the facts, and once is enough for the whole
  // list. Without one, accel stays empty and the host is not asked.
  for (const auto& a : manifest.assets) {
    if (a.accel) {
      auto facts = co_await prt.host->collect_host_facts();
      if (!facts) co_return finish(PluginError{PluginError::Kind::Host, facts.error(), {}});
      accel = std::move(*facts);
      break;
    }
  }
  // 6. Host check.
  if (auto c = check_plugin_host_compat(manifest, prt.store.host); !c) co_return finish(c.error());
  // 7. The version folder, under the plugin's lock from here on.
  auto version_dir = plugin_version_dir(prt.store.root, id, version);
  if (!version_dir) co_return finish(version_dir.error());
  // Taken before the folder is examined, so two installs of one plugin cannot both find it absent
  // and build in the same staging folder. It is held until the sidecar step is over.
  auto guard = co_await prt.locks->lock(id);
  auto root = prt.store.root;
  struct stat st;
  // Only a real folder counts as installed; a file or symbolic link at this path does not.
  bool exists = ::lstat(version_dir->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  if (exists) {
    // 8. Already installed: only activate.
    auto w = co_await runtime::spawn_blocking(rt, [&] { return write_current_pointer(root, id, version); });
    if (!w) co_return finish(w.error());
  } else {
    // 9. Staging.
    auto staging = staging_dir_of(*version_dir);
    auto made = co_await runtime::spawn_blocking(rt, [&]() -> std::expected<void, PluginError> {
      // Leftovers of an interrupted install would otherwise be renamed into the new version
      // folder.
      if (auto r = remove_path_with_retries(staging); !r) return std::unexpected(io_err(r.error()));
      if (auto r = create_private_dirs(staging); !r) return std::unexpected(io_err(r.error()));
      return {};
    });
    if (!made) co_return finish(made.error());
    auto built = co_await build_version(f, *entry, accel, *version_dir, staging);
    if (!built) {
      // The result of the cleanup is dropped so that the build error is the one reported.
      co_await runtime::spawn_blocking(rt, [&] { (void)remove_path_with_retries(staging); });
      co_return finish(built.error());
    }
    // 14. Activate.
    auto w = co_await runtime::spawn_blocking(rt, [&] { return write_current_pointer(root, id, version); });
    if (!w) co_return finish(w.error());
    storage::log_info(kInstallLogTarget, "plugin installed", {{"id", manifest.id}, {"version", manifest.version}});
  }
  // 15-16. Prune, then the record.
  auto record = co_await runtime::spawn_blocking(rt, [&]() -> std::expected<InstalledPlugin, PluginError> {
    // The record is read after pruning, so it describes what is left on disk.
    if (auto p = prune_plugin_versions(root, id, 2); !p) return std::unexpected(p.error());
    return installed_plugin(root, id);
  });
  if (!record) co_return finish(record.error());
  // 17. The sidecar.
  if (manifest.executable) {
    // A v2 engine whose sidecar is not registered is left alone; a registered one and other
    // plugins with an executable are started. If the start fails the caller gets an error, but the
    // version stays installed and current.
    if (!(is_engine_v2(manifest) && !prt.host->is_sidecar_registered(manifest.id))) {
      auto started = co_await plugin_lifecycle_start(prt, manifest);
      if (!started) co_return finish(started.error());
    }
  }
  co_return std::move(*record);
}

}  // namespace vorel::plugins
