/*
 * Downloads one plugin asset into a partial file beside its destination, trying the sources in
 * order and resuming a broken stream from the same source. Each attempt sends a request, races it
 * and then the body against a stall and cancellation watch, and hashes the bytes as they are
 * written. The running hash and byte count are shared by the attempts on one source and start
 * afresh for the next. Only a partial file whose size and SHA-256 match is renamed to the
 * destination.
 */
#include "vorel/plugins/download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <variant>

#include "vorel/json/ecma.hpp"
#include "vorel/plugins/archive.hpp"
#include "vorel/plugins/install_queue.hpp"
#include "vorel/plugins/staging.hpp"
#include "vorel/runtime/serialized.hpp"
#include "vorel/storage/hash.hpp"
#include "vorel/storage/log.hpp"
#include "vorel/storage/request.hpp"
#include "vorel/storage/stall.hpp"
#include "vorel/storage/regular_file.hpp"

namespace vorel::plugins {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kDownloadLogTarget = "vorel_plugins::download";

// Fatal gives up the current source but not the download; Transient retries the same source while
// attempts remain; Cancelled ends the whole download.
enum class FailKind { Fatal, Transient, Cancelled };
struct Failure {
  FailKind kind;
  std::string text;
};

// Survives from one attempt to the next on the same source: received becomes the next request's
// offset, and the hash continues from the earlier bytes.
struct AttemptState {
  storage::Sha256 sha;
  std::uint64_t received = 0;
};

// Makes one request and answers nullopt only when the complete asset has been checked. The
// reference parameters must outlive the suspended coroutine, which holds because the caller awaits
// it at once from a frame that owns them.
asio::awaitable<std::optional<Failure>> attempt_once(const AssetFetch& fetch, const PluginAsset& asset,
                                                     const std::string& url, const fs::path& part,
                                                     const AssetDownloadOptions& options,
                                                     std::uint64_t free_cap, AttemptState& st) {
  auto token = options.cancel;
  std::function<bool()> cancelled = [token] { return token && token->is_cancelled(); };
  auto clock = std::make_shared<storage::StallClock>();
  std::optional<std::uint64_t> offset;
  if (st.received > 0) offset = st.received;
  auto head_task = fetch(url, offset);
  auto head_watch = storage::watch_stall(clock, options.timeout, cancelled);
  auto raced = co_await runtime::serialized(std::move(head_task) || std::move(head_watch));
  // Index 1 means the watch ended before the response head arrived, by cancellation or by the idle
  // limit.
  if (raced.index() == 1) {
    if (std::get<1>(raced) == storage::StallOutcome::Cancelled)
      co_return Failure{FailKind::Cancelled, "cancelled"};
    co_return Failure{FailKind::Transient, "idle timeout"};
  }
  auto head = std::move(std::get<0>(raced));
  if (!head) co_return Failure{FailKind::Transient, head.error()};
  // Any status outside 2xx moves on to the next source without a retry, even a 503.
  if (head->status < 200 || head->status > 299)
    co_return Failure{FailKind::Fatal,
                      std::to_string(head->status) + " " + head->status_text + " for " + url};
  // A resumed request answered with 200 instead of 206 carries the file from its first byte.
  // Appending it would repeat the earlier data, so hash, count and partial file are reset and the
  // open below truncates.
  if (st.received > 0 && head->status != 206) {
    st.sha = storage::Sha256();
    st.received = 0;
    if (auto r = remove_file_if_exists(part); !r)
      co_return Failure{FailKind::Transient, r.error().message()};
  }
  mode_t mode = asset.executable.value_or(false) ? 0700 : 0600;
  // A fixed partial name: a pipe put there is refused, not waited on.
  auto opened = storage::open_regular_file_for_writing(
      part, st.received > 0 ? storage::WriteStart::Append : storage::WriteStart::Truncate, mode);
  if (!opened) co_return Failure{FailKind::Transient, opened.error().text()};
  int fd = opened->release();

  auto declared = declared_asset_size(asset.bytes);
  // Zero and NaN mean that no size was declared, so the free-space cap limits the stream instead.
  // Other values that aren't whole positive numbers, such as 10.5, still limit it as a double and
  // then fail the final size check.
  bool no_size = asset.bytes == 0 || std::isnan(asset.bytes);
  std::optional<Failure> stop;
  storage::BodySink sink = [&](const char* data, std::size_t n) -> bool {
    // Arriving data marks progress for the watch, so the timeout limits silence, not the total
    // duration.
    clock->touch();
    bool over = declared ? st.received + n > *declared
                         : no_size ? st.received + n > free_cap
                                   : static_cast<double>(st.received + n) > asset.bytes;
    // Checked before writing: with 1000 bytes declared, 900 received and a chunk of 200, the 1100
    // total stops the stream and none of that chunk is stored.
    if (over) {
      stop = Failure{FailKind::Fatal,
                     no_size ? "oversized stream for " + asset.path + ": exceeds the " +
                                   std::to_string(free_cap) + " bytes free for the install"
                             : "oversized stream for " + asset.path + ": exceeds declared " +
                                   json::js_number_to_string(asset.bytes) + " bytes"};
      return false;
    }
    const char* p = data;
    std::size_t left = n;
    while (left > 0) {
      ssize_t w = ::write(fd, p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        stop = Failure{FailKind::Transient, std::strerror(errno)};
        return false;
      }
      p += w;
      left -= static_cast<std::size_t>(w);
    }
    st.sha.update(data, n);
    st.received += n;
    if (options.progress) {
      // A total of 0 tells the receiver that no usable size was declared.
      options.progress(AssetProgress{asset.path, st.received, declared.value_or(0)});
    }
    return true;
  };
  auto drain = head->body.drain_into(sink);
  auto body_watch = storage::watch_stall(clock, options.timeout, cancelled);
  // The || operator waits for the losing side to finish as well, so the sink no longer runs when
  // the descriptor is closed below.
  auto drained = co_await runtime::serialized(std::move(drain) || std::move(body_watch));
  int close_rc = ::close(fd);
  int close_errno = errno;
  // The sink's own reason comes first, because returning false only makes the drain end early
  // without saying why.
  if (stop) co_return stop;
  if (drained.index() == 1) {
    if (std::get<1>(drained) == storage::StallOutcome::Cancelled)
      co_return Failure{FailKind::Cancelled, "cancelled"};
    co_return Failure{FailKind::Transient, "idle timeout"};
  }
  const auto& result = std::get<0>(drained);
  if (!result) co_return Failure{FailKind::Transient, result.error().text()};
  if (close_rc != 0) co_return Failure{FailKind::Transient, std::strerror(close_errno)};
  // Reached only after the body has ended normally, so an interrupted attempt leaves the hash
  // unfinished and ready to continue. A mismatch is fatal for this source because resuming can't
  // repair bytes already taken.
  if (auto c = check_asset_sha256(asset, st.sha, st.received); !c)
    co_return Failure{FailKind::Fatal, c.error()};
  co_return std::nullopt;
}

// Guards g_timing. Readers get a copy, so an override changes only what later calls to
// download_timing return.
std::mutex g_timing_mutex;
DownloadTiming g_timing;

}  // namespace

