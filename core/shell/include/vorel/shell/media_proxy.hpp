#pragma once

// The loopback media proxy: the page's <audio> cannot play from a custom
// scheme (the media pipeline has no source for one), so media addresses are
// served at http://127.0.0.1:<port>/<secret>/<scheme>/<rest>. Each request is
// answered from the Core's media route with the Core's bearer token; the
// body is streamed as it arrives (never buffered whole), at most the Core's
// Content-Length, with 10 s for the Core's answer head and 30 s without a
// byte from the Core (with room to take it) ending it. A page that stops
// reading mid-answer (a media element holding enough ahead) is waited for
// without limit; a kept page connection idle 30 s between requests is
// closed. A range the Core answers shorter than asked (its range limit) is
// given to the page whole, taken from the Core in successive ranges; a body
// of known place in the file that the Core ends early is asked for again
// from where it stopped (once more when that moved nothing), and each later
// answer must be a 206 of the same file (size and last-modified) starting
// exactly there, or the page's connection is closed. A wrong secret, a wrong Host or a path that does not map
// gets the 404 fallback without contacting the Core. Each page connection
// keeps one Core connection for its successive requests while the Core keeps
// it open (a request that finds it closed is sent again on a new one).
//
// Threads: the proxy accepts on a strand of the runtime's io context (the
// accept loop and stop()'s close never run at once) and serves each page
// connection (with the Core connections it opens) on one of the runtime's
// single-threaded shards; start and stop from
// any other thread. Lifetime: stop() before the runtime shuts down.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace vorel::runtime {
class Runtime;
}

namespace vorel::shell {

struct MediaProxyTarget {
  std::string core_url;  // "http://127.0.0.1:<port>"
  std::string token;     // the Core's bearer token
  // How long the Core may send nothing, with room to take it, before the
  // answer is given up.
  std::chrono::milliseconds source_idle_limit{30000};
};

class MediaProxy {
 public:
  // Binds 127.0.0.1 on a port of the system's choice with a fresh 32-byte
  // secret (64 hex digits).
  static std::expected<std::unique_ptr<MediaProxy>, std::string> start(runtime::Runtime& rt,
                                                                       MediaProxyTarget target);
  ~MediaProxy();
  MediaProxy(const MediaProxy&) = delete;
  MediaProxy& operator=(const MediaProxy&) = delete;

  // "http://127.0.0.1:<port>/<secret>": what the page global's `media` holds.
  std::string base_url() const;
  std::uint16_t port() const;
  // Closes the listener; answers in flight finish on their own.
  void stop();

  struct State;

 private:
  explicit MediaProxy(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace vorel::shell
