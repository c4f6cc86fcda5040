#pragma once

// The version of the Node runtime: read from the STAMP file beside a bundled
// runtime, or from one "--version" run under a 5-second limit.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vorel/host/node_runtime.hpp"

namespace vorel::host {

// A "v" and three dot-separated digit runs, an optional "-" or "+" suffix,
// at most 65 bytes of visible ASCII after trimming; gives the text without
// its "v".
std::optional<std::string> parse_v_version(std::string_view text);

// The first word of STAMP in the runtime's folder, when it is a version.
std::optional<std::string> read_build_stamp(const std::filesystem::path& runtime);

// Runs the runtime once with "--version"; nothing when it cannot start,
// overruns the limit, exits non-zero or prints anything but a version.
std::optional<std::string> probe_node_version(
    const std::filesystem::path& runtime,
    std::chrono::milliseconds time_limit = std::chrono::seconds(5));

// STAMP first for a bundled runtime (no process is started when it holds a
// version), the probe otherwise. Blocks its thread while the probe runs.
std::optional<std::string> node_runtime_version(const NodeRuntime& runtime);

}  // namespace vorel::host
