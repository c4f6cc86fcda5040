/*
 * Finds out whether a started sidecar becomes healthy, exits, or runs out of time.
 * wait_ready_or_exit races a polling loop against the end of the process and returns whichever
 * comes first. Each probe asks the kernel whether the port's listener belongs to the sidecar's
 * process group before it sends the session in a GET, so another program on that port is not taken
 * for the sidecar. Probes answer with text: empty means healthy, anything else is the failure. One
 * deadline, computed once, bounds the requests and the pauses between them.
 */
#include "vorel/sidecar/health.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "loopback_http.hpp"
#include "vorel/json/json.hpp"
#include "vorel/runtime/deadline.hpp"
#include "vorel/runtime/serialized.hpp"

namespace vorel::sidecar {

using Clock = std::chrono::steady_clock;

namespace {
// Must stay the ending of the timeout text built in probe_sidecar_health; wait_ready_or_exit
// recognises a cut-off probe by it.
constexpr std::string_view kProbeCutShort = "): operation timed out";
}

namespace {

// Listening sockets on `port` that a connection to 127.0.0.1 would reach:
// a sock_diag dump of listening TCP sockets only (reading /proc/net/tcp
// walks every connection of the machine and costs milliseconds).
std::set<std::string> listener_inodes(std::uint16_t port) {
  // Kept as decimal text, because holds_socket compares them with the text of /proc links.
  std::set<std::string> inodes;
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  // An empty set is read by the caller as no listener yet, so a failure here leads to another
  // probe and not to an error.
  if (fd < 0) return inodes;
  // The scan runs on an io thread inside the health wait: a dump that stops
  // answering must not hold either past a short limit (what was read so far
  // is used; the next probe looks again).
  timeval limit{};
  limit.tv_sec = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // Both families are asked, since an IPv6 socket bound to all addresses can accept IPv4
  // connections too.
  for (int family : {AF_INET, AF_INET6}) {
    struct {
      nlmsghdr nlh;
      inet_diag_req_v2 req;
    } msg{};
    msg.nlh.nlmsg_len = sizeof msg;
    msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    msg.req.sdiag_family = static_cast<std::uint8_t>(family);
    msg.req.sdiag_protocol = IPPROTO_TCP;
    // A mask with one bit per TCP state; only the listening one is set, which keeps the dump
    // short.
    msg.req.idiag_states = 1u << 10;  // TCP_LISTEN
    if (::send(fd, &msg, sizeof msg, 0) < 0) continue;
    bool done = false;
    while (!done) {
      // The buffer is read through nlmsghdr pointers and needs their alignment.
      alignas(nlmsghdr) char buf[16384];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // A timeout or an error ends this family only; inodes found so far are kept.
      if (n <= 0) break;
      // One datagram can hold several messages. NLMSG_NEXT also lowers n by the length it steps
      // over, and NLMSG_OK relies on that to stop at the end.
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, static_cast<unsigned>(n));
           h = NLMSG_NEXT(h, n)) {
        if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
          // The break leaves only the inner loop; this flag ends the reading as well.
          done = true;
          break;
        }
        auto* m = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
        // The request names no port, so sockets of all ports arrive and are filtered here.
        if (ntohs(m->id.idiag_sport) != port) continue;
        bool reaches_loopback;
        if (family == AF_INET) {
          std::uint32_t a = ntohl(m->id.idiag_src[0]);
          reaches_loopback = a == INADDR_LOOPBACK || a == INADDR_ANY;
        } else {
          const auto* w = m->id.idiag_src;
          bool any = w[0] == 0 && w[1] == 0 && w[2] == 0 && w[3] == 0;
          bool mapped =
              w[0] == 0 && w[1] == 0 && w[2] == htonl(0xFFFF) && w[3] == htonl(INADDR_LOOPBACK);
          reaches_loopback = any || mapped;
        }
        if (reaches_loopback) inodes.insert(std::to_string(m->idiag_inode));
      }
    }
  }
  ::close(fd);
  return inodes;
}

// Scans every process, which is why the caller tries the group's leader first. A process that ends
// during the scan yields an empty line and is skipped.
std::vector<int> group_members(std::int32_t pgid) {
  std::vector<int> pids;
  DIR* d = ::opendir("/proc");
  if (!d) return pids;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    // A kernel file: never a pipe or a device that waits.
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string text;
    std::getline(stat, text);
    // The process name stands in parentheses and may itself hold spaces or a ")", so the last one
    // is searched. From "42 (a) b) S 1 40" the rest is "S 1 40", which gives group 40.
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid) pids.push_back(std::atoi(e->d_name));
  }
  ::closedir(d);
  return pids;
}

}  // namespace

