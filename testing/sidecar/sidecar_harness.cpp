// Test and benchmark harness: the real sidecar supervisor and transport,
// driven by one command per line on standard input, one JSON answer per
// line on standard output.
//
//   sidecar_harness --data DIR [--darwin] [--workers N]
//
// Plugins come from VOREL_PLUGINS_DIR (else DIR/plugins), sidecar logs and
// main.log go to DIR/logs, the compute record to DIR/engine-compute.json.
// Commands: start|restart <manifest json>, stop <id>, stop_all, snapshot,
// pid <id>, events, wait_events <n>, advance <ms>, retarget <id> <port>,
// request <id> <request json>, bench_get <id> <path> <n>, quit.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vorel/json/json.hpp"
#include "vorel/plugins/store.hpp"
#include "vorel/runtime/block_on.hpp"
#include "vorel/runtime/process.hpp"
#include "vorel/runtime/runtime.hpp"
#include "vorel/sidecar/gpu_fallback.hpp"
#include "vorel/sidecar/supervisor.hpp"
#include "vorel/sidecar/transport.hpp"
#include "vorel/storage/log_layer.hpp"
#include "vorel/storage/logger.hpp"

using namespace vorel;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// Guards events, which the supervisor's event callback appends to and the command loop reads.
std::mutex events_mu;
std::condition_variable events_cv;
// Grows for the whole run and is never cleared, so "events" answers the full history and
// "wait_events" counts from program start.
std::vector<json::Value> events;
// Total of all "advance" commands so far: 1000 followed by 500 gives 1500. Atomic because the
// supervisor's clock may read it on a runtime thread while the command loop adds to it.
std::atomic<std::int64_t> clock_offset_ms{0};

// Called from the command loop's thread alone, so answers cannot interleave. Compact JSON has no
// raw line breaks, which keeps one answer to one line, and the flush matters because the driver
// waits for it.
void reply(const json::Value& v) {
  std::string line = json::to_compact_string(v) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// ms is the time spent on the command; callers pass 0 when the input was rejected before anything
// ran.
json::Value error_value(const std::string& text, double ms) {
  json::Object o;
  o.insert("error", json::Value(text));
  o.insert("ms", json::Value(ms));
  return json::Value(std::move(o));
}

json::Value ok_value(double ms) {
  json::Object o;
  o.insert("ok", json::Value(true));
  o.insert("ms", json::Value(ms));
  return json::Value(std::move(o));
}

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Copies the list under events_mu, so turning it into text happens outside the lock. The caller
// must not hold events_mu.
json::Value events_value() {
  std::lock_guard lk(events_mu);
  json::Array a(events.begin(), events.end());
  return json::Value(std::move(a));
}

}  // namespace

