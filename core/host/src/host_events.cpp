/*
 * Gives the host's events their log lines, so that level, target, message text and field names are
 * settled here and callers pass only the values. A missing Node runtime and an unusable reserved
 * listener are warnings, while a failed LAN pairing start is an error although Core runs on.
 */
#include "vorel/host/host_events.hpp"

#include "vorel/storage/log.hpp"

namespace vorel::host {

void emit_node_runtime(const NodeRuntime& runtime, const std::optional<std::string>& version) {
  // Keeps a missing version apart from an empty one: no value logs as None, an empty string as
  // Some("").
  std::string v = version ? "Some(\"" + *version + "\")" : std::string("None");
  storage::log_info(kCoreHostTarget, "node runtime",
                    {{"path", runtime.path.string()},
                     {"source", std::string(node_runtime_source_name(runtime.source))},
                     {"version", v}});
}

void emit_no_node_runtime(std::string_view reason) {
  storage::log_warn(kCoreHostTarget, "no node runtime: Node-script sidecars are refused",
                    {{"reason", std::string(reason)}});
}

void emit_reserved_listener_unusable(std::string_view addr, std::string_view source) {
  storage::log_warn(kCoreHostTarget, "reserved listener not usable; Core binds any port",
                    {{"addr", std::string(addr)}, {"source", std::string(source)}});
}

void emit_lan_pairing_started(std::string_view addr) {
  storage::log_info(kPairGlueTarget, "LAN pairing listener started", {{"addr", std::string(addr)}});
}

void emit_lan_pairing_failed(std::string_view error) {
  storage::log_error(kPairGlueTarget, "LAN pairing is on but could not start; Core runs without it",
                     {{"error", std::string(error)}});
}

}  // namespace vorel::host
