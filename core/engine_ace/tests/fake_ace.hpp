#pragma once

// A scripted ACE-Step server in process, reached through the driver's send
// hook: it answers /props, /lm, /synth and the job paths, logs every request,
// and honours the request's abort flag and time limit while it holds an
// answer back, the way the sidecar transport does.

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "vorel/engine_ace/transport.hpp"
#include "vorel/json/ecma.hpp"

namespace fake {

namespace asio = boost::asio;
using vorel::sidecar::SidecarRequest;
using vorel::sidecar::SidecarRequestError;
using vorel::sidecar::SidecarResponse;

inline std::string wav(std::uint32_t frames, std::uint32_t rate = 8000) {
  std::string out = "RIFF";
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  auto u16 = [&](std::uint16_t v) {
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>(v >> 8);
  };
  u32(36 + frames * 2);
  out += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(1);
  u32(rate);
  u32(rate * 2);
  u16(2);
  u16(16);
  out += "data";
  u32(frames * 2);
  out += std::string(frames * 2, '\x02');
  return out;
}

inline const char* kProps =
    R"({"version":"1.5","models":{"lm":["lm-a"],"dit":["acestep-base-turbo","acestep-sft"],"embedding":["e"],"vae":["v"]},
  "adapters":[],"default":{"lm_temperature":0.85,"solver":"euler","timesignature":"","use_cot_caption":false,"adapter_scale":1},
  "presets":{"turbo":{"inference_steps":8,"guidance_scale":1,"shift":3},"sft":{"inference_steps":50,"guidance_scale":1,"shift":1}}})";

struct Server {
  std::mutex mu;
  std::vector<std::string> log;  // "METHOD path"
  // Scripted behaviour.
  bool hold_synth_result = false;  // the synth result never comes
  bool hold_probe_result = false;
  bool hold_cancel = false;
  // The /synth submission is answered only once released (the server has
  // taken the job; its answer is on the way).
  std::atomic<bool> hold_synth_post{false};
  std::atomic<bool> release_synth_post{false};
  bool result_too_large = false;
  std::string synth_status = "running";
  std::string audio = wav(800);
  std::string probe_audio = wav(80'000);  // 10 s
  int next = 0;

  std::vector<std::string> requests() {
    std::lock_guard lk(mu);
    return log;
  }
  int count(const std::string& entry) {
    int n = 0;
    for (const auto& l : requests()) n += l == entry;
    return n;
  }

  static SidecarResponse answer(std::uint16_t status, std::string body, std::string ctype = "application/json") {
    SidecarResponse r;
    r.status = status;
    r.headers.emplace_back("Content-Type", ctype);
    r.body = std::move(body);
    return r;
  }

  // Waits until the request's abort flag or time limit ends it, or until
  // `release` is set (then answers 200 with `released`). Only trivially
  // destructible arguments: g++ 12 destroys a coroutine argument made in the
  // caller's co_await expression twice.
  static asio::awaitable<std::expected<SidecarResponse, SidecarRequestError>> hold(
      const SidecarRequest& req, const std::atomic<bool>* release = nullptr, const char* released = "") {
    auto ex = co_await asio::this_coro::executor;
    auto start = std::chrono::steady_clock::now();
    while (true) {
      // The abort first: the transport ends the exchange the moment it is set.
      if (req.abort && req.abort->aborted())
        co_return std::unexpected(SidecarRequestError{SidecarRequestError::Kind::Aborted, {}});
      if (release && release->load()) co_return answer(200, released);
      if (req.timeout && std::chrono::steady_clock::now() - start >= *req.timeout)
        co_return std::unexpected(SidecarRequestError{SidecarRequestError::Kind::Timeout, {}});
      asio::steady_timer t(ex, std::chrono::milliseconds(2));
      co_await t.async_wait(asio::use_awaitable);
    }
  }

  asio::awaitable<std::expected<SidecarResponse, SidecarRequestError>> handle(std::string, SidecarRequest req) {
    std::string kind;
    {
      std::lock_guard lk(mu);
      log.push_back(req.method + " " + req.path);
    }
    if (req.path == "/props") co_return answer(200, kProps);
    if (req.path == "/lm") co_return answer(200, R"({"id":"lm 1&é/x"})");
    if (req.path == "/synth") {
      bool probe = false;
      for (const auto& [k, v] : req.headers) probe = probe || v.starts_with("multipart/form-data");
      if (!probe && hold_synth_post) co_return co_await hold(req, &release_synth_post, R"({"id":77})");
      co_return answer(200, probe ? R"({"id":"probe 1"})" : R"({"id":77})");
    }
    const std::string lm_enc = "/job?id=" + vorel::json::encode_uri_component("lm 1&é/x");
    if (req.path == lm_enc + "&result=1") co_return answer(200, R"([{"audio_codes":"c","duration":4}])");
    if (req.path == "/job?id=77&result=1") {
      if (result_too_large) co_return std::unexpected(SidecarRequestError{SidecarRequestError::Kind::TooLarge, {}});
      if (hold_synth_result) co_return co_await hold(req);
      if (synth_status != "running") co_return answer(204, "");
      co_return answer(200, "--ace-batch-boundary\r\nContent-Type: audio/wav\r\n\r\n" + audio +
                                "\r\n--ace-batch-boundary--\r\n");
    }
    if (req.path == "/job?id=77") co_return answer(200, R"({"status":")" + synth_status + R"("})");
    if (req.path == "/job?id=probe%201&result=1") {
      if (hold_probe_result) co_return co_await hold(req);
      if (synth_status != "running") co_return answer(204, "");
      co_return answer(200, "--ace-batch-boundary\r\nContent-Type: audio/wav\r\n\r\n" + probe_audio);
    }
    if (req.path == "/job?id=probe%201") co_return answer(200, R"({"status":")" + synth_status + R"("})");
    if (req.path.ends_with("&cancel=1")) {
      if (hold_cancel) co_return co_await hold(req);
      co_return answer(200, "{}");
    }
    co_return answer(404, "{}");
  }

  vorel::engine_ace::AceSend send() {
    return [this](std::string id, SidecarRequest req) { return handle(std::move(id), std::move(req)); };
  }
};

}  // namespace fake