namespace {

bool holds_socket(int pid, const std::set<std::string>& inodes) {
  std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(fd_dir.c_str());
  // The process may have ended or its descriptors may not be readable; either way it counts as not
  // holding the socket.
  if (!d) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    char target[128];
    // readlinkat adds no terminator, so the length it returns is used. Entries that are not links,
    // such as "." and "..", fail and are skipped.
    ssize_t n = ::readlinkat(::dirfd(d), e->d_name, target, sizeof target - 1);
    if (n <= 0) continue;
    std::string_view t(target, static_cast<std::size_t>(n));
    // "socket:[12345]" has 14 characters: 8 for the prefix, then 14 - 9 = 5 for the number without
    // the closing bracket.
    if (t.starts_with("socket:[") && inodes.contains(std::string(t.substr(8, t.size() - 9)))) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace

// Three answers: none when no listener was found, true when the group holds one, false when only
// others do.
std::optional<bool> listener_belongs_to_group(std::uint16_t port, std::int32_t pgid) {
  auto inodes = listener_inodes(port);
  if (inodes.empty()) return std::nullopt;
  // The group's leader is the sidecar itself and nearly always the
  // listener; the rest of the group is looked up only when it is not.
  if (holds_socket(pgid, inodes)) return true;
  for (int pid : group_members(pgid)) {
    if (pid == pgid) continue;
    if (holds_socket(pid, inodes)) return true;
  }
  return false;
}

namespace {

// Makes one request with no time limit of its own; the caller puts the deadline around it.
asio::awaitable<std::string> probe_once(std::uint16_t port, std::string path, std::string session) {
  detail::LoopbackExchange ex(nullptr, port);
  detail::HeaderList headers;
  headers.emplace_back("X-Vorel-Session", session);
  auto head = co_await ex.start("GET", path, headers, std::nullopt);
  if (!head) {
    if (head.error().kind == detail::ClientError::Kind::Connect)
      co_return "error sending request for url (" + ex.url(path) + ")";
    co_return head.error().text;
  }
  std::string body;
  for (;;) {
    auto chunk = co_await ex.next_chunk();
    if (!chunk) co_return std::string("error decoding response body");
    if (!*chunk) break;
    body += **chunk;
    // Checked after each piece, so an endless answer is dropped soon after it passes the limit.
    if (body.size() > kHealthBodyLimit) co_return std::string("error decoding response body");
  }
  auto v = json::parse(body);
  if (!v) co_return std::string("error decoding response body");
  // Either sign is enough: {"ok":false,"status":"ok"} is healthy, while {"ok":1} is not, because
  // the value must be a boolean.
  bool healthy = false;
  if (v->is_object()) {
    const json::Value* ok = v->find("ok");
    const json::Value* status = v->find("status");
    healthy = (ok && ok->is_bool() && ok->as_bool()) ||
              (status && status->is_string() && status->as_string() == "ok");
  }
  // Body and status must both agree. A 503 with {"ok":true} gives "health 503", and a 200 with
  // {"ok":false} gives "health 200".
  if (healthy && head->status >= 200 && head->status <= 299) co_return std::string();
  co_return "health " + std::to_string(head->status);
}

// A huge timeout would overflow the clock's range, so it is cut to a point one year short of the
// maximum. The year also covers the time that passes between the clock readings here.
Clock::time_point deadline_after(std::uint64_t ms) {
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(
      Clock::time_point::max() - Clock::now() - std::chrono::hours(24 * 365));
  if (ms >= static_cast<std::uint64_t>(room.count())) return Clock::now() + room;
  return Clock::now() + std::chrono::milliseconds(ms);
}

}  // namespace

asio::awaitable<std::string> probe_sidecar_health(std::uint16_t port, const std::string& path,
                                                  const std::string& session,
                                                  std::int32_t owner_group,
                                                  Clock::time_point deadline) {
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  // A group of zero or less means the owner is not known, and the check is skipped.
  if (owner_group > 0) {
    auto owned = listener_belongs_to_group(port, owner_group);
    // Nobody listens yet, which is normal during startup; it is worded like a failed connection
    // without trying one.
    if (!owned) co_return "error sending request for url (" + url + ")";
    if (!*owned) co_return "port " + std::to_string(port) + " is held by another process";
  }
  auto r = co_await runtime::with_deadline(probe_once(port, path, session), deadline);
  if (!r) co_return "error sending request for url (" + url + "): operation timed out";
  co_return *r;
}

asio::awaitable<StartupOutcome> wait_ready_or_exit(const SidecarProcess& process,
                                                   std::uint16_t port, const std::string& path,
                                                   const std::string& session,
                                                   std::uint64_t timeout_ms) {
  using namespace asio::experimental::awaitable_operators;
  // A process that is already gone is reported at once, so no answer on its port can pass for
  // readiness.
  if (auto done = process.current_exit()) {
    // Output can still be in the pipes after the exit; the short wait lets the tail include the
    // last lines, often the reason.
    co_await process.wait_output_finished(std::chrono::milliseconds(500));
    co_return Exited{*done, process.read_output_tail()};
  }
  const auto deadline = deadline_after(timeout_ms);
  const std::int32_t group = process.process_group();
  // Both lambdas are coroutines that use their captures after suspending, so they must stay named
  // locals that outlive the await below.
  auto healthy = [&]() -> asio::awaitable<StartupOutcome> {
    std::string last_error = "undefined";
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (;;) {
      // Tested before each probe: with a timeout of 0 no probe runs and the outcome carries
      // "undefined" as its last error.
      if (Clock::now() >= deadline) co_return HealthTimedOut{timeout_ms, last_error};
      std::string failure = co_await probe_sidecar_health(port, path, session, group, deadline);
      if (failure.empty()) co_return Healthy{};
      // A probe cut short by the deadline says less than the last one that
      // finished (an oversized or refused answer); that one is kept.
      if (!failure.ends_with(kProbeCutShort) || last_error == "undefined")
        last_error = std::move(failure);
      // The pause never runs past the deadline either.
      pause.expires_at(std::min(Clock::now() + std::chrono::milliseconds(100), deadline));
      co_await pause.async_wait(asio::use_awaitable);
    }
  };
  auto exited = [&]() -> asio::awaitable<StartupOutcome> {
    SidecarExit rec = co_await process.wait_exit();
    co_await process.wait_output_finished(std::chrono::milliseconds(500));
    co_return Exited{rec, process.read_output_tail()};
  };
  // The first side to finish wins and the other is cancelled, so polling stops when the process
  // dies.
  auto r = co_await runtime::serialized(healthy() || exited());
  // Both sides yield the same type, so the side that won is dropped; the outcome itself tells what
  // happened.
  co_return std::visit([](auto&& o) -> StartupOutcome { return std::move(o); }, std::move(r));
}

}  // namespace vorel::sidecar
