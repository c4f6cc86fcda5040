#pragma once

// The core gate: after the Core start, compares what the page was told with
// what the Core did, and sends every later page load of the main window to
// an address carrying the correction in a query key. Also the rule of which
// addresses are the page. The gate's cell is set once (main thread) and only
// read afterwards; reads from any thread are safe.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vorel/host/handshake.hpp"
#include "vorel/host/shell_config.hpp"

namespace vorel::shell {

struct Confirmed {};
struct Moved {
  std::string url;
};
struct Failed {
  std::string message;
};
using GateDecision = std::variant<Confirmed, Moved, Failed>;

GateDecision core_gate_check(const host::CoreHandshake& page, const host::CoreHandshake& final_);

// The page's own addresses on this platform: scheme "vorel-app" with host
// "localhost" (any path, query, fragment).
bool is_page_address(std::string_view address);

// application/x-www-form-urlencoded text of one value.
std::string form_encode(std::string_view value);

class CoreGate {
 public:
  explicit CoreGate(const host::ShellConfig& config) : config_(config) {}
  // Stores the decision unless one is stored already.
  void install(const host::CoreHandshake& page, const host::CoreHandshake& final_);
  std::optional<GateDecision> decision() const;
  // The address a navigation to `address` must go to instead, or nothing.
  std::optional<std::string> redirect(std::string_view address) const;

 private:
  const host::ShellConfig& config_;
  mutable std::mutex mutex_;
  std::optional<GateDecision> decision_;
};

}  // namespace vorel::shell
