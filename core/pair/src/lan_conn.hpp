#pragma once

// Internal to the LAN server's translation units (lan_server.cpp: listener, requests and
// pairing routes; lan_media.cpp: the media route; lan_events.cpp: the phone event stream).
// Split so that no one unit instantiates every Beast operation over TLS.
//
// Admission: connections come through the one door (vorel/door/door.hpp), which holds the
// places. A connection is unproven until it shows a paired device's access token or a pairing
// request that the pairing service takes (a claim with the code, a poll of a known claim, a
// refresh): unproven ones give way at the cap, oldest first. Per address, the listener itself
// holds at most `max_per_peer`: a newcomer past it displaces the address's oldest unproven
// connection, one that has sent nothing first, and is turned away (told 503) only when every
// place of its address is held by proven ones; so is one the door hands over while every
// place is held by proven connections.
//
// Threading: a Conn runs on its own strand; State is shared by every connection, its members
// guarded by `mutex` (connections, per-address places, refusals) and `cache_mutex` (digest
// cache). Lifetime: each Conn holds its State; State holds the Conns until they are released;
// the door holds neither (it asks guests it holds weakly).

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "lan_refusals.hpp"
#include "lan_stream.hpp"
#include "vorel/pair/lan_server.hpp"
#include "vorel/pair/service.hpp"
#include "vorel/runtime/runtime.hpp"
#include "vorel/runtime/watch.hpp"
#include "vorel/door/door.hpp"
#include "vorel/server/replay_memo.hpp"
#include "vorel/server/request_reader.hpp"
#include "vorel/server/stop_signal.hpp"

namespace vorel::pair {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Response = http::response<http::string_body>;

inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
inline constexpr std::size_t kPairBodyLimit = 4096;
inline constexpr std::size_t kPhoneMessageLimit = 64 * 1024;
inline constexpr std::size_t kChunk = 65536;

// Replies: JSON with cache-control no-store; error bodies in the envelope form.
Response lan_json(unsigned status, std::string body);
Response lan_error(unsigned status, std::string_view error);
Response lan_unauthorized();  // 401 with www-authenticate: Bearer
Response lan_pair_error(const PairError& e);
Response lan_code(PairErrorCode c);
std::optional<std::string_view> first_header(const http::fields& f, std::string_view name);
bool visible_or_tab(std::string_view v);  // a header value of visible ASCII, space and tab

// --- idempotency replay memory ---

// A phone verb call's answer as it is replayed.
struct PhoneReply {
  unsigned status = 0;
  std::string body;
};

// The replay memory of phone verb calls, one per device (at most 256 ok replies and 8 MiB,
// for 24 hours; another body under a key runs as a new call). Thread-safe.
class PhoneReplays {
 public:
  using Memo = server::ReplayMemo<std::string, PhoneReply>;  // key: channel '\n' idempotency key

  Memo::Lookup lookup(const std::string& device, const std::string& key,
                      const server::Sha256Digest& digest, Memo::Clock::time_point now) {
    std::lock_guard lk(mutex_);
    auto it = devices_.try_emplace(device, kLimits).first;
    return it->second.lookup(key, digest, now);
  }
  // Ends this call's mark and wakes the calls that waited for it.
  void finish(const std::string& device, const std::string& key, const server::Sha256Digest& digest,
              PhoneReply reply, bool keep, Memo::Clock::time_point now, const Memo::Cell& own) {
    Memo::Cell cell = own;
    {
      std::lock_guard lk(mutex_);
      if (auto it = devices_.find(device); it != devices_.end())
        cell = it->second.finish(key, digest, reply, keep, reply.body.size(), now, own);
    }
    if (cell) cell->set(std::move(reply));
  }
  void drop(const std::string& device) {  // the device was revoked
    std::lock_guard lk(mutex_);
    devices_.erase(device);
  }

 private:
  static constexpr server::ReplayMemoLimits kLimits{std::chrono::hours(24), 256, 8 * 1024 * 1024,
                                                    true};
  std::mutex mutex_;
  std::map<std::string, Memo> devices_;
};

// --- media digest cache ---

struct DigestEntry {
  std::uint64_t length = 0;
  std::optional<std::pair<std::int64_t, std::int64_t>> modified;
  std::array<unsigned char, 32> digest{};
};

enum class Route { None, Claim, Poll, Refresh, Forget, Invoke, Events, Media };

struct Matched {
  Route route = Route::None;
  std::string segment;  // decoded
  bool bad_segment = false;
  http::verb method = http::verb::unknown;
};

// Outcome of reading a request body under a route's limit.
struct BodyRead {
  std::optional<std::string> body;  // empty when it could not be read
  std::optional<Response> refusal;  // then: 413, 408 or 400
};

inline constexpr std::string_view kLanLogTarget = "vorel::pair::lan";
// What a phone turned away is told to wait before it tries again, in seconds.
inline constexpr unsigned kRetryAfterSeconds = 2;
// How many of them are told at once; past that they wait in the listen queue.
inline constexpr std::size_t kTellingFull = 8;

struct Conn;

struct LanListenerHandle::State : std::enable_shared_from_this<LanListenerHandle::State> {
  State(runtime::Runtime& r, LanServerConfig c)
      : rt(r), cfg(std::move(c)), acceptor(asio::make_strand(r.io())),
        refusal_timer(asio::make_strand(r.io())) {}
  runtime::Runtime& rt;
  LanServerConfig cfg;
  std::shared_ptr<PairService> svc;
  std::shared_ptr<asio::ssl::context> tls;
  std::shared_ptr<LanCoreBridge> bridge;
  tcp::acceptor acceptor;  // until the door takes it
  std::shared_ptr<door::Door> door;
  tcp::endpoint local;
  server::StopSignal stop_signal;

