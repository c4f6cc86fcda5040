/*
 * Publishes the hook with a release store into one shared atomic, so installing another replaces
 * it.
 */
#include "library_step_hook.hpp"

#include "step_hook.hpp"

namespace vorel::library::testing {

void set_library_step_hook(void (*hook)(std::string_view step)) {
  detail::g_step_hook.store(hook, std::memory_order_release);
}

}  // namespace vorel::library::testing
