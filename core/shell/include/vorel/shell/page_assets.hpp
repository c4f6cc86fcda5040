#pragma once

// The embedded page: the asset table generated from the page build at build
// time (Brotli-stored bytes, script hashes), the security policy sent with
// the document, and the serving rule of the page scheme. Everything here is
// static, read-only data: any thread may serve from it.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vorel::shell {

struct PageAsset {
  std::string_view key;                   // "/index.html", "/assets/index.js"
  std::span<const unsigned char> stored;  // Brotli stream, window of 22 bits
  std::size_t size = 0;                   // bytes once decompressed
};

struct PageAssetTable {
  std::span<const PageAsset> assets;
  // One "'sha256-<base64>'" per script asset, in key order.
  std::span<const std::string_view> script_hashes;
};

// The table generated from the page build.
const PageAssetTable& page_assets();

// The configured policy: seven directives joined by "; " (339 characters).
std::string content_security_policy();

// The policy sent with an HTML document: the script hashes added to
// `script-src` after 'self'.
std::string document_policy(const PageAssetTable& table);

struct ServedAsset {
  std::string key;                    // the entry that answered
  std::string body;                   // decompressed bytes
  std::string content_type;           // from the key's extension
  std::optional<std::string> policy;  // HTML documents only
};

// The page scheme's answer for a request path: one trailing "/" dropped,
// percent-decoded (invalid UTF-8 becomes U+FFFD), empty means "/index.html";
// then the key, key + ".html", key + "/index.html", last "/index.html".
// Nothing when a stored stream does not decode (a broken build).
std::optional<ServedAsset> serve_page_asset(const PageAssetTable& table,
                                            std::string_view request_path);

// Decompresses one stored stream; nothing when it is not valid Brotli.
std::optional<std::string> decompress_asset(const PageAsset& asset);

}  // namespace vorel::shell
