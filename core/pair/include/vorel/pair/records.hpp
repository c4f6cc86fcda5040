#pragma once

// The pairing records: the device table `devices.json` (DevicesDoc,
// DeviceRow), its reading and saving, and the phone's request bodies. Plain
// values; the functions are thread-safe.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorel/json/value.hpp"
#include "vorel/pair/error.hpp"

namespace vorel::pair {

enum class Platform { Android, Ios };
enum class RevokeReason { User, Idle, Reuse, Forget, Cert };

std::string_view platform_text(Platform p);
std::optional<Platform> platform_from_text(std::string_view s);
std::string_view revoke_reason_text(RevokeReason r);
std::optional<RevokeReason> revoke_reason_from_text(std::string_view s);

inline constexpr std::string_view kPhoneScope = "phone.v1";

struct DeviceRow {
  std::string device_id;
  std::string name;
  Platform platform = Platform::Android;
  std::string app_version;
  std::string created_at;
  std::string last_seen_at;
  std::string last_addr;
  std::string refresh_hash;
  std::optional<std::string> prev_refresh_hash;
  std::optional<std::string> prev_rotated_at;
  std::vector<std::string> scopes;
  std::optional<std::string> revoked_at;
  std::optional<RevokeReason> revoke_reason;
  json::Object extra;  // members no field takes, in their order

  bool active() const { return !revoked_at.has_value(); }
};

struct DevicesDoc {
  std::uint32_t version = 1;
  std::string core_id;
  std::string core_name;
  std::vector<DeviceRow> devices;
  json::Object extra;
};

// Readers of parsed values (the value must come from a parse that kept
// repeated keys, so that a repeated known member is refused).
std::expected<DevicesDoc, std::string> deserialize_devices_doc(const json::Value& v);
std::expected<DeviceRow, std::string> deserialize_device_row(const json::Value& v);
json::Value devices_doc_to_value(const DevicesDoc& doc);
// Indented by two spaces, one line feed at the end.
std::string devices_doc_text(const DevicesDoc& doc);

// The largest devices.json that is read: far above any real device table,
// and small enough that a sparse file of any size is refused by its size.
inline constexpr std::uint64_t kDevicesDocCap = 16ull << 20;

// The document, none (missing; or damaged and set aside as
// "devices.json.corrupt-<UTC stamp>"), or an error (unsupported version, an
// unreadable file, one above kDevicesDocCap, a failed set-aside: the file
// stays).
std::expected<std::optional<DevicesDoc>, PairError> load_devices_doc(
    const std::filesystem::path& path);
// Synced atomic write, mode 0600, folder made (0700) when missing.
std::expected<void, PairError> save_devices_doc(const std::filesystem::path& path,
                                                const DevicesDoc& doc);

// The claim body: an object with the six members (other names skipped) or an
// array in the order v, nonce, code, deviceName, platform, appVersion.
struct ClaimRequest {
  std::uint8_t v = 0;
  std::string nonce;
  std::string code;
  std::string device_name;
  Platform platform = Platform::Android;
  std::string app_version;
};
std::optional<ClaimRequest> read_claim_request(std::string_view body);

struct RefreshRequest {
  std::string device_id;
  std::string refresh_token;
};
std::optional<RefreshRequest> read_refresh_request(std::string_view body);

}  // namespace vorel::pair
