#include "vorel/shell/media_proxy.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "vorel/door/door.hpp"
#include "vorel/door/loopback_socket.hpp"
#include "vorel/door/request_limits.hpp"
#include "vorel/host/handshake.hpp"
#include "vorel/media/byte_range.hpp"
#include "vorel/runtime/runtime.hpp"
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
constexpr std::size_t kChunk = 256 * 1024;
// What one page connection may hold: its socket, both ends of its Core
// connection (the Core serves in this process) and a pipe.
constexpr std::size_t kDescriptorsPerPage = 5;
// The request targets (loads) whose first entity tag is kept; a player
// has one or two at a time.
constexpr std::size_t kKeptTags = 256;

using Clock = std::chrono::steady_clock;
using PageRequest = http::request<http::empty_body>;
using CoreParser = http::response_parser<http::buffer_body>;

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

std::string fallback_head(unsigned status, bool close = false) {
  return answer_head(status, "content-length: 0\r\n", close);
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

// When the proxy asks the Core again: a value, so that each rule is named
// once and read in one place.
struct RetryPolicy {
  // How long the Core may send nothing with room to take it: the tries of
  // one request's head share it, and each wait between a body's bytes has it.
  std::chrono::milliseconds silence{30000};
  // A try that gave the page fewer bytes than this made no headway worth
  // another connection.
  std::uint64_t headway = 64 * 1024;
  // Tries in a row without headway after which an answer ends: a Core that
  // makes none costs two connections.
  int fruitless_limit = 2;

  // A request whose exchange failed is sent once more on a new connection
  // only when it went out on a kept one (which the Core may have closed
  // meanwhile) and the Core was not silent to the end of the wait.
  bool resend(bool reused, const beast::error_code& ec) const {
    return reused && ec != beast::error::timeout;
  }
  bool made_headway(std::uint64_t given) const { return given >= headway; }
  bool gives_up(int fruitless) const { return fruitless >= fruitless_limit; }
};

// The Core connection of one page connection, kept between its requests (a
// player asks for range after range, and a new connection for each cost more
// than the bytes), and the exchange of one request on it. On the page
// connection's shard.
class CoreExchange {
 public:
  CoreExchange(tcp::endpoint core, RetryPolicy policy) : core_(core), policy_(policy) {}
  CoreExchange(const CoreExchange&) = delete;
  CoreExchange& operator=(const CoreExchange&) = delete;
  ~CoreExchange() {
    if (pipe_r >= 0) ::close(pipe_r);
    if (pipe_w >= 0) ::close(pipe_w);
  }

  // Sends `out` on the kept connection (a new one when there is none) and
  // reads the answer's head into `parser`; the policy says whether a failure
  // is sent again on a new connection.
  asio::awaitable<beast::error_code> exchange(const asio::any_io_executor& executor,
                                              const PageRequest& out, bool head_only,
                                              std::optional<CoreParser>& parser) {
    const auto deadline = Clock::now() + policy_.silence;
    beast::error_code ec;
    for (;;) {
      const bool reused = stream_.has_value();
      ec = {};
      if (!reused) ec = co_await connect(executor, deadline);
      parser.emplace();
      parser->body_limit(boost::none);
      if (head_only) parser->skip(true);
      if (!ec) {
        stream_->expires_at(deadline);
        co_await http::async_write(*stream_, out, asio::redirect_error(asio::use_awaitable, ec));
      }
      if (!ec) {
        co_await http::async_read_header(*stream_, buffer_, *parser,
                                         asio::redirect_error(asio::use_awaitable, ec));
      }
      if (!ec) co_return ec;
      drop();
      if (!policy_.resend(reused, ec)) co_return ec;
    }
  }

  const RetryPolicy& policy() const { return policy_; }
  beast::tcp_stream& stream() { return *stream_; }
  // What came after the head of the latest answer.
  beast::flat_buffer& buffer() { return buffer_; }
  // The connection serves the next request only when this answer is read to
  // its exact end and the Core keeps it open.
  void drop() {
    if (stream_) {
      beast::error_code ignored;
      stream_->socket().shutdown(tcp::socket::shutdown_both, ignored);
      stream_->socket().close(ignored);
    }
    stream_.reset();
    buffer_.clear();
  }

  // A pipe for splicing the body from the Core's socket to the page's
  // without copying it through this process; made on first use.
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
  int pipe_r = -1, pipe_w = -1;
  std::size_t pipe_bytes = 0;  // its capacity

 private:
  asio::awaitable<beast::error_code> connect(const asio::any_io_executor& executor,
                                             Clock::time_point deadline) {
    stream_.emplace(executor);
    // The parser reads as much as the buffer has room for: room for a whole
    // piece keeps the reads (and the writes to the page) large.
    buffer_.reserve(kChunk);
    beast::error_code ec =
        door::hand_to_asio(stream_->socket(), tcp::v4(), door::open_stream_socket(AF_INET));
    if (!ec) {
      stream_->expires_at(deadline);
      co_await stream_->async_connect(core_, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (!ec) door::tune_loopback_socket(stream_->socket().native_handle());
    co_return ec;
  }

  tcp::endpoint core_;
  RetryPolicy policy_;
  std::optional<beast::tcp_stream> stream_;
  beast::flat_buffer buffer_;
};

// The entity tag of the first answer to each request target the page asked
// for (one load of a track), the latest used last: later ranges of a
// target ask the Core for that version only. Any thread.
class FirstTags {
 public:
  std::optional<std::string> find(const std::string& target) {
    std::lock_guard lock(mutex_);
    auto it = tags_.find(target);
    if (it == tags_.end()) return std::nullopt;
    order_.splice(order_.end(), order_, it->second.place);
    return it->second.tag;
  }
  // Keeps `tag` unless the target has one already.
  void keep(const std::string& target, std::string tag) {
    std::lock_guard lock(mutex_);
    if (tags_.contains(target)) return;
    if (tags_.size() >= kKeptTags) {
      tags_.erase(order_.front());
      order_.pop_front();
    }
    auto place = order_.insert(order_.end(), target);
    tags_.emplace(target, Entry{std::move(tag), place});
  }

 private:
  struct Entry {
    std::string tag;
    std::list<std::string>::iterator place;
  };
  std::mutex mutex_;
  std::list<std::string> order_;  // least recently used first
  std::unordered_map<std::string, Entry> tags_;
};

}  // namespace

struct MediaProxy::State : std::enable_shared_from_this<MediaProxy::State> {
  State(runtime::Runtime& rt, MediaProxyTarget t) : rt(rt), target(std::move(t)) {}

  runtime::Runtime& rt;
  MediaProxyTarget target;
  std::string secret = host::new_core_token();
  // Blanked from log lines and diagnostics while the proxy lives.
  storage::ScopedSecret secret_guard{secret};
  std::uint16_t port = 0;
  tcp::endpoint core_endpoint;
  RetryPolicy retry;
  std::shared_ptr<door::Door> door;
  std::size_t next_shard = 0;  // on the door's strand
  FirstTags first_tags;

  class Page;
  // Each page connection, and the Core connections it opens, lives on one
  // single-threaded shard: on the shared io_context every read and write
  // completion of a piece hopped to another thread, which cost more than the
  // copying itself.
  std::shared_ptr<door::DoorGuest> admit(tcp::socket socket, std::uint64_t id);
};

// One page connection: its requests in turn, each answered from the Core,
// until either side closes. One session object per connection, a short
// member per step and one sink for the Core's failures, on its shard.
class MediaProxy::State::Page final : public door::DoorGuest,
                                      public std::enable_shared_from_this<Page> {
 public:
  Page(std::shared_ptr<State> owner, tcp::socket socket, std::uint64_t id)
      : owner_(std::move(owner)),
        stream_(std::move(socket)),
        id_(id),
        core_(owner_->core_endpoint, owner_->retry) {}
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;
  // Its place at the door is held until its socket has closed.
  ~Page() {
    beast::error_code ignored;
    stream_.socket().close(ignored);
    owner_->door->left(id_);
  }

  void begin() override {
    asio::co_spawn(stream_.get_executor(), run(shared_from_this()), asio::detached);
  }

  // Closes a connection that has still not shown the secret (nor, when it
  // was taken for silent, sent anything).
  void give_way(Reason why) override {
    asio::post(stream_.get_executor(), [self = shared_from_this(), why] {
      if (keeps_place(why, self->authenticated_, self->spoke_,
                      self->stream_.socket().native_handle())) {
        self->owner_->door->spared(self->id_);
        return;
      }
      beast::error_code ignored;
      self->stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
      self->stream_.socket().close(ignored);
    });
  }

 private:
  enum class Failure { Request, Refused, Body };
  enum class Spliced { Done, CoreFailed, PageFailed };

  // An answer on its way to the page.
  struct Answer {
    std::string scheme;
    std::string head;           // the head for the page
    bool head_pending = false;  // it goes out with the body's first piece
    std::uint64_t left = 0;     // body bytes still to take from the Core
    std::size_t pending = 0;    // bytes of pieces_[1] the page has yet to get
    // The bytes of the file the page is owed, where they are known: a 206
    // names them, a 200 is the whole file.
    std::optional<media::ByteSpan> owed;
    bool joined = false;     // the page's range is given whole, from several of the Core's
    bool keep_core = false;  // the Core connection may serve the next request
    Version version;
    PageRequest core_request;  // as sent to the Core, for asking it the rest
  };

  // The page's body from `at` asked of the Core once more, and what came of
  // it: the bytes of the answer still to splice (and those given with its
  // head), and whether the Core keeps the connection; or why there is none.
  struct Piece {
    std::uint64_t left = 0;
    std::uint64_t given = 0;
    bool keep = false;
  };
  enum class NoPiece { NoAnswer, Silent, Changed, Wrong };

  // `self` keeps the connection alive until its end.
  asio::awaitable<void> run([[maybe_unused]] std::shared_ptr<Page> self) {
    try {
      for (;;) {
        http::request_parser<http::empty_body> parser;
        if (!co_await read_request(parser)) break;
        const auto& req = parser.get();
        if (!co_await answer(req) || !req.keep_alive()) break;
      }
    } catch (const std::exception&) {
      // The page went away, stalled or was closed to make room.
    }
    core_.drop();
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  }

  // The next request's head; false when the connection ends.
  asio::awaitable<bool> read_request(http::request_parser<http::empty_body>& parser) {
    parser.header_limit(door::kRequestHeaderLimit);
    parser.body_limit(0);
    // Until the secret is shown, the whole head has the short limit.
    stream_.expires_after(authenticated_
                              ? std::chrono::duration_cast<std::chrono::milliseconds>(kIdleLimit)
                              : owner_->target.unauthenticated_limit);
    beast::error_code ec;
    if (!spoke_) {
      // Without an exception when it fails: under a flood most connections
      // end here, closed to make room, and throwing for each slowed the door.
      const std::size_t n = co_await stream_.async_read_some(
          buffer_.prepare(door::kRequestReadSize), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return false;
      buffer_.commit(n);
      spoke_ = true;
      const auto data = buffer_.cdata();
      owner_->door->first_bytes(id_, {static_cast<const char*>(data.data()), data.size()});
    }
    co_await http::async_read(stream_, buffer_, parser,
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec == http::error::header_limit) {
      // As the Core answers a head over its limit.
      co_await write_text(fallback_head(431, true));
      co_return false;
    }
    co_return !ec;
  }

  // Who asks, and for what; gives whether the connection may serve another
  // request.
  asio::awaitable<bool> answer(const PageRequest& req) {
    auto host = req.find(http::field::host);
    const bool host_allowed =
        host != req.end() && server::loopback_host_allowed(host->value(), owner_->port);
    if (host_allowed && !authenticated_ && shows_proxy_secret(owner_->secret, req.target())) {
      authenticated_ = true;
      owner_->door->proven(id_);
    }
    if (!authenticated_) {
      // A client without the secret gets nothing from holding its place.
      co_await write_text(fallback_head(404, true));
      co_return false;
    }
    std::optional<ProxyTarget> mapped;
    if (host_allowed) mapped = parse_proxy_path(owner_->secret, req.target());
    if (!mapped) {
      co_await write_text(fallback_head(404));
      co_return true;
    }
    if (req.method() == http::verb::options) {
      co_await write_text(fallback_head(204));
      co_return true;
    }
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      co_await write_text(fallback_head(405));
      co_return true;
    }
    co_return co_await forward(req, *mapped);
  }

  // The request to the Core and the answer's head to the page, then its body.
  asio::awaitable<bool> forward(const PageRequest& req, const ProxyTarget& mapped) {
    const bool head_only = req.method() == http::verb::head;
    PageRequest out{req.method(), mapped.core_path, 11};
    out.set(http::field::host, owner_->core_endpoint.address().to_string() + ":" +
                                   std::to_string(owner_->core_endpoint.port()));
    out.set(http::field::authorization, "Bearer " + owner_->target.token);
    std::optional<std::string> page_range;
    if (auto range = req.find(http::field::range);
        range != req.end() && is_forwardable_range(range->value())) {
      page_range = std::string(range->value());
      out.set(http::field::range, range->value());
    }
    bool page_if_range = false;
    if (auto if_range = req.find(http::field::if_range);
        if_range != req.end() && is_forwardable_range(if_range->value())) {
      out.set(http::field::if_range, if_range->value());
      page_if_range = true;
    }
    // One version per load: the element takes the offsets of a seek from
    // the version its load began with, so a later range of the same target
    // is asked of that version only.
    const std::string load(req.target());
    const std::optional<std::string> first_tag = owner_->first_tags.find(load);
    if (first_tag && page_range && !page_if_range) out.set(http::field::if_range, *first_tag);
    out.keep_alive(true);

    std::optional<CoreParser> parser;
    if (const auto ec = co_await core_.exchange(stream_.get_executor(), out, head_only, parser)) {
      fail(Failure::Request, mapped.scheme, ec.message());
      co_await write_text(fallback_head(404));
      co_return true;
    }
    const auto& res = parser->get();
    const unsigned status = res.result_int();
    if (!is_passed_media_status(status)) {
      fail(Failure::Refused, mapped.scheme, std::to_string(status));
      core_.drop();  // its body was not read
      co_await write_text(fallback_head(404));
      co_return true;
    }
    Answer a;
    a.scheme = mapped.scheme;
    a.version = {header_value(res, http::field::etag),
                 header_value(res, http::field::last_modified), 0};
    a.core_request = std::move(out);
    if (status == 200 || status == 206) {
      if (first_tag && a.version.etag != *first_tag) {
        // Another version than the load began with: not a byte of it reaches
        // the page, and the closed connection makes the element load again.
        fail(Failure::Body, mapped.scheme, "the Core's file changed");
        core_.drop();
        co_return false;
      }
      if (!first_tag && a.version.etag.starts_with('"'))
        owner_->first_tags.keep(load, a.version.etag);
    }
    co_return co_await send(a, *parser, status, head_only, page_range);
  }

  // The answer's head to the page, then its body by the way that fits it.
  asio::awaitable<bool> send(Answer& a, CoreParser& parser, unsigned status, bool head_only,
                             const std::optional<std::string>& page_range) {
    const auto& res = parser.get();
    const bool core_keeps = res.keep_alive();
    const auto length = parser.content_length();
    // A body the Core ends early is asked for again from where it stopped,
    // of the same version.
    if (!head_only && length && *length > 0) {
      if (status == 200) {
        a.owed = media::ByteSpan{0, *length - 1, *length};
      } else if (status == 206) {
        a.owed = media::parse_content_range(header_value(res, http::field::content_range));
        if (a.owed && a.owed->last - a.owed->first + 1 != *length) a.owed.reset();
      }
    }
    // The Core answers a range with at most about a megabyte. WebKit's media
    // loader takes the end of such an answer to an open range after a seek
    // for the end of the media, and the track stops or jumps to its end: the
    // proxy gives the page the range it asked for, read as the Core reads
    // it, and takes it from the Core piece by piece.
    if (a.owed && status == 206 && page_range && core_.make_pipe()) {
      const media::ByteRangeOutcome wanted = media::parse_byte_range(page_range, a.owed->total);
      if (wanted.kind == media::ByteRangeOutcome::Kind::Range && wanted.first == a.owed->first &&
          wanted.last > a.owed->last) {
        a.owed->last = wanted.last;
        a.joined = true;
      }
    }
    std::string copied;
    for (auto name : copied_media_headers()) {
      if (a.joined && name == "content-length") {
        copied += "content-length: " + std::to_string(a.owed->last - a.owed->first + 1) + "\r\n";
        continue;
      }
      if (a.joined && name == "content-range") {
        copied += "content-range: " + media::content_range_text(*a.owed) + "\r\n";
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
    a.head = answer_head(status, copied, close);
    a.head_pending = !head_only && length.has_value();
    if (!a.head_pending) co_await write_text(a.head);
    if (head_only) {
      if (!core_keeps || core_.buffer().size() > 0) core_.drop();
      co_return true;
    }
    // The body's two pieces, made once per page connection and only for
    // one that asks for a body (a connection the door lets in and closes
    // again costs no allocation): making them for every range cost as much
    // as a tenth of the copying.
    for (auto& piece : pieces_) {
      if (!piece) piece = std::make_unique_for_overwrite<char[]>(kChunk);
    }
    if (!length) {
      // The end of its body is the end of the connection.
      co_await send_parsed(a, parser);
      co_return false;
    }

    // The usual answer: a known length, so the body needs no parsing. What
    // came with the head goes first.
    a.left = *length;
    auto early = core_.buffer().data();
    if (early.size() > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(early.size(), a.left));
      std::memcpy(pieces_[1].get(), early.data(), n);
      core_.buffer().consume(n);
      a.pending = n;
      a.left -= n;
    }
    // Bytes past the body would be taken for the next answer's.
    a.keep_core = core_keeps && core_.buffer().size() == 0;
    if ((a.left > 0 || a.joined) && core_.make_pipe()) co_return co_await send_spliced(a);
    co_return co_await send_copied(a);
  }

  // A piece of the body to the page, with the head when it still waits.
  asio::awaitable<void> write_piece(Answer& a, const char* data, std::size_t n) {
    if (n == 0 && !a.head_pending) co_return;
    // A page that holds enough ahead stops reading: not a stall.
    stream_.expires_never();
    if (a.head_pending) {
      a.head_pending = false;
      std::array<asio::const_buffer, 2> both{asio::buffer(a.head), asio::buffer(data, n)};
      co_await asio::async_write(stream_, both, asio::use_awaitable);
      co_return;
    }
    co_await asio::async_write(stream_, asio::buffer(data, n), asio::use_awaitable);
  }

  // A body of known length spliced socket to socket through the pipe, piece
  // after piece: a body the Core ends early, and the rest of a joined range,
  // are asked for again from where the page's body stands.
  asio::awaitable<bool> send_spliced(Answer& a) {
    const RetryPolicy& policy = core_.policy();
    // Progress is counted by place in the file: `at` is the page's next
    // byte, `tried_from` where the Core's current answer began.
    std::uint64_t tried_from = a.owed ? a.owed->first : 0;
    std::uint64_t at = tried_from + a.pending;
    co_await write_piece(a, pieces_[1].get(), a.pending);
    a.pending = 0;
    Version same = a.version;
    if (a.owed) same.total = a.owed->total;
    bool keep = a.keep_core;
    int fruitless = 0;  // failed tries in a row without headway
    for (;;) {
      Spliced r = Spliced::Done;
      if (a.left > 0) {
        const std::uint64_t before = a.left;
        r = co_await splice_body(a.left);
        at += before - a.left;
      }
      // The page went away (a seek or a new source): nothing to tell.
      if (r == Spliced::PageFailed) co_return false;
      if (r == Spliced::CoreFailed) {
        core_.drop();
        fruitless = policy.made_headway(at - tried_from) ? 0 : fruitless + 1;
        if (!a.owed || policy.gives_up(fruitless)) {
          fail(Failure::Body, a.scheme, "the Core's body ended early");
          co_return false;  // the head is out: only closing tells the page
        }
      } else {
        fruitless = 0;
        if (!keep) core_.drop();
      }
      if (!a.owed || at > a.owed->last) co_return true;
      // The rest, from where the page's body stands. An answer that did not
      // come (the connection refused or closed before its head) is a try
      // that moved nothing.
      std::expected<Piece, NoPiece> piece;
      for (;;) {
        tried_from = at;
        piece = co_await ask_rest(a.core_request, at, a.owed->last, same);
        if (piece || piece.error() != NoPiece::NoAnswer || policy.gives_up(++fruitless)) break;
      }
      if (!piece) {
        fail(Failure::Body, a.scheme,
             piece.error() == NoPiece::Changed ? "the Core's file changed"
                                               : "the Core did not answer the rest");
        co_return false;
      }
      at += piece->given;
      a.left = piece->left;
      keep = piece->keep;
    }
  }

  // A body of known length copied through two pieces: the next is read
  // from the Core while the last is written to the page, so the two
  // sockets' copies overlap.
  asio::awaitable<bool> send_copied(Answer& a) {
    beast::tcp_stream& core = core_.stream();
    int reading = 0;
    while (a.left > 0) {
      auto read_some =
          [&](char* data) -> asio::awaitable<std::pair<beast::error_code, std::size_t>> {
        beast::error_code rec;
        core.expires_after(core_.policy().silence);
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, a.left));
        std::size_t got = co_await core.async_read_some(
            asio::buffer(data, want), asio::redirect_error(asio::use_awaitable, rec));
        co_return std::pair{rec, got};
      };
      auto both = read_some(pieces_[reading].get()) &&
                  write_piece(a, pieces_[1 - reading].get(), a.pending);
      const auto got = co_await std::move(both);
      a.pending = 0;
      if (got.first || got.second == 0) {
        fail(Failure::Body, a.scheme,
             got.first ? got.first.message() : std::string("end of stream"));
        co_return false;  // the head is out: only closing tells the page
      }
      a.left -= got.second;
      a.pending = got.second;
      reading = 1 - reading;
    }
    if (!a.keep_core) core_.drop();
    co_await write_piece(a, pieces_[1 - reading].get(), a.pending);
    co_return true;
  }

  // A body without a length (the end of the connection ends it, or chunks):
  // the parser takes the framing apart, two pieces overlapping as above.
  asio::awaitable<bool> send_parsed(Answer& a, CoreParser& parser) {
    beast::tcp_stream& core = core_.stream();
    int reading = 0;
    auto read_piece =
        [&](char* data) -> asio::awaitable<std::pair<beast::error_code, std::size_t>> {
      beast::error_code rec;
      parser.get().body().data = data;
      parser.get().body().size = kChunk;
      core.expires_after(core_.policy().silence);
      co_await http::async_read_some(core, core_.buffer(), parser,
                                     asio::redirect_error(asio::use_awaitable, rec));
      co_return std::pair{rec, kChunk - parser.get().body().size};
    };
    while (!parser.is_done()) {
      auto both = read_piece(pieces_[reading].get()) &&
                  write_piece(a, pieces_[1 - reading].get(), a.pending);
      const auto got = co_await std::move(both);
      a.pending = 0;
      if (got.first && got.first != http::error::need_buffer) {
        fail(Failure::Body, a.scheme, got.first.message());
        co_return false;
      }
      a.pending = got.second;
      reading = 1 - reading;
    }
    core_.drop();
    co_await write_piece(a, pieces_[1 - reading].get(), a.pending);
    co_return true;
  }

  // Moves `left` bytes from the Core's socket to the page's through the
  // pipe, counting `left` down as they are taken from the Core. Only the
  // Core's silence is limited (with room to take its bytes): a media element
  // stops reading once it holds enough ahead and may leave an answer half
  // read for as long as it plays from what it has, so a page that does not
  // read is waited for without limit (it goes away by closing, which fails
  // the next splice). When the Core ends, fails or stalls early, what the
  // pipe holds still goes to the page first, so that `left` tells exactly
  // where the page's body stands.
  asio::awaitable<Spliced> splice_body(std::uint64_t& left) {
    beast::tcp_stream& core = core_.stream();
    beast::error_code ec;
    core.socket().native_non_blocking(true, ec);
    if (!ec) stream_.socket().native_non_blocking(true, ec);
    if (ec) co_return Spliced::CoreFailed;
    const int from = core.socket().native_handle();
    const int to = stream_.socket().native_handle();
    std::size_t in_pipe = 0;
    bool core_failed = false;
    asio::steady_timer timer(stream_.get_executor());
    while ((left > 0 && !core_failed) || in_pipe > 0) {
      bool moved = false;
      // The pipe's room is counted in buffers, not bytes: one taken from
      // the socket may hold less than a page, so the pipe can be full with
      // fewer bytes in it than its capacity.
      bool pipe_full = in_pipe >= core_.pipe_bytes;
      if (left > 0 && !core_failed && !pipe_full) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(left, core_.pipe_bytes - in_pipe));
        ssize_t n =
            ::splice(from, nullptr, core_.pipe_w, nullptr, want, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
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
          pipe_full = door::readable_now(from);
        }
      }
      if (in_pipe > 0) {
        ssize_t m = splice_to_socket(core_.pipe_r, to, in_pipe);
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
        co_await stream_.socket().async_wait(tcp::socket::wait_write, asio::use_awaitable);
      };
      auto expired = [&]() -> asio::awaitable<void> {
        co_await timer.async_wait(asio::use_awaitable);
      };
      if (wait_core) timer.expires_after(core_.policy().silence);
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

  // The page's body from `at` to `last` asked of the Core once more: its
  // answer must be the 206 of a range that starts at `at` in the same
  // version of the file. Its first bytes, read with the head, go to the
  // page here.
  asio::awaitable<std::expected<Piece, NoPiece>> ask_rest(PageRequest out, std::uint64_t at,
                                                          std::uint64_t last,
                                                          const Version& version) {
    out.set(http::field::range, media::range_request_text(at, last));
    // A strong tag asks for that version only: the Core answers another
    // one whole (200), and no byte of it reaches the page.
    if (version.etag.starts_with('"')) {
      out.set(http::field::if_range, version.etag);
    } else {
      out.erase(http::field::if_range);
    }
    std::optional<CoreParser> parser;
    const beast::error_code ec =
        co_await core_.exchange(stream_.get_executor(), out, false, parser);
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
      core_.drop();
      co_return std::unexpected(NoPiece::Changed);
    }
    if (status != 206 || !span || span->first != at || span->last > last || !length ||
        *length != span->last - span->first + 1) {
      core_.drop();
      co_return std::unexpected(NoPiece::Wrong);
    }
    Piece piece{*length, 0, res.keep_alive()};
    auto early = core_.buffer().data();
    if (early.size() > 0) {
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(early.size(), piece.left));
      // A page gone throws, which ends its connection quietly.
      stream_.expires_never();
      co_await asio::async_write(stream_, asio::buffer(early.data(), n), asio::use_awaitable);
      core_.buffer().consume(n);
      piece.left -= n;
      piece.given = n;
    }
    piece.keep = piece.keep && core_.buffer().size() == 0;
    co_return piece;
  }

  asio::awaitable<void> write_text(const std::string& text) {
    stream_.expires_after(kIdleLimit);
    co_await asio::async_write(stream_, asio::buffer(text), asio::use_awaitable);
  }

  // The one sink for what went wrong on the Core's side, logged; the page
  // is told by the caller (the fallback answer, or a closed connection).
  void fail(Failure what, const std::string& scheme, std::string detail) {
    switch (what) {
      case Failure::Request:
        storage::log_warn(kLogTarget, "core media request failed",
                          {{"scheme", scheme}, {"error", std::move(detail)}});
        break;
      case Failure::Refused:
        storage::log_warn(kLogTarget, "core refused a media request",
                          {{"scheme", scheme}, {"status", std::move(detail)}});
        break;
      case Failure::Body:
        storage::log_warn(kLogTarget, "core media body failed",
                          {{"scheme", scheme}, {"error", std::move(detail)}});
        break;
    }
  }

  std::shared_ptr<State> owner_;
  beast::tcp_stream stream_;
  std::uint64_t id_;
  beast::flat_buffer buffer_;
  bool spoke_ = false;  // its first bytes came
  bool authenticated_ = false;
  CoreExchange core_;
  std::array<std::unique_ptr<char[]>, 2> pieces_;  // the body's two pieces, made by send()
};

