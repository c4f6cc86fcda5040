#pragma once

// The sidecar launch section of a plugin manifest (`executable`), the
// smaller record a sidecar start works from (`SidecarManifest`), platform
// targets and the choice of the executable for one target. Plain values:
// copy freely, no threading rules.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorel/json/record.hpp"
#include "vorel/json/value.hpp"

namespace vorel::plugins {

struct PlatformTarget {
  std::string os;
  std::string arch;
};

// This computer's target: os "linux", arch "x64".
PlatformTarget current_platform_target();
// "linux-x64".
std::string format_platform_target(const PlatformTarget& target);
// True for an absent or empty list, or when an entry is the bare os or the
// whole "os-arch" text.
bool platform_matches(const std::optional<std::vector<std::string>>& list,
                      const PlatformTarget& target);

struct ExecutableOverride {
  std::vector<std::string> platforms;
  std::optional<std::string> bin;
  std::optional<std::vector<std::string>> args;
};

struct ExecutableSpec {
  std::string bin;
  std::optional<std::vector<std::string>> args;
  std::optional<std::string> port_arg;
  std::optional<std::string> session_env;
  std::optional<std::string> health_path;
  std::optional<double> health_timeout_ms;
  std::optional<double> idle_unload_minutes;
  std::optional<std::vector<ExecutableOverride>> platforms;
  json::Object extra;  // members the record does not know, in read order
};

struct SidecarManifest {
  std::string id;
  std::string version;
  std::string kind;
  std::optional<ExecutableSpec> executable;
};

constexpr auto json_record(std::type_identity<ExecutableOverride>) {
  using namespace vorel::json;
  return record<ExecutableOverride>("ExecutableOverride",
                                    field("platforms", &ExecutableOverride::platforms),
                                    field("bin", &ExecutableOverride::bin, kMayBeLeftOff),
                                    field("args", &ExecutableOverride::args, kMayBeLeftOff));
}

constexpr auto json_record(std::type_identity<ExecutableSpec>) {
  using namespace vorel::json;
  return record<ExecutableSpec>("ExecutableSpec", field("bin", &ExecutableSpec::bin),
                                field("args", &ExecutableSpec::args),
                                field("portArg", &ExecutableSpec::port_arg),
                                field("sessionEnv", &ExecutableSpec::session_env),
                                field("healthPath", &ExecutableSpec::health_path),
                                field("healthTimeoutMs", &ExecutableSpec::health_timeout_ms),
                                field("idleUnloadMinutes", &ExecutableSpec::idle_unload_minutes),
                                field("platforms", &ExecutableSpec::platforms))
      .keep_unknown_keys(&ExecutableSpec::extra);
}

constexpr auto json_record(std::type_identity<SidecarManifest>) {
  using namespace vorel::json;
  return record<SidecarManifest>("SidecarManifest", field("id", &SidecarManifest::id),
                                 field("version", &SidecarManifest::version),
                                 field("kind", &SidecarManifest::kind),
                                 field("executable", &SidecarManifest::executable, kMayBeLeftOff));
}

struct ManifestReadError {
  std::string message;
  const std::string& text() const { return message; }
};

std::expected<SidecarManifest, ManifestReadError> read_sidecar_manifest(const json::Value& v);
std::expected<ExecutableSpec, ManifestReadError> read_executable_spec(const json::Value& v);
std::expected<ExecutableOverride, ManifestReadError> read_executable_override(const json::Value& v);

// A copy of `spec` without overrides, in which the first override that
// admits `target` supplies its `bin` and its `args`, each when it has one.
ExecutableSpec executable_for_platform(const ExecutableSpec& spec, const PlatformTarget& target);

// The effective launch values of a section.
std::string effective_port_arg(const ExecutableSpec& spec);     // "--port"
std::string effective_session_env(const ExecutableSpec& spec);  // "VOREL_SESSION"
std::string effective_health_path(const ExecutableSpec& spec);  // "/health"
// 5000 when absent; rounded up; 0 for 0 or less; saturates at 2^64 - 1.
std::uint64_t effective_health_timeout_ms(const ExecutableSpec& spec);

}  // namespace vorel::plugins
