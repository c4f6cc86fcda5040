#include "vorel/door/door.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "door_book.hpp"
#include "vorel/door/loopback_socket.hpp"
#include "vorel/door/warn_limiter.hpp"
#include "vorel/runtime/task_failure.hpp"
#include "vorel/storage/log.hpp"

namespace vorel::door {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// accept(2): errors of the pending connection, to be treated as "try again".
bool pending_connection_failed(int err) {
  switch (err) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// A listener that can no longer accept: closed under the loop, or not one.
bool listener_unusable(int err) {
  return err == EBADF || err == EINVAL || err == ENOTSOCK || err == EOPNOTSUPP || err == EFAULT;
}

// How long a connection that has sent nothing has been made: the kernel
// counts from its handshake while it waits in the listen queue.
std::chrono::milliseconds silent_for(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return {};
  return std::chrono::milliseconds(info.tcpi_last_data_recv);
}

}  // namespace

namespace detail {

struct DoorState : std::enable_shared_from_this<DoorState> {
  DoorState(tcp::acceptor a, DoorRules r)
      : rules(std::move(r)),
        acceptor(std::move(a)),
        room_timer(acceptor.get_executor()),
        backoff_timer(acceptor.get_executor()),
        book(rules.places, rules.silent_grace, rules.grace) {
    rules.batch = std::max<std::size_t>(1, rules.batch);
    if (!rules.now) rules.now = &DoorRules::Clock::now;
    boost::system::error_code ec;
    const tcp::endpoint local = acceptor.local_endpoint(ec);
    if (!ec) protocol = local.protocol();
  }

  asio::awaitable<void> accept_loop(Door::Place place, Door::Admit admit, Door::Ended ended);
  asio::awaitable<void> make_room(const Door::Place& place);
  // Takes the next newcomer past the places for rules.tell (a slot booked in
  // `telling`); false, the slot freed, when none could be taken but for a
  // shortage that a wait may end.
  bool tell_newcomer(const Door::Place& place);
  // Books and starts one accepted descriptor; false when Admit refused it.
  bool take(int fd, const Door::Place& place, const Door::Admit& admit);
  // The guest of a victim chosen under the mutex, asked outside it.
  std::shared_ptr<DoorGuest> guest_locked(const std::optional<DoorBook::Victim>& victim);
  void wake_locked();
  void warn_accept_failed(const boost::system::error_code& ec);

  DoorRules rules;
  tcp::acceptor acceptor;            // on its strand only
  tcp protocol = tcp::v4();          // the listener's
  asio::steady_timer room_timer;     // the wait for a place, on the strand
  asio::steady_timer backoff_timer;  // on the strand
  WarnLimiter warnings;
  bool started = false;  // on the strand

  std::mutex mutex;
  DoorBook book;
  std::unordered_map<std::uint64_t, std::weak_ptr<DoorGuest>> guests;  // the unproven's
  bool room_wanted = false;  // the loop waits on room_timer
  std::size_t telling = 0;   // handed to rules.tell, not yet told()
  std::atomic<bool> full_of_keepers{false};
};

asio::awaitable<void> DoorState::accept_loop(Door::Place place, Door::Admit admit,
                                             Door::Ended ended) {
  auto self = shared_from_this();
  boost::system::error_code failure;
  for (bool going = true; going;) {
    auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, kUseTuple);
    if (!acceptor.is_open() || ec == asio::error::operation_aborted) break;
    if (ec) {
      failure = ec;
      break;
    }
    // What waits now is taken without a trip through the shared handler
    // queue per connection: one accept per turn let the queue overflow
    // under a burst, and clients waited for SYN retries (1 s, 3 s, 7 s).
    for (std::size_t n = 0; n < rules.batch; ++n) {
      if (!acceptor.is_open()) {
        going = false;
        break;
      }
      bool room = false;
      {
        std::lock_guard lock(mutex);
        room = book.has_room();
      }
      if (!room) {
        if (!readable_now(acceptor.native_handle())) {
          full_of_keepers.store(false, std::memory_order_relaxed);
          break;
        }
        co_await make_room(place);
        continue;
      }
      full_of_keepers.store(false, std::memory_order_relaxed);
      const int fd = accept_stream_socket(acceptor.native_handle());
      if (fd < 0) {
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) break;
        if (pending_connection_failed(err)) continue;
        if (!acceptor.is_open()) {
          going = false;
          break;
        }
        if (listener_unusable(err)) {
          failure = boost::system::error_code(err, boost::system::system_category());
          going = false;
          break;
        }
        // Mostly a shortage of descriptors or of memory for them: the
        // connection stays queued, and trying again at once would spin.
        warn_accept_failed(boost::system::error_code(err, boost::system::system_category()));
        backoff_timer.expires_after(rules.backoff);
        co_await backoff_timer.async_wait(kUseTuple);
        break;
      }
      if (!take(fd, place, admit)) {
        going = false;
        break;
      }
    }
  }
  {
    // Nobody waits for room any more: a connection that ends wakes nothing.
    std::lock_guard lock(mutex);
    room_wanted = false;
  }
  full_of_keepers.store(false, std::memory_order_relaxed);
  boost::system::error_code ignored;
  acceptor.close(ignored);
  ended(failure);
}

