#pragma once

// Sibling application records: the manifest a sibling desktop application
// publishes (`taqen-plugin.json`, schema "taqen-plugin/1") and the run
// record of a running one (schema "taqen-run/1"). Reading requires the
// schema tag, maps the object onto the record (unknown keys skipped, a
// repeated key keeps its last value) and the checks list every broken rule
// with its message. Writers give the record's JSON value in table order;
// callers pick the indentation.
//
// Plain values and pure functions, safe on any thread; the one file reader
// blocks on the file's I/O.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vorel/json/codec.hpp"
#include "vorel/json/record.hpp"

namespace vorel::sdk {

struct TaqenIcon {
  std::string png;
  std::optional<std::string> svg;
  friend bool operator==(const TaqenIcon&, const TaqenIcon&) = default;
};
constexpr auto json_record(std::type_identity<TaqenIcon>) {
  using namespace vorel::json;
  using R = TaqenIcon;
  return record<R>("TaqenIcon", field("png", &R::png), field("svg", &R::svg, kMayBeLeftOff));
}

struct TaqenLaunch {
  std::string path;  // absolute path of the executable
  bool single_instance = false;
  std::uint32_t ready_timeout_ms = 15000;
  friend bool operator==(const TaqenLaunch&, const TaqenLaunch&) = default;
};
constexpr auto json_record(std::type_identity<TaqenLaunch>) {
  using namespace vorel::json;
  using R = TaqenLaunch;
  return record<R>("TaqenLaunch", field("path", &R::path),
                   field("singleInstance", &R::single_instance),
                   field("readyTimeoutMs", &R::ready_timeout_ms, kMayBeLeftOff));
}

struct TaqenIpc {
  std::string transport;
  std::string base_path;
  friend bool operator==(const TaqenIpc&, const TaqenIpc&) = default;
};
constexpr auto json_record(std::type_identity<TaqenIpc>) {
  using namespace vorel::json;
  using R = TaqenIpc;
  return record<R>("TaqenIpc", field("transport", &R::transport), field("basePath", &R::base_path));
}

struct VerbOffer {
  std::string verb;
  std::uint32_t v = 0;
  friend bool operator==(const VerbOffer&, const VerbOffer&) = default;
};
constexpr auto json_record(std::type_identity<VerbOffer>) {
  using namespace vorel::json;
  return record<VerbOffer>("VerbOffer", field("verb", &VerbOffer::verb), field("v", &VerbOffer::v));
}

struct VerbAccept {
  std::string verb;
  std::uint32_t v = 0;
  std::optional<std::vector<std::string>> asset_kinds;
  std::optional<std::vector<std::string>> formats;
  std::optional<std::uint64_t> max_bytes;
  friend bool operator==(const VerbAccept&, const VerbAccept&) = default;
};
constexpr auto json_record(std::type_identity<VerbAccept>) {
  using namespace vorel::json;
  using R = VerbAccept;
  return record<R>("VerbAccept", field("verb", &R::verb), field("v", &R::v),
                   field("assetKinds", &R::asset_kinds, kMayBeLeftOff),
                   field("formats", &R::formats, kMayBeLeftOff),
                   field("maxBytes", &R::max_bytes, kMayBeLeftOff));
}

struct TaqenVerbs {
  std::vector<VerbOffer> offers;
  std::vector<VerbAccept> accepts;
  friend bool operator==(const TaqenVerbs&, const TaqenVerbs&) = default;
};
constexpr auto json_record(std::type_identity<TaqenVerbs>) {
  using namespace vorel::json;
  using R = TaqenVerbs;
  return record<R>("TaqenVerbs", field("offers", &R::offers, kMayBeLeftOff),
                   field("accepts", &R::accepts, kMayBeLeftOff));
}

struct TaqenSignature {
  std::string alg;
  std::string key_id;
  std::string sig;
  friend bool operator==(const TaqenSignature&, const TaqenSignature&) = default;
};
constexpr auto json_record(std::type_identity<TaqenSignature>) {
  using namespace vorel::json;
  using R = TaqenSignature;
  return record<R>("TaqenSignature", field("alg", &R::alg), field("keyId", &R::key_id),
                   field("sig", &R::sig));
}

struct TaqenPlugin {
  std::string schema;  // "taqen-plugin/1"
  std::string id;
  std::string name;
  std::string version;
  std::string publisher;
  std::uint32_t api_version = 1;
  std::string core_api;
  TaqenIcon icon;
  std::vector<std::string> capabilities;
  TaqenLaunch launch;
  TaqenIpc ipc;
  TaqenVerbs verbs;
  std::optional<TaqenSignature> signature;
  friend bool operator==(const TaqenPlugin&, const TaqenPlugin&) = default;
};
constexpr auto json_record(std::type_identity<TaqenPlugin>) {
  using namespace vorel::json;
  using R = TaqenPlugin;
  return record<R>("TaqenPlugin", field("schema", &R::schema), field("id", &R::id),
                   field("name", &R::name), field("version", &R::version),
                   field("publisher", &R::publisher), field("apiVersion", &R::api_version),
                   field("coreApi", &R::core_api), field("icon", &R::icon),
                   field("capabilities", &R::capabilities), field("launch", &R::launch),
                   field("ipc", &R::ipc), field("verbs", &R::verbs),
                   field("signature", &R::signature))
      .no_array_form();
}

struct TaqenRun {
  std::string schema;  // "taqen-run/1"
  std::string id;
  std::uint32_t pid = 0;
  std::string exe;
  std::uint16_t port = 0;
  std::string instance_id;
  std::string started_at;    // RFC 3339 UTC
  std::string intro_secret;  // 64 lowercase hex characters
  friend bool operator==(const TaqenRun&, const TaqenRun&) = default;
};
constexpr auto json_record(std::type_identity<TaqenRun>) {
  using namespace vorel::json;
  using R = TaqenRun;
  return record<R>("TaqenRun", field("schema", &R::schema), field("id", &R::id),
                   field("pid", &R::pid), field("exe", &R::exe), field("port", &R::port),
                   field("instanceId", &R::instance_id), field("startedAt", &R::started_at),
                   field("introSecret", &R::intro_secret))
      .no_array_form();
}

// One broken rule of a sibling manifest or run record; message() gives its
// text, values quoted with escapes where the format quotes them.
struct TaqenManifestProblem {
  enum class Kind {
    CannotRead,
    NotAValidManifest,
    BadId,
    BadName,
    BadVersion,
    Unsupported,
    LaunchPathNotAbsolute,
    ReadyTimeoutOutOfRange,
    BadIpc,
    BadVerbName,
    UndefinedVerb,
    BadIconPath,
    BadSignatureAlg,
    RunAdvertInvalid,
  };
  Kind kind = Kind::NotAValidManifest;
  std::string text;          // the value or reason the message carries
  std::string field;         // Unsupported, RunAdvertInvalid: the field; BadIconPath: "png"/"svg"
  std::string detail;        // Unsupported: "given|supported" parts are text and detail
  std::uint64_t number = 0;  // ReadyTimeoutOutOfRange value, UndefinedVerb's v
  std::string message() const;
  friend bool operator==(const TaqenManifestProblem&, const TaqenManifestProblem&) = default;
};

struct WrongSchema {
  std::optional<std::string> found;  // the `schema` string, when it is one
};
// Why a read gave no record: a wrong schema tag, or a non-empty problem list.
using TaqenReadError = std::variant<WrongSchema, std::vector<TaqenManifestProblem>>;

// The value quoted as problems show it: "a\"b\tc\u{7f}".
std::string quote_taqen_value(std::string_view s);

bool is_reverse_dns_app_id(std::string_view s);
bool is_absolute_path_text(std::string_view s);

std::expected<TaqenPlugin, TaqenReadError> parse_taqen_plugin(std::string_view text,
                                                              std::string_view schema);
std::vector<TaqenManifestProblem> check_taqen_plugin(const TaqenPlugin& p);
std::expected<TaqenPlugin, TaqenReadError> parse_taqen_plugin_checked(std::string_view text);
// The largest taqen-plugin.json that is read; a real one is a few hundred
// bytes.
inline constexpr std::uint64_t kTaqenPluginFileCap = 1u << 20;
// Reads the file (never waiting: a pipe, a socket, a device or a folder at
// the path is a CannotRead problem at once, as is a file above the cap),
// then as parse_taqen_plugin_checked. Blocking: file I/O on the calling
// thread.
std::expected<TaqenPlugin, TaqenReadError> load_taqen_plugin_file(const std::filesystem::path& p);
json::Value taqen_plugin_to_json(const TaqenPlugin& p);

std::expected<TaqenRun, TaqenReadError> parse_taqen_run(std::string_view text,
                                                        std::string_view schema);
std::vector<TaqenManifestProblem> check_taqen_run(const TaqenRun& r);
std::expected<TaqenRun, TaqenReadError> parse_taqen_run_checked(std::string_view text);
json::Value taqen_run_to_json(const TaqenRun& r);

}  // namespace vorel::sdk
