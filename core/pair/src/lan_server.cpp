/*
 * Serves paired phones over TLS. start_lan_listener binds a socket and gives it to the door, which
 * passes accepted connections to State::admit; that settles whether one is served, told to come
 * back or shut. Conn::run then does the handshake and, for a served one, takes requests in a loop:
 * handle screens each, runs its route and writes the answer. State's mutex guards the connection
 * sets, the refusal tally and the stop flags, while a connection's stream is worked on its own
 * executor. Every run ends in release, on which stop() waits.
 */
#include "lan_conn.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "vorel/json/json.hpp"
#include "vorel/json/percent.hpp"
#include "vorel/json/utf8.hpp"
#include "vorel/pair/codec.hpp"
#include "vorel/pair/tls_identity.hpp"
#include "vorel/runtime/blocking.hpp"
#include "vorel/runtime/runtime.hpp"
#include "vorel/server/dispatch.hpp"
#include "vorel/server/envelope.hpp"
#include "vorel/door/loopback_socket.hpp"
#include "vorel/server/verb_args.hpp"
#include "vorel/storage/log.hpp"

namespace vorel::pair {

// --- replies ---

Response lan_json(unsigned status, std::string body) {
  // 11 is HTTP/1.1 in Beast's numbering. Replies to a refused head or a turned-away peer have it
  // replaced by the version the peer used.
  Response res{static_cast<http::status>(status), 11};
  res.set(http::field::content_type, "application/json");
  res.set(http::field::cache_control, "no-store");
  res.body() = std::move(body);
  return res;
}

// The text goes into the same envelope as a failed verb's, so a phone reads one shape of error for
// both.
Response lan_error(unsigned status, std::string_view error) {
  return lan_json(status, server::reply_envelope_text(server::verb_err(std::string(error))));
}

Response lan_unauthorized() {
  Response r = lan_error(401, "unauthorized");
  r.set(http::field::www_authenticate, "Bearer");
  return r;
}

Response lan_pair_error(const PairError& e) {
  Response r = lan_error(e.lan_status(), e.lan_error());
  if (e.is_code(PairErrorCode::TokenExpired)) r.set(http::field::www_authenticate, "Bearer");
  return r;
}

Response lan_code(PairErrorCode c) { return lan_pair_error(PairError::of(c)); }

// The view points into `f` and is good only while those fields live unchanged. Names match without
// regard to case, and of repeated headers the first is taken.
std::optional<std::string_view> first_header(const http::fields& f, std::string_view name) {
  auto it = f.find(name);
  if (it == f.end()) return std::nullopt;
  return it->value();
}

bool visible_or_tab(std::string_view v) {
  for (unsigned char c : v)
    if (!((c >= 32 && c <= 126) || c == '\t')) return false;
  return true;
}

namespace {

// These paths go without a bearer token, since a phone that is pairing or renewing its tokens may
// have no valid one. The prefix lets deeper paths such as "/v1/pair/claim/a/b" past the token
// check too, but match_route knows no such route and they end as 404.
bool is_exempt(std::string_view path) {
  return path == "/v1/pair/claim" || path.starts_with("/v1/pair/claim/") ||
         path == "/v1/pair/refresh";
}

// "/v1/ipc/x" gives "v1", "ipc", "x", and a trailing slash gives an empty last part, so "/v1/ipc/"
// has three parts as well. A path without a leading slash gives none. The parts are views into
// `path`.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path[0] != '/') return out;
  std::size_t i = 1;
  for (;;) {
    auto j = path.find('/', i);
    out.push_back(path.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

// The path is split before anything is decoded, so an escaped slash can't add a part:
// "/v1/ipc/a%2Fb" is still three parts, with the segment "a/b". An empty last segment matches no
// route.
Matched match_route(std::string_view path) {
  auto s = split_path(path);
  auto seg = [&](std::string_view raw, Route r, http::verb m) {
    Matched mt{r, {}, false, m};
    if (raw.empty()) return Matched{};
    auto d = json::percent_decode(raw);
    if (!d || !json::is_valid_utf8(*d)) {
      // The route is kept beside the flag, so that screen can still answer a wrong method with 405
      // before it answers the bad segment with 400.
      mt.bad_segment = true;
    } else {
      mt.segment = std::move(*d);
    }
    return mt;
  };
  if (s.size() == 3 && s[0] == "v1" && s[1] == "pair") {
    if (s[2] == "claim") return {Route::Claim, {}, false, http::verb::post};
    if (s[2] == "refresh") return {Route::Refresh, {}, false, http::verb::post};
    if (s[2] == "forget") return {Route::Forget, {}, false, http::verb::post};
  }
  if (s.size() == 4 && s[0] == "v1" && s[1] == "pair" && s[2] == "claim")
    return seg(s[3], Route::Poll, http::verb::get);
  if (s.size() == 3 && s[0] == "v1" && s[1] == "ipc") return seg(s[2], Route::Invoke, http::verb::post);
  if (s.size() == 2 && s[0] == "v1" && s[1] == "events") return {Route::Events, {}, false, http::verb::get};
  if (s.size() == 4 && s[0] == "v1" && s[1] == "media" && s[2] == "track")
    return seg(s[3], Route::Media, http::verb::get);
  return {};
}

bool valid_channel(std::string_view c) { return server::is_valid_verb_name(c); }

}  // namespace

// Gives the new connection its turn and enters it in the books. A connection that is to be refused
// still becomes a Conn, because the refusal is sent, or the socket closed, by its own run. Null
// comes back only once the listener is stopping.
std::shared_ptr<door::DoorGuest> LanListenerHandle::State::admit(tcp::socket sock,
                                                                    std::uint64_t id,
                                                                    bool listener_full) {
  beast::error_code ec;
  // This fails when the peer has already gone. Such a connection gets an empty address and is shut
  // without being served.
  const auto remote = sock.remote_endpoint(ec);
  const auto addr = ec ? asio::ip::address() : canonical_address(remote.address());
  Conn::Turn turn = listener_full ? Conn::Turn::ListenerFull : Conn::Turn::Serve;
  if (ec || !peer_admitted(remote.address(), cfg.allow_loopback)) turn = Conn::Turn::Shut;
  // Made before the lock: its TLS state is the costly part of taking a connection.
  auto conn = std::make_shared<Conn>(shared_from_this(), std::move(sock), addr, id, turn);
  conn->peer_port = ec ? 0 : remote.port();
  std::shared_ptr<Conn> displaced;
  {
    std::lock_guard lk(mutex);
    // stop() sets `stopped` under this mutex before it copies `conns`, so a connection is either
    // turned back here or found in that copy.
    if (stopped || stop_signal.is_set()) return nullptr;
    if (turn == Conn::Turn::Serve) {
      auto& mine = by_peer[addr];
      if (mine.size() >= cfg.max_per_peer) {
        // Whoever reconnects fastest must not keep an address's places: an unproven one gives
        // way, in the door's order (had its chance, silent, quiet, the rest), the oldest first.
        int lowest = 4;
        // Only a strictly lower standing replaces the pick, so of equals the one met first stays:
        // standings 2, 1, 1 pick the second. Proven connections are passed over, and so are those
        // already leaving, which stay in the map until release and must not be picked twice.
        for (auto& [cid, weak] : mine) {
          auto c = weak.lock();
          if (!c || c->proven || c->leaving || c->standing() >= lowest) continue;
          lowest = c->standing();
          displaced = std::move(c);
        }
        if (displaced) {
          displaced->leaving = true;
        } else {
          turn = Conn::Turn::AddressFull;
        }
      }
    }
    conn->turn = turn;
    // Entered whatever its turn, because stop() waits for this set to empty. by_peer holds only
    // served connections, so refusals don't use up an address's places.
    conns.insert(conn);
    if (turn == Conn::Turn::Serve) by_peer[addr].emplace(id, conn);
  }
  // Done after the lock is let go, since note_refusal takes the same mutex itself.
  if (displaced) displaced->leave_for_address();
  if (turn == Conn::Turn::AddressFull || turn == Conn::Turn::ListenerFull) note_refusal(addr);
  return conn;
}

// The last step of a connection's run: it leaves both collections, stop() is woken to look again,
// and the door hears of it outside the lock. One that was let in only to be told the listener is
// full gives back its telling place, not a serving place.
void LanListenerHandle::State::release(const std::shared_ptr<Conn>& c) {
  {
    std::lock_guard lk(mutex);
    conns.erase(c);
    if (auto it = by_peer.find(c->peer); it != by_peer.end()) {
      it->second.erase(c->id);
      if (it->second.empty()) by_peer.erase(it);
    }
    cv.notify_all();
  }
  if (c->turn == Conn::Turn::ListenerFull) {
    door->told();
  } else {
    door->left(c->id);
  }
}

// A refusal within the period arms the timer, so that the held count is logged even when no later
// refusal comes to carry it. The line itself is written without the lock.
void LanListenerHandle::State::note_refusal(const asio::ip::address& from) {
  std::optional<RefusalTally::Report> now;
  {
    std::lock_guard lk(mutex);
    now = refusals.note(from, RefusalTally::Clock::now());
    if (!now) arm_refusal_timer_locked();
  }
  if (now) log_refusals(*now);
}

void LanListenerHandle::State::log_refusals(const RefusalTally::Report& r) {
  storage::log_warn(kLanLogTarget, "LAN connections refused: every place is held by paired devices",
                    {{"refused", r.refused},
                     {"addresses", static_cast<std::uint64_t>(r.addresses)},
                     {"moreAddresses", r.more_addresses}});
}

// The caller holds the mutex. The flag is set from here until the wait ends, so one wait is
// pending at a time: after a line at 0 s, a refusal at 10 s arms the timer for 60 s and one at 20
// s finds it armed. The timer is touched only on its executor, and the weak pointers keep a
// pending wait from holding the State alive.
void LanListenerHandle::State::arm_refusal_timer_locked() {
  auto when = refusals.next_due();
  if (!when || refusal_timer_armed || stopped) return;
  refusal_timer_armed = true;
  std::weak_ptr<State> weak = weak_from_this();
  asio::post(refusal_timer.get_executor(), [weak, at = *when] {
    auto self = weak.lock();
    if (!self) return;
    self->refusal_timer.expires_at(at);
    self->refusal_timer.async_wait([weak](beast::error_code ec) {
      auto s = weak.lock();
      if (!s) return;
      std::optional<RefusalTally::Report> r;
      {
        std::lock_guard lk(s->mutex);
        s->refusal_timer_armed = false;
        if (!ec) r = s->refusals.due(RefusalTally::Clock::now());
        // A refusal may have been reported by note just before this ran, and later ones found the
        // flag still set and armed nothing. Their period isn't over yet, so the wait starts anew
        // for them.
        if (!ec && !r) s->arm_refusal_timer_locked();
      }
      if (r) s->log_refusals(*r);
    });
  });
}

// The pointer passed to run keeps the connection alive until the coroutine has ended.
void Conn::begin() { asio::co_spawn(ex, run(shared_from_this()), asio::detached); }

// Asked for by the door and decided on the connection's own executor, where its present state can
// be read: it may have spoken or proved itself in the meantime. If it stays, the door is told
// through spared; if not, closing the stream makes run end and release the place.
void Conn::give_way(Reason why) {
  asio::post(ex, [self = shared_from_this(), why] {
    // Quiet after its handshake, what it has sent since may wait in the TLS layer.
    const bool spoke = self->quiet ? self->stream && self->stream->holds_input() : self->spoke.load();
    if (keeps_place(why, self->proven, spoke, self->socket().native_handle())) {
      self->st->door->spared(self->id);
      return;
    }
    if (self->stream || self->ws) self->close_now();
  });
}

void Conn::leave_for_address() {
  asio::post(ex, [self = shared_from_this()] {
    // It may have proved itself after admit picked it. It then keeps its place, and `leaving` is
    // cleared under the mutex because admit reads it there.
    if (self->proven) {
      std::lock_guard lk(self->st->mutex);
      self->leaving = false;
      return;
    }
    if (self->stream || self->ws) self->close_now();
  });
}

// The exchange lets the first caller through alone, so the door hears of the proof once, however
// many requests succeed.
void Conn::prove() {
  if (proven.exchange(true)) return;
  st->door->proven(id);
}

// Called after each answer in serve. The first answer given without proof uses up the connection's
// chance, and later ones change nothing.
void Conn::answered_unproven() {
  if (proven || chance.exchange(true)) return;
  st->door->chance_taken(id);
}

namespace {

// Whether the first bytes hold a whole TLS handshake record, the ClientHello, or at least
// as much of one as any phone's first segment carries (a large hello spans two): a hello
// sent a byte at a time is no phone's.
bool whole_client_hello(int fd) {
  constexpr std::size_t kFirstSegment = 512;
  std::array<unsigned char, kFirstSegment> b{};
  // Peeking leaves the bytes in the socket, where the handshake reads them again.
  const ssize_t n = ::recv(fd, b.data(), b.size(), MSG_PEEK | MSG_DONTWAIT);
  // A failed or short read stops here. Five bytes are the record header: type 0x16 for handshake,
  // two of version and two of length.
  if (n < 5 || b[0] != 0x16) return false;
  const std::size_t record = 5 + ((std::size_t(b[3]) << 8) | b[4]);
  // A length of 250 needs 255 bytes with the header. A length of 1500 makes a record of 1505, but
  // the 512 of a first segment are enough.
  return std::size_t(n) >= std::min(record, kFirstSegment);
}

}  // namespace

asio::awaitable<void> Conn::run(std::shared_ptr<Conn> self) {
  // Whatever ends the connection, an exception included, must still reach release below. Otherwise
  // its place would stay taken and stop() would wait out its full time.
  try {
    if (turn == Turn::Shut) {
      close_now();
    } else if (turn == Turn::Serve) {
      co_await serve();
    } else {
      co_await turn_away();
    }
  } catch (...) {
  }
  if (stream || ws) close_now();
  st->release(self);
}

// The first bytes are awaited apart from the handshake, so that a connection that has sent
// nothing can be told from one whose handshake is under way; both count against the one
// handshake limit, from the accept.
asio::awaitable<bool> Conn::handshake() {
  const auto deadline = std::chrono::steady_clock::now() + st->cfg.handshake_timeout;
  {
    // The wait below is on the bare socket, which the stream's own timeout doesn't cover, so it
    // needs a timer. Leaving the block cancels the timer, and the check of `spoke` stops a handler
    // that was already queued by then.
    asio::steady_timer limit(ex, deadline);
    std::weak_ptr<Conn> weak = weak_from_this();
    limit.async_wait([weak](beast::error_code ec) {
      if (auto c = weak.lock(); c && !ec && !c->spoke && c->stream) c->close_now();
    });
    auto [ec] = co_await socket().async_wait(tcp::socket::wait_read, use_tuple);
    // The connection may have been closed while this waited, so the stream is looked at again
    // before use.
    if (ec || !stream || !socket().is_open()) co_return false;
    spoke = true;
  }
  const bool whole = whole_client_hello(socket().native_handle());
  // A first read that isn't a plausible hello counts as the chance already used, which also keeps
  // the connection from being marked quiet below.
  if (!whole) chance = true;
  st->door->judged_first_bytes(id, whole);
  // The same deadline goes on, now kept by the stream: with a limit of 10 s and first bytes after
  // 4 s, 6 s are left for the handshake.
  beast::get_lowest_layer(*stream).expires_at(deadline);
  auto [hs] = co_await stream->async_handshake(asio::ssl::stream_base::server, use_tuple);
  if (hs || st->stop_signal.is_set()) co_return false;
  // A phone's request follows its Finished at once; a connection with nothing behind its
  // handshake gives way as the silent do, until it asks.
  if (!chance && !stream->holds_input() && !door::readable_now(socket().native_handle())) {
    // Stays set until the first request head begins, when Hooks::enter clears it. Until then
    // give_way judges by input waiting in the stream and not by `spoke`.
    quiet = true;
    st->door->quiet(id);
  }
  co_return true;
}

// No place is free for it: it is told so after its handshake, and to come back.
asio::awaitable<void> Conn::turn_away() {
  auto aw_hs = handshake();
  if (!co_await std::move(aw_hs)) co_return;
  server::RequestParser head;
  Hooks hooks{*this};
  auto aw_head = server::read_request_head(*stream, buffer, head, hooks, false);
  server::HeadRead got = co_await std::move(aw_head);
  // Any other outcome gets the same 503, a head the reader refused included, since the request
  // itself isn't going to be looked at.
  if (got.kind == server::HeadRead::Kind::Closed) co_return;
  Response res = lan_error(503, "every place is held by paired devices; try again shortly");
  res.set(http::field::retry_after, std::to_string(kRetryAfterSeconds));
  res.version(got.version);
  auto aw_w = write(std::move(res), false);
  co_await std::move(aw_w);
}

void Conn::Hooks::enter(server::RequestPhase p) {
  using server::RequestPhase;
  // One turned away has the handshake's deadline for its head too.
  if (c.turn != Turn::Serve) return;
  // The deadline is set on the lowest layer, so it covers the TLS traffic beneath the request as
  // well.
  auto& s = beast::get_lowest_layer(*c.stream);
  switch (p) {
    case RequestPhase::Idle:
      s.expires_after(c.st->cfg.header_timeout);
      break;
    case RequestPhase::Head:
      // A head that follows Idle keeps the deadline set there, so sending it slowly gains no time:
      // with a limit of 10 s and first bytes after 7 s, 3 s remain.
      if (last != RequestPhase::Idle) s.expires_after(c.st->cfg.header_timeout);
      // Its first request's bytes are judged as the door judges a head.
      if (c.quiet) {
        c.quiet = false;
        const auto data = c.buffer.cdata();
        c.st->door->first_bytes(c.id, {static_cast<const char*>(data.data()), data.size()});
      }
      break;
    case RequestPhase::Body:
      s.expires_after(c.st->cfg.body_timeout);
      break;
    case RequestPhase::Write:
      s.expires_after(std::chrono::seconds(30));
      break;
    // Sets no deadline of its own; whatever was set last stays in force.
    case RequestPhase::Busy:
      break;
  }
  last = p;
}

asio::awaitable<void> Conn::serve() {
  auto aw_hs = handshake();
  if (!co_await std::move(aw_hs)) co_return;
  for (;;) {
    // `busy` is false only while the loop waits for a request, and true from the moment a head is
    // read until its answer is written.
    busy = false;
    if (stopping || st->stop_signal.is_set()) co_return;
    // The parser is new for each request, but `buffer` belongs to the connection, so bytes read
    // beyond one request are there for the next.
    server::RequestParser head;
    Hooks hooks{*this};
    // No Host rule here: phones reach the Core by address.
    auto aw_head = server::read_request_head(*stream, buffer, head, hooks, false);
    server::HeadRead got = co_await std::move(aw_head);
    if (got.kind == server::HeadRead::Kind::Closed) co_return;
    busy = true;
    if (got.kind == server::HeadRead::Kind::Refused) {
      // The reader has already made the reply. It goes out in the peer's version, and the
      // connection ends after it.
      Response res = std::move(*got.refusal);
      res.version(got.version);
      auto aw_w = write(std::move(res), false);
      co_await std::move(aw_w);
      co_return;
    }
    bool keep = co_await handle(head);
    answered_unproven();
    // The stream can be gone after a route has run, and then there is nothing left to read from.
    if (!keep || !stream) co_return;
  }
}

asio::awaitable<void> Conn::write(Response res, bool keep, bool head_only) {
  // Once stopping, the answer says that the connection will close, whatever the caller asked.
  // serve checks the same flag before it waits for another request.
  res.keep_alive(keep && !stopping);
  res.prepare_payload();
  beast::get_lowest_layer(*stream).expires_after(std::chrono::seconds(30));
  if (head_only) {
    // Sends the header alone. prepare_payload has already set the length from the body, so a HEAD
    // reply names the size that GET would send.
    http::response_serializer<http::string_body> sr(res);
    co_await http::async_write_header(*stream, sr, use_tuple);
  } else {
    co_await http::async_write(*stream, res, use_tuple);
  }
}

namespace {

// The pairing body checks, in their order: size, readability, content type, shape.
std::optional<Response> pair_body_refusal(const BodyRead& b, const http::fields& headers,
                                          const std::function<bool(const std::string&)>& reader) {
  // When there is no refusal, read_body has set the body, so it can be read below. `reader` fills
  // the caller's optional as it checks, so an empty result here also means that the caller may use
  // its parsed request.
  if (b.refusal) return *b.refusal;
  if (!is_json_content_type(first_header(headers, "content-type")))
    return lan_error(415, "content-type must be application/json");
  if (!reader(*b.body)) return lan_error(400, "invalid pairing request: body");
  return std::nullopt;
}

}  // namespace

// Refusals that come before any route runs: browsers, the bearer token, an unknown path, the
// method, an undecodable segment. Fills `dev` and `m` when the request may go on.
std::optional<Response> Conn::screen(const http::request<http::string_body>& req,
                                     std::string_view path, std::optional<DeviceCtx>& dev,
                                     Matched& m) {
  // 1. Browser refusal.
  if (req.find("origin") != req.end() || req.find("sec-fetch-site") != req.end())
    return lan_error(403, "browser requests are not allowed");
  // 2, 3, 4. Token unless exempt.
  if (!is_exempt(path)) {
    // The token is checked before the path is matched, so a caller without a valid one gets 401
    // for known and unknown paths alike.
    auto token = extract_bearer_token(first_header(req, "authorization"));
    if (!token) return lan_unauthorized();
    auto d = st->svc->authenticate_access_token(*token);
    if (!d) return lan_pair_error(d.error());
    dev = std::move(*d);
    // A valid token proves the connection even when the request itself is refused further down.
    prove();
  }
  m = match_route(path);
  if (m.route == Route::None) return lan_error(404, "not found");
  // HEAD is let through wherever the route takes GET, and the 405 below names both.
  const bool is_head = req.method() == http::verb::head && m.method == http::verb::get;
  if (req.method() != m.method && !is_head) {
    Response r{http::status::method_not_allowed, 11};
    r.set(http::field::allow, m.method == http::verb::get ? "GET,HEAD" : "POST");
    r.set(http::field::cache_control, "no-store");
    return r;
  }
  // Comes after the token and method checks. The reply is plain text, not the JSON envelope.
  if (m.bad_segment) {
    Response r{http::status::bad_request, 11};
    r.set(http::field::content_type, "text/plain; charset=utf-8");
    r.set(http::field::cache_control, "no-store");
    r.body() = "Invalid URL: path segment is not UTF-8";
    return r;
  }
  return std::nullopt;
}

asio::awaitable<BodyRead> Conn::read_body(server::RequestParser& head, std::size_t limit) {
  BodyRead out;
  Hooks hooks{*this};
  auto aw_body = server::read_request_body(*stream, buffer, head, limit, hooks);
  std::optional<Response> refusal = co_await std::move(aw_body);
  // Exactly one of the two is set on return, and pair_body_refusal and invoke look at the refusal
  // first.
  if (refusal) {
    out.refusal = std::move(refusal);
  } else {
    out.body = std::move(head.get().body());
  }
  co_return out;
}

// Runs a pairing store operation (it may save devices.json) off the network threads.
asio::awaitable<Response> Conn::blocking_reply(std::function<Response()> job) {
  try {
    // The job runs on another thread, so it must own what it uses: the callers capture the service
    // and their values by copy. An exception from it becomes the 500 below, and the connection
    // goes on.
    auto aw_job = runtime::spawn_blocking(st->rt, std::move(job));
    co_return co_await std::move(aw_job);
  } catch (...) {
  }
  co_return lan_error(500, "pairing is unavailable");
}

Response Conn::claim_reply(const BodyRead& b, const http::fields& headers) {
  const auto& svc = st->svc;
  // Without an open pairing session the answer is 401, whatever the body holds.
  if (!svc->session_open()) return lan_unauthorized();
  std::optional<ClaimRequest> claim;
  if (auto r = pair_body_refusal(
          b, headers, [&](const std::string& t) { return bool(claim = read_claim_request(t)); }))
    return std::move(*r);
  auto t = svc->claim_pairing(*claim, peer);
  if (!t) return lan_pair_error(t.error());
  // Comes after the claim has been accepted, so a failed claim leaves the connection unproven and
  // able to be displaced. The 202 carries a ticket, and the outcome is fetched by polling.
  prove();
  return lan_json(202, claim_ticket_json(*t));
}

Response Conn::poll_reply(const std::string& pairing_id, const http::fields& headers) {
  const auto& svc = st->svc;
  if (!svc->session_or_claims()) return lan_unauthorized();
  auto nonce = first_header(headers, "x-vorel-nonce");
  // A missing nonce is refused like an unprintable one. Once a status has been looked up the reply
  // is always 200, and its body tells the states apart.
  if (!nonce || !visible_or_tab(*nonce)) return lan_error(400, "invalid pairing request: nonce");
  ClaimStatus status = svc->claim_status(pairing_id, *nonce);
  // Unknown, expired and a wrong nonce read alike: none proves the connection.
  if (status.kind != ClaimStatus::Kind::Expired) prove();
  return lan_json(200, claim_status_json(status));
}

// The routes answered with one response: claim, poll, refresh, forget and verb calls.
asio::awaitable<Response> Conn::respond(server::RequestParser& head, const Matched& m,
                                        const std::optional<DeviceCtx>& dev) {
  const http::fields& headers = head.get().base();
  switch (m.route) {
    case Route::Claim: {
      auto aw_body = read_body(head, kPairBodyLimit);
      BodyRead b = co_await std::move(aw_body);
      co_return claim_reply(b, headers);
    }
    case Route::Poll:
      co_return poll_reply(m.segment, headers);
    case Route::Refresh: {
      auto aw_body = read_body(head, kPairBodyLimit);
      BodyRead b = co_await std::move(aw_body);
      std::optional<RefreshRequest> rr;
      if (auto r = pair_body_refusal(
              b, headers, [&](const std::string& t) { return bool(rr = read_refresh_request(t)); }))
        co_return std::move(*r);
      auto job = [svc = st->svc, rr, peer_addr = peer]() -> Response {
        auto out = svc->refresh_device_tokens(*rr, peer_addr);
        return out ? lan_json(200, issued_tokens_json(*out)) : lan_pair_error(out.error());
      };
      auto aw_res = blocking_reply(std::move(job));
      Response res = co_await std::move(aw_res);
      // Only an accepted refresh proves the connection. This runs after the job has come back to
      // the coroutine, not on the blocking thread.
      if (res.result() == http::status::ok) prove();
      co_return res;
    }
    case Route::Forget: {
      // `dev` can be read here and in Invoke because neither path is exempt: screen fills it or
      // refuses the request.
      auto job = [svc = st->svc, id = dev->device_id]() -> Response {
        auto out = svc->revoke_device(id, RevokeReason::Forget);
        return out ? Response{http::status::no_content, 11} : lan_pair_error(out.error());
      };
      auto aw_res = blocking_reply(std::move(job));
      co_return co_await std::move(aw_res);
    }
    case Route::Invoke: {
      // The name, the scope and the verb's class are checked before the body is read. A denied
      // call thus leaves its body unread, and handle closes the connection after the answer.
      if (!valid_channel(m.segment)) co_return lan_error(400, "channel name is invalid");
      if (!dev->has_phone_scope() || phone_verb_class(m.segment) != PhoneVerbClass::Phone)
        co_return lan_code(PairErrorCode::ScopeDenied);
      auto aw_body = read_body(head, st->cfg.body_limit);
      BodyRead b = co_await std::move(aw_body);
      auto aw_inv = invoke(*dev, m.segment, headers, std::move(b));
      co_return co_await std::move(aw_inv);
    }
    default:
      break;
  }
  co_return lan_error(404, "not found");
}

asio::awaitable<bool> Conn::handle(server::RequestParser& head) {
  auto& req = head.get();
  std::string_view target = req.target();
  // The query is cut off first, so it plays no part in the token exemption or the route.
  std::string_view path = target.substr(0, target.find('?'));
  // An unread body: close after. With every place held by proven connections and newcomers
  // waiting, each ends after its answer, so that the phones take turns.
  const bool turns = st->door->full_of_keepers();
  bool keep = req.keep_alive() && !server::request_has_body(head) && !turns;

  std::optional<DeviceCtx> dev;
  Matched m;
  if (auto refusal = screen(req, path, dev, m)) {
    auto aw_w = write(std::move(*refusal), keep);
    co_await std::move(aw_w);
    co_return keep;
  }
  const bool is_head = req.method() == http::verb::head;
  if (m.route == Route::Media) {
    auto aw_media = media(*dev, m.segment, req.base(), is_head, keep);
    co_return co_await std::move(aw_media);
  }
  if (m.route == Route::Events) {
    // The request is moved out of the parser, so `req` and the views taken from it must not be
    // used after this.
    auto request = head.release();
    if (!websocket::is_upgrade(request)) {
      auto aw_w = write(lan_error(400, "expected a WebSocket upgrade"), false);
      co_await std::move(aw_w);
      co_return false;
    }
    auto aw_ev = events(*dev, std::move(request));
    co_await std::move(aw_ev);
    // Whatever became of the WebSocket, the connection doesn't go back to serving requests.
    co_return false;
  }
  auto aw_res = respond(head, m, dev);
  Response res = co_await std::move(aw_res);
  // Worked out anew because the route may have read the body by now. `req` still refers to the
  // parser's message, of which read_body took only the body.
  keep = req.keep_alive() && head.is_done() && !turns;  // a body left unread ends the connection
  // Poll is the one GET route that gets this far, as media has handled its own HEAD above.
  auto aw_w = write(std::move(res), keep, m.route == Route::Poll && is_head);
  co_await std::move(aw_w);
  co_return keep;
}

asio::awaitable<Response> Conn::invoke(const DeviceCtx& dev, const std::string& channel,
                                       const http::fields& headers, BodyRead b) {
  if (b.refusal) co_return std::move(*b.refusal);
  std::optional<std::string>& body = b.body;
  json::Array args;
  // An empty or blank body means no arguments and needs no content type. Anything else must be a
  // JSON array: "[1,2]" gives two arguments, and sixteen are the most accepted.
  if (body->find_first_not_of(" \t\r\n") != std::string::npos) {
    if (!is_json_content_type(first_header(headers, "content-type")))
      co_return lan_error(415, "content-type must be application/json");
    json::ParseOptions opts;
    opts.max_depth = 128;
    opts.max_memory = server::kArgsMemoryLimit;
    auto v = json::parse(*body, opts);
    if (!v && json::is_memory_limit_error(v.error()))
      co_return lan_error(400, server::kArgsMemoryMessage);
    if (!v) co_return lan_error(400, "args are not valid JSON");
    if (!v->is_array()) co_return lan_error(400, "args must be a JSON array");
    if (v->as_array().size() > 16) co_return lan_error(400, "too many args");
    args = std::move(v->as_array());
  }
  std::optional<std::string> key;
  if (auto k = first_header(headers, "idempotency-key")) {
    if (!is_idempotency_key(*k))
      co_return lan_error(400, "bad_request: idempotency key must be a lower-case UUID");
    key = std::string(*k);
  }
  // The captures are references into this coroutine's frame, which stays alive because it awaits
  // the call. `args` is moved out, so this may run once.
  auto run = [&]() -> asio::awaitable<Response> {
    LanCall call{channel, dev.device_id, key};
    auto aw_call = st->bridge->invoke(std::move(call), std::move(args));
    auto out = co_await std::move(aw_call);
    if (!out) co_return lan_error(404, server::no_handler_message(channel));
    co_return lan_json(200, server::reply_envelope_text(*out));
  };
  // Without a key nothing is remembered, and a repeated request runs the verb again.
  if (!key) {
    auto aw_run = run();
    co_return co_await std::move(aw_run);
  }

  // The channel is part of the key, so one idempotency key sent to two verbs makes two entries.
  // Neither part holds a newline, so the joined text can't be read two ways.
  const std::string mem_key = channel + '\n' + *key;
  // Taken over the raw text, so the same arguments with other spacing give another digest.
  const server::Sha256Digest digest = server::body_sha256(*body);
  // The service's clock is used and not the system's directly, so the replay memory keeps the same
  // time as the service.
  const auto now = [this] {
    return PhoneReplays::Memo::Clock::time_point(
        std::chrono::milliseconds(st->svc->clock().monotonic_ms()));
  };
  auto look = st->replay.lookup(dev.device_id, mem_key, digest, now());
  using Found = PhoneReplays::Memo::Lookup::Kind;
  if (look.kind != Found::Miss) {
    PhoneReply first = look.stored;
    // The same call is still running elsewhere. This one waits for its reply instead of running
    // the verb a second time, and the condition makes sure that there is a value to take.
    if (look.kind == Found::Wait) {
      auto waited = look.cell->wait_until([](const std::optional<PhoneReply>& r) { return r.has_value(); });
      std::optional<PhoneReply> got = co_await std::move(waited);
      first = std::move(*got);
    }
    Response r = lan_json(first.status, std::move(first.body));
    r.set("idempotency-replayed", "true");
    co_return r;
  }
  auto aw_run = run();
  Response r = co_await std::move(aw_run);
  // A failed verb is also answered with status 200, so the start of the envelope has to be looked
  // at to tell success.
  bool ok = r.result_int() == 200 && r.body().starts_with("{\"ok\":true");
  // Calls that found this one running wait on the cell, so the result is handed in whether it is a
  // success or not.
  st->replay.finish(dev.device_id, mem_key, digest, PhoneReply{r.result_int(), r.body()}, ok, now(),
                    look.cell);
  co_return r;
}

// --- handle ---

LanListenerHandle::LanListenerHandle(std::shared_ptr<State> s) : state_(std::move(s)) {}
LanListenerHandle::~LanListenerHandle() { stop(); }

tcp::endpoint LanListenerHandle::local_addr() const { return state_->local; }

// Blocks the caller while connections end on the runtime's threads, so it must not take the thread
// they need. A later call, the destructor's included, returns at once.
void LanListenerHandle::stop() {
  auto st = state_;
  {
    std::lock_guard lk(st->mutex);
    if (st->stopped) return;
    st->stopped = true;
  }
  st->stop_signal.set();
  st->door->close();
  // Cancelled on its own executor, where the timer is used. The handler then sees an error and
  // neither reports nor arms itself again.
  asio::post(st->refusal_timer.get_executor(), [st] { st->refusal_timer.cancel(); });
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lk(st->mutex);
    // Copied so that nothing is posted under the lock. The set can't grow after this, as admit
    // turns newcomers back once `stopped` is set.
    conns.assign(st->conns.begin(), st->conns.end());
  }
  for (auto& c : conns) asio::post(c->ex, [c] { c->on_stop(); });
  std::unique_lock lk(st->mutex);
  auto deadline = std::chrono::steady_clock::now() + st->cfg.stop_grace;
  // Waits for the accept loop as well as the connections, but no longer than the grace time.
  st->cv.wait_until(lk, deadline, [&] { return st->conns.empty() && st->accept_done; });
  conns.assign(st->conns.begin(), st->conns.end());
  lk.unlock();
  // What is left after the grace time is closed outright, and gets up to half a second to release
  // itself.
  for (auto& c : conns) asio::post(c->ex, [c] { c->close_now(); });
  lk.lock();
  st->cv.wait_for(lk, std::chrono::milliseconds(500),
                  [&] { return st->conns.empty() && st->accept_done; });
}

std::expected<std::unique_ptr<LanListenerHandle>, PairError> start_lan_listener(
    runtime::Runtime& rt, LanServerConfig config, std::shared_ptr<PairService> service,
    const PairTlsIdentity& identity, std::shared_ptr<LanCoreBridge> bridge) {
  // The address to listen on must pass the same test as a peer's, so a bind outside the admitted
  // ranges fails before a socket is opened.
  if (!peer_admitted(config.bind.address(), config.allow_loopback))
    return std::unexpected(
        PairError::simple(PairError::Kind::NonPrivateBind, config.bind.address().to_string()));
  auto tls = build_pair_tls_config(identity);
  if (!tls) return std::unexpected(tls.error());
  auto st = std::make_shared<LanListenerHandle::State>(rt, config);
  st->svc = std::move(service);
  st->tls = std::move(*tls);
  st->bridge = std::move(bridge);
  auto bind_at = [&](tcp::endpoint ep) -> beast::error_code {
    beast::error_code ec;
    // On a strand: stop() closes it while the accept loop may be starting
    // its next accept, and an acceptor is not safe to use from two threads.
    st->acceptor = tcp::acceptor(asio::make_strand(rt.io()));
    // Close-on-exec, as its connections are: the window's web engine starts
    // its processes with the descriptors it finds open.
    ec = door::hand_to_asio(st->acceptor, ep.protocol(),
                            door::open_stream_socket(ep.protocol().family()));
    if (ec) return ec;
    st->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    st->acceptor.bind(ep, ec);
    if (ec) return ec;
    st->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) st->acceptor.non_blocking(true, ec);
    return ec;
  };
  auto addr_text = [](const tcp::endpoint& ep) {
    return ep.address().is_v6() ? "[" + ep.address().to_string() + "]:" + std::to_string(ep.port())
                                : ep.address().to_string() + ":" + std::to_string(ep.port());
  };
  tcp::endpoint ep = config.bind;
  auto ec = bind_at(ep);
  // Port 0 lets the system choose a free port, and local_addr tells which. Other bind errors
  // aren't retried, nor is a request that already asked for port 0. bind_at makes a new acceptor,
  // so nothing of the first try is left.
  if (ec == asio::error::address_in_use && config.port_fallback && ep.port() != 0) {
    ep.port(0);
    ec = bind_at(ep);
  }
  if (ec)
    return std::unexpected(
        PairError::simple(PairError::Kind::Bind, addr_text(ep) + ": " + ec.message()));
  // Read now, because the acceptor is moved into the door below.
  st->local = st->acceptor.local_endpoint(ec);
  if (ec) return std::unexpected(PairError::simple(PairError::Kind::Io, ec.message()));
  // The service and the door keep these callbacks and the State holds both of them, so a strong
  // pointer would make a ring that is never freed.
  std::weak_ptr<LanListenerHandle::State> weak = st;
  st->svc->on_revoked([weak](const std::string& id) {
    // A revoked device's remembered replies go with it.
    if (auto s = weak.lock()) s->replay.drop(id);
  });
  door::DoorRules rules;
  rules.places = config.max_connections;
  rules.log_target = std::string(kLanLogTarget);
  // Phones turned away while every place is proven are told so, a few at a time.
  rules.tell_full = kTellingFull;
  rules.tell = [weak](tcp::socket sock) {
    auto s = weak.lock();
    // Passes id 0, as such a connection has no serving place. When admit gives nothing back, no
    // run will come to release it, so the door is told here.
    auto guest = s ? s->admit(std::move(sock), 0, true) : nullptr;
    if (guest) {
      guest->begin();
    } else if (s) {
      s->door->told();
    }
  };
  // Stored before start, because connections reach the door through the State as soon as they are
  // admitted.
  st->door = std::make_shared<door::Door>(std::move(st->acceptor), std::move(rules));
  st->door->start(
      [&rt = st->rt] { return asio::any_io_executor(asio::make_strand(rt.io())); },
      [weak](tcp::socket sock, std::uint64_t id) -> std::shared_ptr<door::DoorGuest> {
        auto s = weak.lock();
        return s ? s->admit(std::move(sock), id, false) : nullptr;
      },
      [weak](boost::system::error_code) {
        auto s = weak.lock();
        if (!s) return;
        // Set under the mutex that stop() waits with, so the wake-up can't fall between its check
        // and its sleep.
        std::lock_guard lk(s->mutex);
        s->accept_done = true;
        s->cv.notify_all();
      });
  return std::make_unique<LanListenerHandle>(st);
}

}  // namespace vorel::pair
