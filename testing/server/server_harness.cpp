// A real Core server for the system tests and the benchmark: a registry with a
// few test verbs, one JSON line on stdout ({"url","token","port","shellSecret"}),
// then serving until SIGTERM or SIGINT.
//
//   vorel_server_harness [--origin O]... [--no-shell] [--event-send-timeout-ms N]
//                        [--event-idle-timeout-ms N] [--unauthenticated-idle-timeout-ms N]
//                        [--bind ADDR] [--threads N] [--head-timeout-ms N]
//                        [--body-idle-timeout-ms N] [--body-total-timeout-ms N]
//                        [--keep-alive-timeout-ms N] [--stop-grace-ms N]
//                        [--max-connections N] [--max-event-sockets N]

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "vorel/json/json.hpp"
#include "vorel/runtime/runtime.hpp"
#include "vorel/server/server.hpp"
#include "vorel/server/verb_args.hpp"
#include "vorel/storage/log_layer.hpp"

namespace asio = boost::asio;
using namespace vorel;
using namespace vorel::server;

namespace {

// The routes' tests need one channel that is granted: the folder picker is,
// with its real spec; every completion answers "not ported".
class PickerOnlyChannels final : public GestureChannels {
 public:
  // The result is either a PendingGesture, which grants the gesture, or a plain JSON refusal for
  // every channel but the folder picker.
  asio::awaitable<GestureBeginOutcome> begin(ShellSessionContext, std::string channel,
                                             json::Array) override {
    if (channel == "storage:choose-location") {
      json::Object spec;
      spec.push_back("title", "Choose the folder for Vorel data");
      spec.push_back("button", "Use this folder");
      spec.push_back("filters", json::Array{});
      spec.push_back("mayCreate", true);
      // The JSON spec describes the dialog, while the payload and the kind are typed values that
      // travel beside it.
      co_return PendingGesture{json::Value(std::move(spec)),
                               gesture_payload::ChooseStorageLocation{}, GestureKind::PickFolder};
    }
    co_return not_ported(channel);
  }
  // Even the granted channel is refused at this stage, so a test can follow a gesture through
  // begin and claim but gets ok false at the end.
  asio::awaitable<json::Value> finish(ShellSessionContext, ClaimedGesture gesture,
                                      json::Value) override {
    co_return not_ported(gesture.channel);
  }

