// The program as built, with the engine-v2 job client's clock under the
// test's control, and two verbs only this build has:
//   "test:engine-clock" [ms]  moves the job client's clock ahead by ms, so
//                             the 20-minute poll deadline and the 30 s live
//                             descriptor reuse can be crossed at once;
//   "test:engine-bench" [request, n]  runs n takes of the request straight
//                             through the selected engine's driver, one after
//                             the other, then n library imports of a take of
//                             the same size, and answers
//                             {takes: [µs start_take..done], imports: [µs]}.
// Its job client also waits longer for a cancel (see main).
// Everything else (plugin folder, supervisor, queue, library) is the
// program's own.

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "vorel/contract/job_state.hpp"
#include "vorel/engine/registry.hpp"
#include "vorel/engine_v2/driver.hpp"
#include "vorel/host/app.hpp"
#include "vorel/host/engine_library.hpp"
#include "vorel/host/queue_host.hpp"
#include "vorel/media/wav.hpp"

namespace {

using vorel::json::Array;
using vorel::json::Value;
using vorel::server::CallContext;
using vorel::server::VerbResult;
namespace asio = boost::asio;

std::atomic<std::uint64_t> g_clock_ahead_ms{0};

std::uint64_t test_clock_ms() {
  return vorel::engine_v2::system_clock_ms() + g_clock_ahead_ms.load();
}

std::uint64_t micros_since(std::chrono::steady_clock::time_point t0) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0)
          .count());
}

// A mono 16-bit 8 kHz tone of `seconds`, as the stand-in engine writes.
std::vector<std::uint8_t> tone_wav(double seconds) {
  const std::uint32_t rate = 8000;
  const auto frames = static_cast<std::uint32_t>(std::lround(seconds * rate));
  std::vector<std::uint8_t> out;
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  auto u16 = [&](std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  auto tag = [&](const char* t) { out.insert(out.end(), t, t + 4); };
  tag("RIFF");
  u32(36 + frames * 2);
  tag("WAVE");
  tag("fmt ");
  u32(16);
  u16(1);
  u16(1);
  u32(rate);
  u32(rate * 2);
  u16(2);
  u16(16);
  tag("data");
  u32(frames * 2);
  for (std::uint32_t i = 0; i < frames; ++i)
    u16(static_cast<std::uint16_t>(
        static_cast<std::int16_t>(3000 * std::sin(2 * M_PI * 440 * i / rate))));
  return out;
}

asio::awaitable<VerbResult> bench(std::shared_ptr<vorel::host::CoreHost> host,
                                  std::shared_ptr<vorel::library::LibraryService> library, Array args) {
  if (args.size() != 2 || args[1].kind() != vorel::json::Kind::U64)
    co_return vorel::server::verb_err("test:engine-bench needs a request and a count");
  auto registry = std::dynamic_pointer_cast<vorel::engine::EngineRegistry>(host->queue->provider());
  if (!registry) co_return vorel::server::verb_err("no engine registry");
  auto engine = registry->resolve_engine_for_operation();
  if (!engine) co_return vorel::server::verb_err("no engine installed");
  auto driver = registry->driver_for_engine(*engine);
  auto request = vorel::engine_api::generate_request_from_value(args[0]);
  if (!request) co_return vorel::server::verb_err(request.error());
  auto prepared = co_await driver->prepare_request(*request);
  if (!prepared) co_return vorel::server::verb_err(prepared.error());
  const std::uint64_t n = args[1].as_u64();

  Array takes;
  for (std::uint64_t i = 0; i < n; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto id = driver->start_take(*prepared, std::nullopt);
    if (!id) co_return vorel::server::verb_err(id.error());
    auto state = co_await driver->wait_job(*id);
    const auto us = micros_since(t0);
    if (!state || state->status != vorel::contract::JobStatus::Done) {
      std::string why = state && state->error ? state->error->message : std::string("no state");
      co_return vorel::server::verb_err("take " + std::to_string(i) + " did not end done: " + why);
    }
    takes.push_back(Value(us));
  }

  // The library side of a take, timed on its own: import, then the record,
  // then the prompt, as the driver's hand-off does them.
  Array imports;
  const auto audio = tone_wav(prepared->duration_sec);
  auto facts = vorel::media::parse_wav_facts(audio);
  if (!facts) co_return vorel::server::verb_err("bench WAV does not parse");
  for (std::uint64_t i = 0; i < n; ++i) {
    vorel::host::GeneratedTake take{audio, *prepared, *facts, engine->id, engine->version,
                                    "bench-" + std::to_string(i)};
    const auto t0 = std::chrono::steady_clock::now();
    auto track = co_await vorel::host::import_generated_track(library, std::move(take));
    if (!track) co_return vorel::server::verb_err("import: " + track.error());
    vorel::contract::GenerationRecord record;
    record.job_id = "bench-" + std::to_string(i);
    record.request = *prepared;
    record.started_at = record.finished_at = static_cast<std::int64_t>(test_clock_ms());
    record.engine = vorel::contract::GenerationRecordEngine{engine->id, engine->version};
    auto recorded = co_await vorel::host::record_generation(library, *track, std::move(record));
    if (!recorded) co_return vorel::server::verb_err("record: " + recorded.error());
    (void)co_await vorel::host::remember_prompt(library, prepared->prompt);
    imports.push_back(Value(micros_since(t0)));
  }
  co_return vorel::server::verb_ok(Value(vorel::json::Object{{"takes", Value(std::move(takes))},
                                                             {"imports", Value(std::move(imports))}}));
}

}  // namespace

int main(int argc, char** argv) {
  vorel::host::AppOptions options;
  options.core_hooks.engine_driver_tweak = [](vorel::engine_v2::DriverOptions& o) {
    o.settings.clock = test_clock_ms;
    // A stop during a held job post waits this long for the engine's answer:
    // longer than any stall of a loaded machine between the stop and it.
    o.settings.cancel_timeout = std::chrono::minutes(2);
  };
  options.core_hooks.extra_verbs = [](vorel::host::VerbRegistrar& verbs,
                                      const vorel::host::Wiring& wiring)
      -> std::expected<void, std::string> {
    auto moved = verbs.add("test:engine-clock",
                           [](CallContext, Array args) -> asio::awaitable<VerbResult> {
                             if (args.size() != 1 || args[0].kind() != vorel::json::Kind::U64)
                               co_return vorel::server::verb_err("test:engine-clock needs ms");
                             g_clock_ahead_ms += args[0].as_u64();
                             co_return vorel::server::verb_ok();
                           });
    if (!moved) return moved;
    auto host = wiring.host;
    auto library = wiring.library.library;
    return verbs.add("test:engine-bench", [host, library](CallContext, Array args) {
      return bench(host, library, std::move(args));
    });
  };
  return vorel::host::process_main(argc, argv, options);
}
