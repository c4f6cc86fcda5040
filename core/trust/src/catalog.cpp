/*
 * Loads the plugin catalog over HTTP, checks it and keeps the checked pair on disk for later loads
 * that cannot fetch. load_signed_catalog drives the rest: it fetches the body, then the signature,
 * and passes both to verify_catalog_document. A verified pair is written to the cache folder
 * before the catalog is answered. Only a failed fetch leads to the cached pair, which goes through
 * the same verification. Errors are built as TrustError and leave the load as plain text.
 */
#include "vorel/trust/catalog.hpp"

#include <cstdlib>

#include "vorel/json/json.hpp"
#include "vorel/runtime/blocking.hpp"
#include "vorel/storage/atomic.hpp"
#include "vorel/storage/endpoints.hpp"
#include "vorel/storage/http_transport.hpp"
#include "vorel/storage/log.hpp"
#include "vorel/storage/store_file.hpp"
#include "vorel/trust/signature.hpp"

namespace vorel::trust {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "vorel_trust::catalog::client";
constexpr std::uint64_t kCacheFileCap = 4 * 1024 * 1024;

// Goes through a response object only to reuse the transport's lossy text conversion for bytes
// that did not come from HTTP.
std::string lossy_text(std::string bytes) {
  storage::HttpResponse r;
  r.body = std::move(bytes);
  return storage::response_text_lossy(r);
}

std::optional<std::string> read_capped(const fs::path& p) {
  return storage::read_store_file_or_none(p, kCacheFileCap);
}

boost::asio::awaitable<std::expected<storage::HttpResponse, std::string>> get(
    std::shared_ptr<storage::HttpTransport> transport, storage::RequestOptions options,
    std::string url, storage::HeaderPairs headers) {
  storage::HttpRequest request;
  // Copied, not moved, because the status error below still names the URL.
  request.url = url;
  request.headers = std::move(headers);
  auto task = storage::fetch_bounded(transport, options, std::move(request));
  auto r = co_await std::move(task);
  if (!r) co_return std::unexpected(r.error().text());
  // A non-success status counts as a failed fetch just like a transport error, so a 404 or 500
  // also sends load_signed_catalog to the cache.
  if (!storage::http_status_is_success(*r))
    co_return std::unexpected(std::to_string(r->status) + " " + r->status_text + " for " + url);
  co_return std::move(*r);
}

}  // namespace

std::string_view catalog_version_name(CatalogVersion v) {
  return v == CatalogVersion::v1 ? "v1" : "v2";
}

std::string TrustError::text() const {
  switch (kind) {
    case Kind::SignatureInvalid:
      return what + " signature verification failed";
    case Kind::InvalidJson:
      return what + " is not valid JSON";
    case Kind::ValidationFailed: {
      std::string out = what + " failed validation: ";
      for (std::size_t i = 0; i < issues.size(); ++i) {
        if (i) out += "; ";
        out += issues[i];
      }
      return out;
    }
    case Kind::FetchFailed:
      return what + " fetch failed: " + detail;
    case Kind::CacheWriteFailed:
      return what + " cache write failed: " + detail;
  }
  // Reached only by a kind outside the enumerators, since each case above returns.
  return what;
}

std::expected<sdk::ValidatedCatalog, TrustError> verify_catalog_document(
    const CatalogClient& client, std::string_view body, std::string_view signature,
    std::string_view origin) {
  // The signature covers the raw bytes, so it is checked before the lossy conversion, which may
  // change them. Checking first also keeps unsigned bytes away from the JSON parser and the
  // validator.
  if (!verify_ed25519_signature(body, signature, client.public_key)) {
    storage::log_error(kTarget, client.what + " signature verification failed",
                       {{"origin", origin}});
    return std::unexpected(TrustError{TrustError::Kind::SignatureInvalid, client.what, {}, {}});
  }
  auto value = json::parse(lossy_text(std::string(body)));
  if (!value) return std::unexpected(TrustError{TrustError::Kind::InvalidJson, client.what, {}, {}});
  // The validator must be set: calling an empty std::function throws.
  auto checked = client.validator(*value);
  if (!checked)
    return std::unexpected(
        TrustError{TrustError::Kind::ValidationFailed, client.what, std::move(checked.error()), {}});
  return std::move(*checked);
}

fs::path catalog_cache_dir(const fs::path& data_dir) {
  const char* env = std::getenv("VOREL_CATALOG_CACHE_DIR");
  // A variable that is set but empty counts as unset.
  if (env && *env) return fs::path(env);
  return data_dir / "cache";
}