  std::mutex mutex;
  std::condition_variable cv;
  bool accept_done = false;
  std::set<std::shared_ptr<Conn>> conns;
  // The connections served from each address, by door id (oldest first); those turned away
  // are not counted.
  std::map<asio::ip::address, std::map<std::uint64_t, std::weak_ptr<Conn>>> by_peer;
  RefusalTally refusals;
  bool refusal_timer_armed = false;
  asio::steady_timer refusal_timer;  // on its strand
  bool stopped = false;

  PhoneReplays replay;
  std::mutex cache_mutex;
  std::map<std::string, DigestEntry> digest_cache;

  // The door's Admit: the connection made of an accepted socket, or none once stopped.
  std::shared_ptr<door::DoorGuest> admit(tcp::socket sock, std::uint64_t id, bool listener_full);
  void release(const std::shared_ptr<Conn>& c);
  // A phone was turned away: counted, and logged at most once a minute.
  void note_refusal(const asio::ip::address& from);
  void log_refusals(const RefusalTally::Report& r);
  void arm_refusal_timer_locked();
};

// One connection: TLS, then HTTP/1.1 requests in turn, or an event stream.
struct Conn : std::enable_shared_from_this<Conn>, door::DoorGuest {
  // Why it is served: to be answered, to be told that no place is free (of its address, of
  // the listener), or to be closed at once (a peer outside the private ranges).
  enum class Turn { Serve, AddressFull, ListenerFull, Shut };

  Conn(std::shared_ptr<LanListenerHandle::State> s, tcp::socket sock, asio::ip::address p,
       std::uint64_t door_id, Turn t)
      : st(std::move(s)), ex(sock.get_executor()), peer(p), peer_port(0), id(door_id), turn(t),
        stream(std::in_place, std::move(sock), *st->tls) {}

  std::shared_ptr<LanListenerHandle::State> st;
  asio::any_io_executor ex;
  asio::ip::address peer;
  std::uint16_t peer_port;
  std::uint64_t id;  // the door's
  Turn turn;
  // What the door is told, kept for the listener's choice at an address's limit; set on the
  // strand.
  std::atomic<bool> spoke{false};   // its first bytes came
  std::atomic<bool> chance{false};  // it has had its chance without the proof
  std::atomic<bool> quiet{false};   // nothing came behind its handshake yet
  std::atomic<bool> proven{false};  // it showed a device token or a pairing request
  bool leaving = false;             // under State::mutex: asked to make room at its address
  std::optional<LanStream> stream;  // empty once moved into a WebSocket
  using Ws = websocket::stream<LanStream>;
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

  // The request reader's deadlines: the header limit runs from the wait for a request to
  // the end of its head; the body has its own limit, a write 30 s.
  struct Hooks {
    Conn& c;
    server::RequestPhase last = server::RequestPhase::Busy;
    void enter(server::RequestPhase p);
    bool timed_out() const { return false; }  // the stream's deadline reports itself
    void progress() {}
  };

  // The door's asks.
  void begin() override;
  void give_way(Reason why) override;
  // Asked by the listener to make room for a newcomer from its address.
  void leave_for_address();
  // It showed the proof; and, answered without it, it has had its chance.
  void prove();
  void answered_unproven();
  // In the door's order of giving way: had its chance, silent, quiet, the rest.
  int standing() const { return chance ? 0 : !spoke ? 1 : quiet ? 2 : 3; }

  asio::awaitable<void> run(std::shared_ptr<Conn> self);
  asio::awaitable<void> serve();
  asio::awaitable<bool> handshake();
  asio::awaitable<void> turn_away();
  asio::awaitable<bool> handle(server::RequestParser& head);
  std::optional<Response> screen(const http::request<http::string_body>& req,
                                 std::string_view path, std::optional<DeviceCtx>& dev, Matched& m);
  asio::awaitable<BodyRead> read_body(server::RequestParser& head, std::size_t limit);
  asio::awaitable<Response> respond(server::RequestParser& head, const Matched& m,
                                    const std::optional<DeviceCtx>& dev);
  asio::awaitable<Response> blocking_reply(std::function<Response()> job);
  Response claim_reply(const BodyRead& b, const http::fields& headers);
  Response poll_reply(const std::string& pairing_id, const http::fields& headers);
  asio::awaitable<void> write(Response res, bool keep, bool head_only = false);
  asio::awaitable<Response> invoke(const DeviceCtx& dev, const std::string& channel,
                                   const http::fields& headers, BodyRead b);
  asio::awaitable<bool> media(const DeviceCtx& dev, const std::string& id,
                              const http::fields& headers, bool head_only, bool keep);
  asio::awaitable<void> events(const DeviceCtx& dev, http::request<http::string_body> req);
};

}  // namespace vorel::pair
