#pragma once

// The bounded door of a loopback listener: which new connections are taken,
// how many are held, and whom a newcomer displaces when the places are full.
// The Core's server and the window's media proxy both admit through it.
//
// Places. At most `places` connections are held; each counts from its
// accept until its socket has closed (`left`), so the descriptors stay
// within the cap. Past it, newcomers wait in the listen queue, not taken and
// closed.
//
// Proof. A connection proves itself by showing its listener's secret (the
// bearer token, the proxy's path secret); one that has is never closed to
// make room. Those that have not (unproven) hold at most three quarters of
// the places: past that share each newcomer displaces one of them that may
// give way (below), so a client with the proof finds a place at once.
//
// Who gives way, the oldest first. An unproven connection gives way
//  - at once once it has had its chance: it was answered without the proof,
//    or what it sent was read and is not a whole request head (a head sent
//    a byte at a time is no page's);
//  - when it has sent nothing for the silent grace since it was made (its
//    time in the listen queue counts): once the unproven hold their share, a
//    newcomer that has waited that long in silence is closed as it is
//    taken, so idle connections by the thousand cannot fill the listen
//    queue ahead of a client;
//  - otherwise after the grace, counted from its accept.
// A connection the door asks to give way that proved itself meanwhile (or,
// asked for its silence, has sent bytes) stays; its listener tells the door
// with `spared`. When a newcomer waits at the cap and nobody may give way
// now, `full_of_keepers` says so: the listener then ends each connection
// after its answer, so that the clients take turns.
//
// Accepting. What waits in the listen queue is taken in batches of `batch`
// per wake, close-on-exec and tuned for loopback. A refusal for want of
// descriptors or memory leaves the connection queued and waits `backoff`
// before trying again (warned once a minute); a pending connection that
// failed is skipped; a listener that has become unusable ends the door
// with its error.
//
// Threading: the accept loop and `close` run on the listener's executor (a
// strand); the connection hooks (`spoke` ... `left`) may be called from any
// thread. Lifetime: the door lives while its accept loop runs or a
// connection holds it; `close` ends the loop, after which `ended` is called
// once on the listener's executor and the door's callbacks are released.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace vorel::server {

namespace detail {
class WarnLimiter;
}

// What the door may ask of a connection it holds.
class DoorGuest {
 public:
  // Why its place is wanted.
  enum class Reason {
    ChanceTaken,  // answered without the proof, or sent what is not a whole head
    Silent,       // sent nothing for the silent grace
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
  std::size_t places = 1024;  // connections held at once (at least 1)
  // How long an unproven connection that has sent nothing keeps its place
  // at the cap, from when it was made.
  std::chrono::milliseconds silent_grace{100};
  // How long any other unproven one keeps it, from its accept.
  std::chrono::milliseconds grace{1000};
  std::size_t batch = 256;  // accepts per wake
  // The wait after an accept refused for want of descriptors or memory.
  std::chrono::milliseconds backoff{50};
  std::string log_target;  // where "accept failed" is warned
};

class Door : public std::enable_shared_from_this<Door> {
 public:
  using Clock = std::chrono::steady_clock;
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
  // It has had its chance without the proof: it may give way at once.
  void chance_taken(std::uint64_t id);
  // It showed the proof: it keeps its place.
  void proven(std::uint64_t id);
  // Asked to give way, it stays (it proved itself or sent bytes meanwhile).
  void spared(std::uint64_t id);
  // Its place is free: its socket closed, or it is counted elsewhere now.
  // Once per place; later calls for the same id do nothing.
  void left(std::uint64_t id);
  // At the cap with newcomers waiting, every place is held by a proven
  // connection.
  bool full_of_keepers() const { return full_of_keepers_.load(std::memory_order_relaxed); }

 private:
  enum class Said { Nothing, Spoke, ChanceTaken };
  struct Unproven {
    Clock::time_point accepted;
    Clock::time_point made;  // when the connection was made: accepted minus its silent wait
    Said said = Said::Nothing;
    bool leaving = false;  // asked to give way, not yet gone or spared
    std::weak_ptr<DoorGuest> guest;
  };
  struct Victim {
    std::shared_ptr<DoorGuest> guest;
    DoorGuest::Reason why = DoorGuest::Reason::Grace;
    bool found = false;  // someone may give way now (the guest may be gone already)
  };

  boost::asio::awaitable<void> accept_loop(Place place, Admit admit, Ended ended);
  boost::asio::awaitable<void> make_room();
  // Books and starts one accepted descriptor; false when Admit refused it.
  bool take(int fd, const Place& place, const Admit& admit);
  // The oldest unproven connection that may give way now, marked leaving;
  // `until` is when the next one may, when none may yet.
  Victim take_victim_locked(Clock::time_point now, Clock::time_point& until);
  static void ask(Victim victim);
  void wake_locked();
  void warn_accept_failed(const boost::system::error_code& ec);

  DoorRules rules_;
  std::size_t share_;  // places the unproven may hold before newcomers displace them
  boost::asio::ip::tcp::acceptor acceptor_;                     // on its strand only
  boost::asio::ip::tcp protocol_ = boost::asio::ip::tcp::v4();  // the listener's
  boost::asio::steady_timer room_timer_;           // the wait for a place, on the strand
  boost::asio::steady_timer backoff_timer_;        // on the strand
  std::unique_ptr<detail::WarnLimiter> warnings_;  // on the strand
  bool started_ = false;

  std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::unordered_set<std::uint64_t> booked_;    // the places held
  std::map<std::uint64_t, Unproven> unproven_;  // oldest first
  bool room_wanted_ = false;                    // the loop waits on room_timer_
  std::atomic<bool> full_of_keepers_{false};
};

}  // namespace vorel::server
