/*
 * Keeps a map from verb names to handlers behind a reader-writer lock: lookups share it, while
 * registering and unregistering hold it alone. A name is checked before it is stored, and a name
 * already present is refused, so replacing a handler means unregistering it first.
 */
#include "vorel/server/verb_registry.hpp"

#include <mutex>

namespace vorel::server {

bool is_valid_verb_name(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  for (unsigned char c : name) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
              c == '-' || c == '.' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::expected<void, VerbRegistryError> VerbRegistry::register_verb(std::string_view name,
                                                                   VerbHandlerPtr handler) {
  if (!is_valid_verb_name(name)) {
    return std::unexpected(VerbRegistryError{VerbRegistryError::Kind::InvalidName, {}});
  }
  std::unique_lock lock(mutex_);
  if (verbs_.find(name) != verbs_.end()) {
    // Unlocks before dropping the refused handler, since its destructor may run here and would
    // block, or deadlock, if it used the registry.
    lock.unlock();
    handler.reset();
    return std::unexpected(
        VerbRegistryError{VerbRegistryError::Kind::Duplicate, std::string(name)});
  }
  verbs_.emplace(std::string(name), std::move(handler));
  return {};
}

VerbHandlerPtr VerbRegistry::get(std::string_view name) const {
  std::shared_lock lock(mutex_);
  auto it = verbs_.find(name);
  if (it == verbs_.end()) return nullptr;
  // The pointer is copied while the shared lock is held, because a concurrent unregister could
  // erase the entry.
  return it->second;
}

bool VerbRegistry::unregister(std::string_view name) {
  VerbHandlerPtr removed;
  {
    std::unique_lock lock(mutex_);
    auto it = verbs_.find(name);
    if (it == verbs_.end()) return false;
    removed = std::move(it->second);
    verbs_.erase(it);
  }
  return true;  // `removed` is released outside the lock
}

}  // namespace vorel::server
