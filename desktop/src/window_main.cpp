// The window program: started by `vorel` in its own place when a window
// opens (it runs headless too when asked, like `vorel`).

#include "desktop.hpp"
#include "entry.hpp"
#include "vorel/host/app.hpp"

namespace {

// The program's .preinit_array runs before the constructor of any library it
// loads: the stop signals are blocked before those libraries can start a
// thread of their own (see block_stop_signals).
void block_stop_signals_at_load(int, char**, char**) {
  vorel::host::block_stop_signals();
}
[[gnu::section(".preinit_array"),
  gnu::used]] void (*block_at_load)(int, char**, char**) = block_stop_signals_at_load;

}  // namespace

int main(int argc, char** argv) {
  static const vorel::desktop::DesktopHooks hooks;
  static vorel::host::AppOptions options = vorel::desktop::entry_options();
  options.run_window = [](const vorel::host::ShellContext& context,
                          const std::vector<std::string>& args,
                          const vorel::host::AppOptions& opts) {
    return vorel::desktop::run_window_app(context, args, opts, hooks);
  };
  return vorel::host::process_main(argc, argv, options);
}
