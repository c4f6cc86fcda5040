#pragma once

// What the page learns about the Core: its address and bearer token, or why
// it did not start.

#include <optional>
#include <string>

namespace vorel::host {

struct CoreHandshake {
  std::optional<std::string> url;
  std::optional<std::string> token;
  std::optional<std::string> error;
};

CoreHandshake handshake_failed(std::string error);

// {"url":...,"token":...,"error":...}: all three keys, null when absent.
std::string handshake_to_json(const CoreHandshake& handshake);

// 32 bytes from the system's random source as 64 lower-case hex digits.
std::string new_core_token();

}  // namespace vorel::host
