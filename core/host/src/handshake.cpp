/*
 * Builds the handshake record as compact JSON and makes the random token for it. Absent fields are
 * written as null, so url, token and error are present in every handshake.
 */
#include "vorel/host/handshake.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

#include "vorel/json/json.hpp"

namespace vorel::host {

CoreHandshake handshake_failed(std::string error) {
  return CoreHandshake{std::nullopt, std::nullopt, std::move(error)};
}

std::string handshake_to_json(const CoreHandshake& handshake) {
  auto field = [](const std::optional<std::string>& v) {
    return v ? json::Value(*v) : json::Value(nullptr);
  };
  json::Object o;
  o.push_back("url", field(handshake.url));
  o.push_back("token", field(handshake.token));
  o.push_back("error", field(handshake.error));
  return json::to_compact_string(json::Value(std::move(o)));
}

std::string new_core_token() {
  unsigned char bytes[32];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    // getrandom may return fewer bytes than asked, so the loop continues at the offset reached so
    // far.
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no secure randomness: nothing safe to hand out
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : bytes) {
    // High half first: byte 0x3c gives "3c", and 32 bytes give 64 characters.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace vorel::host
