#pragma once

// The two scripts the main window's page gets before its own script runs:
// the Core handshake (the page global and the two query keys of the core
// gate) and the shell host (window.__VOREL_SHELL__ with invoke and listen,
// the title-bar drag region, which moves the window once the pointer has
// travelled a few pixels and never from a control inside it, and the report
// of the root's color-scheme to window_set_color_scheme whenever it changes).
// Pure text builders; any thread.

#include <optional>
#include <string>

#include "vorel/host/handshake.hpp"
#include "vorel/host/shell_config.hpp"

namespace vorel::shell {

// The name of the script message handler the shell host posts to.
inline constexpr const char* kShellMessageHandler = "vorelShell";
// The page-side function the shell calls to deliver one event.
inline constexpr const char* kShellEventDispatcher = "__VOREL_SHELL_EVENT__";
// The attribute that marks the title-bar drag region.
inline constexpr const char* kDragRegionAttribute = "data-vorel-drag-region";

// The page global's value: the handshake's three keys, then `media` (the
// media proxy's base "http://127.0.0.1:<port>/<secret>", null when the Core
// did not start). Compact JSON.
std::string page_core_info_json(const host::CoreHandshake& handshake,
                                const std::optional<std::string>& media);

// The script that defines the page global from the handshake, applying and
// removing the core gate's query keys. Every "<" of the embedded JSON is
// written as "\u003c".
std::string inject_core_handshake(const host::ShellConfig& config,
                                  const host::CoreHandshake& handshake,
                                  const std::optional<std::string>& media);

// The shell host script.
std::string shell_host_script();

}  // namespace vorel::shell