// At the cap, a newcomer waits in the listen queue until a place frees: the
// first that may give way is asked to, and its leaving (or its staying)
// wakes the loop; when none may yet, the wait lasts until one may, and when
// every place is proven, until the next to end.
asio::awaitable<void> DoorState::make_room(const Door::Place& place) {
  std::shared_ptr<DoorGuest> guest;
  DoorBook::Room room;
  bool tell_one = false;
  {
    std::lock_guard lock(mutex);
    if (book.has_room()) co_return;
    room = book.make_room(rules.now());
    guest = guest_locked(room.victim);
    full_of_keepers.store(room.full_of_keepers, std::memory_order_relaxed);
    tell_one = room.full_of_keepers && rules.tell && telling < rules.tell_full;
    if (tell_one) {
      ++telling;
    } else {
      room_wanted = true;
    }
  }
  if (guest) guest->give_way(room.victim->why);
  if (tell_one) {
    if (tell_newcomer(place)) co_return;
    // Not taken: the wait is the one after a refused accept.
    std::lock_guard lock(mutex);
    room_wanted = true;
    room.until = rules.now() + rules.backoff;
  }
  if (room.until == DoorBook::Clock::time_point::max()) {
    room_timer.expires_at(asio::steady_timer::time_point::max());
  } else {
    room_timer.expires_after(room.until - rules.now());
  }
  co_await room_timer.async_wait(kUseTuple);
}

bool DoorState::take(int fd, const Door::Place& place, const Door::Admit& admit) {
  const auto now = rules.now();
  auto made = now;
  const bool silent = !readable_now(fd);
  if (silent) made = now - silent_for(fd);
  DoorBook::Taken taken;
  std::shared_ptr<DoorGuest> victim;
  {
    std::lock_guard lock(mutex);
    taken = book.take(silent, made, now);
    victim = guest_locked(taken.victim);
  }
  if (victim) victim->give_way(taken.victim->why);
  if (taken.id == 0) {
    ::close(fd);
    return true;
  }
  const std::uint64_t id = taken.id;
  tune_loopback_socket(fd);
  tcp::socket socket(place());
  if (auto ec = hand_to_asio(socket, protocol, fd)) {
    {
      std::lock_guard lock(mutex);
      book.left(id);
    }
    warn_accept_failed(ec);
    return true;
  }
  auto guest = admit(std::move(socket), id);
  if (!guest) {
    std::lock_guard lock(mutex);
    book.left(id);
    return false;
  }
  {
    std::lock_guard lock(mutex);
    // Not when it has proved itself or left already, in another thread.
    if (book.unproven(id)) guests.emplace(id, guest);
  }
  guest->begin();
  return true;
}

