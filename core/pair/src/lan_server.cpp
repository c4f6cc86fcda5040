#include "vorel/pair/lan_server.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "vorel/json/json.hpp"
#include "vorel/json/percent.hpp"
#include "vorel/json/utf8.hpp"
#include "vorel/pair/codec.hpp"
#include "vorel/pair/service.hpp"
#include "vorel/pair/tls_identity.hpp"
#include "vorel/runtime/blocking.hpp"
#include "vorel/runtime/runtime.hpp"
#include "vorel/runtime/watch.hpp"
#include "vorel/server/dispatch.hpp"
#include "vorel/server/envelope.hpp"
#include "vorel/server/stop_signal.hpp"
#include "vorel/storage/hash.hpp"

namespace vorel::pair {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Response = http::response<http::string_body>;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kPairBodyLimit = 4096;
constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kPhoneMessageLimit = 64 * 1024;
constexpr std::size_t kChunk = 65536;

// --- replies ---

Response lan_json(unsigned status, std::string body) {
  Response res{static_cast<http::status>(status), 11};
  res.set(http::field::content_type, "application/json");
  res.set(http::field::cache_control, "no-store");
  res.body() = std::move(body);
  return res;
}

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

// --- idempotency replay memory ---

struct ReplayEntry {
  std::string body_hash;
  runtime::Watch<bool> done{false};
  unsigned status = 0;
  std::string reply;
  std::int64_t at_ms = 0;
};

class ReplayMemory {
 public:
  static constexpr std::size_t kEntries = 256;
  static constexpr std::size_t kBytes = 8 * 1024 * 1024;
  static constexpr std::int64_t kLifeMs = 24LL * 3600 * 1000;

  struct Lookup {
    std::shared_ptr<ReplayEntry> entry;
    bool owner = false;  // this call runs the verb
  };

  Lookup begin(const std::string& device, const std::string& key, const std::string& hash,
               std::int64_t now) {
    std::lock_guard lk(mutex_);
    auto& d = devices_[device];
    expire(d, now);
    if (auto it = d.entries.find(key); it != d.entries.end() && it->second->body_hash == hash)
      return {it->second, false};
    auto e = std::make_shared<ReplayEntry>();
    e->body_hash = hash;
    e->at_ms = now;
    remove(d, key);
    d.entries[key] = e;
    d.order.push_back(key);
    return {e, true};
  }

  // Keeps only ok replies; evicts oldest past the limits.
  void finish(const std::string& device, const std::string& key,
              const std::shared_ptr<ReplayEntry>& e, bool keep) {
    std::lock_guard lk(mutex_);
    auto dit = devices_.find(device);
    if (dit == devices_.end()) return;
    auto& d = dit->second;
    auto it = d.entries.find(key);
    if (it == d.entries.end() || it->second != e) return;
    if (!keep) {
      remove(d, key);
      return;
    }
    d.bytes += e->reply.size();
    while (!d.order.empty() && (d.entries.size() > kEntries || d.bytes > kBytes))
      remove(d, d.order.front());
  }

  void drop(const std::string& device) {
    std::lock_guard lk(mutex_);
    devices_.erase(device);
  }

 private:
  struct Device {
    std::map<std::string, std::shared_ptr<ReplayEntry>> entries;
    std::deque<std::string> order;
    std::size_t bytes = 0;
  };
  void remove(Device& d, const std::string& key) {
    auto it = d.entries.find(key);
    if (it == d.entries.end()) return;
    if (it->second->done.get()) d.bytes -= std::min(d.bytes, it->second->reply.size());
    d.entries.erase(it);
    std::erase(d.order, key);
  }
  void expire(Device& d, std::int64_t now) {
    while (!d.order.empty()) {
      auto it = d.entries.find(d.order.front());
      if (it != d.entries.end() && now - it->second->at_ms < kLifeMs) break;
      remove(d, d.order.front());
      if (it == d.entries.end() && !d.order.empty()) d.order.pop_front();
    }
  }
  std::mutex mutex_;
  std::map<std::string, Device> devices_;
};

// --- media digest cache ---

struct DigestEntry {
  std::uint64_t length = 0;
  std::optional<std::pair<std::int64_t, std::int64_t>> modified;
  std::array<unsigned char, 32> digest{};
};

struct OpenedTrack {
  int fd = -1;
  std::uint64_t length = 0;
  std::array<unsigned char, 32> digest{};
};

}  // namespace

// --- the server state ---

struct Conn;