int main(int argc, char** argv) {
  fs::path data;
  bool darwin = false;
  std::size_t workers = 2;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // A trailing --data without a value is ignored, which leaves data empty and ends in the usage
    // message with exit code 2.
    if (a == "--data" && i + 1 < argc) data = argv[++i];
    if (a == "--workers" && i + 1 < argc) workers = std::stoul(argv[++i]);
    if (a == "--darwin") darwin = true;
  }
  if (data.empty()) {
    std::fprintf(stderr, "usage: sidecar_harness --data DIR [--darwin]\n");
    return 2;
  }
  runtime::start_orphan_reaper();
  runtime::Runtime rt({.worker_threads = workers, .blocking_threads = 2});
  auto logger = std::make_shared<storage::Logger>(data, storage::LoggerOptions{false, 500});
  (void)storage::install_log_subscriber(std::make_shared<storage::LogLayer>(logger));

  // With --darwin the store, the supervisor configuration and the GPU fallback all get the same
  // darwin/arm64 target, although the program still runs on the present host.
  plugins::PlatformTarget platform =
      darwin ? plugins::PlatformTarget{"darwin", "arm64"} : plugins::current_platform_target();
  // The host facts are constants, a fixed CPU name and 8 * 2^30 for the memory figure, so results
  // do not vary with the machine.
  auto store = std::make_shared<sidecar::FileComputeStore>(
      data / "engine-compute.json", platform,
      sidecar::HostFacts{[] { return std::optional<std::string>("Test CPU"); },
                         [] { return std::uint64_t{8} << 30; }});
  sidecar::SupervisorConfig config;
  config.plugins_root = plugins::resolve_plugins_root(data);
  config.logs_dir = data / "logs";
  config.node_runtime = fs::path("/usr/bin/node");
  config.thread_count = [] { return 3u; };
  config.platform = platform;
  config.gpu_fallback = std::make_shared<sidecar::GpuFallback>(platform, store);
  // The supervisor gets real time plus the offset, so a test can move its clock forward without
  // waiting. The ms values in answers use the unshifted clock and stay true durations.
  auto supervisor = sidecar::SidecarSupervisor::create(config, rt.executor(), [] {
    return Clock::now() + std::chrono::milliseconds(clock_offset_ms.load());
  });
  supervisor->subscribe_sidecar_events(
      std::make_shared<std::function<void(const sidecar::SidecarLifecycleEvent&)>>(
          [](const sidecar::SidecarLifecycleEvent& e) {
            json::Object o;
            o.insert("id", json::Value(e.id));
            o.insert("kind", json::Value(sidecar::lifecycle_kind_name(e.kind)));
            // null means the event carries no CPU fallback information, which is different from
            // false.
            o.insert("cpu", e.cpu_fallback ? json::Value(*e.cpu_fallback) : json::Value(nullptr));
            {
              std::lock_guard lk(events_mu);
              events.emplace_back(std::move(o));
            }
            // Notified after the lock is released, so a woken "wait_events" does not run straight
            // into a held mutex.
            events_cv.notify_all();
          }));
  auto transport = std::make_shared<sidecar::SidecarTransport>(supervisor);

  std::string line;
  // Commands run strictly one after another, each answered before the next line is read. The end
  // of input stops the loop just as "quit" does.
  while (std::getline(std::cin, line)) {
    auto sp = line.find(' ');
    std::string cmd = line.substr(0, sp);
    // The npos case needs its own branch: npos + 1 wraps to 0, and a bare "stop" would otherwise
    // get its own name as the argument.
    std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
    const auto t0 = Clock::now();
    if (cmd == "quit") break;
    if (cmd == "start" || cmd == "restart") {
      auto v = json::parse(rest);
      // A parse failure is turned into the same result type as a manifest that does not convert,
      // so the one check below covers both.
      auto m = v ? json::from_value<plugins::SidecarManifest>(*v)
                 : std::expected<plugins::SidecarManifest, json::Error>(
                       std::unexpected(json::Error{"bad json"}));
      if (!m) {
        reply(error_value(m.error().text(), 0));
        continue;
      }
      // The result has two layers: the outer one fails when running the coroutine failed, the
      // inner one when the supervisor reports an error. The conditional creates just the coroutine
      // that was asked for.
      auto r = runtime::block_on(
          rt, cmd == "start" ? supervisor->start_sidecar(*m) : supervisor->restart_sidecar(*m));
      if (!r)
        reply(error_value(r.error().message, ms_since(t0)));
      else if (!*r) {
        auto v = error_value(r->error().text(), ms_since(t0));
        // A failed launch also carries the last output of the process, passed on as "tail"; other
        // errors have no such field.
        if (r->error().launch)
          v.as_object().insert("tail", json::Value(r->error().launch->output_tail));
        reply(v);
      } else {
        reply(ok_value(ms_since(t0)));
      }
    } else if (cmd == "stop") {
      (void)runtime::block_on(rt, supervisor->stop_sidecar_b(rest));
      reply(ok_value(ms_since(t0)));
    } else if (cmd == "stop_all") {
      (void)runtime::block_on(rt, supervisor->stop_all_sidecars());
      reply(ok_value(ms_since(t0)));
    } else if (cmd == "snapshot") {
      reply(sidecar::health_map_to_json(supervisor->sidecar_registry_snapshot()));
    } else if (cmd == "pid") {
      auto e = supervisor->find_sidecar(rest);
      json::Object o;
      if (e) {
        // pid, port and cpu are read under the entry's own lock so that they belong to the same
        // moment.
        std::lock_guard lk(e->mu);
        o.insert("pid", json::Value(e->running.process.pid()));
        o.insert("port", json::Value(static_cast<unsigned>(e->running.port)));
        o.insert("cpu", json::Value(e->running.cpu_fallback));
      } else {
        o.insert("pid", json::Value(nullptr));
      }
      reply(json::Value(std::move(o)));
    } else if (cmd == "events") {
      reply(events_value());
    } else if (cmd == "wait_events") {
      std::size_t n = std::stoul(rest);
      std::unique_lock lk(events_mu);
      // Waits for the total since start, not for n new events: with 3 already recorded,
      // "wait_events 3" returns at once. After 90 seconds it answers with whatever is there, so
      // the driver must check the length itself.
      events_cv.wait_for(lk, std::chrono::seconds(90), [&] { return events.size() >= n; });
      // events_value takes the same non-recursive mutex, so answering with the lock still held
      // would deadlock.
      lk.unlock();
      reply(events_value());
    } else if (cmd == "advance") {
      clock_offset_ms += std::stoll(rest);
      reply(ok_value(0));
    } else if (cmd == "retarget") {
      // Points a registered entry at another port (a peer such as nginx).
      auto sp2 = rest.find(' ');
      auto e = supervisor->find_sidecar(rest.substr(0, sp2));
      if (e) {
        std::lock_guard lk(e->mu);
        // Just the port in the entry changes; the process and its pid stay as they are. An unknown
        // id changes nothing and still answers "ok".
        e->running.port = static_cast<std::uint16_t>(std::stoul(rest.substr(sp2 + 1)));
      }
      reply(ok_value(0));
    } else if (cmd == "request") {
      auto sp2 = rest.find(' ');
      std::string id = rest.substr(0, sp2);
      auto v = json::parse(rest.substr(sp2 + 1));
      if (!v || !v->is_object()) {
        reply(error_value("bad request json", 0));
        continue;
      }
      sidecar::SidecarRequest req;
      req.method = v->find("method") ? v->find("method")->as_string() : "GET";
      req.path = v->find("path")->as_string();
      // Headers come as an array of [name, value] pairs, for example [["Range", "bytes=0-9"]], so
      // order and repeated names can be expressed.
      if (auto* h = v->find("headers"))
        for (const auto& pair : h->as_array())
          req.header(pair.as_array()[0].as_string(), pair.as_array()[1].as_string());
      if (auto* b = v->find("body")) req.body = b->as_string();
      // Timeout and size limit are set only when given; otherwise the defaults of SidecarRequest
      // stay in force.
      if (auto* t = v->find("timeoutMs"))
        req.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(t->to_double()));
      if (auto* m = v->find("max"))
        req.max_response_bytes = static_cast<std::uint64_t>(m->to_double());
      std::shared_ptr<sidecar::SidecarAbortFlag> flag;
      if (auto* a = v->find("abortAfterMs")) {
        flag = std::make_shared<sidecar::SidecarAbortFlag>();
        req.abort = flag;
        double after = a->to_double();
        // Zero or less sets the flag before the request is sent, which exercises a request that is
        // already aborted at its start.
        if (after <= 0) {
          flag->abort();
        } else {
          // The thread holds its own reference to the flag, so it can still set it after the
          // request has finished and this scope is gone.
          std::thread([flag, after] {
            std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(after));
            flag->abort();
          }).detach();
        }
      }
      // "stream": read the body piece by piece through the streaming form.
      const bool stream = v->find("stream") != nullptr;
      // Both forms give the same result type, so the answer below is built once. The lambda takes
      // everything as parameters because those are kept in the coroutine's frame, while captures
      // would vanish with the temporary lambda.
      auto r = runtime::block_on(
          rt, stream ? [](std::shared_ptr<sidecar::SidecarTransport> t, std::string id,
                          sidecar::SidecarRequest req)
                           -> boost::asio::awaitable<
                               std::expected<sidecar::SidecarResponse, sidecar::SidecarRequestError>> {
            auto s = co_await t->send_with_limits(std::move(id), std::move(req));
            if (!s) co_return std::unexpected(s.error());
            sidecar::SidecarResponse out;
            out.status = s->status();
            out.headers = s->headers();
            for (;;) {
              // Three outcomes: an error, an empty value at the end of the body, or a piece to
              // append. An error midway discards the pieces gathered so far.
              auto c = co_await s->next_chunk();
              if (!c) co_return std::unexpected(c.error());
              if (!*c) break;
              out.body += **c;
            }
            co_return out;
          }(transport, id, std::move(req))
                     : transport->send_buffered(id, std::move(req)));
      if (!r) {
        reply(error_value(r.error().message, ms_since(t0)));
      } else if (!*r) {
        reply(error_value(r->error().text(), ms_since(t0)));
      } else {
        json::Object o;
        o.insert("status", json::Value(static_cast<unsigned>((*r)->status)));
        json::Array hs;
        for (const auto& [k, val] : (*r)->headers) hs.emplace_back(json::Array{k, val});
        o.insert("headers", json::Value(std::move(hs)));
        o.insert("bodyBytes", json::Value((*r)->body.size()));
        // The text is included up to 65536 bytes. A larger body answers an empty string, and
        // bodyBytes, which holds the real size, tells that apart from a body that was empty.
        o.insert("body", json::Value((*r)->body.size() <= 65536 ? (*r)->body : std::string()));
        o.insert("ms", json::Value(ms_since(t0)));
        reply(json::Value(std::move(o)));
      }
    } else if (cmd == "bench_get") {
      // n sequential small GETs; answers the latencies in microseconds.
      std::istringstream in(rest);
      std::string id, path;
      int n = 0;
      in >> id >> path >> n;
      // All n requests run inside one coroutine, so the cost of entering block_on stays out of the
      // single latencies. A missing or unreadable count leaves n at 0 and answers an empty array.
      auto lat = runtime::block_on(
          rt,
          [](std::shared_ptr<sidecar::SidecarTransport> t, std::string id, std::string path,
             int n) -> boost::asio::awaitable<std::vector<double>> {
            std::vector<double> out;
            for (int i = 0; i < n; ++i) {
              sidecar::SidecarRequest req;
              req.method = "GET";
              req.path = path;
              auto s = Clock::now();
              auto r = co_await t->send_buffered(id, std::move(req));
              // Stops at the first failed request, so an array shorter than n shows a failure. The
              // response status is not looked at.
              if (!r) break;
              out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
            }
            co_return out;
          }(transport, id, path, n));
      json::Array a;
      // If the coroutine itself failed, the answer is an empty array, not an error object.
      if (lat)
        for (double d : *lat) a.emplace_back(d);
      reply(json::Value(std::move(a)));
    } else {
      // A blank line ends up here too, with an empty command name, so it also gets an answer.
      reply(error_value("unknown command " + cmd, 0));
    }
  }
  return 0;
}
