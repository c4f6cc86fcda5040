/*
 * Reads and writes plugin manifests through the JSON record codecs. ProtocolVersion has its own
 * codec with two entries, one for raw text and one for a parsed value; both go through whole_byte
 * and not_whole, so they accept the same numbers and refuse others in the same words. The read
 * functions hand back the JSON layer's result as it is and do not run the validator. Writing
 * passes the whole tree through the number normaliser before returning it.
 */
#include "vorel/sdk/manifest.hpp"

#include <cmath>
#include <utility>

#include "vorel/json/ecma.hpp"
#include "vorel/json/json.hpp"

namespace vorel::json {

namespace {

// The number as the record writer prints it: integers in decimal, others
// as the shortest round-trip text keeping ".0" on whole values.
std::string number_text(const ParsedNumber& n) {
  switch (n.kind) {
    case Kind::U64:
      return to_compact_string(Value(n.u));
    case Kind::I64:
      return to_compact_string(Value::from_i64(n.i));
    default:
      return to_compact_string(Value::from_f64(n.d));
  }
}

bool whole_byte(const ParsedNumber& n, std::uint8_t& out) {
  double d = n.kind == Kind::U64   ? static_cast<double>(n.u)
             : n.kind == Kind::I64 ? static_cast<double>(n.i)
                                   : n.d;
  // The negated range test also refuses NaN, and it comes before the cast, which is undefined for
  // a value out of range. So 2 and 2.0 both give 2, while 2.5, -1 and 256 are refused and leave
  // out unchanged.
  if (!(d >= 0 && d <= 255) || std::floor(d) != d) return false;
  out = static_cast<std::uint8_t>(d);
  return true;
}

std::string not_whole(const ParsedNumber& n) {
  return number_text(n) + " is not a whole number from 0 to 255";
}

}  // namespace

bool Codec<sdk::ProtocolVersion>::read_text(TextReader& r, sdk::ProtocolVersion& out, unsigned) {
  int c = r.peek_ws();
  if (c == -1) return r.fail_peek("EOF while parsing a value");
  // A first character that cannot start a number is reported as a wrong type, before parse_number
  // gets to see it.
  if (c != '-' && (c < '0' || c > '9')) return r.fail_invalid_type("a JSON number");
  ParsedNumber n;
  if (!r.parse_number(n)) return false;
  if (!whole_byte(n, out.value)) return r.fail(not_whole(n));
  return true;
}

bool Codec<sdk::ProtocolVersion>::read_value(const Value& v, sdk::ProtocolVersion& out, unsigned,
                                             Error& err) {
  if (!v.is_number()) {
    err.message = invalid_type_of(v, "a JSON number");
    return false;
  }
  ParsedNumber n = detail::number_of(v);
  if (!whole_byte(n, out.value)) {
    err.message = not_whole(n);
    return false;
  }
  return true;
}

}  // namespace vorel::json

namespace vorel::sdk {

std::string_view asset_source_kind_log_name(AssetSourceKind k) {
  switch (k) {
    case AssetSourceKind::Vendor:
      return "Vendor";
    case AssetSourceKind::Gcs:
      return "Gcs";
    case AssetSourceKind::Bundled:
      return "Bundled";
  }
  return "";
}

std::expected<PluginManifest, ManifestReadError> parse_plugin_manifest(std::string_view bytes) {
  return json::from_json_text<PluginManifest>(bytes);
}

std::expected<PluginManifest, ManifestReadError> plugin_manifest_from_value(const json::Value& v) {
  return json::from_value<PluginManifest>(v);
}

json::Value plugin_manifest_to_json(const PluginManifest& m) {
  // Every number of the written form follows the ECMAScript rule: the
  // declared ones by their field flags, the kept unknown ones here.
  return json::js_normalize_json(json::to_value(m));
}

PluginManifest clone_plugin_manifest(const PluginManifest& m) {
  return m;
}

// Keeps the remaining members in the order they are iterated. Keys compare exactly, and an empty
// key list gives a full copy.
json::Object object_without_keys(const json::Object& o, std::span<const std::string_view> keys) {
  json::Object out;
  for (const json::Member& member : o) {
    bool named = false;
    for (std::string_view k : keys) named = named || k == member.key;
    if (!named) out.insert(member.key, member.value);
  }
  return out;
}

}  // namespace vorel::sdk
