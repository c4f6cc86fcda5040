/*
 * Sends diagnostics over HTTP in two ways that meet in upload_diag_bundle. Log errors, the verbose
 * timer and uncaught failures go through capture_diag_event, which queues run_capture on one
 * strand of the blocking pool; that takes the log lines not yet streamed, redacts them and starts
 * an upload whose outcome is dropped. send_diag_bundle instead builds a full bundle, waits for the
 * answer and keeps the returned reference. The level file in the data folder governs both and is
 * read afresh each time. tick_mutex_ guards the running tick and the mark of lines already
 * streamed.
 */
#include "vorel/storage/diagnostics.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>

#include "vorel/json/json.hpp"
#include "vorel/runtime/blocking.hpp"
#include "vorel/runtime/runtime.hpp"
#include "vorel/storage/atomic.hpp"
#include "vorel/storage/diag_redact.hpp"
#include "vorel/storage/http_client.hpp"
#include "vorel/storage/log.hpp"
#include "vorel/storage/logger.hpp"
#include "vorel/storage/request.hpp"

namespace asio = boost::asio;

namespace vorel::storage {

// The running tick: its timer lives on a strand so that a stop from any
// thread never races the wait.
struct DiagnosticsService::Tick {
  // The timer is built from the strand, so the strand must stay declared before it.
  explicit Tick(asio::any_io_executor ex) : strand(asio::make_strand(ex)), timer(strand) {}
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  // Set by stop() on whatever thread calls it and read by the loop on the strand, hence atomic.
  // The cancel alone would not do: a timer that has already expired completes without an error,
  // and only this flag then ends the loop.
  std::atomic<bool> stopped{false};

