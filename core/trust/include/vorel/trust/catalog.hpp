#pragma once

// The signed plugin catalog: `catalog.json` and its detached Ed25519
// signature `catalog.json.sig`, fetched side by side under the catalog base,
// verified against the trusted key and the catalog check, and kept in a
// cache folder so that the last good pair answers while the network is
// down. Nothing is held in memory between calls; the cache pair is replaced
// only by a pair that has just verified (each file through a synced atomic
// write).
//
// Threading: load_signed_catalog runs on any runtime thread; the cache files
// are read and written on the blocking pool.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorel/sdk/validate.hpp"
#include "vorel/storage/http_types.hpp"
#include "vorel/storage/io_error.hpp"
#include "vorel/storage/request.hpp"

namespace vorel::storage {
class HttpTransport;
}
namespace vorel::runtime {
class Runtime;
}

namespace vorel::trust {

enum class CatalogVersion { v1, v2 };
std::string_view catalog_version_name(CatalogVersion v);

struct TrustError {
  enum class Kind { SignatureInvalid, InvalidJson, ValidationFailed, FetchFailed, CacheWriteFailed };
  Kind kind = Kind::SignatureInvalid;
  std::string what;                 // "catalog"
  std::vector<std::string> issues;  // ValidationFailed
  std::string detail;               // FetchFailed, CacheWriteFailed
  std::string text() const;
};

// The catalog check turning a parsed document into the validated catalog.
using CatalogValidator =
    std::function<std::expected<sdk::ValidatedCatalog, std::vector<std::string>>(const json::Value&)>;

struct CatalogClient {
  std::string what = "catalog";
  std::string base;
  storage::HeaderPairs headers;
  CatalogValidator validator;
  std::optional<std::string> public_key;  // absent: the trusted key
  CatalogVersion version = CatalogVersion::v2;
};

// Signature first, then JSON, then the client's check. `origin` goes only
// into the log.
std::expected<sdk::ValidatedCatalog, TrustError> verify_catalog_document(
    const CatalogClient& client, std::string_view body, std::string_view signature,
    std::string_view origin);

// VOREL_CATALOG_CACHE_DIR when set and not empty, else `<data_dir>/cache`.
std::filesystem::path catalog_cache_dir(const std::filesystem::path& data_dir);

struct CachedCatalog {
  std::string body;
  std::string signature;
};
// Both files, each at most 4 MiB; none when either is missing, unreadable
// or too large. Blocking.
std::optional<CachedCatalog> read_cached_catalog(const std::filesystem::path& dir,
                                                 CatalogVersion version);
// Creates the folder, then writes the body, then the signature, each
// atomically and synced, through a temporary name of its own, so loads
// writing at once never take each other's file. Blocking.
std::expected<void, storage::IoError> write_cached_catalog(const std::filesystem::path& dir,
                                                           CatalogVersion version,
                                                           std::string_view body,
                                                           std::string_view signature);

struct SignedCatalogSource {
  std::shared_ptr<storage::HttpTransport> transport;  // none: every fetch fails
  std::filesystem::path data_dir;
  // The requests' options: the "catalog" preset for installs and licence
  // verbs, a shorter deadline for the page's catalog list.
  storage::RequestOptions options = storage::presets::catalog();
};

// Fetches both files, verifies, writes the cache and answers the catalog;
// on a fetch failure answers a cached pair that verifies, else
// "catalog fetch failed: <error>". A fresh pair that fails verification
// never falls back to the cache.
boost::asio::awaitable<std::expected<sdk::ValidatedCatalog, std::string>> load_signed_catalog(
    runtime::Runtime& rt, SignedCatalogSource source);

}  // namespace vorel::trust
