#include "vorel/trust/install_id.hpp"

#include <openssl/rand.h>

#include <fstream>
#include <sstream>

#include "vorel/storage/atomic.hpp"
#include "vorel/storage/http_types.hpp"
#include "vorel/trust/b64.hpp"

namespace vorel::trust {

std::string InstallIdError::text() const {
  return "could not write the install id to " + path.string() + ": " + error.text();
}

namespace {

bool acceptable(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string new_uuid_v4() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    std::ifstream urandom("/dev/urandom", std::ios::binary);
    urandom.read(reinterpret_cast<char*>(b), sizeof b);
  }
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 0xF]);
  }
  return out;
}

}  // namespace

std::expected<std::string, InstallIdError> InstallIdSource::load_or_create() {
  std::lock_guard lock(mutex_);
  if (cached_) return *cached_;
  {
    std::ifstream in(path_, std::ios::binary);
    if (in) {
      std::ostringstream ss;
      ss << in.rdbuf();
      storage::HttpResponse r;
      r.body = ss.str();
      std::string text = storage::response_text_lossy(r);
      auto trimmed = trim_unicode_whitespace(text);
      if (acceptable(trimmed)) {
        cached_ = std::string(trimmed);
        return *cached_;
      }
    }
  }
  std::string id = new_uuid_v4();
  if (auto w = storage::write_file_atomic_blocking(path_, id + "\n", {}); !w)
    return std::unexpected(InstallIdError{path_, w.error()});
  cached_ = id;
  return id;
}

}  // namespace vorel::trust
