#pragma once

// The bounded door of a loopback listener: which new connections are taken,
// how many are held, and whom a newcomer displaces when the places are full.
// The Core's server and the window's media proxy both admit through it.
//
// Places. At most `places` connections are held; each counts from its
// accept until its socket has closed (`left`), so the descriptors stay
// within the cap. Past it, newcomers wait in the listen queue, not taken and
// closed; a listener whose clients cannot tell a full door from a broken one
// may ask for those that come while every place is proven (see `tell`).
//
// Proof. A connection proves itself by showing its listener's secret (the
// bearer token, the proxy's path secret); one that has is never closed to
// make room. Those that have not (unproven) hold at most three quarters of
// the places: past that share each newcomer displaces one of them that may
// give way (below), so a client with the proof finds a place at once.
//
// Who gives way. Only a newcomer's want of a place costs an unproven
// connection its own: a caller that connects ahead of its request keeps its
// connection while nobody waits, and a flood that reconnects at full speed
// cannot hold the places against the page. The first to go is the oldest
// that has had its chance (it was answered without the proof, or what it
// sent was read and is not a whole request head: a head sent a byte at a
// time is no page's), then the oldest that has sent nothing, then the oldest
// gone quiet after a whole first message (`quiet`), each whatever its age.
// One whose whole head has come is judged soon (it proves itself, or is
// answered and so has had its chance), and keeps its place meanwhile, up to
// the grace from its accept. A newcomer taken past the share that has
// waited in the listen queue in silence for the silent grace is closed as
// it is taken, which drains a queue of idle connections without touching
// those held.
//
// A connection the door asks to give way that proved itself meanwhile (or,
// asked for its silence, has sent bytes) stays; its listener tells the door
// with `spared`. When a newcomer waits at the cap and every place is held by
// a proven connection, `full_of_keepers` says so: the listener then ends
// each connection after its answer, so that the clients take turns.
//
// Accepting. What waits in the listen queue is taken in batches of `batch`
// per wake, close-on-exec and tuned for loopback. A refusal for want of
// descriptors or memory leaves the connection queued and waits `backoff`
// before trying again (warned once a minute); a pending connection that
// failed is skipped; a listener that has become unusable ends the door
// with its error.
//
// Threading: the accept loop and `close` run on the listener's executor (a
// strand); the connection hooks (`first_bytes` ... `left`) and
// `full_of_keepers` may be called from any thread. Lifetime: the door's
// state lives while its accept loop runs or a handle to it is held; `close`
// ends the loop, after which `ended` is called once on the listener's
// executor and the door's callbacks are released.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vorel::door {

namespace detail {
struct DoorState;
}

// What the door may ask of a connection it holds.
class DoorGuest {
 public:
  // Why its place is wanted by a newcomer.
  enum class Reason {
    ChanceTaken,  // answered without the proof, or sent what is not a whole head
    Silent,       // has sent nothing
    Grace,        // held unproven for the grace
  };
  // Starts serving; called once, after the door has booked the connection.
  virtual void begin() = 0;
  // Called on the door's executor: the guest closes itself on its own
  // executor unless `keeps_place` says it stays, in which case it calls
  // Door::spared.
  virtual void give_way(Reason why) = 0;

 protected:
  ~DoorGuest() = default;
  // Whether a guest asked to give way stays: it proved itself meanwhile,
  // or, asked for its silence, it has sent bytes (`spoke`, or some wait on
  // its `socket` now). On the guest's executor.
  static bool keeps_place(Reason why, bool proven, bool spoke, int socket);
};

struct DoorRules {
  using Clock = std::chrono::steady_clock;
  std::size_t places = 1024;  // connections held at once (at least 1)
  // How long a newcomer may have waited in the listen queue in silence and
  // still take a place past the unproven share.
  std::chrono::milliseconds silent_grace{100};
  // How long one whose whole head has come keeps its place unproven, from
  // its accept.
  std::chrono::milliseconds grace{1000};
  std::size_t batch = 256;  // accepts per wake
  // The wait after an accept refused for want of descriptors or memory.
  std::chrono::milliseconds backoff{50};
  std::string log_target;  // where "accept failed" is warned
  // While every place is held by a proven connection, newcomers are taken
  // beyond the places, up to `tell_full` at once, and handed to `tell`, so
  // that the listener can say that it is full; it owns the socket and calls
  // Door::told once it has closed it. None (the default): they wait in the
  // listen queue.
  std::size_t tell_full = 0;
  std::function<void(boost::asio::ip::tcp::socket)> tell;
  // The time the door's rules are judged by; a test sets its own.
  std::function<Clock::time_point()> now = &Clock::now;
};

class Door {
 public:
  // Makes a connection of an accepted socket (close-on-exec, tuned) and its
  // door id, not yet started; null (having made none) once the listener
  // takes no more, which ends the door.
  using Admit =
      std::function<std::shared_ptr<DoorGuest>(boost::asio::ip::tcp::socket, std::uint64_t)>;
  // The executor the next accepted socket is served on.
  using Place = std::function<boost::asio::any_io_executor()>;
  // The loop has ended: an empty code after `close` or a refusal by Admit.
  using Ended = std::function<void(boost::system::error_code)>;

  // Takes a bound, listening acceptor whose executor is a strand.
  Door(boost::asio::ip::tcp::acceptor acceptor, DoorRules rules);
  ~Door();
  Door(const Door&) = delete;
  Door& operator=(const Door&) = delete;

  // Starts the accept loop (once).
  void start(Place place, Admit admit, Ended ended);
  // Closes the listener; any thread.
  void close();
  boost::asio::any_io_executor executor();
  boost::asio::ip::tcp::endpoint local_endpoint();

  // The connection's first bytes, `got`, came before it proved itself:
  // holding a whole request head it is not silent; short of one, it has
  // had its chance (the page and the tools send a head in one piece, and
  // one that trickles in holds a place at the cap for nothing).
  void first_bytes(std::uint64_t id, std::string_view got);
  // The same, judged by a listener that speaks no HTTP first (a TLS one:
  // whether its first bytes held a whole ClientHello).
  void judged_first_bytes(std::uint64_t id, bool whole);
  // It has had its chance without the proof: it is the first to give way.
  void chance_taken(std::uint64_t id);
  // Its first message was whole, and nothing has come behind it (a TLS
  // handshake finished with no request after it): it gives way, as one
  // that has sent nothing does, after those that have sent nothing at all,
  // and stays, asked, once bytes wait for it.
  void quiet(std::uint64_t id);
  // It showed the proof: it keeps its place.
  void proven(std::uint64_t id);
  // Asked to give way, it stays (it proved itself or sent bytes meanwhile).
  void spared(std::uint64_t id);
  // Its place is free: its socket closed, or it is counted elsewhere now.
  // Once per place; later calls for the same id do nothing.
  void left(std::uint64_t id);
  // At the cap with newcomers waiting, every place is held by a proven
  // connection.
  bool full_of_keepers() const;
  // One handed to `tell` is closed: another may be told.
  void told();

 private:
  std::shared_ptr<detail::DoorState> state_;
};

}  // namespace vorel::door
