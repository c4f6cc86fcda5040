#pragma once

// The sidecar launch records as the plugin store and sidecar supervision use
// them. The records, platform targets and the choice of the executable for
// one target are core/sdk's (one reader and writer for every manifest);
// this header names them here and adds the effective launch values.
// Plain values: copy freely, no threading rules.

#include <cstdint>
#include <string>

#include "vorel/sdk/manifest.hpp"
#include "vorel/sdk/platform.hpp"
#include "vorel/sdk/sidecar_manifest.hpp"

namespace vorel::plugins {

using sdk::current_platform_target;
using sdk::executable_for_platform;
using sdk::ExecutableOverride;
using sdk::ExecutableSpec;
using sdk::format_platform_target;
using sdk::platform_matches;
using sdk::PlatformTarget;
using sdk::SidecarManifest;

// The effective launch values of a section.
std::string effective_port_arg(const ExecutableSpec& spec);     // "--port"
std::string effective_session_env(const ExecutableSpec& spec);  // "VOREL_SESSION"
std::string effective_health_path(const ExecutableSpec& spec);  // "/health"
// 5000 when absent; rounded up; 0 for 0 or less; saturates at 2^64 - 1.
std::uint64_t effective_health_timeout_ms(const ExecutableSpec& spec);

}  // namespace vorel::plugins
