// ACE-Step driver figures, each beside its reference in the same run:
//  - WAV extraction: parse_ace_synth_answer on a 256 MiB multipart answer
//    (plus the one copy a take makes of the audio) against one memcpy of the
//    same bytes; the parse itself copies nothing.
//  - Stop: cancel_job while the take's result fetch is held by the server,
//    until wait_job answers the final state (median of 20).
// Prints the CPU model first. Usage: vorel_ace_bench

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_ace.hpp"
#include "vorel/engine_ace/driver.hpp"
#include "vorel/engine_ace/protocol.hpp"
#include "vorel/json/json.hpp"
#include "vorel/runtime/block_on.hpp"
#include "vorel/runtime/runtime.hpp"

using namespace vorel;
using namespace vorel::engine_ace;
using Clock = std::chrono::steady_clock;

namespace {

// The value starts two characters after the colon, past the colon itself and one space. A cpuinfo
// without a "model name" line gives "unknown".
std::string cpu_model() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  return "unknown";
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Fixed answers for what the driver asks of the program around it. Imports, provenance and prompts
// succeed at once without touching a disk, so no library work enters the stop figure. The
// transport is null because stop_latency gives the driver the scripted server's send function
// instead.
class Host final : public EngineLibraryHost {
 public:
  std::optional<InstalledAceEngine> installed_engine() override { return InstalledAceEngine{"tq.vorel.engine.acestep", "1"}; }
  std::optional<SidecarStatus> sidecar_status(const std::string&) override { return SidecarStatus{true, 1}; }
  std::shared_ptr<sidecar::SidecarTransport> sidecar_transport() override { return nullptr; }
  asio::awaitable<std::expected<std::string, std::string>> import_audio(AceImport) override { co_return "t"; }
  asio::awaitable<std::expected<void, std::string>> record_provenance(std::string, contract::GenerationRecord) override {
    co_return std::expected<void, std::string>{};
  }
  asio::awaitable<std::expected<void, std::string>> remember_prompt(std::string) override {
    co_return std::expected<void, std::string>{};
  }
};

void wav_extraction() {
  // 268,435,456 bytes of audio at 8 bytes a frame make 33,554,432 frames. The size fields written
  // below still fit in 32 bits with the header added.
  const std::uint32_t frames = (256u << 20) / 8;  // stereo float32: 8 bytes a frame
  std::string answer = "--ace-batch-boundary\r\nContent-Type: audio/wav\r\n\r\n";
  std::string head = fake::wav(0);
  // A float WAV header for `frames` stereo frames.
  auto put = [&](std::size_t at, std::uint32_t v) { std::memcpy(&head[at], &v, 4); };
  // Format tag 3 is IEEE float in a WAV header. The tag, the channel count, the block size and the
  // bit depth are 16-bit little-endian fields whose values fit in the low byte, so one byte is
  // written for each.
  head[20] = 3;
  head[22] = 2;
  put(24, 48000);
  // Byte rate is sample rate times block size: 48000 * 8 = 384000.
  put(28, 48000 * 8);
  head[32] = 8;
  head[34] = 32;
  // The RIFF size leaves out the first 8 bytes of the file, so a 44-byte header counts as 36 here,
  // while the data size at offset 40 counts the samples alone.
  put(4, 36 + frames * 8);
  put(40, frames * 8);
  answer += head;
  answer.resize(answer.size() + std::size_t(frames) * 8, '\x01');
  answer += "\r\n--ace-batch-boundary--\r\n";
  // Filled with zeros on creation, so its pages are already present and the reference memcpy pays
  // no page faults.
  std::vector<char> dest(answer.size());
  std::vector<double> parse, take, copy, fresh;
  for (int i = 0; i < 7; ++i) {
    auto t0 = Clock::now();
    std::memcpy(dest.data(), answer.data(), answer.size());
    copy.push_back(ms_since(t0));
    t0 = Clock::now();
    {
      // The vector zero-fills itself before the memcpy, and the closing brace frees it before the
      // clock is read. This figure therefore includes allocation, first touch, the copy and the
      // release.
      std::vector<std::uint8_t> buffer(answer.size());  // a new buffer, first touched here
      std::memcpy(buffer.data(), answer.data(), answer.size());
    }
    fresh.push_back(ms_since(t0));
    t0 = Clock::now();
    auto a = parse_ace_synth_answer(answer);
    parse.push_back(ms_since(t0));
    if (!a) {
      std::printf("parse failed: %s\n", a.error().message.c_str());
      return;
    }
    t0 = Clock::now();
    // Parsed a second time so that this figure spans the whole path of a take: parse, allocate,
    // copy. The same answer has just parsed without error, so the result is used unchecked. The
    // audio vector is freed after the time is taken.
    auto a2 = parse_ace_synth_answer(answer);
    std::vector<std::uint8_t> audio(a2->length);  // as the take copies it
    std::memcpy(audio.data(), answer.data() + a2->offset, a2->length);
    take.push_back(ms_since(t0));
    // The part must be the 44-byte header plus the samples, 268,435,500 bytes, with no boundary or
    // part header counted in.
    if (audio.size() != std::size_t(frames) * 8 + 44) std::printf("wrong length\n");
  }
  double m_copy = median(copy), m_parse = median(parse), m_take = median(take), m_fresh = median(fresh);
  std::printf("wav extraction, %zu-byte answer (median of 7):\n", answer.size());
  std::printf("  memcpy of the answer          %8.2f ms (reference)\n", m_copy);
  std::printf("  parse_ace_synth_answer        %8.2f ms  = %.3fx the copy, 0 copies of the audio\n", m_parse,
              m_parse / m_copy);
  std::printf("  parse + the take's one copy   %8.2f ms  = %.3fx the copy, 1 copy of the audio\n", m_take,
              m_take / m_copy);
  std::printf("  memcpy into a new buffer      %8.2f ms (reference for the take's copy: fresh pages)\n", m_fresh);
  std::printf("  goal: parse at most 2x the copy -> %s\n", m_parse <= 2 * m_copy ? "met" : "NOT met");
}

// Runs 20 takes one after another on one driver and one server. Each take is started, caught while
// its result fetch is pending, then cancelled and waited for; only the cancel and the wait are
// timed.
void stop_latency() {
  runtime::Runtime rt{runtime::RuntimeOptions{2, 2, 1}};
  fake::Server server;
  // Set before the first take, so that each fetch stays open and there is a request in flight to
  // stop.
  server.hold_synth_result = true;
  AceDriverOptions o;
  o.send = server.send();
  // A short poll brings each take to its result fetch quickly; that phase is outside the timed
  // span.
  o.poll_interval_ms = 5;
  auto driver = AceDriver::create(std::make_shared<Host>(), rt.executor(), o);
  // The outer star unwraps block_on's result. What remains still carries the driver's own outcome
  // and is unwrapped at start_take; the one prepared request serves all the takes.
  auto request = *runtime::block_on(
      rt, driver->prepare_request(*contract::read_generate_request(
              *json::parse(R"({"prompt":"song","durationSec":4,"preset":"turbo-validated"})"))));
  std::vector<double> times;
  for (int i = 0; i < 20; ++i) {
    auto id = driver->start_take(*request, std::nullopt);
    if (!id) {
      std::printf("start failed: %s\n", id.error().c_str());
      return;
    }
    std::size_t seen = 0;
    // The server's request log runs on across takes, so the count to wait for grows with i: the
    // third take (i = 2) goes on once three result fetches are in the log. The count restarts from
    // zero at each look because the whole log is read again.
    while (seen < std::size_t(i + 1)) {
      seen = 0;
      for (const auto& l : server.requests()) seen += l == "GET /job?id=77&result=1";
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // A fetch is logged before it has settled into the hold; these 5 ms let the cancel land in the
    // middle of it.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto t0 = Clock::now();
    // The driver and the id are passed as parameters, not captured: parameters are copied into the
    // coroutine frame, while captures would live in the temporary lambda object.
    auto end = runtime::block_on(rt, [](std::shared_ptr<AceDriver> d, std::string id) -> asio::awaitable<bool> {
      co_await d->cancel_job(id);
      auto s = co_await d->wait_job(id);
      // Only an end with the code job_cancelled counts; a take that finished or failed in another
      // way is reported below, though its time is kept.
      co_return s && s->error && s->error->code == "job_cancelled";
    }(driver, *id));
    times.push_back(ms_since(t0));
    if (!end || !*end) std::printf("take %d did not end as cancelled\n", i);
  }
  // Sorted in place so that back() is the slowest take.
  std::sort(times.begin(), times.end());
  std::printf("stop while a result fetch is held (20 takes): median %.2f ms, max %.2f ms\n", median(times),
              times.back());
  std::printf("  goal: median under 50 ms -> %s\n", median(times) < 50 ? "met" : "NOT met");
  std::printf("  (the scripted server answers an abort within its 2 ms hold step; loopback HTTP not included)\n");
}

}  // namespace

// Missed goals and failed takes show in the printed text; the exit status does not carry them.
int main() {
  std::printf("CPU: %s\n", cpu_model().c_str());
  wav_extraction();
  stop_latency();
  return 0;
}
