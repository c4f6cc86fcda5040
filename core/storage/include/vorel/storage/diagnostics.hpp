#pragma once

// The Core's diagnostics service: the level kept in "diag-level", the last
// reference in "diag-last-ref", `diag:send` (facts, bundle, upload) and the
// event capture that streams recent log lines to the diagnostics endpoint
// when an error line is logged, after the first crash and, at "verbose",
// on a periodic tick.
//
// Every capture is its own record and its own upload, also while others are
// in flight: each error line sends one, so the endpoint sees every error as
// it happened. Captures take their lines one at a time, in the order they
// were asked for (an error line's capture before the crash capture that
// follows it); each line is streamed once, in the record of the first
// capture that reads it, and a capture that finds no new line still sends
// its (empty) record, except a tick. The uploads run side by side.
//
// Threads: every member may be called from any thread. The logger's error
// hook only posts work; level and id files are read on the blocking pool,
// uploads run on the runtime. Lifetime: shared; the logger hook and the tick
// hold weak references; a capture or its upload keeps the service until it
// ends. The runtime and the logger must outlive the service.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <vector>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vorel/json/value.hpp"
#include "vorel/storage/diag_bundle.hpp"
#include "vorel/storage/diag_state.hpp"
#include "vorel/storage/diag_upload.hpp"
#include "vorel/storage/endpoints.hpp"

namespace vorel::runtime {
class Runtime;
}

namespace vorel::storage {

class Logger;
class HttpTransport;

struct DiagServiceOptions {
  std::chrono::steady_clock::duration tick_period = std::chrono::seconds(30);
};

class DiagnosticsService : public std::enable_shared_from_this<DiagnosticsService> {
 public:
  // Gathers the app, system, plugins and health facts of a bundle.
  using FactsSource =
      std::function<boost::asio::awaitable<std::expected<DiagFacts, std::string>>()>;

  // Builds the service (its own strict HTTP client unless `transport` is
  // given), registers the logger hook and starts the tick when the level is
  // verbose. Fails with the HTTP client's text.
  static std::expected<std::shared_ptr<DiagnosticsService>, std::string> create(
      runtime::Runtime& rt, std::filesystem::path data_folder, std::shared_ptr<Logger> logger,
      FactsSource facts, DiagServiceOptions options = {},
      std::shared_ptr<HttpTransport> transport = nullptr);
  ~DiagnosticsService();
  DiagnosticsService(const DiagnosticsService&) = delete;
  DiagnosticsService& operator=(const DiagnosticsService&) = delete;

  const std::filesystem::path& data_folder() const { return folder_; }

  // Blocking file reads and writes: call from the blocking pool.
  DiagLevel read_diag_level() const;
  // Writes the level, then restarts the tick; a failed write changes
  // nothing and is answered (write_diag_level_file's text).
  std::expected<void, std::string> set_diag_level(DiagLevel level);
  std::optional<std::string> read_last_diag_ref() const;
  void write_last_diag_ref(std::string_view ref);  // only a well-formed reference

  // Stops the running tick and starts one when the level is verbose.
  void restart_diag_tick();

  // Compresses and posts `value` to the diagnostics address; the reference.
  boost::asio::awaitable<std::expected<std::string, DiagError>> upload_diag_bundle(
      json::Value value);
  // The whole of `diag:send`: level check, facts, bundle, upload, last
  // reference and the "diagnostics bundle sent" line.
  boost::asio::awaitable<std::expected<std::string, DiagError>> send_diag_bundle(
      std::optional<std::string> note);

  // Streams the new log lines as one record ("error", "crash" or "tick").
  // Returns at once; the outcome is dropped.
  void capture_diag_event(std::string_view reason);
  // Logs "uncaught <kind>" at error level, then captures "crash".
  void capture_uncaught(std::string_view kind, std::string_view text);

  // For tests: the record a capture would send now, without moving anything.
  static json::Value stream_record(std::string_view reason, const std::string& install_id,
                                   DiagLevel level, std::vector<std::string> events);

 private:
  struct Tick;
  struct CaptureOrder;
  DiagnosticsService(runtime::Runtime& rt, std::filesystem::path folder,
                     std::shared_ptr<Logger> logger, FactsSource facts, DiagServiceOptions options,
                     std::shared_ptr<HttpTransport> transport);
  void start();
  void run_capture(std::string reason);

  runtime::Runtime& rt_;
  const std::filesystem::path folder_;
  const EndpointSettings endpoints_;
  const std::shared_ptr<Logger> logger_;
  const FactsSource facts_;
  const DiagServiceOptions options_;
  const std::shared_ptr<HttpTransport> transport_;

  std::mutex tick_mutex_;  // before the logger's own lock, never after
  std::shared_ptr<Tick> tick_;
  std::uint64_t streamed_ = 0;
  std::unique_ptr<CaptureOrder> capture_order_;  // captures run here, one at a time
};

}  // namespace vorel::storage