struct LanListenerHandle::State : std::enable_shared_from_this<LanListenerHandle::State> {
  State(runtime::Runtime& r, LanServerConfig c) : rt(r), cfg(std::move(c)), acceptor(r.io()) {}
  runtime::Runtime& rt;
  LanServerConfig cfg;
  std::shared_ptr<PairService> svc;
  std::shared_ptr<asio::ssl::context> tls;
  std::shared_ptr<LanCoreBridge> bridge;
  tcp::acceptor acceptor;
  tcp::endpoint local;
  server::StopSignal stop_signal;

  std::mutex mutex;
  std::condition_variable cv;
  bool accept_done = false;
  std::size_t total = 0;
  std::map<asio::ip::address, std::size_t> per_peer;
  std::set<std::shared_ptr<Conn>> conns;
  bool stopped = false;

  ReplayMemory replay;
  std::mutex cache_mutex;
  std::map<std::string, DigestEntry> digest_cache;

  asio::awaitable<void> accept_loop(std::shared_ptr<State> self);
  void release(const std::shared_ptr<Conn>& c, const asio::ip::address& peer);
};

namespace {

bool is_exempt(std::string_view path) {
  return path == "/v1/pair/claim" || path.starts_with("/v1/pair/claim/") ||
         path == "/v1/pair/refresh";
}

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

enum class Route { None, Claim, Poll, Refresh, Forget, Invoke, Events, Media };

struct Matched {
  Route route = Route::None;
  std::string segment;  // decoded
  bool bad_segment = false;
  http::verb method = http::verb::unknown;
};

Matched match_route(std::string_view path) {
  auto s = split_path(path);
  auto seg = [&](std::string_view raw, Route r, http::verb m) {
    Matched mt{r, {}, false, m};
    if (raw.empty()) return Matched{};
    auto d = json::percent_decode(raw);
    if (!d || !json::is_valid_utf8(*d)) {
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

bool valid_track_id(std::string_view id) {
  if (id.empty() || id.size() > 128 || id[0] == '.') return false;
  for (char c : id)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_'))
      return false;
  return true;
}

bool valid_channel(std::string_view c) { return server::is_valid_verb_name(c); }

}  // namespace

// One connection: TLS, then HTTP/1.1 requests in turn, or an event stream.
struct Conn : std::enable_shared_from_this<Conn> {
  Conn(std::shared_ptr<LanListenerHandle::State> s, tcp::socket sock, asio::ip::address p)
      : st(std::move(s)), ex(sock.get_executor()), peer(p), peer_port(0),
        stream(std::in_place, beast::tcp_stream(std::move(sock)), *st->tls) {}

  std::shared_ptr<LanListenerHandle::State> st;
  asio::any_io_executor ex;
  asio::ip::address peer;
  std::uint16_t peer_port;
  std::optional<TlsStream> stream;  // empty once moved into a WebSocket
  using Ws = websocket::stream<TlsStream>;
  std::shared_ptr<Ws> ws;
  std::shared_ptr<server::EventSubscriber> bus;
  beast::flat_buffer buffer;
  bool busy = false;
  bool stopping = false;

  tcp::socket& socket() {
    if (ws) return beast::get_lowest_layer(*ws).socket();
    return beast::get_lowest_layer(*stream).socket();
  }
  void close_now() {
    beast::error_code ec;
    socket().shutdown(tcp::socket::shutdown_both, ec);
    socket().close(ec);
  }
  // On the connection's strand.
  void on_stop() {
    stopping = true;
    if (bus) {
      bus->interrupt();
      return;
    }
    if (!busy) close_now();
  }

  asio::awaitable<void> run(std::shared_ptr<Conn> self);
  asio::awaitable<void> serve();
  asio::awaitable<bool> handle(http::request_parser<http::empty_body>& head);
  asio::awaitable<void> write(Response res, bool keep, bool head_only = false);
  asio::awaitable<Response> invoke(const DeviceCtx& dev, const std::string& channel,
                                   const http::fields& headers, std::optional<std::string> body,
                                   bool too_large);
  asio::awaitable<bool> media(const DeviceCtx& dev, const std::string& id,
                              const http::fields& headers, bool head_only, bool keep);
  asio::awaitable<void> events(const DeviceCtx& dev, http::request<http::empty_body> req);
};

void LanListenerHandle::State::release(const std::shared_ptr<Conn>& c,
                                       const asio::ip::address& peer) {
  std::lock_guard lk(mutex);
  conns.erase(c);
  --total;
  if (--per_peer[peer] == 0) per_peer.erase(peer);
  cv.notify_all();
}

asio::awaitable<void> LanListenerHandle::State::accept_loop(std::shared_ptr<State> self) {
  for (;;) {
    auto strand = asio::make_strand(rt.io());
    auto [ec, sock] = co_await acceptor.async_accept(strand, use_tuple);
    if (stop_signal.is_set()) break;
    if (ec) {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
      co_await t.async_wait(use_tuple);
      if (stop_signal.is_set()) break;
      continue;
    }
    beast::error_code e2;
    auto remote = sock.remote_endpoint(e2);
    if (e2 || !peer_admitted(remote.address(), cfg.allow_loopback)) {
      sock.close(e2);
      continue;
    }
    auto addr = canonical_address(remote.address());
    std::shared_ptr<Conn> conn;
    {
      std::lock_guard lk(mutex);
      if (total >= cfg.max_connections || per_peer[addr] >= cfg.max_per_peer) {
        if (per_peer[addr] == 0) per_peer.erase(addr);
        sock.close(e2);
        continue;
      }
      ++total;
      ++per_peer[addr];
      conn = std::make_shared<Conn>(self, std::move(sock), addr);
      conn->peer_port = remote.port();
      conns.insert(conn);
    }
    asio::co_spawn(conn->ex, conn->run(conn), asio::detached);
  }
  std::lock_guard lk(mutex);
  accept_done = true;
  cv.notify_all();
}

asio::awaitable<void> Conn::run(std::shared_ptr<Conn> self) {
  try {
    co_await serve();
  } catch (...) {
  }
  if (stream || ws) close_now();
  st->release(self, peer);
}

asio::awaitable<void> Conn::serve() {
  beast::get_lowest_layer(*stream).expires_after(st->cfg.handshake_timeout);
  auto [hs] = co_await stream->async_handshake(asio::ssl::stream_base::server, use_tuple);
  if (hs || st->stop_signal.is_set()) co_return;
  for (;;) {
    busy = false;
    if (stopping || st->stop_signal.is_set()) co_return;
    http::request_parser<http::empty_body> head;
    head.header_limit(kHeaderLimit);
    beast::get_lowest_layer(*stream).expires_after(st->cfg.header_timeout);
    auto [ec, n] = co_await http::async_read_header(*stream, buffer, head, use_tuple);
    if (ec) co_return;
    busy = true;
    bool keep = co_await handle(head);
    if (!keep || !stream) co_return;
  }
}

asio::awaitable<void> Conn::write(Response res, bool keep, bool head_only) {
  res.keep_alive(keep && !stopping);
  res.prepare_payload();
  beast::get_lowest_layer(*stream).expires_after(std::chrono::seconds(30));
  if (head_only) {
    http::response_serializer<http::string_body> sr(res);
    co_await http::async_write_header(*stream, sr, use_tuple);
  } else {
    co_await http::async_write(*stream, res, use_tuple);
  }
}

asio::awaitable<bool> Conn::handle(http::request_parser<http::empty_body>& head) {
  auto& req = head.get();
  std::string_view target = req.target();
  std::string_view path = target.substr(0, target.find('?'));
  const bool has_body = head.chunked() || (head.content_length() && *head.content_length() > 0);
  bool keep = req.keep_alive() && !has_body;  // refusals leave an unread body: close after

  // 1. Browser refusal.
  if (req.find("origin") != req.end() || req.find("sec-fetch-site") != req.end()) {
    { auto aw_ = write(lan_error(403, "browser requests are not allowed"), keep); co_await std::move(aw_); }
    co_return keep;
  }
  // 2, 3, 4. Token unless exempt.
  std::optional<DeviceCtx> dev;
  if (!is_exempt(path)) {
    auto token = extract_bearer_token(first_header(req, "authorization"));
    if (!token) {
      { auto aw_ = write(lan_unauthorized(), keep); co_await std::move(aw_); }
      co_return keep;
    }
    auto d = st->svc->authenticate_access_token(*token);
    if (!d) {
      { auto aw_ = write(lan_pair_error(d.error()), keep); co_await std::move(aw_); }
      co_return keep;
    }
    dev = std::move(*d);
  }
  // Routing.
  Matched m = match_route(path);
  if (m.route == Route::None) {
    { auto aw_ = write(lan_error(404, "not found"), keep); co_await std::move(aw_); }
    co_return keep;
  }
  const bool is_head = req.method() == http::verb::head && m.method == http::verb::get;
  if (req.method() != m.method && !is_head) {
    Response r{http::status::method_not_allowed, 11};
    r.set(http::field::allow, m.method == http::verb::get ? "GET,HEAD" : "POST");
    r.set(http::field::cache_control, "no-store");
    { auto aw_ = write(std::move(r), keep); co_await std::move(aw_); }
    co_return keep;
  }
  if (m.bad_segment) {
    Response r{http::status::bad_request, 11};
    r.set(http::field::content_type, "text/plain; charset=utf-8");
    r.set(http::field::cache_control, "no-store");
    r.body() = "Invalid URL: path segment is not UTF-8";
    { auto aw_ = write(std::move(r), keep); co_await std::move(aw_); }
    co_return keep;
  }

  // The body, collected under the route's limit; its outcome judged by the handler.
  std::optional<std::string> body;
  bool too_large = false;
  bool reads_body = m.route == Route::Claim || m.route == Route::Refresh || m.route == Route::Invoke;
  const std::size_t limit = (m.route == Route::Invoke) ? st->cfg.body_limit : kPairBodyLimit;
  auto read_body = [&]() -> asio::awaitable<void> {
    if (!has_body) {
      body = std::string();
      co_return;
    }
    if (head.content_length() && *head.content_length() > limit) {
      too_large = true;
      co_return;
    }
    http::request_parser<http::string_body> full(std::move(head));
    full.body_limit(limit);
    beast::get_lowest_layer(*stream).expires_after(st->cfg.body_timeout);
    auto [ec, n] = co_await http::async_read(*stream, buffer, full, use_tuple);
    if (ec == http::error::body_limit) {
      too_large = true;
    } else if (!ec) {
      body = std::move(full.get().body());
      keep = full.get().keep_alive();
    }
  };
  http::fields headers = req.base();  // a copy: the parser may move
  const bool req_keep = req.keep_alive();
  const auto& svc = st->svc;

  auto read_pair_body = [&](auto reader) -> std::optional<Response> {
    if (too_large) return lan_error(413, "request body is too large");
    if (!body) return lan_error(400, "request body could not be read");
    if (!is_json_content_type(first_header(headers, "content-type")))
      return lan_error(415, "content-type must be application/json");
    if (!reader(*body)) return lan_error(400, "invalid pairing request: body");
    return std::nullopt;
  };

  switch (m.route) {
    case Route::Claim: {
      co_await read_body();
      if (!svc->session_open()) {
        { auto aw_ = write(lan_unauthorized(), keep); co_await std::move(aw_); }
        co_return keep;
      }
      std::optional<ClaimRequest> claim;
      if (auto r = read_pair_body([&](const std::string& b) { return bool(claim = read_claim_request(b)); })) {
        { auto aw_ = write(std::move(*r), keep); co_await std::move(aw_); }
        co_return keep;
      }
      auto t = svc->claim_pairing(*claim, peer);
      { auto aw_ = write(t ? lan_json(202, claim_ticket_json(*t)) : lan_pair_error(t.error()), keep); co_await std::move(aw_); }
      co_return keep;
    }
    case Route::Poll: {
      keep = req_keep && !has_body;
      if (!svc->session_or_claims()) {
        { auto aw_ = write(lan_unauthorized(), keep, is_head); co_await std::move(aw_); }
        co_return keep;
      }
      auto nonce = first_header(headers, "x-vorel-nonce");
      if (!nonce || !visible_or_tab(*nonce)) {
        { auto aw_ = write(lan_error(400, "invalid pairing request: nonce"), keep, is_head); co_await std::move(aw_); }
        co_return keep;
      }
      { auto aw_ = write(lan_json(200, claim_status_json(svc->claim_status(m.segment, *nonce))), keep,
                     is_head); co_await std::move(aw_); }
      co_return keep;
    }
    case Route::Refresh: {
      co_await read_body();
      std::optional<RefreshRequest> rr;
      if (auto r = read_pair_body([&](const std::string& b) { return bool(rr = read_refresh_request(b)); })) {
        { auto aw_ = write(std::move(*r), keep); co_await std::move(aw_); }
        co_return keep;
      }
      Response res;
      try {
        auto peer_addr = peer;
        auto job = [svc, rr, peer_addr] { return svc->refresh_device_tokens(*rr, peer_addr); };
        auto aw_job = runtime::spawn_blocking(st->rt, std::move(job));
        auto out = co_await std::move(aw_job);
        res = out ? lan_json(200, issued_tokens_json(*out)) : lan_pair_error(out.error());
      } catch (...) {
        res = lan_error(500, "pairing is unavailable");
      }
      { auto aw_ = write(std::move(res), keep); co_await std::move(aw_); }
      co_return keep;
    }
    case Route::Forget: {
      Response res;
      try {
        std::string id = dev->device_id;
        auto job = [svc, id] { return svc->revoke_device(id, RevokeReason::Forget); };
        auto aw_job = runtime::spawn_blocking(st->rt, std::move(job));
        auto out = co_await std::move(aw_job);
        if (out) {
          res = Response{http::status::no_content, 11};
        } else {
          res = lan_pair_error(out.error());
        }
      } catch (...) {
        res = lan_error(500, "pairing is unavailable");
      }
      { auto aw_ = write(std::move(res), keep); co_await std::move(aw_); }
      co_return keep;
    }
    case Route::Invoke: {
      if (!valid_channel(m.segment)) {
        { auto aw_ = write(lan_error(400, "channel name is invalid"), keep); co_await std::move(aw_); }
        co_return keep;
      }
      if (!dev->has_phone_scope() || phone_verb_class(m.segment) != PhoneVerbClass::Phone) {
        { auto aw_ = write(lan_code(PairErrorCode::ScopeDenied), keep); co_await std::move(aw_); }
        co_return keep;
      }
      co_await read_body();
      auto aw_inv = invoke(*dev, m.segment, headers, std::move(body), too_large);
      auto res = co_await std::move(aw_inv);
      { auto aw_ = write(std::move(res), keep); co_await std::move(aw_); }
      co_return keep;
    }
    case Route::Media: {
      keep = req_keep && !has_body;
      auto aw_media = media(*dev, m.segment, headers, is_head, keep);
      co_return co_await std::move(aw_media);
    }
    case Route::Events: {
      auto request = head.release();
      if (!websocket::is_upgrade(request)) {
        { auto aw_ = write(lan_error(400, "expected a WebSocket upgrade"), false); co_await std::move(aw_); }
        co_return false;
      }
      auto aw_ev = events(*dev, std::move(request));
      co_await std::move(aw_ev);
      co_return false;
    }
    case Route::None: break;
  }
  co_return false;
}

asio::awaitable<Response> Conn::invoke(const DeviceCtx& dev, const std::string& channel,
                                       const http::fields& headers,
                                       std::optional<std::string> body, bool too_large) {
  if (too_large) co_return lan_error(413, "request body is too large");
  if (!body) co_return lan_error(400, "request body could not be read");
  json::Array args;
  if (body->find_first_not_of(" \t\r\n") != std::string::npos) {
    if (!is_json_content_type(first_header(headers, "content-type")))
      co_return lan_error(415, "content-type must be application/json");
    json::ParseOptions opts;
    opts.max_depth = 128;
    auto v = json::parse(*body, opts);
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
  auto run = [&]() -> asio::awaitable<Response> {
    LanCall call{channel, dev.device_id, key};
    auto aw_call = st->bridge->invoke(std::move(call), std::move(args));
    auto out = co_await std::move(aw_call);
    if (!out) co_return lan_error(404, server::no_handler_message(channel));
    co_return lan_json(200, server::reply_envelope_text(*out));
  };
  if (!key) {
    auto aw_run = run();
    co_return co_await std::move(aw_run);
  }

  const std::string mem_key = channel + '\n' + *key;
  const std::string hash = storage::sha256_hex(*body);
  auto look = st->replay.begin(dev.device_id, mem_key, hash, st->svc->clock().monotonic_ms());
  if (!look.owner) {
    co_await look.entry->done.wait_until([](bool d) { return d; });
    Response r = lan_json(look.entry->status, look.entry->reply);
    r.set("idempotency-replayed", "true");
    co_return r;
  }
  auto aw_run = run();
  Response r = co_await std::move(aw_run);
  look.entry->status = r.result_int();
  look.entry->reply = r.body();
  bool ok = r.result_int() == 200 && r.body().starts_with("{\"ok\":true");
  look.entry->done.set(true);
  st->replay.finish(dev.device_id, mem_key, look.entry, ok);
  co_return r;
}

namespace {

std::expected<OpenedTrack, int> open_track_for_media(const std::filesystem::path& p,
                                                      std::mutex& mu,
                                                      std::map<std::string, DigestEntry>& cache) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  struct stat sb {};
  if (::fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
    ::close(fd);
    return std::unexpected(EISDIR);
  }
  OpenedTrack t;
  t.fd = fd;
  t.length = std::uint64_t(sb.st_size);
  std::pair<std::int64_t, std::int64_t> mtime{sb.st_mtim.tv_sec, sb.st_mtim.tv_nsec};
  {
    std::lock_guard lk(mu);
    auto it = cache.find(p.string());
    if (it != cache.end() && it->second.length == t.length && it->second.modified == mtime) {
      t.digest = it->second.digest;
      return t;
    }
  }
  storage::Sha256 h;
  std::vector<char> buf(kChunk);
  std::uint64_t done = 0;
  while (done < t.length) {
    ssize_t n = ::read(fd, buf.data(), std::min<std::uint64_t>(kChunk, t.length - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return std::unexpected(e);
    }
    if (n == 0) break;
    h.update(buf.data(), std::size_t(n));
    done += std::uint64_t(n);
  }
  t.digest = h.finish();
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    int e = errno;
    ::close(fd);
    return std::unexpected(e);
  }
  std::lock_guard lk(mu);
  if (cache.size() > 255) cache.clear();
  cache[p.string()] = DigestEntry{t.length, mtime, t.digest};
  return t;
}

}  // namespace

asio::awaitable<bool> Conn::media(const DeviceCtx& dev, const std::string& id,
                                  const http::fields& headers, bool head_only, bool keep) {
  if (!valid_track_id(id)) {
    { auto aw_ = write(lan_error(400, "track id is invalid"), keep, head_only); co_await std::move(aw_); }
    co_return keep;
  }
  if (!dev.has_phone_scope()) {
    { auto aw_ = write(lan_code(PairErrorCode::ScopeDenied), keep, head_only); co_await std::move(aw_); }
    co_return keep;
  }
  auto aw_path = st->bridge->media_path(dev.device_id, id);
  auto path = co_await std::move(aw_path);
  if (!path) {
    { auto aw_ = write(lan_error(404, "no such track"), keep, head_only); co_await std::move(aw_); }
    co_return keep;
  }
  std::expected<OpenedTrack, int> opened = std::unexpected(EIO);
  try {
    auto state = st;
    auto p = *path;
    auto job = [state, p] { return open_track_for_media(p, state->cache_mutex, state->digest_cache); };
    auto aw_job = runtime::spawn_blocking(st->rt, std::move(job));
    opened = co_await std::move(aw_job);
  } catch (...) {
  }
  if (!opened) {
    { auto aw_ = write(lan_error(404, "no such track"), keep, head_only); co_await std::move(aw_); }
    co_return keep;
  }
  struct FdGuard {
    int fd;
    ~FdGuard() { ::close(fd); }
  } guard{opened->fd};
  std::optional<std::string_view> range = first_header(headers, "range");
  if (range && !visible_or_tab(*range)) range.reset();
  const std::uint64_t L = opened->length;
  RangeRequest rr = parse_byte_range(range, L);
  if (rr.kind == RangeRequest::Kind::Unsatisfiable) {
    Response r = lan_error(416, "range not satisfiable");
    r.set(http::field::content_range, "bytes */" + std::to_string(L));
    { auto aw_ = write(std::move(r), keep, head_only); co_await std::move(aw_); }
    co_return keep;
  }
  std::uint64_t start = 0, count = L;
  if (rr.kind == RangeRequest::Kind::Span) {
    start = rr.first;
    count = rr.last - rr.first + 1;
  }
  if (::lseek(opened->fd, off_t(start), SEEK_SET) < 0) {
    { auto aw_ = write(lan_error(404, "no such track"), keep, head_only); co_await std::move(aw_); }
    co_return keep;
  }
  http::response<http::buffer_body> res{
      rr.kind == RangeRequest::Kind::Span ? http::status::partial_content : http::status::ok, 11};
  res.set(http::field::content_type, "application/octet-stream");
  res.set(http::field::content_length, std::to_string(count));
  res.set(http::field::accept_ranges, "bytes");
  res.set(http::field::cache_control, "no-store");
  res.set("repr-digest",
          "sha-256=:" +
              base64_std(std::string_view(reinterpret_cast<const char*>(opened->digest.data()), 32)) +
              ":");
  if (rr.kind == RangeRequest::Kind::Span)
    res.set(http::field::content_range, "bytes " + std::to_string(rr.first) + "-" +
                                            std::to_string(rr.last) + "/" + std::to_string(L));
  res.keep_alive(keep && !stopping);
  res.body().data = nullptr;
  res.body().more = !head_only && count > 0;
  http::response_serializer<http::buffer_body> sr(res);
  beast::get_lowest_layer(*stream).expires_after(std::chrono::seconds(30));
  auto [hec, hn] = co_await http::async_write_header(*stream, sr, use_tuple);
  if (hec) co_return false;
  if (head_only || count == 0) co_return keep && !stopping;
  std::vector<char> buf(kChunk);
  std::uint64_t left = count;
  while (left > 0) {
    ssize_t n = ::read(opened->fd, buf.data(), std::min<std::uint64_t>(kChunk, left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) co_return false;  // short file or read error: the response ends short
    left -= std::uint64_t(n);
    res.body().data = buf.data();
    res.body().size = std::size_t(n);
    res.body().more = left > 0;
    beast::get_lowest_layer(*stream).expires_after(std::chrono::seconds(30));
    auto [ec, w] = co_await http::async_write(*stream, sr, use_tuple);
    if (ec && ec != http::error::need_buffer) co_return false;
  }
  if (!sr.is_done()) {
    res.body().data = nullptr;
    res.body().more = false;
    auto [ec, w] = co_await http::async_write(*stream, sr, use_tuple);
    if (ec) co_return false;
  }
  co_return keep && !stopping;
}

asio::awaitable<void> Conn::events(const DeviceCtx& dev, http::request<http::empty_body> req) {
  auto svc = st->svc;
  bus = std::make_shared<server::EventSubscriber>(st->bridge->subscribe());
  auto notices = std::make_shared<NoticeSubscriber>(svc->pair_events_subscribe());
  {
    std::weak_ptr<server::EventSubscriber> wb = bus;
    notices->set_waker([wb] {
      if (auto b = wb.lock()) b->interrupt();
    });
  }
  bool offered = false;
  for (auto it = req.find("sec-websocket-protocol");
       it != req.end() && beast::iequals(it->name_string(), "sec-websocket-protocol"); ++it) {
    std::string_view v = it->value();
    std::size_t i = 0;
    while (i <= v.size()) {
      auto j = v.find(',', i);
      auto item = v.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (item == "vorel.v1") offered = true;
      if (j == std::string_view::npos) break;
      i = j + 1;
    }
  }
  beast::get_lowest_layer(*stream).expires_never();
  ws = std::make_shared<Ws>(std::move(*stream));
  stream.reset();
  ws->read_message_max(kPhoneMessageLimit);
  ws->set_option(websocket::stream_base::timeout{std::chrono::seconds(30),
                                                 websocket::stream_base::none(), false});
  ws->set_option(websocket::stream_base::decorator([offered](websocket::response_type& r) {
    if (offered) r.set(http::field::sec_websocket_protocol, "vorel.v1");
  }));
  auto [aec] = co_await ws->async_accept(req, use_tuple);
  if (aec) co_return;
  busy = false;

  auto self = shared_from_this();
  auto token = st->stop_signal.on_stop([self, b = bus] { b->interrupt(); });
  auto reader_done = std::make_shared<bool>(false);
  // The phone's side: read and drop; an end ends the stream.
  asio::co_spawn(ex, [self, reader_done]() -> asio::awaitable<void> {
    beast::flat_buffer b;
    for (;;) {
      b.clear();
      auto [ec, n] = co_await self->ws->async_read(b, use_tuple);
      if (ec) break;
    }
    *reader_done = true;
    if (self->bus) self->bus->interrupt();
  }, asio::detached);

  auto close = [&](std::uint16_t code, const char* reason) -> asio::awaitable<void> {
    asio::steady_timer guard(ex, st->cfg.event_send_timeout);
    guard.async_wait([self](beast::error_code e) {
      if (!e) self->close_now();
    });
    const websocket::close_reason why(static_cast<websocket::close_code>(code), reason);
    co_await ws->async_close(why, use_tuple);
    guard.cancel();
  };
  auto send = [&](const std::string& text) -> asio::awaitable<bool> {
    asio::steady_timer guard(ex, st->cfg.event_send_timeout);
    guard.async_wait([self](beast::error_code e) {
      if (!e) self->close_now();
    });
    ws->text(true);
    auto [ec, n] = co_await ws->async_write(asio::buffer(text), use_tuple);
    guard.cancel();
    co_return !ec;
  };

  const bool phone = dev.has_phone_scope();
  if (!svc->device_is_active(dev.device_id)) {
    co_await close(4401, "device_revoked");
  } else {
    for (;;) {
      bool revoked = false;
      while (auto n = notices->try_recv()) {
        if (n->kind == NoticeSubscriber::Item::Kind::Notice &&
            n->notice.kind == PairNotice::Kind::Revoked && n->notice.device_id == dev.device_id)
          revoked = true;
        if (n->kind == NoticeSubscriber::Item::Kind::Lagged && !svc->device_is_active(dev.device_id))
          revoked = true;
      }
      if (revoked) {
        co_await close(4401, "device_revoked");
        break;
      }
      if (st->stop_signal.is_set() || stopping) {
        co_await close(1001, "shutdown");
        break;
      }
      if (*reader_done) break;
      auto r = co_await bus->recv();
      if (r.kind == server::BusReceive::Kind::Interrupted) continue;
      if (r.kind == server::BusReceive::Kind::Closed) {
        co_await close(1001, "shutdown");
        break;
      }
      if (r.kind == server::BusReceive::Kind::Lagged) {
        json::Object o;
        json::Object p;
        p.insert("missed", json::Value(r.missed));
        o.insert("channel", "core:lagged");
        o.insert("payload", std::move(p));
        const std::string text = json::to_compact_string(o);
        if (!co_await send(text)) break;
        continue;
      }
      if (!phone_event_allowed(phone, r.event->channel)) continue;
      json::Object o;
      o.insert("channel", r.event->channel);
      o.insert("payload", r.event->payload);
      const std::string text = json::to_compact_string(o);
        if (!co_await send(text)) break;
    }
  }
  st->stop_signal.remove(token);
  close_now();
  // Let the reader see the closed socket before the connection is released.
  for (int i = 0; i < 100 && !*reader_done; ++i) {
    asio::steady_timer t(ex, std::chrono::milliseconds(5));
    co_await t.async_wait(use_tuple);
  }
}

// --- handle ---

LanListenerHandle::LanListenerHandle(std::shared_ptr<State> s) : state_(std::move(s)) {}
LanListenerHandle::~LanListenerHandle() { stop(); }

tcp::endpoint LanListenerHandle::local_addr() const { return state_->local; }

void LanListenerHandle::stop() {
  auto st = state_;
  {
    std::lock_guard lk(st->mutex);
    if (st->stopped) return;
    st->stopped = true;
  }
  st->stop_signal.set();
  asio::post(st->acceptor.get_executor(), [st] {
    beast::error_code ec;
    st->acceptor.close(ec);
  });
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lk(st->mutex);
    conns.assign(st->conns.begin(), st->conns.end());
  }
  for (auto& c : conns) asio::post(c->ex, [c] { c->on_stop(); });
  std::unique_lock lk(st->mutex);
  auto deadline = std::chrono::steady_clock::now() + st->cfg.stop_grace;
  st->cv.wait_until(lk, deadline, [&] { return st->conns.empty() && st->accept_done; });
  conns.assign(st->conns.begin(), st->conns.end());
  lk.unlock();
  for (auto& c : conns) asio::post(c->ex, [c] { c->close_now(); });
  lk.lock();
  st->cv.wait_for(lk, std::chrono::milliseconds(500),
                  [&] { return st->conns.empty() && st->accept_done; });
}

std::expected<std::unique_ptr<LanListenerHandle>, PairError> start_lan_listener(
    runtime::Runtime& rt, LanServerConfig config, std::shared_ptr<PairService> service,
    const PairTlsIdentity& identity, std::shared_ptr<LanCoreBridge> bridge) {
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
    st->acceptor = tcp::acceptor(rt.io());
    st->acceptor.open(ep.protocol(), ec);
    if (ec) return ec;
    st->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    st->acceptor.bind(ep, ec);
    if (ec) return ec;
    st->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    return ec;
  };
  auto addr_text = [](const tcp::endpoint& ep) {
    return ep.address().is_v6() ? "[" + ep.address().to_string() + "]:" + std::to_string(ep.port())
                                : ep.address().to_string() + ":" + std::to_string(ep.port());
  };
  tcp::endpoint ep = config.bind;
  auto ec = bind_at(ep);
  if (ec == asio::error::address_in_use && config.port_fallback && ep.port() != 0) {
    ep.port(0);
    ec = bind_at(ep);
  }
  if (ec)
    return std::unexpected(
        PairError::simple(PairError::Kind::Bind, addr_text(ep) + ": " + ec.message()));
  st->local = st->acceptor.local_endpoint(ec);
  if (ec) return std::unexpected(PairError::simple(PairError::Kind::Io, ec.message()));
  std::weak_ptr<LanListenerHandle::State> weak = st;
  st->svc->on_revoked([weak](const std::string& id) {
    if (auto s = weak.lock()) s->replay.drop(id);
  });
  asio::co_spawn(rt.executor(), st->accept_loop(st), asio::detached);
  return std::make_unique<LanListenerHandle>(st);
}

}  // namespace vorel::pair
