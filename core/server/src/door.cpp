#include "vorel/server/door.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include "vorel/runtime/task_failure.hpp"
#include "vorel/server/loopback_socket.hpp"
#include "vorel/storage/log.hpp"
#include "warn_limiter.hpp"

namespace vorel::server {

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
Door::Clock::duration silent_for(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return {};
  return std::chrono::milliseconds(info.tcpi_last_data_recv);
}

}  // namespace

Door::Door(tcp::acceptor acceptor, DoorRules rules)
    : rules_(std::move(rules)),
      share_(std::max<std::size_t>(1, rules_.places - rules_.places / 4)),
      acceptor_(std::move(acceptor)),
      room_timer_(acceptor_.get_executor()),
      backoff_timer_(acceptor_.get_executor()),
      warnings_(std::make_unique<detail::WarnLimiter>()) {
  rules_.places = std::max<std::size_t>(1, rules_.places);
  rules_.batch = std::max<std::size_t>(1, rules_.batch);
  boost::system::error_code ec;
  const tcp::endpoint local = acceptor_.local_endpoint(ec);
  if (!ec) protocol_ = local.protocol();
}

Door::~Door() = default;

asio::any_io_executor Door::executor() {
  return acceptor_.get_executor();
}

tcp::endpoint Door::local_endpoint() {
  boost::system::error_code ec;
  return acceptor_.local_endpoint(ec);
}

void Door::start(Place place, Admit admit, Ended ended) {
  if (std::exchange(started_, true)) return;
  // The loop drains the listen queue with accepts that must not block.
  boost::system::error_code ec;
  acceptor_.non_blocking(true, ec);
  asio::co_spawn(acceptor_.get_executor(),
                 accept_loop(std::move(place), std::move(admit), std::move(ended)),
                 runtime::report_task_failure_on_completion);
}

void Door::close() {
  asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->acceptor_.cancel(ignored);
    self->acceptor_.close(ignored);
    self->room_timer_.cancel();
    self->backoff_timer_.cancel();
  });
}

