#pragma once

// The server's stop flag: false while serving, true once stop is asked. Every
// watcher registered with on_stop() runs once when it turns true (at once if
// it already is). Setting it twice is harmless.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace vorel::server {

class StopSignal {
 public:
  using Token = std::uint64_t;

  bool is_set() const;
  void set();
  // The watcher runs on the thread that calls set() (or inline here); it must
  // only post work elsewhere. Returns a token for remove(); 0 when it already ran.
  Token on_stop(std::function<void()> watcher);
  void remove(Token token);

 private:
  mutable std::mutex mutex_;
  bool set_ = false;
  Token next_ = 1;
  std::map<Token, std::function<void()>> watchers_;
};

}  // namespace vorel::server
