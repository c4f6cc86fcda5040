#pragma once

// The versions the window reports of itself to the Core it starts in its own
// process, as a shell's hello reports them over the shell routes: the
// program's own version and the WebKitGTK version it runs on. Any thread.

#include <string>

namespace vorel::host {
struct StartedCore;
}

namespace vorel::desktop {

// The running WebKitGTK's version, "major.minor.micro".
std::string webview_version();

// Stores (program version, webview version) where the Core's application
// information reads them.
void report_shell_versions(const host::StartedCore& started);

}  // namespace vorel::desktop