asio::awaitable<void> Door::accept_loop(Place place, Admit admit, Ended ended) {
  auto self = shared_from_this();
  boost::system::error_code failure;
  for (bool going = true; going;) {
    auto [ec] = co_await acceptor_.async_wait(tcp::acceptor::wait_read, kUseTuple);
    if (!acceptor_.is_open() || ec == asio::error::operation_aborted) break;
    if (ec) {
      failure = ec;
      break;
    }
    // What waits now is taken without a trip through the shared handler
    // queue per connection: one accept per turn let the queue overflow
    // under a burst, and clients waited for SYN retries (1 s, 3 s, 7 s).
    for (std::size_t n = 0; n < rules_.batch; ++n) {
      if (!acceptor_.is_open()) {
        going = false;
        break;
      }
      bool room = false;
      {
        std::lock_guard lock(mutex_);
        room = booked_.size() < rules_.places;
      }
      if (!room) {
        if (!readable_now(acceptor_.native_handle())) {
          full_of_keepers_.store(false, std::memory_order_relaxed);
          break;
        }
        co_await make_room();
        continue;
      }
      full_of_keepers_.store(false, std::memory_order_relaxed);
      const int fd = accept_stream_socket(acceptor_.native_handle());
      if (fd < 0) {
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) break;
        if (pending_connection_failed(err)) continue;
        if (!acceptor_.is_open()) {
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
        backoff_timer_.expires_after(rules_.backoff);
        co_await backoff_timer_.async_wait(kUseTuple);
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
    std::lock_guard lock(mutex_);
    room_wanted_ = false;
  }
  full_of_keepers_.store(false, std::memory_order_relaxed);
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  ended(failure);
}

// At the cap, a newcomer waits in the listen queue until a place frees: the
// oldest connection that may give way is asked to, or, when none may yet,
// the wait lasts until one may.
asio::awaitable<void> Door::make_room() {
  Victim victim;
  Clock::time_point until = Clock::time_point::max();
  {
    std::lock_guard lock(mutex_);
    if (booked_.size() < rules_.places) co_return;
    victim = take_victim_locked(Clock::now(), until);
    full_of_keepers_.store(!victim.found, std::memory_order_relaxed);
    room_wanted_ = true;
  }
  if (victim.found) until = Clock::time_point::max();  // its leaving wakes the loop
  ask(std::move(victim));
  room_timer_.expires_at(until);
  co_await room_timer_.async_wait(kUseTuple);
}

bool Door::take(int fd, const Place& place, const Admit& admit) {
  const auto now = Clock::now();
  auto made = now;
  const bool silent = !readable_now(fd);
  if (silent) made = now - silent_for(fd);
  Victim victim;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    if (unproven_.size() >= share_) {
      // It waited in silence long enough to give way already.
      if (silent && now - made >= rules_.silent_grace) {
        ::close(fd);
        return true;
      }
      Clock::time_point until;
      victim = take_victim_locked(now, until);
    }
    id = next_id_++;
    booked_.insert(id);
    unproven_.emplace(id, Unproven{now, made, silent ? Said::Nothing : Said::Spoke, false, {}});
  }
  ask(std::move(victim));
  tune_loopback_socket(fd);
  tcp::socket socket(place());
  if (auto ec = hand_to_asio(socket, protocol_, fd)) {
    left(id);
    warn_accept_failed(ec);
    return true;
  }
  auto guest = admit(std::move(socket), id);
  if (!guest) {
    left(id);
    return false;
  }
  {
    std::lock_guard lock(mutex_);
    if (auto it = unproven_.find(id); it != unproven_.end()) it->second.guest = guest;
  }
  guest->begin();
  return true;
}

Door::Victim Door::take_victim_locked(Clock::time_point now, Clock::time_point& until) {
  until = Clock::time_point::max();
  for (auto& [id, u] : unproven_) {
    if (u.leaving) continue;
    std::optional<DoorGuest::Reason> why;
    if (u.said == Said::ChanceTaken) {
      why = DoorGuest::Reason::ChanceTaken;
    } else if (u.said == Said::Nothing && now - u.made >= rules_.silent_grace) {
      why = DoorGuest::Reason::Silent;
    } else if (now - u.accepted >= rules_.grace) {
      why = DoorGuest::Reason::Grace;
    }
    if (why) {
      u.leaving = true;
      return Victim{u.guest.lock(), *why, true};
    }
    until = std::min(until, u.accepted + rules_.grace);
    if (u.said == Said::Nothing) until = std::min(until, u.made + rules_.silent_grace);
  }
  return {};
}

void Door::ask(Victim victim) {
  if (victim.guest) victim.guest->give_way(victim.why);
}

bool DoorGuest::keeps_place(Reason why, bool proven, bool spoke, int socket) {
  return proven || (why == Reason::Silent && (spoke || readable_now(socket)));
}

void Door::first_bytes(std::uint64_t id, std::string_view got) {
  if (got.find("\r\n\r\n") == std::string_view::npos) {
    chance_taken(id);
    return;
  }
  std::lock_guard lock(mutex_);
  if (auto it = unproven_.find(id); it != unproven_.end() && it->second.said == Said::Nothing)
    it->second.said = Said::Spoke;
}

void Door::chance_taken(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = unproven_.find(id);
  if (it == unproven_.end()) return;
  it->second.said = Said::ChanceTaken;
  wake_locked();
}

void Door::proven(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  unproven_.erase(id);
}

void Door::spared(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  if (auto it = unproven_.find(id); it != unproven_.end()) {
    it->second.leaving = false;
    if (it->second.said == Said::Nothing) it->second.said = Said::Spoke;
  }
  wake_locked();
}

void Door::left(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  if (booked_.erase(id) == 0) return;
  unproven_.erase(id);
  wake_locked();
}

void Door::wake_locked() {
  if (!room_wanted_) return;
  room_wanted_ = false;
  asio::post(acceptor_.get_executor(), [self = shared_from_this()] { self->room_timer_.cancel(); });
}

void Door::warn_accept_failed(const boost::system::error_code& ec) {
  const std::string message = "accept failed: " + ec.message();
  auto left_out = warnings_->admit(message, detail::WarnLimiter::Clock::now());
  if (!left_out) return;
  if (*left_out > 0) {
    storage::log_warn(rules_.log_target, message, {{"leftOut", *left_out}});
  } else {
    storage::log_warn(rules_.log_target, message);
  }
}

}  // namespace vorel::server
