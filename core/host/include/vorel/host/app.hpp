#pragma once

// The program: the process entry and the headless run of the Core.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vorel/host/core_start.hpp"
#include "vorel/host/shell_config.hpp"

namespace vorel::host {

// What the process entry builds before anything else: the fixed shell
// configuration and the package information.
struct ShellContext {
  ShellConfig config;
  std::string package_name;
  std::string package_version;
};

ShellContext generated_context();

struct AppOptions;
// The window program: runs when a display is present and --headless is not
// given; gives the process exit code.
using RunWindow = std::function<int(const ShellContext&, const std::vector<std::string>& args,
                                    const AppOptions&)>;

struct ProfileDirs;

struct AppOptions {
  CoreStartHooks core_hooks;
  RunWindow run_window;  // empty: this build has no window
  // The adopt gate of a headless start: whether it applies to the launch
  // (then it, not the lock-file conflict check, judges "lockfile"), and the
  // check itself, run after the instance lock: a failure text, or nothing to
  // start the Core. Empty: no gate.
  std::function<bool(const std::vector<std::string>& args, const ProfileDirs&)> adopt_gate_applies;
  std::function<std::optional<std::string>(const ProfileDirs&, bool existed)> adopt_gate_check;
};

// Blocks SIGINT and SIGTERM in the calling thread; threads it starts later
// inherit the mask. A thread that leaves them unblocked takes a stop signal
// meant for the main thread's wait, and its default action ends the process
// without its exit steps. A program that links libraries which start threads
// while they load (WebKitGTK's JavaScriptCore does) calls this from its
// .preinit_array, which runs before any library's constructor, as the window
// program does. process_main calls it again.
void block_stop_signals();

// The process entry: blocks SIGINT and SIGTERM for every thread (the main
// thread waits for them), builds the shell context on a thread with an
// 8 MiB stack, then runs the program. Exit codes: 0 after a clean stop,
// 1 when the Core did not start, 2 for a fatal start (no display, bad
// profile, profile in use), 101 when the context cannot be built.
int process_main(int argc, char** argv, const AppOptions& options = {});

// The program once the context exists.
int run_app(const ShellContext& context, const std::vector<std::string>& args,
            const AppOptions& options);

}  // namespace vorel::host
