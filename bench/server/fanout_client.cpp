// Fan-out load client: N events sockets on their own threads, each reading
// until the event with seq = expected - 1 arrives. Prints "ready" once all are
// connected, then one JSON line per socket: events received, lag frames,
// events reported missed, seconds from its first to its last event.
//
//   vorel_server_fanout_client <port> <token> <sockets> <expected>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {
// Opens several WebSocket connections to a server on the same machine, each on its own thread with
// its own io_context, and counts what arrives. Each thread writes only its own result, which main
// reads after joining, so no lock is needed. The shared counter rises once per finished handshake,
// and main waits for it to reach the full number before it announces readiness.
struct Result {
  std::uint64_t got = 0, lags = 0, missed = 0;
  double seconds = 0;
};

// Searches the text instead of parsing JSON: it reads the digits right after the first match, so
// the key must include its quotes and colon. A missing key gives 0, the same as a real 0.
std::uint64_t number_after(const std::string& s, const char* key) {
  auto p = s.find(key);
  if (p == std::string::npos) return 0;
  return std::strtoull(s.c_str() + p + std::char_traits<char>::length(key), nullptr, 10);
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: vorel_server_fanout_client <port> <token> <sockets> <expected>\n";
    return 2;
  }
  const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  const std::string token = argv[2];
  const int sockets = std::atoi(argv[3]);
  const std::uint64_t expected = std::strtoull(argv[4], nullptr, 10);

  // Sized in full before any thread starts, because the threads keep references to its elements.
  std::vector<Result> results(sockets);
  std::atomic<int> connected{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < sockets; ++i) {
    // i is copied because the loop goes on changing it; the rest is shared by reference and
    // outlives the joins.
    threads.emplace_back([&, i] {
      asio::io_context io;
      websocket::stream<asio::ip::tcp::socket> ws(io);
      ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
      // Has to be set before the handshake, as it edits the upgrade request. The token travels as
      // an offered subprotocol.
      ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
        req.set(beast::http::field::sec_websocket_protocol, "vorel.v1, vorel.bearer." + token);
      }));
      ws.handshake("127.0.0.1:" + std::to_string(port), "/v1/events");
      ++connected;
      Result& r = results[i];
      beast::flat_buffer buf;
      std::chrono::steady_clock::time_point first{}, last{};
      for (;;) {
        buf.clear();
        ws.read(buf);
        std::string frame = beast::buffers_to_string(buf.data());
        // Lag notices are only tallied; they neither move the times nor end the loop.
        if (frame.find("\"core:lagged\"") != std::string::npos) {
          ++r.lags;
          r.missed += number_after(frame, "\"missed\":");
          continue;
        }
        last = std::chrono::steady_clock::now();
        if (r.got++ == 0) first = last;
        // With expected = 1000 the loop ends at seq 999, even when earlier events were missed, so
        // got may be lower than expected.
        if (number_after(frame, "\"seq\":") == expected - 1) break;
      }
      r.seconds = std::chrono::duration<double>(last - first).count();
      beast::error_code ec;
      ws.close(websocket::close_code::normal, ec);
    });
  }
  while (connected.load() < sockets) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // endl flushes, so a program reading through a pipe sees the line at once.
  std::cout << "ready" << std::endl;
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    std::printf("{\"got\":%llu,\"lags\":%llu,\"missed\":%llu,\"seconds\":%.3f}\n",
                static_cast<unsigned long long>(r.got), static_cast<unsigned long long>(r.lags),
                static_cast<unsigned long long>(r.missed), r.seconds);
  }
  return 0;
}