DownloadTiming download_timing() {
  std::lock_guard lock(g_timing_mutex);
  return g_timing;
}

void detail::set_download_timing_override(DownloadTiming timing) {
  std::lock_guard lock(g_timing_mutex);
  g_timing = timing;
}

AssetFetch plugin_asset_range_request(std::shared_ptr<storage::HttpTransport> transport) {
  // A coroutine lambda reads its captures from the closure object, so the AssetFetch must stay
  // alive until the returned awaitable finishes.
  return [transport](std::string url, std::optional<std::uint64_t> offset)
             -> asio::awaitable<std::expected<storage::StreamingResponse, std::string>> {
    storage::HttpRequest request;
    request.url = std::move(url);
    // An open-ended range: offset 4096 sends "bytes=4096-", everything from the 4097th byte on.
    if (offset) request.headers.emplace_back("Range", "bytes=" + std::to_string(*offset) + "-");
    auto task = storage::send_streaming(transport, storage::presets::plugin_asset(), std::move(request));
    auto r = co_await std::move(task);
    if (!r) co_return std::unexpected(r.error().text());
    co_return std::move(*r);
  };
}

fs::path asset_part_path(const fs::path& dest) {
  fs::path out = dest;
  // Appends to the full name, so "model.bin" becomes "model.bin.part". Staying in the same folder
  // lets the final rename replace the destination in one step.
  out += ".part";
  return out;
}

