// The window program: started by `vorel` in its own place when a window
// opens (it runs headless too when asked, like `vorel`).

#include "desktop.hpp"
#include "entry.hpp"
#include "vorel/host/app.hpp"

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
