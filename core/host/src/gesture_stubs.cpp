/*
 * Registers one shared stub handler under the gesture verb names, except those starting with
 * "library:", which are skipped. Registration stops at the first name the registrar refuses and
 * returns its error.
 */
#include "vorel/host/gesture_stubs.hpp"

#include "vorel/host/verb_boundary.hpp"
#include "vorel/server/adapters.hpp"

namespace vorel::host {

server::VerbHandlerPtr gesture_stub_handler() {
  static const server::VerbHandlerPtr stub = server::native_gesture_verb();
  return stub;
}

std::expected<void, std::string> register_native_gesture_stubs(VerbRegistrar& verbs) {
  for (std::string_view name : kGestureVerbNames) {
    if (name.starts_with("library:")) continue;
    if (auto r = verbs.add(name, gesture_stub_handler()); !r) return r;
  }
  return {};
}

}  // namespace vorel::host