  // The posted cancel holds the tick: the loop may end (and drop its
  // reference) before the cancel runs.
  static void stop(const std::shared_ptr<Tick>& tick) {
    // Set before the cancel is posted, so that a loop woken by the cancel finds it true.
    tick->stopped = true;
    asio::post(tick->strand, [tick] { tick->timer.cancel(); });
  }
};

// Captures run one at a time on the blocking pool (the level is a file
// read), in the order in which they were asked for.
struct DiagnosticsService::CaptureOrder {
  explicit CaptureOrder(asio::thread_pool& pool) : strand(asio::make_strand(pool.get_executor())) {}
  asio::strand<asio::thread_pool::executor_type> strand;
};

namespace {

// The result of the write is dropped: a caller can't learn that it failed. Mode 0600 leaves the
// file to its owner alone.
void write_small_file(const std::filesystem::path& file, std::string_view text) {
  AtomicWriteOptions options;
  options.mode = 0600;
  options.unique = true;
  (void)write_file_atomic_blocking(file, text, options);
}

}  // namespace

DiagnosticsService::DiagnosticsService(runtime::Runtime& rt, std::filesystem::path folder,
                                       std::shared_ptr<Logger> logger, FactsSource facts,
                                       DiagServiceOptions options,
                                       std::shared_ptr<HttpTransport> transport)
    : rt_(rt),
      folder_(std::move(folder)),
      endpoints_(endpoint_settings_from_env()),
      logger_(std::move(logger)),
      facts_(std::move(facts)),
      options_(options),
      transport_(std::move(transport)),
      capture_order_(std::make_unique<CaptureOrder>(rt.blocking_pool())) {}

// The hook goes first so that the logger, which others may share, stops calling here. Stopping the
// tick ends its loop now instead of leaving it asleep for the rest of its period.
DiagnosticsService::~DiagnosticsService() {
  if (logger_) logger_->set_error_hook(nullptr);
  std::lock_guard lk(tick_mutex_);
  if (tick_) Tick::stop(tick_);
}

std::expected<std::shared_ptr<DiagnosticsService>, std::string> DiagnosticsService::create(
    runtime::Runtime& rt, std::filesystem::path data_folder, std::shared_ptr<Logger> logger,
    FactsSource facts, DiagServiceOptions options, std::shared_ptr<HttpTransport> transport) {
  // A transport passed in is used as it is; without one, a client is built on the runtime's
  // executor and a failure there is returned as text.
  if (!transport) {
    auto built = build_http_clients(rt.executor());
    if (!built) return std::unexpected(built.error().text());
    transport = std::move(*built);
  }
  std::shared_ptr<DiagnosticsService> service(
      new DiagnosticsService(rt, std::move(data_folder), std::move(logger), std::move(facts),
                             options, std::move(transport)));
  // Separate from the constructor because start() needs weak_from_this(), which yields nothing
  // until a shared_ptr owns the object.
  service->start();
  return service;
}

void DiagnosticsService::start() {
  // The service owns the logger and the logger holds the hook: a strong pointer in the hook would
  // close a cycle and neither would be freed.
  std::weak_ptr<DiagnosticsService> weak = weak_from_this();
  if (logger_) {
    logger_->set_error_hook(std::make_shared<std::function<void()>>([weak] {
      if (auto s = weak.lock()) s->capture_diag_event("error");
    }));
  }
  restart_diag_tick();
}

DiagLevel DiagnosticsService::read_diag_level() const {
  return read_diag_level_file(folder_);
}

std::expected<void, std::string> DiagnosticsService::set_diag_level(DiagLevel level) {
  // The tick restarts only after a successful write, since the restart reads the level back from
  // the file. After a failed write the earlier tick goes on unchanged.
  if (auto wrote = write_diag_level_file(folder_, level); !wrote) return wrote;
  restart_diag_tick();
  return {};
}

std::optional<std::string> DiagnosticsService::read_last_diag_ref() const {
  return read_last_diag_ref_file(folder_);
}

void DiagnosticsService::write_last_diag_ref(std::string_view ref) {
  // Text that is not a well-formed reference is skipped silently, and the one stored before stays.
  if (is_diag_ref(ref)) write_small_file(folder_ / "diag-last-ref", ref);
}

// Ends the running tick, then starts a new one only at the verbose level. The lock covers the
// whole exchange, so two concurrent calls can't leave two loops running. Setting verbose again
// while it is verbose begins a fresh period.
void DiagnosticsService::restart_diag_tick() {
  std::lock_guard lk(tick_mutex_);
  if (tick_) {
    Tick::stop(tick_);
    tick_.reset();
  }
  if (read_diag_level() != DiagLevel::verbose) return;
  auto tick = std::make_shared<Tick>(rt_.executor());
  tick_ = tick;
  // The loop owns its tick but holds the service weakly, so a sleeping loop does not keep the
  // service alive. The first capture comes one full period after the start, not at once.
  asio::co_spawn(
      tick->strand,
      [tick, weak = weak_from_this(), period = options_.tick_period]() -> asio::awaitable<void> {
        for (;;) {
          tick->timer.expires_after(period);
          boost::system::error_code ec;
          // With redirect_error a cancelled wait returns normally instead of throwing. The code
          // itself is not examined; the stopped flag decides.
          co_await tick->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          if (tick->stopped) co_return;
          auto service = weak.lock();
          if (!service) co_return;
          service->capture_diag_event("tick");
        }
      },
      asio::detached);
}

json::Value DiagnosticsService::stream_record(std::string_view reason,
                                              const std::string& install_id, DiagLevel level,
                                              std::vector<std::string> events) {
  json::Object o;
  o.push_back("schema", json::Value(1u));
  o.push_back("kind", json::Value("stream"));
  o.push_back("reason", json::Value(reason));
  o.push_back("installId", json::Value(install_id));
  o.push_back("level", json::Value(diag_level_name(level)));
  o.push_back("sentAt", json::Value(Logger::utc_timestamp()));
  json::Array lines;
  lines.reserve(events.size());
  // Each log line is moved into the record as one JSON string, in the order given.
  for (auto& e : events) lines.push_back(json::Value(std::move(e)));
  o.push_back("events", json::Value(std::move(lines)));
  return json::Value(std::move(o));
}

void DiagnosticsService::capture_diag_event(std::string_view reason) {
  // Returns at once, on any thread. The reason is copied because the caller's view may be gone
  // when the capture runs, and self keeps the service alive until then.
  asio::post(capture_order_->strand,
             [self = shared_from_this(), r = std::string(reason)] { self->run_capture(r); });
}

void DiagnosticsService::capture_uncaught(std::string_view kind, std::string_view text) {
  // Logged before the capture is queued, so that the capture can find this line among the recent
  // ones.
  if (logger_)
    logger_->write_log_line(LogLevel::error, "uncaught " + std::string(kind),
                            {{"error", json::Value(text)}});
  capture_diag_event("crash");
}

// Runs on the capture strand, where blocking on files is allowed. It sends nothing when the level
// is off or there is no logger.
void DiagnosticsService::run_capture(std::string reason) {
  const DiagLevel level = read_diag_level();
  if (level == DiagLevel::off || !logger_) return;
  std::vector<std::string> lines;
  {
    std::lock_guard lk(tick_mutex_);
    auto [new_lines, count] = logger_->recent_lines_since(streamed_);
    // A tick with nothing new is not worth a record.
    if (new_lines.empty() && reason == "tick") return;
    // The mark moves on before the upload starts, so the next capture begins after these lines
    // even when this upload fails.
    streamed_ = count;
    lines = std::move(new_lines);
  }
  // The whole record is redacted here, before it is handed to the upload, which sends what it
  // gets.
  json::Value record = redact_json_strings(
      stream_record(reason, diag_install_id(folder_), level, std::move(lines)), level);
  // The upload runs on the runtime's executor so that the network wait does not hold up the
  // capture strand. Captures are therefore ordered, but their uploads may overlap and finish in
  // another order.
  asio::co_spawn(
      rt_.executor(),
      [self = shared_from_this(), record = std::move(record)]() mutable -> asio::awaitable<void> {
        auto upload = self->upload_diag_bundle(std::move(record));
        auto sent = co_await std::move(upload);
        (void)sent;  // captures drop every outcome
      },
      asio::detached);
}

// Gives the reference read from the server's answer, or an error: NotInThisBuild when no endpoint
// is configured, Transport when the address check, the compression or the exchange fails. It does
// not keep the service alive itself; both callers hold a shared_ptr until it ends.
asio::awaitable<std::expected<std::string, DiagError>> DiagnosticsService::upload_diag_bundle(
    json::Value value) {
  auto endpoint = service_endpoint_opt(endpoints_, MakerService::Diagnostics);
  if (!endpoint)
    co_return std::unexpected(
        DiagError::of(DiagError::Kind::NotInThisBuild, endpoint.error().text()));
  if (auto ok = check_diag_address(*endpoint); !ok)
    co_return std::unexpected(DiagError::of(DiagError::Kind::Transport, ok.error()));
  // Serialising and compressing run on the blocking pool. The lambda may refer to value because
  // this coroutine's frame holds it until the await below is over.
  auto compress = runtime::spawn_blocking(
      rt_, [&value] { return gzip_compress(json::to_compact_string(value), 6); });
  auto body = co_await std::move(compress);
  if (!body) co_return std::unexpected(DiagError::of(DiagError::Kind::Transport, body.error()));
  HeaderPairs headers{{"Content-Type", "application/gzip"}, {"Content-Encoding", "gzip"}};
  auto post = diag_upload(transport_, std::move(*body), std::move(*endpoint), std::move(headers));
  auto answer = co_await std::move(post);
  if (!answer) co_return std::unexpected(DiagError::of(DiagError::Kind::Transport, answer.error()));
  co_return judge_diag_answer(answer->status, answer->body);
}

asio::awaitable<std::expected<std::string, DiagError>> DiagnosticsService::send_diag_bundle(
    std::optional<std::string> note) {
  // Keeps the service alive across the awaits, during which blocking tasks use this and locals of
  // this frame by reference.
  auto self = shared_from_this();
  auto read_level = runtime::spawn_blocking(rt_, [&] { return read_diag_level(); });
  const DiagLevel level = co_await std::move(read_level);
  if (level == DiagLevel::off) co_return std::unexpected(DiagError::off());
  // Starts out as an error, so that a service without a facts callback fails in the same check as
  // a callback that reports one.
  std::expected<DiagFacts, std::string> facts = std::unexpected(std::string("no facts source"));
  if (facts_) {
    auto gather = facts_();
    facts = co_await std::move(gather);
  }
  if (!facts) co_return std::unexpected(DiagError::of(DiagError::Kind::Other, facts.error()));
  auto build = runtime::spawn_blocking(
      rt_, [&] { return build_diag_bundle(folder_, level, note, std::move(*facts)); });
  auto bundle = co_await std::move(build);
  if (!bundle)
    co_return std::unexpected(DiagError::of(DiagError::Kind::Bundle, bundle.error().text()));
  auto value = serialize_diag_bundle(*bundle);
  auto upload = upload_diag_bundle(std::move(value));
  auto sent = co_await std::move(upload);
  // A send's buffers (excerpts, JSON text, deflate state) would stay
  // resident in the allocator until its decay. Sends are rare: hand the
  // freed pages back now.
  auto trim = runtime::spawn_blocking(rt_, [] { runtime::release_free_memory(); });
  co_await std::move(trim);
  // Examined only after the memory was released, so a failed send gives its pages back too.
  if (!sent) co_return std::unexpected(sent.error());
  const std::string ref = *sent;
  // The write touches the disk, hence the blocking pool. The reference is returned to the caller
  // even if storing it fails.
  auto keep = runtime::spawn_blocking(rt_, [&] { write_last_diag_ref(ref); });
  co_await std::move(keep);
  log_info("vorel_storage::diag", "diagnostics bundle sent",
           {{"ref", ref}, {"level", diag_level_name(level)}});
  co_return ref;
}

}  // namespace vorel::storage
