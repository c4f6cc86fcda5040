#pragma once

// Small bounded steps that host operations run and join: system tool
// queries, the adapter source check and the bounded proof run.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vorel/host/child_process.hpp"
#include "vorel/host/error.hpp"

namespace vorel::host {

// Runs a system tool and yields its standard output, or nothing.
using ProbeCommandRunner = std::function<std::optional<std::string>(
    const std::string& program, const std::vector<std::string>& args)>;

// The runner used for system tools: a time limit and a byte cap; output only
// when the tool started, finished in time, within the cap, and exited 0.
ProbeCommandRunner probe_command_runner(std::chrono::milliseconds time_limit,
                                        std::size_t max_bytes);

// "/usr/sbin/sysctl -n <key>", trimmed; nothing when empty or not run.
std::optional<std::string> system_control_value(const ProbeCommandRunner& run,
                                                const std::string& key);

inline constexpr std::uint64_t kAdapterSourceLimit = 1073741824;

struct AdapterSourceFacts {
  std::filesystem::path canonical_path;
  std::uint64_t size = 0;
};

// Codes: "io" (inspecting or resolving the path failed) and "message"
// ("adapter source is not a supported regular file").
std::expected<AdapterSourceFacts, HostError> adapter_source_check(
    const std::filesystem::path& source, std::uint64_t limit = kAdapterSourceLimit);

struct ProofRunOutcome {
  Capture out;
  Capture err;
  std::optional<int> exit_code;
};

struct ProofRunTimedOut {};

inline constexpr std::size_t kProofCaptureBytes = 65536;

// Runs the child with both outputs captured (at most 65,536 bytes each),
// under one limit (30 s for a compatibility proof). A truncated capture gets
// the child killed and no exit status.
std::variant<ProofRunOutcome, ProofRunTimedOut> proof_run(
    const ChildSpec& spec, std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace vorel::host
