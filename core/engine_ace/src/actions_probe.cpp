/*
 * Checks whether the installed engine can extend a track: it builds a six-second test WAV, posts
 * it to /synth with a repaint region that starts where the audio ends, polls the server job and
 * judges the length of what comes back. The verdict and both audio files go to disk through the
 * store, and a later read reports the media as available only while both files still exist. Two
 * process-wide flags under one mutex keep a probe and an adapter proof from using the engine
 * together. One deadline covers the submission and the polling; a cancel has a limit of its own.
 */
#include "vorel/engine_ace/actions_probe.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <set>

#include "vorel/engine_ace/evidence.hpp"
#include "vorel/engine_ace/protocol.hpp"
#include "vorel/json/json.hpp"
#include "vorel/runtime/blocking.hpp"
#include "vorel/storage/atomic_async.hpp"
#include "vorel/storage/store_file.hpp"

namespace vorel::engine_ace {

namespace fs = std::filesystem;

// The folder and the two file names are spelled again in record_actions_probe, which writes the
// files. Change both places together, or the stored evidence will report its media as missing.
fs::path actions_probe_media_path(const fs::path& root, ProbeMediaKind kind) {
  return root / "engine-actions-probe" / (kind == ProbeMediaKind::Source ? "source.wav" : "result.wav");
}

fs::path actions_probe_record_path(const fs::path& root) { return root / "engine-actions-probe.json"; }

namespace {

// Writes the low byte first, as WAV headers and samples need. The caller must have sized the
// string already, since nothing is appended here.
void put_u16(std::string& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<char>(v & 0xff);
  out[at + 1] = static_cast<char>(v >> 8);
}
// Little-endian too: 48,000 is 0x0000BB80 and is written as the bytes 80 BB 00 00.
void put_u32(std::string& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

}  // namespace

// Builds 288,000 frames at 48,000 per second, which is 6 seconds of 16-bit stereo. At 4 bytes a
// frame that is 1,152,000 bytes of samples after a 44-byte header.
std::string probe_source_wav() {
  constexpr std::uint32_t kFrames = 288'000, kData = kFrames * 4;
  std::string out(44 + kData, '\0');
  out.replace(0, 4, "RIFF");
  // The RIFF size leaves out its own first 8 bytes, so it is the remaining 36 header bytes plus
  // the samples.
  put_u32(out, 4, 36 + kData);
  out.replace(8, 8, "WAVEfmt ");
  put_u32(out, 16, 16);
  put_u16(out, 20, 1);
  put_u16(out, 22, 2);
  put_u32(out, 24, 48'000);
  // Bytes per second: 48,000 frames times the 4-byte frame size written at offset 32. These fields
  // must change together with the rate, channels or sample width.
  put_u32(out, 28, 192'000);
  put_u16(out, 32, 4);
  put_u16(out, 34, 16);
  out.replace(36, 4, "data");
  put_u32(out, 40, kData);
  static constexpr double kFreq[4] = {220.0, 261.63, 329.63, 440.0};
  const double pi = std::acos(-1.0);
  for (std::uint32_t i = 0; i < kFrames; ++i) {
    // Each note lasts 24,000 frames, half a second, and the four pitches repeat three times. Frame
    // 100,000 falls in note 4, which wraps to index 0 and 220 Hz.
    double freq = kFreq[(i / 24'000) % 4];
    double pos = static_cast<double>(i % 24'000) / 24'000.0;
    // The attack climbs from 0 to 1 over the first twelfth of a note (2,000 frames), so each note
    // starts from silence; the decay falls from 1 towards 0.3 by its end.
    double attack = std::min(12.0 * pos, 1.0);
    double decay = 1.0 - 0.7 * pos;
    double envelope = decay * attack;
    double t = static_cast<double>(i) / 48'000.0;
    // Left to right, as the reference formula reads.
    double x = std::floor(std::sin(2.0 * pi * freq * t) * envelope * 0.5 * 32'767.0 + 0.5);
    // A float outside the int16 range must not reach the cast below. At half amplitude the samples
    // stay within about 16,384 either side of zero.
    x = std::clamp(x, -32'768.0, 32'767.0);
    auto s = static_cast<std::uint16_t>(static_cast<std::int16_t>(x));
    // The same sample goes to both channels: bytes 0 and 1 of the frame are left, 2 and 3 are
    // right.
    put_u16(out, 44 + i * 4, s);
    put_u16(out, 46 + i * 4, s);
  }
  return out;
}

// The region from 6 to 10 seconds begins exactly where the six-second source ends, so the engine
// has to add four seconds. The source length, the expected 10 seconds and the evidence fields in
// run_actions_probe all depend on these numbers. The fixed seed keeps the request the same from
// run to run.
json::Object repaint_probe_form() {
  json::Object o;
  o.push_back("caption", "warm analog synthesizer arpeggio, steady tempo, clean mix");
  o.push_back("lyrics", "[Instrumental]");
  o.push_back("task_type", "repaint");
  o.push_back("repainting_start", 6);
  o.push_back("repainting_end", 10);
  o.push_back("seed", 727565403);
  o.push_back("output_format", "wav32");
  return o;
}

// Names, file names and types go in as given, so they must hold no quotes or line breaks, and the
// boundary must not occur inside a part's data. An empty list of parts gives just the closing
// delimiter.
MultipartBody encode_multipart_form(const std::vector<MultipartPart>& parts, std::optional<std::string> boundary) {
  std::string b = boundary ? *boundary : std::string(kProbeBoundary);
  MultipartBody out;
  std::size_t size = 0;
  // An estimate that spares reallocations while the audio is appended; 128 bytes per part stand
  // for the header text. The result does not depend on it.
  for (const auto& p : parts) size += p.data.size() + p.name.size() + 128;
  out.body.reserve(size + b.size() * (parts.size() + 1) + 16);
  for (const auto& p : parts) {
    out.body += "--" + b + "\r\n";
    out.body += "Content-Disposition: form-data; name=\"" + p.name + "\"";
    if (p.filename) out.body += "; filename=\"" + *p.filename + "\"";
    out.body += "\r\nContent-Type: " + p.content_type + "\r\n\r\n";
    out.body += p.data;
    out.body += "\r\n";
  }
  out.body += "--" + b + "--\r\n";
  out.content_type = "multipart/form-data; boundary=" + b;
  return out;
}

// Each failure returns at once with its text, so the record is replaced only after both audio
// writes have succeeded.
asio::awaitable<std::expected<void, std::string>> ActionsProbeStore::record_actions_probe(
    contract::EngineActionsProbeEvidence record, std::string source, std::string result) {
  const fs::path folder = root_ / "engine-actions-probe";
  std::optional<std::string> made;
  try {
    // The folder is made off the coroutine's thread. Capturing by reference works because this
    // frame stays suspended until the lambda has run. An empty result means success, also when the
    // folder already existed.
    made = co_await runtime::spawn_blocking(rt_, [&]() -> std::optional<std::string> {
      std::error_code ec;
      fs::create_directories(folder, ec);
      if (ec) return ec.message();
      return std::nullopt;
    });
  } catch (...) {
    made = "background task failed";
  }
  if (made) co_return std::unexpected(*made);
  const storage::AtomicWriteOptions opts{.unique = true, .sync = true};
  // Audio first, the record last: the record never names audio that is not on disk.
  const fs::path source_path = folder / "source.wav", result_path = folder / "result.wav";
  const fs::path record_path = actions_probe_record_path(root_);
  std::string record_text = write_probe_evidence_text(record);
  if (auto w = co_await storage::write_file_atomic(rt_, source_path, std::move(source), opts); !w)
    co_return std::unexpected(w.error().text());
  if (auto w = co_await storage::write_file_atomic(rt_, result_path, std::move(result), opts); !w)
    co_return std::unexpected(w.error().text());
  if (auto w = co_await storage::write_file_atomic(rt_, record_path, std::move(record_text), opts); !w)
    co_return std::unexpected(w.error().text());
  co_return std::expected<void, std::string>{};
}

namespace {

// One probe at a time per process: concurrent probes would race on the same files.
std::mutex g_probe_mutex;
// Both flags are read and written only under g_probe_mutex.
bool g_probe_running = false;
bool g_proof_running = false;  // an adapter compatibility proof holds the engine

// Clears the flag on every way out of the probe, exceptions included. Create it only after the
// flag has been set by the same call: a refused call that held one would release the probe that is
// still running.
struct ProbeRunning {
  ~ProbeRunning() {
    std::lock_guard lk(g_probe_mutex);
    g_probe_running = false;
  }
};

AceEngineError probe_timeout() { return AceEngineError::make("timeout", "repaint probe timed out"); }

// A probe request bounded by the time left and a byte cap.
asio::awaitable<std::expected<sidecar::SidecarResponse, AceEngineError>> probe_request(
    const ActionsProbeContext& ctx, std::int64_t deadline, sidecar::SidecarRequest req) {
  // Recomputed for each request so that all of them share one deadline: with the deadline at
  // 100,000 and the clock at 97,500, this request gets 2,500 ms.
  std::int64_t left = deadline - ctx.transport.clock->now_unix_ms();
  if (left <= 0) co_return std::unexpected(probe_timeout());
  req.timeout = std::chrono::milliseconds(left);
  auto id = ctx.transport.target();
  if (!id) co_return std::unexpected(AceEngineError::engine(id.error()));
  auto send = ctx.transport.send;
  auto answer = co_await send(std::move(*id), std::move(req));
  if (!answer) {
    // A transport timeout gives the same error as a deadline that had passed before sending, so
    // callers see one kind of timeout.
    if (answer.error().kind == sidecar::SidecarRequestError::Kind::Timeout) co_return std::unexpected(probe_timeout());
    co_return std::unexpected(AceEngineError::engine(answer.error().text()));
  }
  co_return std::move(*answer);
}

std::string two_decimals(double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", x);
  return buf;
}

}  // namespace

// Both flags are tested and the proof's flag set under one lock, so two callers cannot both
// succeed. After true the caller must call end_engine_proof on every way out; after false it must
// not, as the flag belongs to someone else.
bool try_begin_engine_proof() {
  std::lock_guard lk(g_probe_mutex);
  if (g_probe_running || g_proof_running) return false;
  g_proof_running = true;
  return true;
}

void end_engine_proof() {
  std::lock_guard lk(g_probe_mutex);
  g_proof_running = false;
}

// A take of the wrong length is not an error: it is stored and returned as evidence with passed
// set to false. Errors are kept for a busy engine, failed requests, unreadable answers and failed
// storage.
asio::awaitable<std::expected<contract::EngineActionsProbeEvidence, AceEngineError>> run_actions_probe(
    ActionsProbeContext ctx) {
  {
    // The inner scope releases the mutex before the first co_await; a lock_guard must not be held
    // across a suspension, which may resume on another thread.
    std::lock_guard lk(g_probe_mutex);
    if (g_probe_running)
      co_return std::unexpected(AceEngineError::make("probe_failed", "an actions probe is already running"));
    if (g_proof_running)
      co_return std::unexpected(AceEngineError::make("probe_failed", std::string(kEngineTestBusyText)));
    g_probe_running = true;
  }
  ProbeRunning running;
  auto& clock = *ctx.transport.clock;
  const std::int64_t start = clock.now_unix_ms();
  const std::int64_t deadline = start + ctx.deadline_ms;

  std::string source = probe_source_wav();
  std::vector<MultipartPart> parts;
  parts.push_back({"request", "application/json", json::to_compact_string(repaint_probe_form()), std::nullopt});
  parts.push_back({"audio", "audio/wav", source, std::string("probe-source.wav")});
  auto form = encode_multipart_form(parts);

  sidecar::SidecarRequest post;
  post.method = "POST";
  post.path = "/synth";
  post.header("Content-Type", form.content_type);
  post.body = std::move(form.body);
  post.max_response_bytes = kSmallAnswerCap;
  auto posted = co_await probe_request(ctx, deadline, std::move(post));
  if (!posted) co_return std::unexpected(posted.error());
  if (!posted->is_success())
    co_return std::unexpected(AceEngineError{"post_failed", "/synth -> HTTP " + std::to_string(posted->status)});
  auto answer = json::parse(posted->body);
  if (!answer) co_return std::unexpected(AceEngineError::engine(answer.error().text()));
  auto job_id = parse_ace_job_id(*answer);
  if (!job_id) co_return std::unexpected(job_id.error());

  // From here the server job runs: every way out but a finished result or
  // the server's own verdict cancels it first, so the engine-change hold is
  // never released while the engine still works for the probe.
  auto wait_result = [&]() -> asio::awaitable<std::expected<std::string, std::pair<AceEngineError, bool>>> {
    // The result is asked for first, and anything but a 200 with a body means not ready yet. The
    // bool beside an error tells the caller whether the server job may still be running and needs
    // a cancel.
    while (true) {
      if (clock.now_unix_ms() >= deadline) co_return std::unexpected(std::pair(probe_timeout(), true));
      sidecar::SidecarRequest get;
      get.method = "GET";
      get.path = ace_result_path(*job_id);
      get.max_response_bytes = kResultCap;
      auto r = co_await probe_request(ctx, deadline, std::move(get));
      if (!r) co_return std::unexpected(std::pair(r.error(), true));
      if (r->status == 200 && !r->body.empty()) co_return std::move(r->body);
      sidecar::SidecarRequest st;
      st.method = "GET";
      st.path = ace_status_path(*job_id);
      st.max_response_bytes = kSmallAnswerCap;
      auto s = co_await probe_request(ctx, deadline, std::move(st));
      if (!s) co_return std::unexpected(std::pair(s.error(), true));
      // A refused or unreadable status answer does not end the wait; the next round asks again
      // until the deadline.
      if (s->is_success()) {
        if (auto v = json::parse(s->body)) {
          const json::Value* w = v->find("status");
          std::string word = w && w->is_string() ? w->as_string() : std::string();
          if (is_ace_terminal_status(word))
            co_return std::unexpected(std::pair(AceEngineError{"probe_failed", "repaint probe job " + word}, false));
        }
      }
      co_await clock.sleep_ms(ctx.poll_interval_ms);
    }
  };
  auto result = co_await wait_result();
  if (!result) {
    if (result.error().second) {
      AceTransport cancel = ctx.transport;
      // The cancel gets its own five seconds because the probe's deadline may already be used up.
      // Its outcome is dropped so that the first error is the one reported.
      cancel.cancel_timeout_ms = 5'000;
      (void)co_await cancel_ace_job(cancel, *job_id);
    }
    co_return std::unexpected(result.error().first);
  }
  auto audio = parse_ace_synth_answer(*result);
  if (!audio) co_return std::unexpected(audio.error());
  double output_sec = audio->facts.duration_sec;
  // Accepts 8.5 to 11.5 seconds inclusive. An engine that returns just the six-second source is 4
  // seconds off and fails, as does a length that is not finite.
  bool passed = std::isfinite(output_sec) && std::fabs(output_sec - 10.0) <= 1.5;
  contract::EngineActionsProbeEvidence e;
  e.ran_at = start;
  e.engine_id = ctx.engine_id;
  e.engine_version = ctx.engine_version;
  e.task = "repaint-extend";
  e.source_sec = 6;
  e.requested_extend_sec = 4;
  e.output_sec = output_sec;
  e.tolerance_sec = 1.5;
  e.elapsed_ms = static_cast<double>(clock.now_unix_ms() - start);
  e.passed = passed;
  e.media_available = true;
  e.note = passed ? "The engine returned an outpainted take of the expected length. Listen for continuity across "
                    "the source boundary before building the Extend flow."
                  : "Expected about 10s of audio, got " + two_decimals(output_sec) +
                        "s. The shipped executable did not honor the outpaint region — do not build Extend on "
                        "this engine version.";
  // The offset and length point into the result text, so the audio is copied out before that
  // buffer is released; the disk writes then need not carry both copies.
  std::string result_audio = result->substr(audio->offset, audio->length);
  result->clear();
  result->shrink_to_fit();
  auto stored = co_await ctx.store->record_actions_probe(e, std::move(source), std::move(result_audio));
  if (!stored) co_return std::unexpected(AceEngineError::engine(stored.error()));
  co_return e;
}

// A missing, unreadable or unparsable record, or an exception, comes back as nothing, with no
// reason given.
asio::awaitable<std::optional<contract::EngineActionsProbeEvidence>> read_actions_evidence(runtime::Runtime& rt,
                                                                                         fs::path root) {
  try {
    co_return co_await runtime::spawn_blocking(
        rt, [&]() -> std::optional<contract::EngineActionsProbeEvidence> {
          // A record of a few fields: anything larger is not one we wrote.
          auto text = storage::read_store_file_or_none(actions_probe_record_path(root), 16 << 20);
          if (!text) return std::nullopt;
          auto e = read_probe_evidence_text(*text);
          if (!e) return std::nullopt;
          struct stat st;
          // The recorded flag can only be lowered here: true becomes false when either file is
          // gone, while a recorded false stays false even if the files exist.
          bool media =
              e->media_available &&
              ::stat(actions_probe_media_path(root, ProbeMediaKind::Source).c_str(), &st) == 0 &&
              ::stat(actions_probe_media_path(root, ProbeMediaKind::Result).c_str(), &st) == 0;
          e->media_available = media;
          return e;
        });
  } catch (...) {
    co_return std::nullopt;
  }
}

}  // namespace vorel::engine_ace
