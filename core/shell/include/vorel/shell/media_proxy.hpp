#pragma once

// The loopback media proxy: the page's <audio> cannot play from a custom
// scheme (the media pipeline has no source for one), so media addresses are
// served at http://127.0.0.1:<port>/<secret>/<scheme>/<rest>. Each request is
// answered from the Core's media route with the Core's bearer token; the
// body is streamed as it arrives (never buffered whole), at most the Core's
// Content-Length.
//
// The Core may send nothing for at most `source_idle_limit` whenever the
// proxy waits for it with room to take its bytes: for an answer's head
// (from the request's sending, a second try on a new connection included)
// and between the bytes of a body. A page that stops reading mid-answer (a
// media element holding enough ahead) is waited for without limit; a kept
// page connection idle 30 s between requests is closed.
//
// One version of a file per load: the first answer's entity tag is kept for
// its request target (the page's path with its "?load=N"), and a later range
// of that target is asked with If-Range and that tag. An answer of another
// version (the file was renamed over or rewritten) closes the page's
// connection without a byte of it, and the element loads again.
//
// A range the Core answers shorter than asked (its range limit) is given to
// the page whole, taken from the Core in successive ranges; both the page's
// Range and the Core's answers are read the way the Core reads ranges. A
// body of known place in the file that the Core ends early is asked for
// again from where it stopped. Each later answer must be a 206 of the same
// version of the file (asked with If-Range and its entity tag, and checked
// against the first answer's entity tag, last-modified and size) starting
// exactly there; when it is not (the file changed), the page's connection is
// closed without a byte of the other version, and the element loads again.
// A try of the Core that fails having given the page less than 64 KiB moved
// nothing worth another connection: the second such try in a row ends the
// answer, so that a Core that makes no headway costs two connections.
//
// Only the page gets in: a connection must show the secret (and a loopback
// Host) in its first request within `unauthenticated_limit`, or it is
// answered the 404 fallback, without contacting the Core, and closed. A head
// over 64 KiB is answered 431, as the Core answers it. A path maps as a media
// URI of its scheme does (vorel/shell/media.hpp): pieces after a track's id
// are not read, and a stem's must be exactly its set and role.
//
// Connections come through the Core's kind of door (vorel/door/door.hpp): at
// most `max_connections` page connections are held at once (fewer when the
// process may open few descriptors: each holds at most five with its Core
// connection and pipe, and the Core's own server in the same process keeps the
// rest); past that, newcomers wait in the listen queue, and each displaces a
// connection that has not shown the secret, whatever its age (first one whose
// head was not whole or that was answered, then one that sent nothing): floods
// of silent or trickling connections cannot keep the page's connection waiting
// behind them. Every socket and pipe
// of the proxy is close-on-exec. Each page connection keeps one Core connection
// for its successive requests while the Core keeps it open (a request that
// finds it closed is sent again on a new one).
//
// Threads: the proxy's door accepts on a strand of the runtime's io context
// (the accept loop and stop()'s close never run at once) and serves each page
// connection (with the Core connections it opens) on one of the runtime's
// single-threaded shards; start and stop from any other thread. Lifetime:
// stop() before the runtime shuts down.

#include <chrono>
#include <cstddef>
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
  // Page connections held at once, as many as the Core's own door holds:
  // under a flood of silent connections, fewer places fill before the
  // oldest may give way (0.1 s), and the page's newcomer then waits that
  // long at the cap.
  std::size_t max_connections = 1024;
  // How long a new page connection has to send a request with the secret.
  std::chrono::milliseconds unauthenticated_limit{3000};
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
