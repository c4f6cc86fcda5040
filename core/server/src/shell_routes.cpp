#include "vorel/server/shell_routes.hpp"

#include <array>

#include "vorel/server/tokens.hpp"

namespace vorel::server {

std::string make_shell_secret() {
  return random_hex_token();
}

bool is_gesture_channel(std::string_view channel) {
  static constexpr std::array<std::string_view, 15> kChannels = {
      "storage:choose-location",
      "storage:restart-to-apply",
      "update:install",
      "adapters:import-from-dialog",
      "adapters:run-compatibility-proof",
      "adapters:reveal",
      "adapters:reveal-compatibility-proof",
      "library:reveal",
      "stems:reveal",
      "library:dragOut",
      "stems:drag-out",
      "stems:export",
      "processors:export-benchmark",
      "feedback:open",
      "training:scanFolder",
  };
  for (auto c : kChannels) {
    if (c == channel) return true;
  }
  return false;
}

}  // namespace vorel::server
