#pragma once

// Download of one plugin asset into its destination: sources in order,
// resume with a byte range within a source (attempt n waits n x 150 ms
// before the next), the declared size enforced while streaming (or, with no
// usable declared size, the free space of the destination's file system when
// the download began), SHA-256 computed as the bytes arrive, a stall limit
// on the head and every gap between body bytes ("idle timeout"), the install
// token watched throughout. Bytes collect in "<dest>.part" and are renamed
// onto the destination once size and digest check.
//
// Threading: one download per call, on any runtime thread; the body is
// written and hashed where the HTTP layer delivers it, and the progress
// callback runs there too.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "vorel/plugins/manifest.hpp"
#include "vorel/plugins/store.hpp"
#include "vorel/storage/body_stream.hpp"

namespace vorel::storage {
class HttpTransport;
class Sha256;
}

namespace vorel::plugins {

class InstallCancelToken;

// GET of `url`, with "Range: bytes=<offset>-" when an offset is given;
// the response head whatever its status, or the transport's text.
using AssetFetch = std::function<boost::asio::awaitable<
    std::expected<storage::StreamingResponse, std::string>>(std::string url,
                                                            std::optional<std::uint64_t> offset)>;
// The production fetch over the "plugin-asset" preset.
AssetFetch plugin_asset_range_request(std::shared_ptr<storage::HttpTransport> transport);

struct AssetProgress {
  std::string asset;
  std::uint64_t received = 0;
  std::uint64_t total = 0;
};

struct AssetDownloadOptions {
  std::uint32_t max_attempts = 4;
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(30);
  std::function<void(const AssetProgress&)> progress;
  std::shared_ptr<InstallCancelToken> cancel;
  // The cap of a stream without a usable declared size; absent: the free
  // space of the destination's file system at the start.
  std::optional<std::uint64_t> free_cap;
  // Pause unit between attempts (150 ms).
  std::chrono::milliseconds retry_unit{150};
};

// The stall limit and retry pause unit installs use: 30 s and 150 ms,
// unless a test program replaced them (vorel::plugins_testing).
struct DownloadTiming {
  std::chrono::steady_clock::duration stall = std::chrono::seconds(30);
  std::chrono::milliseconds retry_unit{150};
};
DownloadTiming download_timing();
namespace detail {
void set_download_timing_override(DownloadTiming timing);
}

std::filesystem::path asset_part_path(const std::filesystem::path& dest);
// The declared size as a whole number in range, else none.
std::optional<std::uint64_t> declared_asset_size(double bytes);
// Size then digest: "size mismatch for ..." / "sha256 mismatch for ...".
std::expected<void, std::string> check_asset_sha256(const PluginAsset& asset, storage::Sha256& state,
                                                    std::uint64_t received);

boost::asio::awaitable<std::expected<void, PluginError>> download_plugin_asset(
    AssetFetch fetch, PluginAsset asset, std::filesystem::path dest, AssetDownloadOptions options);

}  // namespace vorel::plugins
