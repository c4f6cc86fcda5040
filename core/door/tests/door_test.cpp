#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "vorel/door/door.hpp"
#include "vorel/door/loopback_socket.hpp"
#include "vorel/test_support/time_scale.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using vorel::door::Door;
using vorel::door::DoorGuest;
using vorel::door::DoorRules;

namespace {

// What the door did, as its guests saw it.
struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::uint64_t> admitted;
  std::map<std::uint64_t, DoorGuest::Reason> asked;

  template <class Pred>
  bool wait(Pred pred) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, vorel::test_support::scaled(10s), pred);
  }
};

// A listener's connection as the Core's is to its door: asked to give way,
// it stays once proven, else closes, and its place is then free.
class Guest final : public DoorGuest, public std::enable_shared_from_this<Guest> {
 public:
  Guest(tcp::socket s, std::uint64_t id, Door& door, Seen& seen)
      : socket_(std::move(s)), id_(id), door_(door), seen_(seen) {}
  void begin() override {
    std::lock_guard lock(seen_.mutex);
    seen_.admitted.push_back(id_);
    seen_.changed.notify_all();
  }
  void give_way(Reason why) override {
    {
      std::lock_guard lock(seen_.mutex);
      seen_.asked.emplace(id_, why);
      seen_.changed.notify_all();
    }
    asio::post(socket_.get_executor(), [self = shared_from_this(), why] {
      if (keeps_place(why, self->proven_, false, self->socket_.native_handle())) {
        self->door_.spared(self->id_);
        return;
      }
      self->close();
    });
  }
  // Once it is done.
  void prove() {
    std::promise<void> done;
    asio::post(socket_.get_executor(), [self = shared_from_this(), &done] {
      self->proven_ = true;
      self->door_.proven(self->id_);
      done.set_value();
    });
    done.get_future().wait();
  }
  void close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
    door_.left(id_);
  }

 private:
  tcp::socket socket_;
  std::uint64_t id_;
  Door& door_;
  Seen& seen_;
  bool proven_ = false;
};

