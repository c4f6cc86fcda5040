/*
 * Wraps run_child for short probe commands and for proof runs, and checks adapter source files
 * before use. Each wrapper turns the child's outcome into a simpler result for its caller.
 */
#include "vorel/host/concurrent.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "vorel/json/utf8.hpp"

namespace vorel::host {

// The limits are captured by value, so the returned runner can outlive this call.
ProbeCommandRunner probe_command_runner(std::chrono::milliseconds time_limit,
                                        std::size_t max_bytes) {
  return [=](const std::string& program,
             const std::vector<std::string>& args) -> std::optional<std::string> {
    ChildSpec spec{program, args, true, false};
    auto outcome = run_child(spec, {time_limit, max_bytes});
    // Output cut at max_bytes also sets killed, so a probe returns its complete output or nothing.
    if (!outcome.started || outcome.killed || outcome.exit_code != 0) return std::nullopt;
    return std::move(outcome.out.bytes);
  };
}

std::optional<std::string> system_control_value(const ProbeCommandRunner& run,
                                                const std::string& key) {
  auto out = run("/usr/sbin/sysctl", {"-n", key});
  if (!out) return std::nullopt;
  // The view points into out, so the result is copied before returning.
  std::string_view t = json::trim_unicode_white_space(*out);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::expected<AdapterSourceFacts, HostError> adapter_source_check(
    const std::filesystem::path& source, std::uint64_t limit) {
  struct stat st {};
  // lstat looks at the link itself, so a symbolic link is refused below even when its target is a
  // regular file. A size equal to limit passes; an empty file does not.
  if (::lstat(source.c_str(), &st) != 0)
    return std::unexpected(HostError{"io", std::strerror(errno)});
  std::error_code ec;
  auto canonical = std::filesystem::canonical(source, ec);
  if (ec) return std::unexpected(HostError{"io", ec.message()});
  auto size = static_cast<std::uint64_t>(st.st_size);
  if (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode) || !S_ISREG(st.st_mode) || size == 0 ||
      size > limit)
    return std::unexpected(HostError{"message", "adapter source is not a supported regular file"});
  return AdapterSourceFacts{canonical, size};
}

std::variant<ProofRunOutcome, ProofRunTimedOut> proof_run(const ChildSpec& spec,
                                                          std::chrono::milliseconds limit) {
  ChildSpec piped = spec;
  piped.capture_stdout = true;
  piped.capture_stderr = true;
  auto outcome = run_child(piped, {limit, kProofCaptureBytes});
  if (outcome.timed_out) return ProofRunTimedOut{};
  ProofRunOutcome result{std::move(outcome.out), std::move(outcome.err), std::nullopt};
  // A run killed for too much output keeps its cut captures but gets no exit code.
  if (!outcome.killed) result.exit_code = outcome.exit_code;
  return result;
}

}  // namespace vorel::host
