#pragma once

// Reviewed downloads: a file pinned in advance by URL, exact size and
// SHA-256 is streamed into a new local file, hashed as it arrives and
// refused the moment it grows past its record; the curated offer install
// downloads an offer's files into a temporary folder and imports them.
//
// Threading: the operations are coroutines on the runtime; the body is
// written and hashed where the HTTP layer delivers it, and the progress
// callback runs there too (it must not block). A dropped operation leaves
// its temporary folder to the caller's clean-up (install_offer_files
// removes its own in a scope guard).

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vorel/adapters/error.hpp"
#include "vorel/contract/adapter_records.hpp"
#include "vorel/storage/body_stream.hpp"
#include "vorel/storage/http_types.hpp"

namespace vorel::runtime {
class Runtime;
}
namespace vorel::storage {
class HttpTransport;
}

namespace vorel::adapters {

struct AdapterLibrary;

struct ReviewedFile {
  std::string url;
  std::string sha256;  // 64 lower-case hexadecimal digits
  std::uint64_t bytes = 0;
};

struct DownloadResponse {
  std::uint16_t status = 0;
  std::optional<std::string> content_length;  // the raw header text
  storage::BodyStream body;
};

// The "adapter-download" GET: redirects followed, the head awaited under the
// stall limit (a stall is HttpError TimedOut).
class AdapterDownloadHttp {
 public:
  virtual ~AdapterDownloadHttp() = default;
  virtual boost::asio::awaitable<std::expected<DownloadResponse, storage::HttpError>> get(
      std::string url) = 0;
  // No byte for this long (head included) ends a download.
  virtual std::chrono::steady_clock::duration stall_limit() const = 0;
};

// The "trainings-index" GET: redirects refused, 15 s for the whole exchange.
class TrainingsIndexHttp {
 public:
  virtual ~TrainingsIndexHttp() = default;
  // The body of a 2xx answer, else "HTTP <status> for the trainings index",
  // "This operation was aborted" or the transport's text.
  virtual boost::asio::awaitable<std::expected<std::string, std::string>> get_bytes(std::string url) = 0;
};

class StorageAdapterHttp final : public AdapterDownloadHttp, public TrainingsIndexHttp {
 public:
  explicit StorageAdapterHttp(std::shared_ptr<storage::HttpTransport> transport,
                              std::chrono::steady_clock::duration stall = std::chrono::seconds(30))
      : transport_(std::move(transport)), stall_(stall) {}
  boost::asio::awaitable<std::expected<DownloadResponse, storage::HttpError>> get(std::string url) override;
  std::chrono::steady_clock::duration stall_limit() const override { return stall_; }
  boost::asio::awaitable<std::expected<std::string, std::string>> get_bytes(std::string url) override;

 private:
  std::shared_ptr<storage::HttpTransport> transport_;
  std::chrono::steady_clock::duration stall_;
};

inline constexpr std::string_view kAbortedText = "This operation was aborted";

// ECMAScript parseInt(s, 10) of the trimmed text, as a double; none when no
// digit is read.
std::optional<double> parse_content_length(std::string_view text);
// The last "/"-separated segment of `path` after trailing "/" are removed.
std::string offer_file_name(std::string_view path);

// How failures before and during the body read: the offer install keeps the
// transport's text; the style download puts "fetch failed: " before it.
enum class TransportWording { Plain, FetchFailed };

// `on_progress(received so far)` after each written chunk: once per chunk,
// with no pacing of its own.
using ChunkProgress = std::function<void(std::uint64_t received)>;

boost::asio::awaitable<std::expected<void, AdapterError>> download_reviewed_file(
    AdapterDownloadHttp& downloader, ReviewedFile file, std::filesystem::path destination,
    ChunkProgress on_progress, TransportWording wording = TransportWording::Plain);

// The curated offer install: look-up, acknowledgement, downloads into
// "adapter-download-XXXXXX" of `work_dir`, the import; the temporary folder
// is gone afterwards whatever happened.
boost::asio::awaitable<std::expected<contract::ImportedAdapterRecord, AdapterError>> install_offer_files(
    runtime::Runtime& rt, AdapterLibrary lib, AdapterDownloadHttp& downloader,
    const std::vector<contract::DownloadableOffer>& offers, std::string offer_id, bool acknowledged,
    std::int64_t acknowledged_at, std::filesystem::path work_dir,
    std::function<void(const contract::AdapterInstallProgress&)> on_progress);

// Six random lower-case letters and digits.
std::string random_short_name();

}  // namespace vorel::adapters
