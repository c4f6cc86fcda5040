#pragma once

// The desktop side's log events about the Core start. The subscriber's level
// filter decides whether they are written.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vorel/host/node_runtime.hpp"

namespace vorel::host {

inline constexpr std::string_view kCoreHostTarget = "vorel_desktop_lib::core_host";
inline constexpr std::string_view kPairGlueTarget = "vorel_desktop_lib::core_host::pair_glue";

// INFO "node runtime" with path, source and version (in its debug form:
// None, or Some("<text>")).
void emit_node_runtime(const NodeRuntime& runtime, const std::optional<std::string>& version);
// WARN "no node runtime: Node-script sidecars are refused" with reason.
void emit_no_node_runtime(std::string_view reason);
// WARN "reserved listener not usable; Core binds any port" with addr, source.
void emit_reserved_listener_unusable(std::string_view addr, std::string_view source);
// INFO "LAN pairing listener started" with addr.
void emit_lan_pairing_started(std::string_view addr);
// ERROR "LAN pairing is on but could not start; Core runs without it" with error.
void emit_lan_pairing_failed(std::string_view error);

}  // namespace vorel::host
