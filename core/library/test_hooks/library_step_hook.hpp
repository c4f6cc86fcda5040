#pragma once

// Test programs only: installs a function called at each named step of the
// library's multi-step disk changes ("deletion:staged", "import:moved", ...),
// for tests that kill the process at a chosen step. nullptr removes it.

#include <string_view>

namespace vorel::library::testing {

void set_library_step_hook(void (*hook)(std::string_view step));

}  // namespace vorel::library::testing