// A state the door reaches without telling anyone, looked at until then.
template <class Pred>
bool eventually(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + vorel::test_support::scaled(10s);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// Whether the server closed the connection: a read that ends, not one that
// would wait.
bool closed_by_server(int fd) {
  timeval tv{static_cast<time_t>(vorel::test_support::scaled(10s).count() / 1000), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char c;
  const ssize_t n = ::recv(fd, &c, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

struct Stand {
  asio::io_context io;
  std::shared_ptr<Door> door;
  Seen seen;
  std::map<std::uint64_t, std::shared_ptr<Guest>> guests;  // on io's thread, then read after
  std::mutex guests_mutex;
  std::uint16_t port = 0;
  std::thread thread;
  std::vector<int> clients;
  std::vector<tcp::socket> told;  // handed over to be told the door is full; under seen.mutex

  explicit Stand(std::size_t places, std::size_t tell_full = 0) {
    tcp::acceptor acceptor(asio::make_strand(io));
    const tcp::endpoint local(asio::ip::make_address_v4("127.0.0.1"), 0);
    auto ec = vorel::door::hand_to_asio(acceptor, local.protocol(),
                                        vorel::door::open_stream_socket(AF_INET));
    if (!ec) acceptor.bind(local, ec);
    if (!ec) acceptor.listen(64, ec);
    EXPECT_FALSE(ec) << ec.message();
    port = acceptor.local_endpoint().port();
    DoorRules rules;
    rules.places = places;
    // A held connection's age is no reason to keep it from a newcomer.
    rules.silent_grace = std::chrono::hours(1);
    rules.log_target = "door_test";
    rules.tell_full = tell_full;
    if (tell_full > 0)
      rules.tell = [this](tcp::socket s) {
        std::lock_guard lock(seen.mutex);
        told.push_back(std::move(s));
        seen.changed.notify_all();
      };
    door = std::make_shared<Door>(std::move(acceptor), std::move(rules));
    door->start([this] { return asio::any_io_executor(io.get_executor()); },
                [this](tcp::socket s, std::uint64_t id) -> std::shared_ptr<DoorGuest> {
                  auto g = std::make_shared<Guest>(std::move(s), id, *door, seen);
                  std::lock_guard lock(guests_mutex);
                  guests.emplace(id, g);
                  return g;
                },
                [](boost::system::error_code) {});
    thread = std::thread([this] { io.run(); });
  }
  // Once the door's loop and every guest are closed, io has no work left.
  ~Stand() {
    for (int fd : clients) ::close(fd);
    door->close();
    asio::post(io, [this] {
      std::lock_guard lock(guests_mutex);
      for (auto& [id, g] : guests) g->close();
      std::lock_guard seen_lock(seen.mutex);
      told.clear();
    });
    thread.join();
  }

  // A client connects, sends `what` and is admitted: its door id.
  std::uint64_t admit(std::string_view what) {
    std::size_t before = 0;
    {
      std::lock_guard lock(seen.mutex);
      before = seen.admitted.size();
    }
    clients.push_back(connect_to(port));
    if (!what.empty()) {
      EXPECT_EQ(::send(clients.back(), what.data(), what.size(), 0), ssize_t(what.size()));
    }
    EXPECT_TRUE(seen.wait([&] { return seen.admitted.size() > before; }));
    std::lock_guard lock(seen.mutex);
    return seen.admitted.empty() ? 0 : seen.admitted.back();
  }
  std::shared_ptr<Guest> guest(std::uint64_t id) {
    std::lock_guard lock(guests_mutex);
    return guests.at(id);
  }
};

}  // namespace

// Silent connections keep their places while nobody waits; a newcomer at the
// cap displaces an unproven one, never a proven one; full of proven, the
// door says so and takes the next once one of them leaves.
TEST(Door, AtTheCapTheUnprovenGiveWayAndTheProvenTakeTurns) {
  Stand s(4);
  const auto p0 = s.admit("");
  s.guest(p0)->prove();
  const auto p1 = s.admit("");
  s.guest(p1)->prove();
  const auto u2 = s.admit("");
  const auto u3 = s.admit("");
  {
    std::lock_guard lock(s.seen.mutex);
    EXPECT_TRUE(s.seen.asked.empty());
  }

  const auto n4 = s.admit("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(n4, 0u);
  {
    std::lock_guard lock(s.seen.mutex);
    ASSERT_EQ(s.seen.asked.size(), 1u);
    EXPECT_EQ(s.seen.asked.begin()->first, u2);
    EXPECT_EQ(s.seen.asked.begin()->second, DoorGuest::Reason::Silent);
  }
  EXPECT_TRUE(closed_by_server(s.clients[2]));

  s.guest(u3)->prove();
  s.guest(n4)->prove();
  s.clients.push_back(connect_to(s.port));
  EXPECT_TRUE(eventually([&] { return s.door->full_of_keepers(); }))
      << "four proven places with a newcomer waiting";
  {
    std::lock_guard lock(s.seen.mutex);
    EXPECT_EQ(s.seen.admitted.size(), 5u);
    EXPECT_EQ(s.seen.asked.size(), 1u);
  }
  asio::post(s.io, [g = s.guest(p1)] { g->close(); });
  EXPECT_TRUE(s.seen.wait([&] { return s.seen.admitted.size() == 6; }));
  EXPECT_FALSE(s.door->full_of_keepers());
}

// Full of proven places, a listener that asks for them gets the newcomers to
// tell so, as many at once as it asked for, the next once it has told one;
// a place that frees goes to a newcomer as before.
TEST(Door, FullOfProvenNewcomersAreHandedOverToBeTold) {
  Stand s(2, 1);
  s.guest(s.admit(""))->prove();
  const auto p1 = s.admit("");
  s.guest(p1)->prove();

  auto local_port = [](int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  };
  s.clients.push_back(connect_to(s.port));
  const int first = s.clients.back();
  ASSERT_TRUE(s.seen.wait([&] { return s.told.size() == 1; }));
  s.clients.push_back(connect_to(s.port));
  const int second = s.clients.back();
  EXPECT_TRUE(eventually([&] { return s.door->full_of_keepers(); }));
  {
    std::lock_guard lock(s.seen.mutex);
    EXPECT_EQ(s.told.size(), 1u) << "one told at a time";
    EXPECT_EQ(s.told[0].remote_endpoint().port(), local_port(first));
    EXPECT_EQ(s.seen.admitted.size(), 2u);
  }
  asio::post(s.io, [&] {
    std::lock_guard lock(s.seen.mutex);
    s.told[0].close();
    s.door->told();
  });
  ASSERT_TRUE(s.seen.wait([&] { return s.told.size() == 2; }));
  {
    std::lock_guard lock(s.seen.mutex);
    EXPECT_EQ(s.told[1].remote_endpoint().port(), local_port(second));
  }
  EXPECT_TRUE(closed_by_server(first));

  asio::post(s.io, [g = s.guest(p1)] { g->close(); });
  s.clients.push_back(connect_to(s.port));
  EXPECT_TRUE(s.seen.wait([&] { return s.seen.admitted.size() == 3; }));
}
