#include "vorel/shell/media_proxy.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "vorel/host/handshake.hpp"
#include "vorel/media/byte_range.hpp"
#include "vorel/runtime/runtime.hpp"
#include "vorel/server/loopback_socket.hpp"
#include "vorel/server/tokens.hpp"
#include "vorel/shell/media.hpp"
#include "vorel/storage/diag_redact.hpp"
#include "vorel/storage/log.hpp"

namespace vorel::shell {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kLogTarget = "taqen_shell::media::answer";
// A kept page connection without a request this long is closed.
constexpr auto kIdleLimit = 30s;
// At the cap, how long a connection that has not shown the secret keeps
// its place before it gives way to a newcomer.
constexpr auto kAdmissionGrace = 1s;
// And how long one that has sent nothing at all keeps it, counted from when
// the connection was made (its time in the listen queue included): the
// page sends its request as soon as it has connected, and idle connections
// by the thousand must not hold the listen queue full, where the page's
// connection would wait for them.
constexpr auto kSilentGrace = 100ms;
// The wait after an accept the system refused.
constexpr auto kAcceptBackoff = 50ms;
constexpr auto kAcceptWarningEvery = 60s;
constexpr std::size_t kChunk = 256 * 1024;
// A try of the Core that fails having given the page less than this made
// no headway worth another connection.
constexpr std::uint64_t kMinProgress = 64 * 1024;
// What one page connection may hold: its socket, both ends of its Core
// connection (the Core serves in this process) and a pipe.
constexpr std::size_t kDescriptorsPerPage = 5;

using Clock = std::chrono::steady_clock;

// The page connections to hold at once: as asked, but within a third of
// the descriptors the process may open, so that the Core's own server
// keeps the rest.
std::size_t page_cap(std::size_t wanted) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return wanted;
  const std::size_t room = static_cast<std::size_t>(rl.rlim_cur) / (3 * kDescriptorsPerPage);
  return std::max<std::size_t>(1, std::min(wanted, room));
}

// The answer head as written to the page: status line, CORS headers, then
// the copied Core headers.
std::string answer_head(unsigned status, const std::string& copied, bool close) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " +
                     std::string(http::obsolete_reason(static_cast<http::status>(status))) + "\r\n";
  for (const auto& h : media_cors_headers()) {
    head += std::string(h.name) + ": " + std::string(h.value) + "\r\n";
  }
  head += copied;
  if (close) head += "connection: close\r\n";
  head += "\r\n";
  return head;
}

// splice into a socket whose peer has gone raises SIGPIPE (there is no
// MSG_NOSIGNAL for it), which would end a program that does not ignore the
// signal: it is blocked around the call on this thread and a pending one
// taken back.
ssize_t splice_to_socket(int pipe_r, int socket, std::size_t n) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t m = ::splice(pipe_r, nullptr, socket, nullptr, n, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  const int err = errno;
  if (m < 0 && err == EPIPE) {
    timespec zero{};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return m;
}

std::string fallback_head(unsigned status, bool close = false) {
  return answer_head(status, "content-length: 0\r\n", close);
}

// What names the version of the file a first answer came from; each later
// piece must name the same.
struct Version {
  std::string etag;
  std::string last_modified;
  std::uint64_t total = 0;
};

template <class Fields>
std::string header_value(const Fields& f, http::field name) {
  auto it = f.find(name);
  return it == f.end() ? std::string() : std::string(it->value());
}

}  // namespace

struct MediaProxy::State : std::enable_shared_from_this<MediaProxy::State> {
  // The acceptor lives on a strand: the accept loop and the close from stop()
  // run on the runtime's shared threads, and an acceptor is not safe to use
  // from two at once. Without it, a close that aborted the pending accept
  // could still be tearing the descriptor down while the loop, already woken
  // by the abort, started the next accept on it (a crash at exit).
  State(runtime::Runtime& rt, MediaProxyTarget t)
      : rt(rt),
        target(std::move(t)),
        acceptor(asio::make_strand(rt.io())),
        room_timer(acceptor.get_executor()),
        backoff_timer(acceptor.get_executor()) {}

  runtime::Runtime& rt;
  MediaProxyTarget target;
  tcp::acceptor acceptor;  // on its strand only, once the accept loop runs
  std::string secret = host::new_core_token();
  // Blanked from log lines and diagnostics while the proxy lives.
  storage::ScopedSecret secret_guard{secret};
  std::uint16_t port = 0;
  tcp::endpoint core_endpoint;
  std::size_t max_pages = 1;

  std::size_t next_shard = 0;  // on the acceptor's strand
  using Pieces = std::array<std::unique_ptr<char[]>, 2>;

