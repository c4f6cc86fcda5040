#pragma once

// How a desktop recognises the window program: the program name and window
// class (X11 WM_CLASS, the Wayland app id) that a desktop entry's file name
// and StartupWMClass match, and the application icon every window of the
// process shows in the task bar and the window switcher (_NET_WM_ICON).
//
// Threading: main thread only, once per process, in the order below.

#include <string_view>

namespace vorel::desktop {

// Before gtk_init: names the program `identifier`, which GDK then gives
// every window as its instance name and app id, and `product_name` for
// people (the title of a window that sets none).
void name_program(std::string_view identifier, std::string_view product_name);

// After gtk_init, before the first window: `identifier` as the window class
// too, and the application icon as every window's default icon.
void set_window_identity(std::string_view identifier);

}  // namespace vorel::desktop
