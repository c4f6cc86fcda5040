/*
 * Supplies random hex secrets for the shell and recognises gesture channels by exact match with a
 * fixed list.
 */
#include "vorel/server/shell_routes.hpp"

#include <array>

#include "vorel/server/tokens.hpp"

namespace vorel::server {

std::string make_shell_secret() {
  return random_hex_token();
}

bool is_gesture_channel(std::string_view channel) {
  for (auto c : kGestureChannels) {
    if (c == channel) return true;
  }
  return false;
}

}  // namespace vorel::server
