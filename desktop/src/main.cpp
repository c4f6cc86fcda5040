#include <cstdio>

#include "desktop.hpp"
#include "vorel/host/app.hpp"
#include "vorel/host/profile.hpp"
#include "vorel/shell/adopt.hpp"

int main(int argc, char** argv) {
  static const vorel::desktop::DesktopHooks hooks;
  vorel::host::AppOptions options;
  options.run_window = [](const vorel::host::ShellContext& context,
                          const std::vector<std::string>& args,
                          const vorel::host::AppOptions& opts) {
    return vorel::desktop::run_window_app(context, args, opts, hooks);
  };
  options.adopt_gate_applies = [](const std::vector<std::string>& args,
                                  const vorel::host::ProfileDirs& profile) {
    return vorel::shell::adopt_gate_applies(vorel::host::adopt_launch_flags(args), profile.source);
  };
  options.adopt_gate_check = [](const vorel::host::ProfileDirs& profile,
                                bool existed) -> std::optional<std::string> {
    vorel::adopt::LinuxAdoptHost host;
    auto verdict = vorel::shell::adopt_gate_check(profile.data_dir, existed, host,
                                                  [](const std::string& line) {
                                                    std::fprintf(stderr, "%s\n", line.c_str());
                                                  });
    using Kind = vorel::shell::GateVerdict::Kind;
    if (verdict.kind == Kind::Normal) return std::nullopt;
    if (verdict.kind == Kind::Adopt)
      return std::string("the library of Vorel (classic) must be adopted in the window first");
    return verdict.text;
  };
  return vorel::host::process_main(argc, argv, options);
}
