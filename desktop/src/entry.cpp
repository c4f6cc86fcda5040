/*
 * Supplies the two adopt gate callbacks: one decides from the launch flags and the profile's
 * source whether the gate applies, the other runs the check and turns its verdict into an optional
 * text.
 */
#include "entry.hpp"

#include <cstdio>

#include "vorel/adopt/host.hpp"
#include "vorel/host/profile.hpp"
#include "vorel/shell/adopt.hpp"

namespace vorel::desktop {

host::AppOptions entry_options() {
  host::AppOptions options;
  options.adopt_gate_applies = [](const std::vector<std::string>& args,
                                  const host::ProfileDirs& profile) {
    return shell::adopt_gate_applies(host::adopt_launch_flags(args), profile.source);
  };
  options.adopt_gate_check = [](const host::ProfileDirs& profile,
                                bool existed) -> std::optional<std::string> {
    adopt::LinuxAdoptHost host;
    auto verdict = shell::adopt_gate_check(profile.data_dir, existed, host,
                                           [](const std::string& line) {
                                             std::fprintf(stderr, "%s\n", line.c_str());
                                           });
    using Kind = shell::GateVerdict::Kind;
    // Normal gives no text, Adopt gives a fixed message because a headless start has no window to
    // adopt in, and any other kind passes on the verdict's own text.
    if (verdict.kind == Kind::Normal) return std::nullopt;
    if (verdict.kind == Kind::Adopt)
      return std::string("the library of Vorel (classic) must be adopted in the window first");
    return verdict.text;
  };
  return options;
}

}  // namespace vorel::desktop