  // One page connection. Its fields are used on its shard only; the accept
  // loop reaches it through `waiting` to make room.
  struct Page {
    Page(std::shared_ptr<State> owner, tcp::socket socket, std::uint64_t id)
        : owner(std::move(owner)), stream(std::move(socket)), id(id) {}
    Page(const Page&) = delete;
    Page& operator=(const Page&) = delete;
    // Its place at the cap is held until its socket has closed.
    ~Page() {
      beast::error_code ignored;
      stream.socket().close(ignored);
      owner->page_ended(id);
    }
    // Closes a connection that has still not shown the secret (nor, when
    // it was taken for silent, sent anything); whether it was closed. On
    // its shard.
    bool evict(bool for_silence) {
      if (authenticated) return false;
      if (for_silence && (spoke || readable(stream.socket().native_handle()))) return false;
      beast::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      stream.socket().close(ignored);
      return true;
    }
    std::shared_ptr<State> owner;
    beast::tcp_stream stream;
    std::uint64_t id;
    bool spoke = false;  // its first bytes came
    bool authenticated = false;
  };

  // Page connections until their sockets close, and those among them that
  // have not shown the secret, oldest first: when each came and when it
  // was made, whether it has sent anything, and whether it is being closed
  // to make room.
  struct Waiting {
    Clock::time_point since;
    Clock::time_point made;
    bool spoke = false;
    bool leaving = false;
    std::weak_ptr<Page> page;
  };
  std::mutex pages_mutex;
  std::uint64_t next_page_id = 1;
  std::size_t pages_open = 0;
  std::map<std::uint64_t, Waiting> waiting;
  // The accept loop waits on room_timer (on the acceptor's strand) for a
  // place; whatever frees one cancels it.
  bool room_wanted = false;
  asio::steady_timer room_timer;
  asio::steady_timer backoff_timer;                      // on the acceptor's strand
  std::optional<Clock::time_point> last_accept_warning;  // on the acceptor's strand