 private:
  // Both refusals share the code "not_ported" and differ in their text: library channels get a
  // fixed sentence, the others one that starts with the channel name.
  static json::Value not_ported(const std::string& channel) {
    if (channel.starts_with("library:")) {
      return json::Value(json::Object{{"ok", false},
                                      {"error", "the library is not wired in this Core"},
                                      {"code", "not_ported"}});
    }
    return json::Value(
        json::Object{{"ok", false},
                     {"error", channel + ": Core's half of this gesture is not ported yet"},
                     {"code", "not_ported"}});
  }
};

// The whole argument list comes back as an array, so a single argument "a" is answered as ["a"].
asio::awaitable<VerbResult> echo(CallContext, json::Array args) {
  co_return verb_ok(json::Value(std::move(args)));
}

// Reports failure through the returned result, where the next verb leaves by an exception. The two
// reach the server by different paths.
asio::awaitable<VerbResult> fail(CallContext, json::Array) {
  co_return verb_err("it failed");
}

asio::awaitable<VerbResult> throws(CallContext, json::Array) {
  throw std::runtime_error("test verb threw on purpose");
  // Never reached, but it makes this function a coroutine. Without it the exception would be
  // thrown by the call itself instead of when the result is awaited.
  co_return verb_ok();
}

asio::awaitable<VerbResult> context(CallContext ctx, json::Array) {
  json::Object o;
  o.push_back("channel", ctx.channel);
  // A call without an origin gives null here, so the member is always present.
  o.push_back("origin", ctx.origin ? json::Value(*ctx.origin) : json::Value());
  co_return verb_ok(json::Value(std::move(o)));
}

asio::awaitable<VerbResult> sleep_ms(CallContext, json::Array args) {
  const json::Value& ms = arg_at(args, 0);
  // The timer uses the coroutine's own executor. The wait suspends the call without blocking a
  // thread, so other calls can run meanwhile.
  asio::steady_timer t(co_await asio::this_coro::executor);
  // An argument that is not a number counts as 0, and a fraction is cut off: 2.9 waits 2 ms.
  t.expires_after(
      std::chrono::milliseconds(ms.is_number() ? static_cast<long>(ms.to_double()) : 0));
  co_await t.async_wait(asio::use_awaitable);
  co_return verb_ok("slept");
}

// Log lines go to stderr, one JSON object per line (stdout carries only the
// start line).
class StderrLog final : public storage::LogSubscriber {
 public:
  bool enabled(storage::EventLevel level, std::string_view target) const override {
    return storage::log_level_rank(level, target).has_value();
  }
  void on_event(const storage::LogEvent& event) override {
    // The same ranking as in enabled decides again here, because the rank is also needed to render
    // the line.
    auto rank = storage::log_level_rank(event.level, event.target);
    if (!rank) return;
    storage::LogVisitor v;
    if (event.message) v.record_str("message", *event.message);
    for (const auto& f : event.fields) v.record_field(f.name, f.value);
    std::string line =
        storage::Logger::render_line(storage::Logger::utc_timestamp(), *rank, v.message, v.fields);
    line += '\n';
    // The line and its break go out in one fwrite. Stdio locks the stream for each call, so lines
    // logged by different threads do not mix.
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
};

}  // namespace

int main(int argc, char** argv) {
  CoreServerConfig config = core_server_config_default();
  bool with_shell = true;
  std::size_t threads = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the option's value and moves the loop index past it. For "--threads 4" at i = 1 it
    // returns argv[2] and leaves i at 2, so the loop goes on at 3. The value is taken as it
    // stands, even if it starts with dashes.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "missing value after " << a << "\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--origin") {
      // Repeated origins add up, on top of those in the default configuration. For the options
      // that take a number or an address, the last one given wins.
      config.allowed_origins.push_back(next());
    } else if (a == "--no-shell") {
      with_shell = false;
    } else if (a == "--event-send-timeout-ms") {
      config.event_send_timeout = std::chrono::milliseconds(std::stol(next()));
    } else if (a == "--event-idle-timeout-ms") {
      config.event_idle_timeout = std::chrono::milliseconds(std::stol(next()));
    } else if (a == "--unauthenticated-idle-timeout-ms") {
      config.unauthenticated_idle_timeout = std::chrono::milliseconds(std::stol(next()));
    } else if (a == "--bind") {
      config.bind = asio::ip::make_address(next());
    } else if (a == "--threads") {
      threads = std::stoul(next());
    } else if (a == "--head-timeout-ms") {
      config.head_timeout = std::chrono::milliseconds(std::stol(next()));
    } else if (a == "--body-idle-timeout-ms") {
      config.body_idle_timeout = std::chrono::milliseconds(std::stol(next()));
    } else if (a == "--body-total-timeout-ms") {
      config.body_total_timeout = std::chrono::milliseconds(std::stol(next()));
    } else if (a == "--keep-alive-timeout-ms") {
      config.keep_alive_timeout = std::chrono::milliseconds(std::stol(next()));
    } else if (a == "--stop-grace-ms") {
      config.stop_grace = std::chrono::milliseconds(std::stol(next()));
    } else if (a == "--max-connections") {
      config.max_connections = std::stoul(next());
    } else if (a == "--max-event-sockets") {
      config.max_event_sockets = std::stoul(next());
    } else {
      std::cerr << "unknown option " << a << "\n";
      return 2;
    }
  }

  // Signals are taken by sigwait below, never by a runtime thread.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // This has to come before the runtime is created, since new threads inherit the signal mask. A
  // thread started earlier could receive SIGTERM with its default action, which would end the
  // process before join.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  (void)storage::install_log_subscriber(std::make_shared<StderrLog>());
  // Declared before the server's handle, so it is destroyed after it.
  runtime::Runtime rt(runtime::RuntimeOptions{threads, 0});
  auto registry = verb_registry_new();
  // The verbs below capture the bus by value, and the server gets it too; published events reach
  // the sockets only if these copies share their subscribers. The coroutines read the bus through
  // their closure, so a registered verb must outlive its running calls.
  EventBus bus;
  (void)registry->register_verb("test:echo", echo);
  (void)registry->register_verb("test:fail", fail);
  (void)registry->register_verb("test:throw", throws);
  (void)registry->register_verb("test:context", context);
  (void)registry->register_verb("test:sleep", sleep_ms);
  // [count, padBytes, topic]: publishes count events {"seq":i,"pad":"..."}.
  (void)registry->register_verb(
      "test:publish", [bus](CallContext, json::Array args) -> asio::awaitable<VerbResult> {
        const json::Value& c = arg_at(args, 0);
        const json::Value& p = arg_at(args, 1);
        const json::Value& t = arg_at(args, 2);
        // Without usable arguments one event without padding goes to "test:event". With [3, 10,
        // "a"], three events numbered 0 to 2 go to "a", each with ten x's.
        std::uint64_t count = c.is_number() ? static_cast<std::uint64_t>(c.to_double()) : 1;
        std::size_t pad = p.is_number() ? static_cast<std::size_t>(p.to_double()) : 0;
        std::string topic = t.is_string() ? t.as_string() : "test:event";
        std::size_t receivers = 0;
        // Nothing is awaited in this loop, so the events go out as one burst without giving up the
        // thread.
        for (std::uint64_t i = 0; i < count; ++i) {
          json::Object o;
          o.push_back("seq", json::Value::from_u64(i));
          if (pad) o.push_back("pad", std::string(pad, 'x'));
          // Only the value from the last publish is kept, so the answer does not add up receivers
          // over the burst. A count of 0 leaves it at 0.
          receivers = bus.publish(topic, json::Value(std::move(o)));
        }
        json::Object r;
        r.push_back("published", json::Value::from_u64(count));
        r.push_back("receivers", json::Value::from_u64(receivers));
        co_return verb_ok(json::Value(std::move(r)));
      });
  // [perSecond, seconds]: publishes at a steady rate, in 1 ms ticks.
  (void)registry->register_verb(
      "test:publish-paced", [bus](CallContext, json::Array args) -> asio::awaitable<VerbResult> {
        const json::Value& r = arg_at(args, 0);
        const json::Value& d = arg_at(args, 1);
        double rate = r.is_number() ? r.to_double() : 1000;
        double seconds = d.is_number() ? d.to_double() : 1;
        // Fractions are dropped: 2.5 per second for one second gives 2 events. A total of 0 skips
        // the loop and answers 0.
        auto total = static_cast<std::uint64_t>(rate * seconds);
        asio::steady_timer timer(co_await asio::this_coro::executor);
        auto start = std::chrono::steady_clock::now();
        std::uint64_t sent = 0;
        for (std::uint64_t tick = 1; sent < total; ++tick) {
          // Deadlines are counted from the start, not from the last wake-up, so small delays do
          // not add up. When the loop is behind, the deadline has already passed and the wait ends
          // at once.
          timer.expires_at(start + std::chrono::milliseconds(tick));
          co_await timer.async_wait(asio::use_awaitable);
          double elapsed =
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
          // The number due comes from the time really elapsed, not from the tick. At 3000 per
          // second, 4 events are due after 1.5 ms and 7 after 2.5 ms, so the second step sends 3.
          // At low rates many ticks send nothing, and the cap keeps a late wake-up from passing
          // the total.
          auto due = std::min(total, static_cast<std::uint64_t>(elapsed * rate));
          for (; sent < due; ++sent) {
            json::Object o;
            o.push_back("seq", json::Value::from_u64(sent));
            bus.publish("bench:tick", json::Value(std::move(o)));
          }
        }
        co_return verb_ok(json::Value::from_u64(sent));
      });
  (void)registry->register_verb("test:subscribers",
                                [bus](CallContext, json::Array) -> asio::awaitable<VerbResult> {
                                  co_return verb_ok(json::Value::from_u64(bus.subscriber_count()));
                                });

  std::optional<ShellRoutesConfig> shell;
  std::string secret;
  if (with_shell) {
    secret = make_shell_secret();
    // The routes get the same secret that is printed on the start line, which is how the test
    // client learns it. With --no-shell the optional stays empty.
    shell = ShellRoutesConfig{secret, nullptr, std::make_shared<PickerOnlyChannels>(), {}};
  }
  auto started = start_core_server(rt, config, registry, bus, shell);
  if (!started) {
    // On failure stdout stays empty and the reason goes to stderr, so a start line means the
    // server did start.
    std::cerr << "vorel: " << started.error().text() << "\n";
    return 1;
  }
  auto& handle = **started;
  json::Object line;
  line.push_back("url", handle.base_url());
  line.push_back("token", handle.token());
  line.push_back("port", json::Value::from_u64(handle.port()));
  line.push_back("shellSecret", with_shell ? json::Value(secret) : json::Value());
  // std::endl flushes. A pipe is normally buffered in full, and since the process now blocks in
  // sigwait, the reader could otherwise wait forever for this line.
  std::cout << json::to_compact_string(json::Value(std::move(line))) << std::endl;

  int sig = 0;
  // A signal that arrived during startup was held pending by the mask, so it is taken here at once
  // and not lost.
  sigwait(&set, &sig);
  // The exit code carries the outcome: 0 after a successful join, 1 with the error text on stderr
  // otherwise.
  auto joined = handle.join();
  if (!joined) {
    std::cerr << "vorel: " << joined.error().text() << "\n";
    return 1;
  }
  return 0;
}
