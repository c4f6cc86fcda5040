// A LAN pairing server on loopback for the system tests: the real listener,
// router and pairing service with loopback peers admitted, short limits from
// the command line, counting verbs under phone-list names, a test-only media
// bridge that maps track ids to files of a folder, and a line protocol on
// stdin/stdout that plays the desktop's part:
//   open                  -> {"uri":...}
//   decide <id> <0|1>     -> {"ok":...}
//   revoke <deviceId>     -> {"ok":...}
//   publish <topic> <n>   -> {"published":n} (all n before any stream reads one)
//   count <verb>          -> {"count":n}
//   stop                  -> {"stopMs":ms}   (then exits)
// Usage: vorel_pair_lan_test_server <data dir> <media dir> [key=value ...]
//   handshake_ms header_ms max_conn max_peer grace_ms

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "vorel/json/json.hpp"
#include "vorel/pair/channels.hpp"
#include "vorel/pair/lan_server.hpp"
#include "vorel/pair/service.hpp"
#include "vorel/pair/tls_identity.hpp"
#include "vorel/runtime/block_on.hpp"
#include "vorel/runtime/runtime.hpp"
#include "vorel/server/dispatch.hpp"
#include "vorel/storage/secret_store.hpp"

using namespace vorel;

namespace {

class MemoryStore final : public storage::SecretStore {
 public:
  bool is_available() override { return true; }
  std::expected<std::optional<std::string>, storage::SecretStoreError> get(std::string_view n) override {
    std::lock_guard lk(m_);
    auto it = v_.find(std::string(n));
    // A missing name is a success with an empty optional, which keeps "not stored yet" apart from
    // a store error.
    if (it == v_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  std::expected<void, storage::SecretStoreError> set(std::string_view n, std::string_view v) override {
    std::lock_guard lk(m_);
    v_[std::string(n)] = std::string(v);
    return {};
  }
  std::expected<void, storage::SecretStoreError> delete_secret(std::string_view n) override {
    std::lock_guard lk(m_);
    v_.erase(std::string(n));
    return {};
  }
  std::expected<bool, storage::SecretStoreError> has(std::string_view n) override {
    std::lock_guard lk(m_);
    return v_.count(std::string(n)) > 0;
  }

 private:
  std::mutex m_;
  std::map<std::string, std::string> v_;
};

// The runtime is held by reference and must outlive the bridge. The bus is held as a copy while
// main publishes on its own, so delivery relies on the copies sharing one channel.
class TestBridge final : public pair::LanCoreBridge {
 public:
  TestBridge(runtime::Runtime& rt, std::shared_ptr<server::VerbRegistry> reg, server::EventBus bus,
             std::filesystem::path media)
      : rt_(rt), reg_(std::move(reg)), bus_(std::move(bus)), media_(std::move(media)) {}
  boost::asio::awaitable<std::optional<server::VerbResult>> invoke(pair::LanCall call,
                                                                   json::Array args) override {
    server::CallContext ctx;
    ctx.channel = call.channel;
    ctx.device = call.device_id;
    auto ex = rt_.executor();
    auto aw = server::verb_registry_dispatch(ex, *reg_, std::move(ctx), std::move(args));
    co_return co_await std::move(aw);
  }
  server::EventSubscriber subscribe() override { return bus_.subscribe(); }
  boost::asio::awaitable<std::optional<std::filesystem::path>> media_path(std::string,
                                                                          std::string id) override {
    auto p = media_ / id;
    // The error_code overload makes a filesystem error count as "not there" instead of throwing
    // out of the coroutine.
    std::error_code ec;
    if (!std::filesystem::exists(p, ec)) co_return std::nullopt;
    co_return p;
  }

 private:
  runtime::Runtime& rt_;
  std::shared_ptr<server::VerbRegistry> reg_;
  server::EventBus bus_;
  std::filesystem::path media_;
};

// Verbs add to the counts on runtime threads while the count command reads them on the main
// thread.
std::mutex g_count_mutex;
std::map<std::string, int> g_counts;

// The call is counted before the delay, so the count command also sees calls that are still
// waiting. The lock's scope ends before co_await: the coroutine may resume on another thread, and
// a std::mutex must be unlocked by the thread that locked it.
void add_counter(server::VerbRegistry& reg, std::string name, int delay_ms) {
  (void)reg.register_verb(name, [name, delay_ms](server::CallContext ctx, json::Array args)
                                    -> boost::asio::awaitable<server::VerbResult> {
    int n;
    {
      std::lock_guard lk(g_count_mutex);
      n = ++g_counts[name];
    }
    // The timer suspends the coroutine, so a slow verb takes up no runtime thread while it waits.
    if (delay_ms > 0) {
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor,
                                  std::chrono::milliseconds(delay_ms));
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    json::Object o;
    o.insert("calls", n);
    o.insert("device", ctx.device.value_or(""));
    o.insert("args", json::Value(std::move(args)));
    co_return server::verb_ok(std::move(o));
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <data dir> <media dir> [key=value ...]\n", argv[0]);
    return 2;
  }
  std::map<std::string, long> opt{{"handshake_ms", 10000}, {"header_ms", 30000},
                                  {"max_conn", 64},        {"max_peer", 16},
                                  {"grace_ms", 500},       {"port", 0}};
  for (int i = 3; i < argc; ++i) {
    std::string a = argv[i];
    auto eq = a.find('=');
    // "max_conn=4" splits into max_conn and 4. Arguments without an equals sign are skipped,
    // unknown keys are stored but not read, and stol throws on a value that does not start with a
    // number.
    if (eq != std::string::npos) opt[a.substr(0, eq)] = std::stol(a.substr(eq + 1));
  }
  runtime::Runtime rt;
  std::filesystem::path data = argv[1];
  auto svc = pair::open_pair_service(data / "pairing", "Test Core", pair::system_pair_clock(),
                                     pair::os_pair_random());
  if (!svc) {
    std::fprintf(stderr, "%s\n", svc.error().text().c_str());
    return 1;
  }
  MemoryStore store;
  auto id = pair::ensure_pair_tls_identity(**svc, store);
  if (!id) {
    std::fprintf(stderr, "%s\n", id.error().text().c_str());
    return 1;
  }
  // Benchmarks serve the same key from nginx: the test program may write it out.
  if (const char* out = std::getenv("VOREL_TEST_PAIR_KEY_OUT")) {
    std::FILE* f = std::fopen(out, "w");
    if (f) {
      auto v = store.get(pair::kTlsKeySecret);
      std::fputs(v && *v ? (*v)->c_str() : "", f);
      std::fclose(f);
    }
  }
  auto reg = server::verb_registry_new();
  server::EventBus bus;
  add_counter(*reg, "library:list", 0);
  add_counter(*reg, "queue:enqueue", 300);
  // 5000 ms is longer than the default stop grace of 500 ms, so a stop can arrive while this call
  // is still running.
  add_counter(*reg, "text-assist:generate", 5000);
  add_counter(*reg, "window:close", 0);
  pair::LanServerConfig cfg;
  cfg.bind = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                            std::uint16_t(opt["port"]));
  cfg.allow_loopback = true;
  cfg.handshake_timeout = std::chrono::milliseconds(opt["handshake_ms"]);
  cfg.header_timeout = std::chrono::milliseconds(opt["header_ms"]);
  cfg.max_connections = std::size_t(opt["max_conn"]);
  cfg.max_per_peer = std::size_t(opt["max_peer"]);
  cfg.stop_grace = std::chrono::milliseconds(opt["grace_ms"]);
  auto bridge = std::make_shared<TestBridge>(rt, reg, bus, argv[2]);
  auto listener = pair::start_lan_listener(rt, cfg, *svc, *id, bridge);
  if (!listener) {
    std::fprintf(stderr, "%s\n", listener.error().text().c_str());
    return 1;
  }
  auto host = std::make_shared<pair::PairingHost>();
  host->service = *svc;
  host->fingerprint = id->fingerprint;
  // Loopback is not private, so links offer a private stand-in address; the
  // phone connects to 127.0.0.1 itself.
  host->addresses = {boost::asio::ip::make_address("10.77.0.1")};
  // With the default port 0 the system picks a free port, so the number has to come from the
  // running listener and not from the configuration.
  host->port = (*listener)->local_addr().port();
  std::printf("{\"port\":%u,\"fp\":\"%s\"}\n", unsigned(host->port), id->fingerprint.c_str());
  // Stdout to a pipe is fully buffered, so without the flush the driving program would wait for a
  // line that is still held in this process.
  std::fflush(stdout);

  auto verb = [&](std::string name, json::Array args) {
    auto r = runtime::block_on(rt, pair::dispatch_pair_channel(rt, host, name, std::move(args)));
    json::Object o;
    // Three layers are peeled off here: no outcome from block_on, or an empty optional inside it,
    // is answered as an unknown verb; after that the verb's own result is either data or an error.
    if (!r || !*r) {
      o.insert("ok", false);
      o.insert("error", "no such verb");
    } else if (**r) {
      o.insert("ok", true);
      o.insert("data", ***r);
    } else {
      o.insert("ok", false);
      o.insert("error", (*r)->error());
    }
    return json::to_compact_string(o);
  };

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    std::string out;
    if (cmd == "open") {
      out = verb("pair:open", {});
    } else if (cmd == "close") {
      out = verb("pair:close", {});
    } else if (cmd == "decide") {
      std::string pid;
      int allow = 0;
      in >> pid >> allow;
      // "decide abc 1" becomes the arguments ["abc", true]. If the second word is missing or is
      // not a number, allow is 0 and false is passed.
      json::Array a;
      a.emplace_back(pid);
      a.emplace_back(allow != 0);
      out = verb("pair:decide", std::move(a));
    } else if (cmd == "revoke") {
      std::string did;
      in >> did;
      json::Array a;
      a.emplace_back(did);
      out = verb("pair:revoke", std::move(a));
    } else if (cmd == "devices") {
      out = verb("pair:devices", {});
    } else if (cmd == "publish") {
      std::string topic;
      int n = 0;
      in >> topic >> n;
      // Every runtime thread is held while the events go out, so no stream drains the bus
      // in between: a stream sees exactly what stayed unread, lag included.
      const std::size_t threads = rt.worker_threads();
      std::mutex hold_mutex;
      std::condition_variable hold_cv;
      std::size_t held = 0;
      bool release = false;
      // Each posted handler blocks the thread it runs on, so one handler per worker thread
      // occupies them all.
      for (std::size_t t = 0; t < threads; ++t)
        boost::asio::post(rt.io(), [&] {
          std::unique_lock lk(hold_mutex);
          ++held;
          hold_cv.notify_all();
          hold_cv.wait(lk, [&] { return release; });
          --held;
          hold_cv.notify_all();
        });
      {
        std::unique_lock lk(hold_mutex);
        // Publishing before the last thread is held would let a stream on a free thread read the
        // early events.
        hold_cv.wait(lk, [&] { return held == threads; });
      }
      for (int i = 0; i < n; ++i) {
        json::Object p;
        p.insert("i", i);
        bus.publish(topic, std::move(p));
      }
      {
        std::unique_lock lk(hold_mutex);
        release = true;
        hold_cv.notify_all();
        // The handlers use this block's mutex, condition variable and counters by reference, so
        // the block must not be left until the last handler has counted itself out.
        hold_cv.wait(lk, [&] { return held == 0; });
      }
      out = "{\"published\":" + std::to_string(n) + "}";
    } else if (cmd == "count") {
      std::string v;
      in >> v;
      std::lock_guard lk(g_count_mutex);
      // operator[] creates a missing entry with 0, so a verb that was not called yet answers 0,
      // and so does an unknown name.
      out = "{\"count\":" + std::to_string(g_counts[v]) + "}";
    } else if (cmd == "stop") {
      auto t0 = std::chrono::steady_clock::now();
      (*listener)->stop();
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - t0)
                    .count();
      std::printf("{\"stopMs\":%lld}\n", (long long)ms);
      std::fflush(stdout);
      break;
    } else {
      out = "{\"error\":\"unknown command\"}";
    }
    std::printf("%s\n", out.c_str());
    std::fflush(stdout);
  }
  // The listener is dropped before the runtime is shut down, because its work runs there.
  listener->reset();
  rt.shutdown();
  return 0;
}
