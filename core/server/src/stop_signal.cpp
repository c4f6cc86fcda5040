/*
 * Implements a one-way stop flag whose watchers run at most once, on the thread that sets it, or
 * at once on the registering thread when the flag is already set.
 */
#include "vorel/server/stop_signal.hpp"

#include <vector>

namespace vorel::server {

bool StopSignal::is_set() const {
  std::lock_guard lock(mutex_);
  return set_;
}

void StopSignal::set() {
  std::map<Token, std::function<void()>> watchers;
  {
    std::lock_guard lock(mutex_);
    if (set_) return;
    set_ = true;
    watchers.swap(watchers_);
  }
  // Called with the mutex released, so a watcher may use this object without deadlocking.
  for (auto& [token, w] : watchers) w();
}

StopSignal::Token StopSignal::on_stop(std::function<void()> watcher) {
  {
    std::lock_guard lock(mutex_);
    if (!set_) {
      Token t = next_++;
      watchers_.emplace(t, std::move(watcher));
      return t;
    }
  }
  watcher();
  return 0;
}

void StopSignal::remove(Token token) {
  // Declared before the lock, so the callback is destroyed after the mutex is released.
  std::function<void()> dropped;
  std::lock_guard lock(mutex_);
  auto it = watchers_.find(token);
  if (it != watchers_.end()) {
    dropped = std::move(it->second);
    watchers_.erase(it);
  }
}

}  // namespace vorel::server
