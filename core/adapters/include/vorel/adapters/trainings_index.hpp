#pragma once

// The signed trainings index: `index.json` with its detached Ed25519
// signature `index.json.sig`, fetched under the trainings index base,
// verified before it is parsed, kept in memory for 15 minutes and on disk
// (cache/trainings-index of the data folder) as the last verified copy.
//
// Threading: one client per data folder, shared by the styles verbs; its
// asynchronous mutex is held for a whole fetch, so concurrent fetches run
// one after another and a waiter finds the cache filled. The document is
// immutable and shared.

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

#include "vorel/adapters/download.hpp"
#include "vorel/adapters/error.hpp"
#include "vorel/adapters/library.hpp"
#include "vorel/contract/adapter_records.hpp"

namespace vorel::runtime {
class Runtime;
class AsyncMutex;
}
namespace vorel::storage {
struct EndpointSettings;
}

namespace vorel::adapters {

struct TrainingsIndexFile {
  std::string name;
  std::uint64_t bytes = 0;
  std::string sha256;
  std::string url;
};

struct TrainingsIndexEntry {
  std::string id;
  std::string name;
  std::uint64_t version = 0;
  std::vector<contract::TrainingCategory> categories;
  std::vector<std::string> tags;
  std::int64_t bytes = 0;
  std::string sha256;
  std::vector<TrainingsIndexFile> files;
  std::optional<std::string> preview_url;
  std::string created_at;
  std::string updated_at;
  std::int64_t download_count = 0;
  std::optional<std::string> min_app_version;
  std::string origin_hash;
};

struct TrainingsIndexDocument {
  std::string generated_at;
  std::vector<TrainingsIndexEntry> trainings;
};

struct FetchedTrainingsIndex {
  std::shared_ptr<const TrainingsIndexDocument> index;
  bool from_cache = false;
};

using SignatureVerifier = std::function<bool(std::string_view message, std::string_view signature)>;

struct TrainingsIndexClient {
  std::filesystem::path data_dir;
  std::string base_url;
  std::string install_id;
  std::shared_ptr<TrainingsIndexHttp> fetcher;
  SignatureVerifier verifier;
  AdapterClock clock;
  std::shared_ptr<runtime::AsyncMutex> cache_mutex;
  // Guarded by cache_mutex.
  std::optional<FetchedTrainingsIndex> cache;
  std::int64_t cache_fetched_at = 0;
};

std::shared_ptr<TrainingsIndexClient> new_trainings_index_client(
    std::filesystem::path data_dir, std::string base_url, std::string install_id,
    std::shared_ptr<TrainingsIndexHttp> fetcher, SignatureVerifier verifier, AdapterClock clock);

boost::asio::awaitable<std::expected<FetchedTrainingsIndex, AdapterError>> fetch_trainings_index(
    runtime::Runtime& rt, std::shared_ptr<TrainingsIndexClient> client, bool force);

std::expected<TrainingsIndexDocument, std::string> verify_trainings_index(
    std::string_view bytes, std::string_view signature, const SignatureVerifier& verifier);
std::expected<TrainingsIndexDocument, std::string> parse_trainings_index(std::string_view bytes);
std::filesystem::path trainings_index_cache_dir(const std::filesystem::path& data_dir);
// The first file named "*.safetensors" (at least 12 characters), or
// "this training publishes no adapter file".
std::expected<ReviewedFile, std::string> select_adapter_file(const TrainingsIndexEntry& entry);
contract::StylesDownloadProgress style_download_progress(std::string id, std::uint64_t received,
                                                         std::uint64_t total);
// VOREL_TRAININGS_INDEX_BASE in builds that are not official, else the
// official trainings storage + "/trainings".
std::string trainings_index_base_url(const storage::EndpointSettings& settings);

}  // namespace vorel::adapters
