/*
 * Builds the WebKitGTK version string from the library in use at run time and hands it, with the
 * program's version, to the Core just started.
 */
#include "shell_versions.hpp"

#include <webkit2/webkit2.h>

#include "vorel/host/core_start.hpp"
#include "vorel/host/identity.hpp"
#include "vorel/host/shell_config.hpp"
#include "vorel/host/wiring_state.hpp"

namespace vorel::desktop {

std::string webview_version() {
  return std::to_string(webkit_get_major_version()) + "." +
         std::to_string(webkit_get_minor_version()) + "." +
         std::to_string(webkit_get_micro_version());
}

void report_shell_versions(const host::StartedCore& started) {
  // A Core started without wiring or identity slot has nowhere to keep them.
  if (!started.wiring || !started.wiring->identity.slot) return;
  host::store_shell_versions(*started.wiring->identity.slot, std::string(host::kPackageVersion),
                             webview_version());
}

}  // namespace vorel::desktop