  static bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
  }
  // The share of the places that connections without the secret may hold
  // before each newcomer makes one of them give way.
  std::size_t unauthenticated_share() const {
    return std::max<std::size_t>(1, max_pages - max_pages / 4);
  }

  void page_ended(std::uint64_t id) {
    std::lock_guard lock(pages_mutex);
    waiting.erase(id);
    --pages_open;
    wake_acceptor_locked();
  }
  void page_authenticated(std::uint64_t id) {
    std::lock_guard lock(pages_mutex);
    waiting.erase(id);
  }
  void page_spoke(std::uint64_t id) {
    std::lock_guard lock(pages_mutex);
    if (auto it = waiting.find(id); it != waiting.end()) it->second.spoke = true;
  }
  // A connection taken to make room turned out to be speaking or shown
  // the secret meanwhile: it keeps its place, and the accept loop looks
  // again.
  void page_spared(std::uint64_t id) {
    std::lock_guard lock(pages_mutex);
    if (auto it = waiting.find(id); it != waiting.end()) {
      it->second.leaving = false;
      it->second.spoke = true;
    }
    wake_acceptor_locked();
  }
  void wake_acceptor_locked() {
    if (!room_wanted) return;
    room_wanted = false;
    asio::post(acceptor.get_executor(), [self = shared_from_this()] { self->room_timer.cancel(); });
  }
  // Marks the oldest connection that may give way, one that has sent
  // nothing for the silent grace or not shown the secret for the admission
  // grace, as leaving; `until` tells when the next one may, when none may
  // yet. The caller closes it once the lock is released (the last
  // reference may go with it).
  struct Evictable {
    std::shared_ptr<Page> page;
    bool for_silence = false;
  };
  Evictable take_evictable_locked(Clock::time_point now, Clock::time_point& until) {
    until = Clock::time_point::max();
    for (auto& [id, w] : waiting) {
      if (w.leaving) continue;
      const bool silent = !w.spoke && now - w.made >= kSilentGrace;
      if (silent || now - w.since >= kAdmissionGrace) {
        w.leaving = true;
        return Evictable{w.page.lock(), silent};
      }
      until = std::min(until, w.since + kAdmissionGrace);
      if (!w.spoke) until = std::min(until, w.made + kSilentGrace);
    }
    return {};
  }
  static void evict(Evictable victim) {
    if (!victim.page) return;
    auto ex = victim.page->stream.get_executor();
    asio::post(ex, [page = std::move(victim.page), for_silence = victim.for_silence] {
      if (!page->evict(for_silence)) page->owner->page_spared(page->id);
    });
  }

  // The Core connection of one page connection, kept between its requests:
  // a player asks for range after range, and a new connection for each cost
  // more than the bytes.
  struct Upstream {
    std::optional<beast::tcp_stream> stream;
    beast::flat_buffer buffer;
    // A pipe for splicing the body from the Core's socket to the page's
    // without copying it through this process; made on first use.
    int pipe_r = -1, pipe_w = -1;
    std::size_t pipe_bytes = 0;  // its capacity
    Upstream() = default;
    Upstream(const Upstream&) = delete;
    Upstream& operator=(const Upstream&) = delete;
    ~Upstream() {
      if (pipe_r >= 0) ::close(pipe_r);
      if (pipe_w >= 0) ::close(pipe_w);
    }
    bool make_pipe() {
      if (pipe_r >= 0) return true;
      int fds[2];
      if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return false;
      pipe_r = fds[0];
      pipe_w = fds[1];
      // A larger pipe moves a whole range in fewer steps; the default (64
      // KiB) still works when the system refuses.
      (void)::fcntl(pipe_w, F_SETPIPE_SZ, 1 << 20);
      const int cap = ::fcntl(pipe_w, F_GETPIPE_SZ);
      pipe_bytes = cap > 0 ? static_cast<std::size_t>(cap) : 65536;
      return true;
    }
    void drop() {
      if (stream) {
        beast::error_code ignored;
        stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream->socket().close(ignored);
      }
      stream.reset();
      buffer.clear();
    }
  };

  // Whether a connection waits in the listen queue, without taking it.
  bool newcomer_waits() {
    pollfd p{acceptor.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
  }

  void warn_accept_failed(int err) {
    const auto now = Clock::now();
    if (last_accept_warning && now - *last_accept_warning < kAcceptWarningEvery) return;
    last_accept_warning = now;
    storage::log_warn(kLogTarget, "accept failed",
                      {{"error", std::system_category().message(err)}});
  }

  // At the cap, newcomers wait in the listen queue rather than being taken
  // and closed: a connection that has not shown the secret for the grace
  // gives way to one. Each connection counts until its socket has closed,
  // so that the descriptors stay within the cap.
  asio::awaitable<void> accept_loop() {
    auto self = shared_from_this();
    co_await accept_until_stopped();
    // Nobody waits for room any more: a page that ends wakes nothing.
    std::lock_guard lock(pages_mutex);
    room_wanted = false;
  }
  asio::awaitable<void> accept_until_stopped() {
    for (;;) {
      auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read,
                                               asio::as_tuple(asio::use_awaitable));
      if (ec || !acceptor.is_open()) co_return;
      // Take what waits now, a bounded batch per turn.
      for (int batch = 0; batch < 256; ++batch) {
        if (!acceptor.is_open()) co_return;
        bool room = false;
        {
          std::lock_guard lock(pages_mutex);
          room = pages_open < max_pages;
        }
        if (!room) {
          if (!newcomer_waits()) break;
          Evictable evicted;
          Clock::time_point until;
          {
            std::lock_guard lock(pages_mutex);
            if (pages_open < max_pages) continue;
            evicted = take_evictable_locked(Clock::now(), until);
            room_wanted = true;
          }
          evict(std::move(evicted));
          room_timer.expires_at(until);
          co_await room_timer.async_wait(asio::as_tuple(asio::use_awaitable));
          continue;
        }
        const int fd = server::accept_stream_socket(acceptor.native_handle());
        if (fd < 0) {
          const int err = errno;
          if (err == EAGAIN || err == EWOULDBLOCK) break;
          if (err == EINTR || err == ECONNABORTED) continue;
          if (err == EBADF || err == EINVAL || !acceptor.is_open()) co_return;  // stopped
          // Mostly a shortage of descriptors (or of memory for them): the
          // connection stays queued, and trying again at once would spin.
          warn_accept_failed(err);
          backoff_timer.expires_after(kAcceptBackoff);
          co_await backoff_timer.async_wait(asio::as_tuple(asio::use_awaitable));
          break;
        }
        admit(fd);
      }
    }
  }

  // Starts serving an accepted socket; the accept loop made room for it.
  // Connections without the secret may hold three quarters of the places:
  // past that, one that has had its grace gives way to each newcomer, and a
  // newcomer that has already sent nothing for the silent grace (while it
  // waited in the listen queue) is closed at once, so that the page always
  // finds a place.
  void admit(int fd) {
    const auto now = Clock::now();
    auto made = now;
    const bool silent = !readable(fd);
    if (silent) {
      tcp_info info{};
      socklen_t len = sizeof info;
      if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0)
        made = now - std::chrono::milliseconds(info.tcpi_last_data_recv);
    }
    Evictable evicted;
    {
      std::lock_guard lock(pages_mutex);
      if (waiting.size() >= unauthenticated_share()) {
        if (silent && now - made >= kSilentGrace) {
          ::close(fd);
          return;
        }
        Clock::time_point until;
        evicted = take_evictable_locked(now, until);
      }
    }
    evict(std::move(evicted));
    server::tune_loopback_socket(fd);
    // Each page connection, and the Core connections it opens, lives on
    // one single-threaded shard: on the shared io_context every read and
    // write completion of a piece hopped to another thread, which cost
    // more than the copying itself.
    auto& shard = rt.io_shard(next_shard++);
    tcp::socket socket(shard);
    beast::error_code ec;
    socket.assign(tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      return;
    }
    std::shared_ptr<Page> page;
    {
      std::lock_guard lock(pages_mutex);
      const std::uint64_t id = next_page_id++;
      ++pages_open;
      page = std::make_shared<Page>(shared_from_this(), std::move(socket), id);
      waiting.emplace(id, Waiting{now, made, !silent, false, page});
    }
    auto executor = page->stream.get_executor();
    asio::co_spawn(executor, serve(std::move(page)), asio::detached);
  }

  // One page connection: requests in turn, until either side closes.
  asio::awaitable<void> serve(std::shared_ptr<Page> conn) {
    auto self = shared_from_this();
    beast::tcp_stream& page = conn->stream;
    beast::flat_buffer buffer;
    // The body's two pieces, made once per page connection: allocating (and
    // zeroing) them for every range cost as much as a tenth of the copying.
    Pieces pieces{std::make_unique_for_overwrite<char[]>(kChunk),
                  std::make_unique_for_overwrite<char[]>(kChunk)};
    Upstream core;
    try {
      for (;;) {
        http::request_parser<http::empty_body> parser;
        parser.header_limit(16 * 1024);
        parser.body_limit(0);
        // Until the secret is shown, the whole head has the short limit.
        page.expires_after(conn->authenticated
                               ? std::chrono::duration_cast<std::chrono::milliseconds>(kIdleLimit)
                               : target.unauthenticated_limit);
        if (!conn->spoke) {
          // Its first bytes: from now on it does not give way as silent.
          const std::size_t n =
              co_await page.async_read_some(buffer.prepare(4096), asio::use_awaitable);
          buffer.commit(n);
          conn->spoke = true;
          page_spoke(conn->id);
        }
        co_await http::async_read(page, buffer, parser, asio::use_awaitable);
        auto& req = parser.get();
        bool keep = co_await answer(*conn, req, pieces, core);
        if (!keep || !req.keep_alive()) break;
      }
    } catch (const std::exception&) {
      // The page went away, stalled or was closed to make room.
    }
    core.drop();
    beast::error_code ignored;
    page.socket().shutdown(tcp::socket::shutdown_both, ignored);
  }

  asio::awaitable<void> write_text(beast::tcp_stream& page, const std::string& text) {
    page.expires_after(kIdleLimit);
    co_await asio::async_write(page, asio::buffer(text), asio::use_awaitable);
  }

  enum class Spliced { Done, CoreFailed, PageFailed };

  // Moves `left` bytes from the Core's socket to the page's through the
  // pipe, counting `left` down as they are taken from the Core. Only the
  // Core's silence is limited (the source idle limit, with room to take its
  // bytes): a media element stops reading once it holds enough ahead and may
  // leave an answer half read for as long as it plays from what it has, so a
  // page that does not read is waited for without limit (it goes away by
  // closing, which fails the next splice). When the Core ends, fails or
  // stalls early, what the pipe holds still goes to the page first, so that
  // `left` tells exactly where the page's body stands.
  asio::awaitable<Spliced> splice_body(beast::tcp_stream& core, beast::tcp_stream& page,
                                       Upstream& up, std::uint64_t& left) {
    beast::error_code ec;
    core.socket().native_non_blocking(true, ec);
    if (!ec) page.socket().native_non_blocking(true, ec);
    if (ec) co_return Spliced::CoreFailed;
    const int from = core.socket().native_handle();
    const int to = page.socket().native_handle();
    std::size_t in_pipe = 0;
    bool core_failed = false;
    asio::steady_timer timer(page.get_executor());
    while ((left > 0 && !core_failed) || in_pipe > 0) {
      bool moved = false;
      // The pipe's room is counted in buffers, not bytes: one taken from
      // the socket may hold less than a page, so the pipe can be full with
      // fewer bytes in it than its capacity.
      bool pipe_full = in_pipe >= up.pipe_bytes;
      if (left > 0 && !core_failed && !pipe_full) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(left, up.pipe_bytes - in_pipe));
        ssize_t n =
            ::splice(from, nullptr, up.pipe_w, nullptr, want, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
          core_failed = true;  // closed or failed before the end
          continue;
        }
        if (n > 0) {
          left -= static_cast<std::uint64_t>(n);
          in_pipe += static_cast<std::size_t>(n);
          moved = true;
        } else if (errno == EAGAIN && in_pipe > 0) {
          // Either the socket is empty or the pipe has no buffer left.
          pollfd p{from, POLLIN, 0};
          pipe_full = ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
        }
      }
      if (in_pipe > 0) {
        ssize_t m = splice_to_socket(up.pipe_r, to, in_pipe);
        if (m < 0 && errno != EAGAIN && errno != EINTR) co_return Spliced::PageFailed;
        if (m > 0) {
          in_pipe -= static_cast<std::size_t>(m);
          moved = true;
        }
      }
      if (moved) continue;
      // Neither side could move: wait until one can. Only the wait for the
      // Core has a limit.
      const bool wait_core = left > 0 && !core_failed && !pipe_full;
      const bool wait_page = in_pipe > 0;
      auto core_ready = [&]() -> asio::awaitable<void> {
        co_await core.socket().async_wait(tcp::socket::wait_read, asio::use_awaitable);
      };
      auto page_ready = [&]() -> asio::awaitable<void> {
        co_await page.socket().async_wait(tcp::socket::wait_write, asio::use_awaitable);
      };
      auto expired = [&]() -> asio::awaitable<void> {
        co_await timer.async_wait(asio::use_awaitable);
      };
      if (wait_core) timer.expires_after(target.source_idle_limit);
      if (wait_core && wait_page) {
        if ((co_await (core_ready() || page_ready() || expired())).index() == 2) core_failed = true;
      } else if (wait_core) {
        if ((co_await (core_ready() || expired())).index() == 1) core_failed = true;
      } else {
        co_await page_ready();
      }
    }
    co_return core_failed ? Spliced::CoreFailed : Spliced::Done;
  }

  // Sends `out` to the Core on the page connection's Core connection (a new
  // one when there is none) and reads the answer's head into `parser`. A
  // kept connection the Core has closed meanwhile fails before any answer:
  // the request is then sent once more on a new connection. Both tries
  // share one wait, the source idle limit, and a Core silent to its end is
  // not asked again.
  asio::awaitable<beast::error_code> exchange(
      const asio::any_io_executor& executor, Upstream& up,
      const http::request<http::empty_body>& out, bool head_only,
      std::optional<http::response_parser<http::buffer_body>>& parser) {
    const auto deadline = Clock::now() + target.source_idle_limit;
    beast::error_code ec;
    for (;;) {
      ec = {};
      const bool reused = up.stream.has_value();
      if (!reused) {
        up.stream.emplace(executor);
        // The parser reads as much as the buffer has room for: room for a
        // whole piece keeps the reads (and the writes to the page) large.
        up.buffer.reserve(kChunk);
        if (int fd = server::open_stream_socket(AF_INET); fd >= 0) {
          up.stream->socket().assign(tcp::v4(), fd, ec);
          if (ec) ::close(fd);
        } else {
          ec = beast::error_code(errno, beast::system_category());
        }
        if (!ec) {
          up.stream->expires_at(deadline);
          co_await up.stream->async_connect(core_endpoint,
                                            asio::redirect_error(asio::use_awaitable, ec));
        }
        if (!ec) server::tune_loopback_socket(up.stream->socket().native_handle());
      }
      parser.emplace();
      parser->body_limit(boost::none);
      if (head_only) parser->skip(true);
      if (!ec) {
        up.stream->expires_at(deadline);
        co_await http::async_write(*up.stream, out, asio::redirect_error(asio::use_awaitable, ec));
      }
      if (!ec) {
        co_await http::async_read_header(*up.stream, up.buffer, *parser,
                                         asio::redirect_error(asio::use_awaitable, ec));
      }
      if (!ec) break;
      up.drop();
      if (!reused || ec == beast::error::timeout) break;
    }
    co_return ec;
  }

  // The page's body from `at` to `last` asked of the Core once more: its
  // answer must be the 206 of a range that starts at `at` in the same
  // version of the file. Its first bytes, read with the head, go to the
  // page here. Gives the bytes of the answer still to splice (and those
  // given here), and whether the Core keeps the connection for the next
  // request; or why there is no such answer.
  struct Piece {
    std::uint64_t left = 0;
    std::uint64_t last = 0;
    std::uint64_t given = 0;
    bool keep = false;
  };
  enum class NoPiece { NoAnswer, Silent, Changed, Wrong };
  asio::awaitable<std::expected<Piece, NoPiece>> next_piece(beast::tcp_stream& page, Upstream& up,
                                                            http::request<http::empty_body> out,
                                                            std::uint64_t at, std::uint64_t last,
                                                            const Version& version) {
    out.set(http::field::range, media::range_request_text(at, last));
    // A strong tag asks for that version only: the Core answers another
    // one whole (200), and no byte of it reaches the page.
    if (version.etag.starts_with('"')) {
      out.set(http::field::if_range, version.etag);
    } else {
      out.erase(http::field::if_range);
    }
    std::optional<http::response_parser<http::buffer_body>> parser;
    const beast::error_code ec = co_await exchange(page.get_executor(), up, out, false, parser);
    if (ec)
      co_return std::unexpected(ec == beast::error::timeout ? NoPiece::Silent : NoPiece::NoAnswer);
    const auto& res = parser->get();
    const unsigned status = res.result_int();
    auto span = media::parse_content_range(header_value(res, http::field::content_range));
    auto length = parser->content_length();
    const bool same = header_value(res, http::field::etag) == version.etag &&
                      header_value(res, http::field::last_modified) == version.last_modified &&
                      (!span || span->total == version.total);
    if (status == 200 || (status == 206 && !same)) {
      up.drop();
      co_return std::unexpected(NoPiece::Changed);
    }
    if (status != 206 || !span || span->first != at || span->last > last || !length ||
        *length != span->last - span->first + 1) {
      up.drop();
      co_return std::unexpected(NoPiece::Wrong);
    }
    Piece piece{*length, span->last, 0, res.keep_alive()};
    auto early = up.buffer.data();
    if (early.size() > 0) {
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(early.size(), piece.left));
      // A page gone throws, which ends its connection quietly.
      page.expires_never();
      co_await asio::async_write(page, asio::buffer(early.data(), n), asio::use_awaitable);
      up.buffer.consume(n);
      piece.left -= n;
      piece.given = n;
    }
    piece.keep = piece.keep && up.buffer.size() == 0;
    co_return piece;
  }

  void warn_body_failed(const std::string& scheme, std::string error) {
    storage::log_warn(kLogTarget, "core media body failed",
                      {{"scheme", scheme}, {"error", std::move(error)}});
  }

  // Gives whether the page connection may serve another request.
  asio::awaitable<bool> answer(Page& conn, const http::request<http::empty_body>& req,
                               Pieces& pieces, Upstream& up) {
    beast::tcp_stream& page = conn.stream;
    auto host = req.find(http::field::host);
    const bool host_allowed =
        host != req.end() && server::loopback_host_allowed(host->value(), port);
    if (host_allowed && !conn.authenticated && shows_proxy_secret(secret, req.target())) {
      conn.authenticated = true;
      page_authenticated(conn.id);
    }
    if (!conn.authenticated) {
      // A client without the secret gets nothing from holding its place.
      co_await write_text(page, fallback_head(404, true));
      co_return false;
    }
    std::optional<ProxyTarget> mapped;
    if (host_allowed) mapped = parse_proxy_path(secret, req.target());
    if (!mapped) {
      co_await write_text(page, fallback_head(404));
      co_return true;
    }
    if (req.method() == http::verb::options) {
      co_await write_text(page, fallback_head(204));
      co_return true;
    }
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      co_await write_text(page, fallback_head(405));
      co_return true;
    }
    const bool head_only = req.method() == http::verb::head;

    http::request<http::empty_body> out{req.method(), mapped->core_path, 11};
    out.set(http::field::host,
            core_endpoint.address().to_string() + ":" + std::to_string(core_endpoint.port()));
    out.set(http::field::authorization, "Bearer " + target.token);
    std::optional<std::string> page_range;
    if (auto range = req.find(http::field::range);
        range != req.end() && is_forwardable_range(range->value())) {
      page_range = std::string(range->value());
      out.set(http::field::range, range->value());
    }
    if (auto if_range = req.find(http::field::if_range);
        if_range != req.end() && is_forwardable_range(if_range->value())) {
      out.set(http::field::if_range, if_range->value());
    }
    out.keep_alive(true);

    std::optional<http::response_parser<http::buffer_body>> parser_slot;
    const beast::error_code ec =
        co_await exchange(page.get_executor(), up, out, head_only, parser_slot);
    if (ec) {
      storage::log_warn(kLogTarget, "core media request failed",
                        {{"scheme", mapped->scheme}, {"error", ec.message()}});
      co_await write_text(page, fallback_head(404));
      co_return true;
    }
    auto& parser = *parser_slot;
    beast::tcp_stream& core = *up.stream;
    beast::flat_buffer& core_buffer = up.buffer;
    const auto& res = parser.get();
    unsigned status = res.result_int();
    if (!is_passed_media_status(status)) {
      storage::log_warn(kLogTarget, "core refused a media request",
                        {{"scheme", mapped->scheme}, {"status", std::to_string(status)}});
      up.drop();  // its body was not read
      co_await write_text(page, fallback_head(404));
      co_return true;
    }
    // The Core connection serves the next request only when this answer is
    // read to its exact end and the Core keeps it open.
    const bool core_keeps = res.keep_alive();
    auto length = parser.content_length();
    // The bytes of the file the page is owed, where they are known: a 206
    // names them, a 200 is the whole file. A body the Core ends early is then
    // asked for again from where it stopped, of the same version.
    std::optional<media::ByteSpan> owed;
    const Version version{header_value(res, http::field::etag),
                          header_value(res, http::field::last_modified), 0};
    if (!head_only && length && *length > 0) {
      if (status == 200) {
        owed = media::ByteSpan{0, *length - 1, *length};
      } else if (status == 206) {
        owed = media::parse_content_range(header_value(res, http::field::content_range));
        if (owed && owed->last - owed->first + 1 != *length) owed.reset();
      }
    }
    // The Core answers a range with at most about a megabyte. WebKit's media
    // loader takes the end of such an answer to an open range after a seek
    // for the end of the media, and the track stops or jumps to its end: the
    // proxy gives the page the range it asked for, read as the Core reads
    // it, and takes it from the Core piece by piece.
    bool joined = false;
    if (owed && status == 206 && page_range && up.make_pipe()) {
      const media::ByteRangeOutcome wanted = media::parse_byte_range(page_range, owed->total);
      if (wanted.kind == media::ByteRangeOutcome::Kind::Range && wanted.first == owed->first &&
          wanted.last > owed->last) {
        owed->last = wanted.last;
        joined = true;
      }
    }
    std::string copied;
    for (auto name : copied_media_headers()) {
      if (joined && name == "content-length") {
        copied += "content-length: " + std::to_string(owed->last - owed->first + 1) + "\r\n";
        continue;
      }
      if (joined && name == "content-range") {
        copied += "content-range: " + media::content_range_text(*owed) + "\r\n";
        continue;
      }
      auto it = res.find(name);
      if (it != res.end() && is_copyable_header_value(it->value())) {
        copied += std::string(name) + ": " + std::string(it->value()) + "\r\n";
      }
    }
    // Without a length the end of the body is the end of the connection.
    const bool close = !head_only && !length;
    // With a known length the head waits for the body's first piece and goes
    // out with it in one write: for a short range, one send instead of two.
    std::string head = answer_head(status, copied, close);
    bool head_pending = !head_only && length.has_value();
    if (!head_pending) co_await write_text(page, head);
    if (head_only) {
      if (!core_keeps || core_buffer.size() > 0) up.drop();
      co_return true;
    }

    // Two pieces in flight: the next is read from the Core while the last is
    // written to the page, so the two sockets' copies overlap.
    int reading = 0;
    std::size_t pending = 0;  // bytes of pieces[1 - reading] the page has yet to get
    auto write_piece = [&](const char* data, std::size_t n) -> asio::awaitable<void> {
      if (n == 0 && !head_pending) co_return;
      // A page that holds enough ahead stops reading: not a stall.
      page.expires_never();
      if (head_pending) {
        head_pending = false;
        std::array<asio::const_buffer, 2> both{asio::buffer(head), asio::buffer(data, n)};
        co_await asio::async_write(page, both, asio::use_awaitable);
        co_return;
      }
      co_await asio::async_write(page, asio::buffer(data, n), asio::use_awaitable);
    };
    if (length) {
      // The usual answer: a known length, so the body needs no parsing. What
      // arrives is passed on at once (a read takes whatever the socket holds)
      // instead of waiting for a whole piece, and nothing is copied between
      // the read and the write.
      std::uint64_t left = *length;
      auto early = core_buffer.data();
      if (early.size() > 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(early.size(), left));
        std::memcpy(pieces[1].get(), early.data(), n);
        core_buffer.consume(n);
        pending = n;
        left -= n;
      }
      // Bytes past the body would be taken for the next answer's.
      const bool keep_core = core_keeps && core_buffer.size() == 0;
      if ((left > 0 || joined) && up.make_pipe()) {
        // The head and the bytes that came with it first, then the rest
        // spliced socket to socket through the pipe, piece after piece.
        co_await write_piece(pieces[1].get(), pending);
        pending = 0;
        Version same = version;
        if (owed) same.total = owed->total;
        // Progress is counted by place in the file: `at` is the page's next
        // byte, `tried_from` where the Core's current answer began.
        std::uint64_t tried_from = owed ? owed->first : 0;
        std::uint64_t at = tried_from + (*length - left);
        bool keep = keep_core;
        int fruitless = 0;  // failed tries in a row that gave less than kMinProgress
        for (;;) {
          Spliced r = Spliced::Done;
          if (left > 0) {
            const std::uint64_t before = left;
            r = co_await splice_body(*up.stream, page, up, left);
            at += before - left;
          }
          // The page went away (a seek or a new source): nothing to tell.
          if (r == Spliced::PageFailed) co_return false;
          if (r == Spliced::CoreFailed) {
            up.drop();
            fruitless = at - tried_from < kMinProgress ? fruitless + 1 : 0;
            if (!owed || fruitless > 1) {
              warn_body_failed(mapped->scheme, "the Core's body ended early");
              co_return false;  // the head is out: only closing tells the page
            }
          } else {
            fruitless = 0;
            if (!keep) up.drop();
          }
          if (!owed || at > owed->last) break;
          // The rest, from where the page's body stands. An answer that did
          // not come (the connection refused or closed before its head) is
          // a try that moved nothing.
          std::expected<Piece, NoPiece> piece;
          for (;;) {
            tried_from = at;
            piece = co_await next_piece(page, up, out, at, owed->last, same);
            if (piece || piece.error() != NoPiece::NoAnswer || ++fruitless > 1) break;
          }
          if (!piece) {
            warn_body_failed(mapped->scheme, piece.error() == NoPiece::Changed
                                                 ? "the Core's file changed"
                                                 : "the Core did not answer the rest");
            co_return false;
          }
          at += piece->given;
          left = piece->left;
          keep = piece->keep;
        }
        co_return true;
      }
      while (left > 0) {
        auto read_some =
            [&](char* data) -> asio::awaitable<std::pair<beast::error_code, std::size_t>> {
          beast::error_code rec;
          core.expires_after(target.source_idle_limit);
          const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, left));
          std::size_t got = co_await core.async_read_some(
              asio::buffer(data, want), asio::redirect_error(asio::use_awaitable, rec));
          co_return std::pair{rec, got};
        };
        auto read = read_some(pieces[reading].get());
        auto write = write_piece(pieces[1 - reading].get(), pending);
        auto both = std::move(read) && std::move(write);
        const auto got = co_await std::move(both);
        pending = 0;
        if (got.first || got.second == 0) {
          warn_body_failed(mapped->scheme,
                           got.first ? got.first.message() : std::string("end of stream"));
          co_return false;  // the head is out: only closing tells the page
        }
        left -= got.second;
        pending = got.second;
        reading = 1 - reading;
      }
      if (!keep_core) up.drop();
      co_await write_piece(pieces[1 - reading].get(), pending);
      co_return true;
    }

    // Without a length (the end of the connection ends the body, or chunks):
    // the parser takes the framing apart.
    auto read_piece =
        [&](char* data) -> asio::awaitable<std::pair<beast::error_code, std::size_t>> {
      beast::error_code rec;
      parser.get().body().data = data;
      parser.get().body().size = kChunk;
      core.expires_after(target.source_idle_limit);
      co_await http::async_read_some(core, core_buffer, parser,
                                     asio::redirect_error(asio::use_awaitable, rec));
      co_return std::pair{rec, kChunk - parser.get().body().size};
    };
    while (!parser.is_done()) {
      auto read = read_piece(pieces[reading].get());
      auto write = write_piece(pieces[1 - reading].get(), pending);
      auto both = std::move(read) && std::move(write);
      const auto got = co_await std::move(both);
      pending = 0;
      if (got.first && got.first != http::error::need_buffer) {
        warn_body_failed(mapped->scheme, got.first.message());
        co_return false;
      }
      pending = got.second;
      reading = 1 - reading;
    }
    up.drop();
    co_await write_piece(pieces[1 - reading].get(), pending);
    co_return !close;
  }
};

