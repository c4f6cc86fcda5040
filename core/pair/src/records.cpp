/*
 * Turns pairing data between JSON and structs, for the stored device document and for the bodies
 * of claim and refresh requests. Input goes through parse_body and then mostly through split,
 * which sorts members into known slots and leftovers before the fields are checked. The document's
 * deserializers name the fault they find and keep unknown members, so a later save writes them
 * back; the request readers only succeed or fail. Loading moves unreadable documents aside, and
 * saving writes the whole document anew.
 */
#include "vorel/pair/records.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "vorel/json/json.hpp"
#include "vorel/json/utf8.hpp"
#include "vorel/storage/atomic.hpp"
#include "vorel/storage/document.hpp"
#include "vorel/storage/store_file.hpp"

namespace vorel::pair {

namespace {

using json::Value;

// Reads one object member by member: known names once each, the rest kept.
struct Fields {
  // One slot per requested name, in the order asked, null until that member turns up. The pointers
  // lead into the Value that split read, so that Value must outlive them.
  std::vector<std::pair<std::string_view, const Value*>> known;
  json::Object extra;
};

// A null slot afterwards means the member was absent; a JSON null fills the slot with a pointer to
// a null Value. Only known names are checked for duplicates, and unknown ones go to extra.
std::expected<Fields, std::string> split(const Value& v, std::initializer_list<std::string_view> names) {
  if (!v.is_object()) return std::unexpected("invalid type: expected an object");
  Fields f;
  for (auto n : names) f.known.emplace_back(n, nullptr);
  for (const auto& [key, val] : v.as_object()) {
    bool taken = false;
    for (auto& [n, slot] : f.known) {
      if (n == key) {
        if (slot) return std::unexpected("duplicate field `" + key + "`");
        slot = &val;
        taken = true;
      }
    }
    if (!taken) f.extra.insert(key, val);
  }
  return f;
}

const Value* get(const Fields& f, std::string_view n) {
  for (auto& [k, v] : f.known)
    if (k == n) return v;
  return nullptr;
}

std::expected<std::string, std::string> req_string(const Fields& f, std::string_view n) {
  auto v = get(f, n);
  if (!v) return std::unexpected("missing field `" + std::string(n) + "`");
  if (!v->is_string()) return std::unexpected("invalid type for `" + std::string(n) + "`");
  return v->as_string();
}

// Absent and null both succeed with an empty optional, so the outer result fails only when the
// member is of another type than string.
std::expected<std::optional<std::string>, std::string> opt_string(const Fields& f,
                                                                  std::string_view n) {
  auto v = get(f, n);
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return std::unexpected("invalid type for `" + std::string(n) + "`");
  return std::optional<std::string>(v->as_string());
}

json::Value opt_value(const std::optional<std::string>& s) {
  return s ? Value(*s) : Value(nullptr);
}

std::expected<json::Value, std::string> parse_body(std::string_view body) {
  json::ParseOptions opts;
  // split refuses a repeated known name, which it can do only if the parser leaves both copies in.
  opts.keep_duplicate_keys = true;
  auto v = json::parse(body, opts);
  if (!v) return std::unexpected(v.error().text());
  return std::move(*v);
}

}  // namespace

std::string_view platform_text(Platform p) { return p == Platform::Android ? "android" : "ios"; }
std::optional<Platform> platform_from_text(std::string_view s) {
  if (s == "android") return Platform::Android;
  if (s == "ios") return Platform::Ios;
  return std::nullopt;
}

std::string_view revoke_reason_text(RevokeReason r) {
  switch (r) {
    case RevokeReason::User: return "user";
    case RevokeReason::Idle: return "idle";
    case RevokeReason::Reuse: return "reuse";
    case RevokeReason::Forget: return "forget";
    case RevokeReason::Cert: return "cert";
  }
  return "user";
}
// Matching goes through revoke_reason_text, so both directions share one spelling. A new reason
// must be added to this list as well as to the switch, or it could be written but not read back.
std::optional<RevokeReason> revoke_reason_from_text(std::string_view s) {
  for (auto r : {RevokeReason::User, RevokeReason::Idle, RevokeReason::Reuse,
                 RevokeReason::Forget, RevokeReason::Cert})
    if (revoke_reason_text(r) == s) return r;
  return std::nullopt;
}

// The required names are looked up before any type is checked, so a row that lacks scopes and has
// a number as its name fails with the missing scopes. That lookup also makes the later scopes
// pointer non-null.
std::expected<DeviceRow, std::string> deserialize_device_row(const Value& v) {
  auto f = split(v, {"deviceId", "name", "platform", "appVersion", "createdAt", "lastSeenAt",
                     "lastAddr", "refreshHash", "prevRefreshHash", "prevRotatedAt", "scopes",
                     "revokedAt", "revokeReason"});
  if (!f) return std::unexpected(f.error());
  DeviceRow row;
  // Type checks first, in member order, then the required ones in their order.
  for (std::string_view n : {"deviceId", "name", "platform", "appVersion", "createdAt",
                             "lastSeenAt", "lastAddr", "refreshHash", "scopes"}) {
    if (!get(*f, n)) return std::unexpected("missing field `" + std::string(n) + "`");
  }
  auto s = [&](std::string_view n, std::string& out) -> std::expected<void, std::string> {
    auto r = req_string(*f, n);
    if (!r) return std::unexpected(r.error());
    out = std::move(*r);
    return {};
  };
  std::string platform;
  for (auto [n, out] : std::initializer_list<std::pair<std::string_view, std::string*>>{
           {"deviceId", &row.device_id}, {"name", &row.name}, {"platform", &platform},
           {"appVersion", &row.app_version}, {"createdAt", &row.created_at},
           {"lastSeenAt", &row.last_seen_at}, {"lastAddr", &row.last_addr},
           {"refreshHash", &row.refresh_hash}}) {
    if (auto r = s(n, *out); !r) return std::unexpected(r.error());
  }
  auto p = platform_from_text(platform);
  if (!p) return std::unexpected("unknown variant `" + platform + "`, expected `android` or `ios`");
  row.platform = *p;
  const Value* scopes = get(*f, "scopes");
  if (!scopes->is_array()) return std::unexpected("invalid type for `scopes`");
  for (const auto& e : scopes->as_array()) {
    if (!e.is_string()) return std::unexpected("invalid type for `scopes`");
    row.scopes.push_back(e.as_string());
  }
  for (auto [n, out] : std::initializer_list<std::pair<std::string_view, std::optional<std::string>*>>{
           {"prevRefreshHash", &row.prev_refresh_hash},
           {"prevRotatedAt", &row.prev_rotated_at},
           {"revokedAt", &row.revoked_at}}) {
    auto r = opt_string(*f, n);
    if (!r) return std::unexpected(r.error());
    *out = std::move(*r);
  }
  auto reason = opt_string(*f, "revokeReason");
  if (!reason) return std::unexpected(reason.error());
  // Absent or null leaves the reason unset, but an unknown word fails the row.
  if (*reason) {
    auto r = revoke_reason_from_text(**reason);
    if (!r)
      return std::unexpected("unknown variant `" + **reason +
                             "`, expected one of `user`, `idle`, `reuse`, `forget`, `cert`");
    row.revoke_reason = *r;
  }
  row.extra = std::move(f->extra);
  return row;
}

std::expected<DevicesDoc, std::string> deserialize_devices_doc(const Value& v) {
  auto f = split(v, {"version", "coreId", "coreName", "devices"});
  if (!f) return std::unexpected(f.error());
  for (std::string_view n : {"version", "coreId", "coreName", "devices"})
    if (!get(*f, n)) return std::unexpected("missing field `" + std::string(n) + "`");
  DevicesDoc doc;
  const Value* ver = get(*f, "version");
  // The range check comes before the narrowing cast: 4294967296 is refused here instead of turning
  // into 0.
  if (ver->kind() != json::Kind::U64 || ver->as_u64() > 0xFFFFFFFFull)
    return std::unexpected("invalid value for `version`");
  doc.version = std::uint32_t(ver->as_u64());
  auto id = req_string(*f, "coreId");
  if (!id) return std::unexpected(id.error());
  auto name = req_string(*f, "coreName");
  if (!name) return std::unexpected(name.error());
  doc.core_id = *id;
  doc.core_name = *name;
  const Value* devices = get(*f, "devices");
  if (!devices->is_array()) return std::unexpected("invalid type for `devices`");
  // One bad row fails the whole document, which makes load_devices_doc set the file aside.
  for (const auto& e : devices->as_array()) {
    auto row = deserialize_device_row(e);
    if (!row) return std::unexpected(row.error());
    doc.devices.push_back(std::move(*row));
  }
  doc.extra = std::move(f->extra);
  return doc;
}

json::Value devices_doc_to_value(const DevicesDoc& doc) {
  json::Object o;
  o.insert("version", Value(doc.version));
  o.insert("coreId", doc.core_id);
  o.insert("coreName", doc.core_name);
  json::Array rows;
  for (const auto& r : doc.devices) {
    json::Object ro;
    ro.insert("deviceId", r.device_id);
    ro.insert("name", r.name);
    ro.insert("platform", platform_text(r.platform));
    ro.insert("appVersion", r.app_version);
    ro.insert("createdAt", r.created_at);
    ro.insert("lastSeenAt", r.last_seen_at);
    ro.insert("lastAddr", r.last_addr);
    ro.insert("refreshHash", r.refresh_hash);
    ro.insert("prevRefreshHash", opt_value(r.prev_refresh_hash));
    ro.insert("prevRotatedAt", opt_value(r.prev_rotated_at));
    json::Array scopes;
    for (const auto& s : r.scopes) scopes.emplace_back(s);
    ro.insert("scopes", std::move(scopes));
    // A row without a revocation time gets neither member. With a time but no reason, the reason
    // is written as null, which opt_string reads back as unset.
    if (r.revoked_at) {
      ro.insert("revokedAt", *r.revoked_at);
      ro.insert("revokeReason",
                r.revoke_reason ? Value(revoke_reason_text(*r.revoke_reason)) : Value(nullptr));
    }
    for (const auto& [k, v] : r.extra)
      if (!ro.contains(k)) ro.insert(k, v);
    rows.emplace_back(std::move(ro));
  }
  o.insert("devices", std::move(rows));
  for (const auto& [k, v] : doc.extra)
    if (!o.contains(k)) o.insert(k, v);
  return o;
}

std::string devices_doc_text(const DevicesDoc& doc) {
  return json::to_indented_string(devices_doc_to_value(doc), 2) + "\n";
}

// There are three outcomes: a document, an empty optional when there is none to use, and an error.
// After an empty result open_pair_service writes a new document with a new id and no devices, so a
// condition that must keep the old file has to be an error.
std::expected<std::optional<DevicesDoc>, PairError> load_devices_doc(
    const std::filesystem::path& path) {
  auto text = storage::read_store_file(path, kDevicesDocCap);
  if (!text) return std::unexpected(PairError::simple(PairError::Kind::Io, text.error().text()));
  if (!*text) return std::optional<DevicesDoc>();
  // Empty is returned only once the bad file is out of the way. If moving it fails, the error
  // keeps the caller from writing a new document over it.
  auto set_aside = [&]() -> std::expected<std::optional<DevicesDoc>, PairError> {
    if (auto q = storage::quarantine_corrupt(path); !q)
      return std::unexpected(PairError::simple(PairError::Kind::Io, q.error().text()));
    return std::optional<DevicesDoc>();
  };
  if (!json::is_valid_utf8(**text)) return set_aside();
  auto v = parse_body(**text);
  if (!v) return set_aside();
  // This check must come before deserializing: a document of version 2 may have a shape this code
  // can't read, yet it has to stay in place and not be set aside. A version that is missing or not
  // an unsigned integer goes on to deserialize_devices_doc, which refuses it.
  if (auto ver = v->find("version"); ver && ver->kind() == json::Kind::U64 && ver->as_u64() != 1) {
    PairError e = PairError::simple(PairError::Kind::UnsupportedVersion);
    e.version = ver->as_u64();
    return std::unexpected(e);
  }
  auto doc = deserialize_devices_doc(*v);
  if (!doc) return set_aside();
  return std::optional<DevicesDoc>(std::move(*doc));
}

std::expected<void, PairError> save_devices_doc(const std::filesystem::path& path,
                                                const DevicesDoc& doc) {
  std::error_code ec;
  auto dir = path.parent_path();
  // Only a folder made here gets owner-only rights; one that already exists keeps its mode.
  if (!std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(PairError::simple(PairError::Kind::Io, ec.message()));
    ::chmod(dir.c_str(), 0700);
  }
  storage::AtomicWriteOptions opts;
  opts.mode = 0600;
  opts.unique = false;
  opts.sync = true;
  if (auto r = storage::write_file_atomic_blocking(path, devices_doc_text(doc), opts); !r)
    return std::unexpected(PairError::simple(PairError::Kind::Io, r.error().text()));
  return {};
}

// Takes the six fields as an object or as an array in the same fixed order. Unknown members of an
// object are ignored, and a failure gives nullopt without a cause.
std::optional<ClaimRequest> read_claim_request(std::string_view body) {
  auto v = parse_body(body);
  if (!v) return std::nullopt;
  std::vector<const Value*> vals(6, nullptr);
  if (v->is_array()) {
    if (v->as_array().size() != 6) return std::nullopt;
    for (int i = 0; i < 6; ++i) vals[i] = &v->as_array()[i];
  } else {
    auto f = split(*v, {"v", "nonce", "code", "deviceName", "platform", "appVersion"});
    if (!f) return std::nullopt;
    // known keeps the order of the names given to split, so index 4 is the platform in both forms.
    // The pointers lead into v, not f, and stay valid after f is gone.
    for (int i = 0; i < 6; ++i) {
      vals[i] = f->known[i].second;
      if (!vals[i]) return std::nullopt;
    }
  }
  // Bounds the number before it is cut to 8 bits; 257 would otherwise become 1 and pass the
  // version check in claim_pairing.
  if (vals[0]->kind() != json::Kind::U64 || vals[0]->as_u64() > 255) return std::nullopt;
  for (int i = 1; i < 6; ++i)
    if (!vals[i]->is_string()) return std::nullopt;
  auto p = platform_from_text(vals[4]->as_string());
  if (!p) return std::nullopt;
  return ClaimRequest{std::uint8_t(vals[0]->as_u64()), vals[1]->as_string(), vals[2]->as_string(),
                      vals[3]->as_string(), *p, vals[5]->as_string()};
}

std::optional<RefreshRequest> read_refresh_request(std::string_view body) {
  auto v = parse_body(body);
  if (!v) return std::nullopt;
  // Both forms end in these two pointers. A member missing from the object stays null and is
  // caught by the common check below, before anything is read through it.
  const Value* a;
  const Value* b;
  if (v->is_array()) {
    if (v->as_array().size() != 2) return std::nullopt;
    a = &v->as_array()[0];
    b = &v->as_array()[1];
  } else {
    auto f = split(*v, {"deviceId", "refreshToken"});
    if (!f) return std::nullopt;
    a = f->known[0].second;
    b = f->known[1].second;
  }
  if (!a || !b || !a->is_string() || !b->is_string()) return std::nullopt;
  return RefreshRequest{a->as_string(), b->as_string()};
}

}  // namespace vorel::pair
