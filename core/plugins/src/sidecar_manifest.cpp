#include "vorel/plugins/sidecar_manifest.hpp"

#include <cmath>
#include <limits>

#include "vorel/json/codec.hpp"

namespace vorel::plugins {

PlatformTarget current_platform_target() {
  return {"linux", "x64"};
}

std::string format_platform_target(const PlatformTarget& target) {
  return target.os + "-" + target.arch;
}

bool platform_matches(const std::optional<std::vector<std::string>>& list,
                      const PlatformTarget& target) {
  if (!list || list->empty()) return true;
  const std::string full = format_platform_target(target);
  for (const auto& entry : *list)
    if (entry == target.os || entry == full) return true;
  return false;
}

namespace {

template <class T>
std::expected<T, ManifestReadError> read_as(const json::Value& v) {
  auto r = json::from_value<T>(v);
  if (!r) return std::unexpected(ManifestReadError{r.error().text()});
  return std::move(*r);
}

}  // namespace

std::expected<SidecarManifest, ManifestReadError> read_sidecar_manifest(const json::Value& v) {
  return read_as<SidecarManifest>(v);
}

std::expected<ExecutableSpec, ManifestReadError> read_executable_spec(const json::Value& v) {
  return read_as<ExecutableSpec>(v);
}

std::expected<ExecutableOverride, ManifestReadError> read_executable_override(
    const json::Value& v) {
  return read_as<ExecutableOverride>(v);
}

ExecutableSpec executable_for_platform(const ExecutableSpec& spec, const PlatformTarget& target) {
  ExecutableSpec out = spec;
  out.platforms.reset();
  if (spec.platforms) {
    for (const auto& o : *spec.platforms) {
      if (!platform_matches(o.platforms, target)) continue;
      if (o.bin) out.bin = *o.bin;
      if (o.args) out.args = *o.args;
      break;
    }
  }
  return out;
}

std::string effective_port_arg(const ExecutableSpec& spec) {
  return spec.port_arg.value_or("--port");
}

std::string effective_session_env(const ExecutableSpec& spec) {
  return spec.session_env.value_or("VOREL_SESSION");
}

std::string effective_health_path(const ExecutableSpec& spec) {
  return spec.health_path.value_or("/health");
}

std::uint64_t effective_health_timeout_ms(const ExecutableSpec& spec) {
  if (!spec.health_timeout_ms) return 5000;
  double ms = *spec.health_timeout_ms;
  if (std::isnan(ms) || ms <= 0) return 0;
  double up = std::ceil(ms);
  if (up >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(up);
}

}  // namespace vorel::plugins