std::expected<std::unique_ptr<MediaProxy>, std::string> MediaProxy::start(runtime::Runtime& rt,
                                                                          MediaProxyTarget target) {
  auto state = std::make_shared<State>(rt, std::move(target));
  std::string_view url = state->target.core_url;
  constexpr std::string_view kPrefix = "http://127.0.0.1:";
  if (!url.starts_with(kPrefix)) return std::unexpected(std::string("Core is not on loopback"));
  unsigned core_port = 0;
  for (char c : url.substr(kPrefix.size())) {
    if (c < '0' || c > '9' || core_port > 65535)
      return std::unexpected(std::string("bad Core url"));
    core_port = core_port * 10 + static_cast<unsigned>(c - '0');
  }
  if (core_port == 0 || core_port > 65535) return std::unexpected(std::string("bad Core url"));
  state->core_endpoint =
      tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<std::uint16_t>(core_port));
  state->max_pages = page_cap(state->target.max_connections);
  beast::error_code ec;
  tcp::endpoint local(asio::ip::make_address_v4("127.0.0.1"), 0);
  if (int fd = server::open_stream_socket(AF_INET); fd >= 0) {
    state->acceptor.assign(local.protocol(), fd, ec);
    if (ec) ::close(fd);
  } else {
    ec = beast::error_code(errno, beast::system_category());
  }
  if (!ec) state->acceptor.bind(local, ec);
  if (!ec) state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  // The accept loop drains the listen queue with accepts that must not block.
  if (!ec) state->acceptor.non_blocking(true, ec);
  if (ec) return std::unexpected("media proxy: " + ec.message());
  state->port = state->acceptor.local_endpoint().port();
  asio::co_spawn(state->acceptor.get_executor(), state->accept_loop(), asio::detached);
  return std::unique_ptr<MediaProxy>(new MediaProxy(std::move(state)));
}

MediaProxy::~MediaProxy() {
  stop();
}

std::string MediaProxy::base_url() const {
  return "http://127.0.0.1:" + std::to_string(state_->port) + "/" + state_->secret;
}

std::uint16_t MediaProxy::port() const {
  return state_->port;
}

void MediaProxy::stop() {
  auto state = state_;
  asio::post(state->acceptor.get_executor(), [state] {
    beast::error_code ignored;
    state->acceptor.close(ignored);
    state->room_timer.cancel();
    state->backoff_timer.cancel();
  });
}

}  // namespace vorel::shell
