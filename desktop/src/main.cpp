// The program: the headless Core, and the start of the window. The window
// side (GTK, WebKitGTK and the hundred-odd libraries they bring) lives in a
// program of its own beside this one, so that a headless start never waits
// for the dynamic loader to resolve them; a window start replaces this
// process with that program, same arguments, environment and process id.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "entry.hpp"
#include "vorel/host/app.hpp"

namespace {

// The program's .preinit_array runs before the constructor of any library it
// loads: the stop signals are blocked before one of them can start a thread
// of its own (see block_stop_signals), as in the window program.
void block_stop_signals_at_load(int, char**, char**) {
  vorel::host::block_stop_signals();
}
[[gnu::section(".preinit_array"),
  gnu::used]] void (*block_at_load)(int, char**, char**) = block_stop_signals_at_load;

constexpr const char* kWindowProgram = "vorel-window";

int hand_over_to_window(const vorel::host::ShellContext& context,
                        const std::vector<std::string>& args, const vorel::host::AppOptions&) {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  std::filesystem::path window =
      ec ? std::filesystem::path(kWindowProgram) : self.parent_path() / kWindowProgram;
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::fflush(stdout);
  std::fflush(stderr);
  ::execv(window.c_str(), argv.data());
  std::string line = std::string(context.config.short_name) + ": the window program " +
                     window.string() + " cannot start (" + std::strerror(errno) +
                     "); start with --headless to run the Core without a window\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  static vorel::host::AppOptions options = vorel::desktop::entry_options();
  options.run_window = hand_over_to_window;
  return vorel::host::process_main(argc, argv, options);
}