bool DoorState::tell_newcomer(const Door::Place& place) {
  const int fd = accept_stream_socket(acceptor.native_handle());
  const int err = fd < 0 ? errno : 0;
  if (fd >= 0) {
    tune_loopback_socket(fd);
    tcp::socket socket(place());
    if (auto ec = hand_to_asio(socket, protocol, fd); !ec) {
      rules.tell(std::move(socket));
      return true;
    }
  }
  {
    std::lock_guard lock(mutex);
    --telling;
  }
  if (fd >= 0 || err == EAGAIN || err == EWOULDBLOCK || pending_connection_failed(err) ||
      listener_unusable(err))
    return true;  // the loop sees what is left, or that the listener is gone
  warn_accept_failed(boost::system::error_code(err, boost::system::system_category()));
  return false;
}

std::shared_ptr<DoorGuest> DoorState::guest_locked(const std::optional<DoorBook::Victim>& victim) {
  if (!victim) return nullptr;
  auto it = guests.find(victim->id);
  return it == guests.end() ? nullptr : it->second.lock();
}

void DoorState::wake_locked() {
  if (!room_wanted) return;
  room_wanted = false;
  asio::post(acceptor.get_executor(), [self = shared_from_this()] { self->room_timer.cancel(); });
}

void DoorState::warn_accept_failed(const boost::system::error_code& ec) {
  const std::string message = "accept failed: " + ec.message();
  auto left_out = warnings.admit(message, rules.now());
  if (!left_out) return;
  if (*left_out > 0) {
    storage::log_warn(rules.log_target, message, {{"leftOut", *left_out}});
  } else {
    storage::log_warn(rules.log_target, message);
  }
}

}  // namespace detail

Door::Door(tcp::acceptor acceptor, DoorRules rules)
    : state_(std::make_shared<detail::DoorState>(std::move(acceptor), std::move(rules))) {}

Door::~Door() = default;

asio::any_io_executor Door::executor() {
  return state_->acceptor.get_executor();
}

tcp::endpoint Door::local_endpoint() {
  boost::system::error_code ec;
  return state_->acceptor.local_endpoint(ec);
}

void Door::start(Place place, Admit admit, Ended ended) {
  if (std::exchange(state_->started, true)) return;
  // The loop drains the listen queue with accepts that must not block.
  boost::system::error_code ec;
  state_->acceptor.non_blocking(true, ec);
  asio::co_spawn(state_->acceptor.get_executor(),
                 state_->accept_loop(std::move(place), std::move(admit), std::move(ended)),
                 runtime::report_task_failure_on_completion);
}

void Door::close() {
  asio::post(state_->acceptor.get_executor(), [s = state_] {
    boost::system::error_code ignored;
    s->acceptor.cancel(ignored);
    s->acceptor.close(ignored);
    s->room_timer.cancel();
    s->backoff_timer.cancel();
  });
}

bool DoorGuest::keeps_place(Reason why, bool proven, bool spoke, int socket) {
  return proven || (why == Reason::Silent && (spoke || readable_now(socket)));
}

void Door::first_bytes(std::uint64_t id, std::string_view got) {
  judged_first_bytes(id, got.find("\r\n\r\n") != std::string_view::npos);
}

void Door::judged_first_bytes(std::uint64_t id, bool whole) {
  std::lock_guard lock(state_->mutex);
  state_->book.first_bytes(id, whole);
  if (!whole) state_->wake_locked();
}

void Door::chance_taken(std::uint64_t id) {
  std::lock_guard lock(state_->mutex);
  state_->book.chance_taken(id);
  state_->wake_locked();
}

void Door::quiet(std::uint64_t id) {
  std::lock_guard lock(state_->mutex);
  state_->book.quiet(id);
  state_->wake_locked();
}

void Door::proven(std::uint64_t id) {
  std::lock_guard lock(state_->mutex);
  state_->book.proven(id);
  state_->guests.erase(id);
}

void Door::spared(std::uint64_t id) {
  std::lock_guard lock(state_->mutex);
  state_->book.spared(id);
  state_->wake_locked();
}

void Door::left(std::uint64_t id) {
  std::lock_guard lock(state_->mutex);
  state_->guests.erase(id);
  if (state_->book.left(id)) state_->wake_locked();
}

bool Door::full_of_keepers() const {
  return state_->full_of_keepers.load(std::memory_order_relaxed);
}

void Door::told() {
  std::lock_guard lock(state_->mutex);
  if (state_->telling > 0) --state_->telling;
  state_->wake_locked();
}

}  // namespace vorel::door