std::optional<std::uint64_t> declared_asset_size(double bytes) {
  // The negated comparison also catches NaN, and the upper bound of 2^64 keeps the cast defined.
  // 1024 passes; 0, -1 and 10.5 give none.
  if (!(bytes >= 1) || bytes != std::floor(bytes) || bytes >= 18446744073709551616.0)
    return std::nullopt;
  return static_cast<std::uint64_t>(bytes);
}

// Compares the size when one is declared, then the digest as exact text, so letter case matters.
// It finishes the hash state, which can't take more data afterwards.
std::expected<void, std::string> check_asset_sha256(const PluginAsset& asset, storage::Sha256& state,
                                                    std::uint64_t received) {
  if (asset.bytes != 0 && !std::isnan(asset.bytes)) {
    auto declared = declared_asset_size(asset.bytes);
    if (!declared || *declared != received)
      return std::unexpected("size mismatch for " + asset.path + ": expected " +
                             json::js_number_to_string(asset.bytes) + ", got " +
                             std::to_string(received));
  }
  std::string hex = state.finish_hex();
  if (hex != asset.sha256)
    return std::unexpected("sha256 mismatch for " + asset.path + ": expected " + asset.sha256 +
                           ", got " + hex);
  return {};
}

// Parameters are taken by value so that they live in the coroutine frame across every suspension.
asio::awaitable<std::expected<void, PluginError>> download_plugin_asset(AssetFetch fetch,
                                                                         PluginAsset asset,
                                                                         fs::path dest,
                                                                         AssetDownloadOptions options) {
  auto cancelled = [&] { return options.cancel && options.cancel->is_cancelled(); };
  auto cancelled_error = [&] {
    return PluginError{PluginError::Kind::DownloadCancelled, asset.path, {}};
  };
  if (cancelled()) co_return std::unexpected(cancelled_error());
  if (auto r = create_private_dirs(dest.parent_path()); !r)
    co_return std::unexpected(io_plugin_error(r.error()));
  auto part = asset_part_path(dest);
  // A partial file left by an earlier call can't be resumed, since its hash state is gone.
  if (auto r = remove_file_if_exists(part); !r) co_return std::unexpected(io_plugin_error(r.error()));
  // Measured once, after the folder exists, because the free-space query needs an existing path.
  std::uint64_t free_cap = options.free_cap ? *options.free_cap : free_space_of(dest.parent_path());
  // Reported as the cause when the asset lists no sources at all.
  std::string last_cause = "undefined";
  for (const auto& source : asset.sources) {
    AttemptState st;
    for (std::uint32_t attempt = 1;; ++attempt) {
      auto failure = co_await attempt_once(fetch, asset, source.url, part, options, free_cap, st);
      if (!failure) {
        std::error_code ec;
        fs::rename(part, dest, ec);
        if (ec) co_return std::unexpected(io_plugin_error(ec));
        co_return std::expected<void, PluginError>();
      }
      // Cancelling can surface as an ordinary transport error; rechecking the token prevents a
      // retry and gives the caller DownloadCancelled.
      if (cancelled()) failure->kind = FailKind::Cancelled;
      // max_attempts counts the first try: with 3, failures 1 and 2 are retried after one and two
      // retry units, and the third gives up the source.
      if (failure->kind == FailKind::Transient && attempt < options.max_attempts) {
        storage::log_warn(kDownloadLogTarget, "asset stream interrupted, resuming",
                          {{"path", asset.path},
                           {"received", st.received},
                           {"attempt", attempt},
                           {"error", failure->text}});
        asio::steady_timer pause(co_await asio::this_coro::executor, options.retry_unit * attempt);
        co_await pause.async_wait(asio::use_awaitable);
        continue;
      }
      last_cause = failure->text;
      (void)remove_file_if_exists(part);
      if (failure->kind == FailKind::Cancelled) co_return std::unexpected(cancelled_error());
      storage::log_warn(kDownloadLogTarget, "asset source failed",
                        {{"path", asset.path}, {"kind", sdk::asset_source_kind_log_name(source.kind)}, {"error", last_cause}});
      break;
    }
  }
  co_return std::unexpected(PluginError{PluginError::Kind::AllSourcesFailed, asset.path, last_cause});
}

}  // namespace vorel::plugins
