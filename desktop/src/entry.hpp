#pragma once

// What both program files give the process entry: the adopt gate of a
// headless start. Neither GTK nor WebKitGTK is needed for it, so the
// headless program links it without the window side.

#include "vorel/host/app.hpp"

namespace vorel::desktop {

// The entry options without a window: `run_window` is left empty for the
// caller to fill.
host::AppOptions entry_options();

}  // namespace vorel::desktop
