#pragma once

// The verbs that need an action of the desktop shell (a dialog, a reveal, a
// drag, a link, a relaunch, an update install). The page sends them to the
// shell; a call that reaches the Core's /v1/ipc route under such a name is
// answered "native_required: this call needs the desktop shell". The two
// "library:" names are served there by the library group instead.
//
// Registration runs once, last in the fixed order; the stub holds no state.

#include <array>
#include <expected>
#include <string>
#include <string_view>

#include "vorel/server/shell_routes.hpp"
#include "vorel/server/verb_registry.hpp"

namespace vorel::host {

class VerbRegistrar;

// The fifteen gesture verbs, in the order the gesture code recognises them.
inline constexpr const auto& kGestureVerbNames = server::kGestureChannels;

// The one shared stub: ignores its context and arguments and fails with the
// native-required text.
server::VerbHandlerPtr gesture_stub_handler();

// Registers the stub under every name that does not begin with "library:",
// in table order; the first refusal ends the walk and is returned.
std::expected<void, std::string> register_native_gesture_stubs(VerbRegistrar& verbs);

}  // namespace vorel::host