std::shared_ptr<door::DoorGuest> MediaProxy::State::admit(tcp::socket socket, std::uint64_t id) {
  return std::make_shared<Page>(shared_from_this(), std::move(socket), id);
}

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
  state->retry.silence = state->target.source_idle_limit;
  // The listener lives on a strand: the door's accept loop and the close
  // from stop() run on the runtime's shared threads, and an acceptor is not
  // safe to use from two at once.
  tcp::acceptor acceptor(asio::make_strand(rt.io()));
  tcp::endpoint local(asio::ip::make_address_v4("127.0.0.1"), 0);
  beast::error_code ec =
      door::hand_to_asio(acceptor, local.protocol(), door::open_stream_socket(AF_INET));
  if (!ec) acceptor.bind(local, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected("media proxy: " + ec.message());
  state->port = acceptor.local_endpoint().port();
  door::DoorRules rules;
  rules.places = page_cap(state->target.max_connections);
  rules.log_target = std::string(kLogTarget);
  state->door = std::make_shared<door::Door>(std::move(acceptor), std::move(rules));
  state->door->start(
      [state] {
        return asio::any_io_executor(state->rt.io_shard(state->next_shard++).get_executor());
      },
      [state](tcp::socket socket, std::uint64_t id) { return state->admit(std::move(socket), id); },
      [](beast::error_code failure) {
        if (failure)
          storage::log_warn(kLogTarget, "media proxy stopped accepting",
                            {{"error", failure.message()}});
      });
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
  state_->door->close();
}

}  // namespace vorel::shell
