/*
 * Gives the install identifier from memory, then from the file, then by making a new one.
 * load_or_create holds the mutex across all three steps, so two threads using one source cannot
 * each create an identifier. The file's text counts only if it passes acceptable after trimming.
 */
#include "vorel/trust/install_id.hpp"

#include "vorel/storage/atomic.hpp"
#include "vorel/storage/http_types.hpp"
#include "vorel/storage/random.hpp"
#include "vorel/storage/store_file.hpp"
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

}  // namespace

std::expected<std::string, InstallIdError> InstallIdSource::load_or_create() {
  std::lock_guard lock(mutex_);
  if (cached_) return *cached_;
  {
    // An id is at most 64 characters: anything larger is not one we wrote.
    if (auto read = storage::read_store_file_or_none(path_, 64 * 1024)) {
      storage::HttpResponse r;
      r.body = std::move(*read);
      std::string text = storage::response_text_lossy(r);
      auto trimmed = trim_unicode_whitespace(text);
      if (acceptable(trimmed)) {
        cached_ = std::string(trimmed);
        return *cached_;
      }
    }
  }
  // Reached when the file is missing, unreadable, too large or holds an unacceptable text; the
  // write below then replaces it.
  std::string id = storage::random_uuid_v4();
  if (auto w = storage::write_file_atomic_blocking(path_, id + "\n", {}); !w)
    return std::unexpected(InstallIdError{path_, w.error()});
  // Cached only after the write succeeded, so a failed call leaves the next one to try again.
  cached_ = id;
  return id;
}

}  // namespace vorel::trust
