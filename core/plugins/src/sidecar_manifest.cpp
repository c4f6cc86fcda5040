/*
 * Supplies the defaults for launch and health settings that a plugin's executable spec leaves out.
 */
#include "vorel/plugins/sidecar_manifest.hpp"

#include <cmath>
#include <limits>

namespace vorel::plugins {

std::string effective_port_arg(const ExecutableSpec& spec) {
  return spec.port_arg.value_or("--port");
}

std::string effective_session_env(const ExecutableSpec& spec) {
  return spec.session_env.value_or("VOREL_SESSION");
}

std::string effective_health_path(const ExecutableSpec& spec) {
  return spec.health_path.value_or("/health");
}

// Fractions round up, so 0.2 becomes 1 and not 0, and 1500.5 becomes 1501. NaN, zero and negative
// values give 0.
std::uint64_t effective_health_timeout_ms(const ExecutableSpec& spec) {
  if (!spec.health_timeout_ms) return 5000;
  double ms = *spec.health_timeout_ms;
  if (std::isnan(ms) || ms <= 0) return 0;
  double up = std::ceil(ms);
  // The constant is 2^64; casting a double that large would be undefined, so it is clamped.
  if (up >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(up);
}

}  // namespace vorel::plugins