std::optional<CachedCatalog> read_cached_catalog(const fs::path& dir, CatalogVersion version) {
  // The version is part of the file name, so v1 and v2 pairs can share a folder.
  // write_cached_catalog must build the same name.
  std::string name = "catalog-" + std::string(catalog_version_name(version)) + ".json";
  auto body = read_capped(dir / name);
  if (!body) return std::nullopt;
  auto sig = read_capped(dir / (name + ".sig"));
  if (!sig) return std::nullopt;
  return CachedCatalog{std::move(*body), lossy_text(std::move(*sig))};
}

std::expected<void, storage::IoError> write_cached_catalog(const fs::path& dir,
                                                           CatalogVersion version,
                                                           std::string_view body,
                                                           std::string_view signature) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(storage::io_error_from_errno(ec.value()));
  std::string name = "catalog-" + std::string(catalog_version_name(version)) + ".json";
  storage::AtomicWriteOptions options;
  // Two catalog loads can write at once (the page asks from two views); a
  // shared temporary name would let one rename the other's file away.
  options.unique = true;
  // The body goes first, and if its write fails the signature file is not touched.
  if (auto r = storage::write_file_atomic_blocking(dir / name, body, options); !r) return r;
  return storage::write_file_atomic_blocking(dir / (name + ".sig"), signature, options);
}

boost::asio::awaitable<std::expected<sdk::ValidatedCatalog, std::string>> load_signed_catalog(
    runtime::Runtime& rt, SignedCatalogSource source) {
  auto settings = storage::endpoint_settings_from_env();
  // public_key stays unset, so verification uses the trusted key, and version keeps its default
  // v2, which picks the catalog-v2.json cache pair.
  CatalogClient client;
  client.base = storage::catalog_base_url(settings, true);
  client.validator = [](const json::Value& v) { return sdk::validate_public_catalog(v); };
  auto cache_dir = catalog_cache_dir(source.data_dir);

  // Set on each path that leaves fetched empty; it becomes the final error when the cache cannot
  // answer either.
  std::string fetch_error;
  std::optional<std::pair<std::string, std::string>> fetched;
  if (!source.transport) {
    fetch_error = "no HTTP client";
  } else {
    auto body_task =
        get(source.transport, source.options, client.base + "/catalog.json", client.headers);
    // The signature is requested only after the body has arrived, so a failed body fetch costs one
    // request.
    auto body = co_await std::move(body_task);
    if (!body) {
      fetch_error = body.error();
    } else {
      auto sig_task =
          get(source.transport, source.options, client.base + "/catalog.json.sig", client.headers);
      auto sig = co_await std::move(sig_task);
      if (!sig)
        fetch_error = sig.error();
      else
        fetched.emplace(std::move(body->body), storage::response_text_lossy(*sig));
    }
  }

  if (fetched) {
    auto verified = verify_catalog_document(client, fetched->first, fetched->second, client.base);
    // Returns here instead of going on to the cache: an old pair must not hide that the server's
    // current one was refused.
    if (!verified) co_return std::unexpected(verified.error().text());
    // The lambda borrows cache_dir, client and fetched from this coroutine's frame, so it has to
    // be awaited while they live.
    auto written = co_await runtime::spawn_blocking(rt, [&] {
      return write_cached_catalog(cache_dir, client.version, fetched->first, fetched->second);
    });
    // A failed cache write fails the whole load, even though the catalog itself has verified.
    if (!written)
      co_return std::unexpected(
          TrustError{TrustError::Kind::CacheWriteFailed, client.what, {}, written.error().text()}
              .text());
    storage::log_info(kTarget, client.what + " loaded", {{"base", client.base}});
    co_return std::move(*verified);
  }

  auto cached = co_await runtime::spawn_blocking(
      rt, [&] { return read_cached_catalog(cache_dir, client.version); });
  if (cached) {
    // The files may have changed since they were written, so they are verified on each use. If
    // that fails, the caller gets the original fetch error, not the cache's.
    auto verified = verify_catalog_document(client, cached->body, cached->signature, "cache");
    if (verified) {
      storage::log_warn(kTarget, client.what + " served from cache (network unavailable)");
      co_return std::move(*verified);
    }
  }
  co_return std::unexpected(
      TrustError{TrustError::Kind::FetchFailed, client.what, {}, fetch_error}.text());
}

}  // namespace vorel::trust
