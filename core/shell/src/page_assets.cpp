/*
 * Answers page requests from a table of Brotli-compressed assets and builds the content security
 * policy sent with HTML. serve_page_asset turns the request path into a key, tries several
 * spellings of it, unpacks the asset found and picks a content type from its extension. Only HTML
 * results carry a policy, made by adding the table's script hashes to the fixed base policy.
 */
#include "vorel/shell/page_assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

#include "vorel/json/percent.hpp"
#include "vorel/json/utf8.hpp"

namespace vorel::shell {

namespace {

// Percent-decoding; malformed escapes stay as written, and the decoded
// bytes are made valid UTF-8 (U+FFFD for each malformed byte).
std::string percent_decode_lossy(std::string_view s) {
  std::string bytes = json::percent_decode_lenient(s);
  std::string out;
  out.reserve(bytes.size());
  // The step is the size of the sequence just read, so a character of several bytes is copied once
  // as a whole.
  for (std::size_t i = 0; i < bytes.size();) {
    auto ch = json::decode_utf8(bytes, i);
    json::append_utf8(out, ch.cp);
    i += ch.size;
  }
  return out;
}

// Keys are compared exactly, case included, and the first match wins if a key occurs twice.
const PageAsset* find_asset(const PageAssetTable& table, std::string_view key) {
  auto it = std::find_if(table.assets.begin(), table.assets.end(),
                         [&](const PageAsset& a) { return a.key == key; });
  return it == table.assets.end() ? nullptr : &*it;
}

std::string_view content_type_for(std::string_view key) {
  if (key.ends_with(".html")) return "text/html";
  if (key.ends_with(".js")) return "text/javascript";
  if (key.ends_with(".css")) return "text/css";
  if (key.ends_with(".svg")) return "image/svg+xml";
  if (key.ends_with(".png")) return "image/png";
  if (key.ends_with(".woff2")) return "font/woff2";
  return "application/octet-stream";
}

}  // namespace

std::string content_security_policy() {
  return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
         "img-src 'self' data:; font-src 'self'; "
         "connect-src ipc: http://ipc.localhost http://127.0.0.1:* ws://127.0.0.1:*; "
         "media-src http://127.0.0.1:* vorel-track: vorel-stem: vorel-probe: "
         "http://vorel-track.localhost http://vorel-stem.localhost http://vorel-probe.localhost";
}

std::string document_policy(const PageAssetTable& table) {
  std::string policy = content_security_policy();
  std::string hashes;
  // Each hash brings its own leading space, so the list can follow the anchor directly; with no
  // hashes the policy stays unchanged.
  for (auto h : table.script_hashes) {
    if (h.empty()) continue;
    hashes += ' ';
    hashes += h;
  }
  // This text must stay word for word in content_security_policy, because the insert position is
  // derived from it. Two hashes A and B give "script-src 'self' A B; style-src ...".
  const std::string_view anchor = "script-src 'self'";
  auto at = policy.find(anchor);
  policy.insert(at + anchor.size(), hashes);
  return policy;
}

std::optional<std::string> decompress_asset(const PageAsset& asset) {
  std::string out(asset.size, '\0');
  // Holds the buffer's capacity going in and the number of bytes written coming out.
  std::size_t decoded = out.size();
  auto rc = BrotliDecoderDecompress(asset.stored.size(), asset.stored.data(), &decoded,
                                    reinterpret_cast<std::uint8_t*>(out.data()));
  // A stream longer than the recorded size fails in the decoder for lack of room; a shorter one
  // succeeds there and is caught by the size comparison.
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size) return std::nullopt;
  return out;
}

std::optional<ServedAsset> serve_page_asset(const PageAssetTable& table,
                                            std::string_view request_path) {
  std::string_view raw = request_path;
  // One trailing slash is dropped before decoding, so "/" becomes the empty key and then the index
  // page, while an encoded slash at the end is kept.
  if (raw.ends_with('/')) raw.remove_suffix(1);
  std::string key = percent_decode_lossy(raw);
  if (key.empty()) key = "/index.html";
  const PageAsset* asset = find_asset(table, key);
  // For "/help" the order is "/help", "/help.html", "/help/index.html" and at last "/index.html".
  // An unknown path therefore yields the index page, and a lookup fails only when the table lacks
  // that too.
  if (!asset) asset = find_asset(table, key + ".html");
  if (!asset) asset = find_asset(table, key + "/index.html");
  if (!asset) asset = find_asset(table, "/index.html");
  if (!asset) return std::nullopt;
  auto body = decompress_asset(*asset);
  if (!body) return std::nullopt;
  ServedAsset served{std::string(asset->key), std::move(*body),
                     std::string(content_type_for(asset->key)), std::nullopt};
  // Tests the key of the asset found, not the requested path, so a fallback to the index page also
  // gets the policy.
  if (asset->key.ends_with(".html")) served.policy = document_policy(table);
  return served;
}

}  // namespace vorel::shell
