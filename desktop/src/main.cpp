#include "desktop.hpp"
#include "vorel/host/app.hpp"

int main(int argc, char** argv) {
  static const vorel::desktop::DesktopHooks hooks;
  vorel::host::AppOptions options;
  options.run_window = [](const vorel::host::ShellContext& context,
                          const std::vector<std::string>& args,
                          const vorel::host::AppOptions& opts) {
    return vorel::desktop::run_window_app(context, args, opts, hooks);
  };
  return vorel::host::process_main(argc, argv, options);
}
