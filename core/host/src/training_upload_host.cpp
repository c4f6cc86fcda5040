/*
 * Joins the training upload code to the host: file parts, adapter downloads and imports, scratch
 * folders, hashing, warnings and blocking work reach it through one settings object. File reads
 * and folder work go to the runtime's blocking threads, and the calling coroutine awaits the
 * result. Failures of the layers below are turned into a TrainingError or plain text before they
 * leave. A context is built first; the resume step then loads its store and starts a task for each
 * upload job that can go on.
 */
#include "vorel/host/training_upload_host.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "vorel/adapters/import.hpp"
#include "vorel/adapters/library.hpp"
#include "vorel/adapters/trainings_index.hpp"
#include "vorel/host/training_host.hpp"
#include "vorel/host/training_seams.hpp"
#include "vorel/runtime/blocking.hpp"
#include "vorel/runtime/runtime.hpp"
#include "vorel/storage/endpoints.hpp"
#include "vorel/storage/hash.hpp"
#include "vorel/storage/io_error.hpp"
#include "vorel/storage/log.hpp"
#include "vorel/storage/random.hpp"
#include "vorel/storage/regular_file.hpp"
#include "vorel/training/trainings_client.hpp"

namespace vorel::host {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using training::TrainingError;

namespace {

TrainingError errno_error(int err) { return TrainingError::io(storage::io_error_from_errno(err).text()); }

// Up to `length` bytes from `offset`; fewer only at the end of the file. A
// staged artifact replaced by a pipe or a device is refused, not waited on.
std::expected<std::string, TrainingError> read_part(const fs::path& path, std::uint64_t offset, std::uint64_t length) {
  auto file = storage::open_regular_file(path, storage::LinkRule::Follow);
  if (!file) return std::unexpected(TrainingError::io(file.error().text()));
  // The buffer has the full requested length before the first read, so memory use follows
  // `length`, not the size of the file.
  std::string out(length, '\0');
  std::uint64_t got = 0;
  // pread may give less than was asked for. With offset 100, length 50 and a first read of 30
  // bytes, the next read asks for 20 bytes at offset 130.
  while (got < length) {
    const ssize_t n =
        ::pread(file->fd(), out.data() + got, length - got, static_cast<off_t>(offset + got));
    // A signal came before any byte was read; `got` has not moved, so the same range is asked for
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_error(errno));
    if (n == 0) break;
    got += static_cast<std::uint64_t>(n);
  }
  // Cuts off the zero bytes that no read replaced. An offset at or past the end of the file gives
  // an empty string, not an error.
  out.resize(got);
  return out;
}

// Holds the runtime by reference, so the runtime must outlive this object; the transport and the
// host are shared, and either may be null.
class HostTrainingEnvironment final : public training::TrainingEnvironment {
 public:
  HostTrainingEnvironment(runtime::Runtime& rt, std::shared_ptr<storage::HttpTransport> transport,
                          fs::path adapters_root, fs::path training_dir, std::shared_ptr<TrainingHost> host)
      : rt_(rt),
        transport_(std::move(transport)),
        adapters_root_(std::move(adapters_root)),
        training_dir_(std::move(training_dir)),
        host_(std::move(host)) {}

  asio::awaitable<std::expected<std::string, TrainingError>> read_file_part(fs::path path, std::uint64_t offset,
                                                                         std::uint64_t length) override {
    // The work refers to the parameters in this coroutine's frame, so the frame must last until
    // the work has ended; the co_await below waits for that.
    auto reading = runtime::spawn_blocking(rt_, [&] { return read_part(path, offset, length); });
    co_return co_await std::move(reading);
  }

  asio::awaitable<std::expected<void, TrainingError>> download_training_adapter(std::string url, std::string sha256,
                                                                               std::uint64_t bytes,
                                                                               fs::path destination) override {
    // The transport is copied, not moved, because this object keeps it for later downloads.
    auto downloading = download_published_file(transport_, adapters::ReviewedFile{std::move(url), std::move(sha256), bytes},
                                               std::move(destination));
    auto downloaded = co_await std::move(downloading);
    if (!downloaded) co_return std::unexpected(TrainingError::message(std::move(downloaded.error())));
    co_return std::expected<void, TrainingError>();
  }

  asio::awaitable<std::expected<void, TrainingError>> import_training_adapter(
      fs::path file, contract::AdapterImportDetails details, std::int64_t imported_at) override {
    auto installing = adapters::install_trained_adapter(rt_, adapters_root_, std::move(file), std::move(details),
                                                        imported_at);
    auto installed = co_await std::move(installing);
    if (!installed) co_return std::unexpected(TrainingError::message(std::move(installed.error())));
    co_return std::expected<void, TrainingError>();
  }

  asio::awaitable<std::expected<fs::path, TrainingError>> create_pulldown_folder() override {
    // The closure takes its own copy of the directory, so the work on the other thread does not
    // reach back into this object.
    auto creating = runtime::spawn_blocking(rt_, [dir = training_dir_]() -> std::expected<fs::path, TrainingError> {
      std::error_code ec;
      fs::create_directories(dir, ec);
      if (ec) return std::unexpected(TrainingError::io(ec.message()));
      // create_directories accepts a directory that is already there, but mkdir fails on a name in
      // use, so a folder that is returned was made by this call. Mode 0700 leaves it to the owning
      // user alone.
      const fs::path folder = dir / ("pulldown-" + storage::random_uuid_v4());
      if (::mkdir(folder.c_str(), 0700) != 0) return std::unexpected(errno_error(errno));
      return folder;
    });
    co_return co_await std::move(creating);
  }

  asio::awaitable<std::expected<void, TrainingError>> remove_folder(fs::path folder) override {
    auto removing = runtime::spawn_blocking(rt_, [folder = std::move(folder)]() -> std::expected<void, TrainingError> {
      std::error_code ec;
      // remove_all reports no error for a path that does not exist, so removing the same folder
      // twice succeeds.
      fs::remove_all(folder, ec);
      if (ec) return std::unexpected(TrainingError::io(ec.message()));
      return {};
    });
    co_return co_await std::move(removing);
  }

  void publish_training_progress(const training::TrainingProgressEvent& event) override {
    // Without a host the event is dropped and the upload goes on.
    if (host_) host_->publish_training_progress(event);
  }

 private:
  runtime::Runtime& rt_;
  std::shared_ptr<storage::HttpTransport> transport_;
  fs::path adapters_root_;
  fs::path training_dir_;
  std::shared_ptr<TrainingHost> host_;
};

}  // namespace

// A null transport is answered with the same text that NoHttpClient gives. Failures come back as
// text, so callers do not see the adapter layer's error type.
asio::awaitable<std::expected<void, std::string>> download_published_file(
    std::shared_ptr<storage::HttpTransport> transport, adapters::ReviewedFile file, fs::path destination,
    std::chrono::steady_clock::duration stall) {
  if (!transport) co_return std::unexpected(std::string(kNoHttpClientText));
  // The transport is given away here, so the null check has to stay above this line.
  adapters::StorageAdapterHttp http(std::move(transport), stall);
  auto downloading = adapters::download_reviewed_file(http, std::move(file), std::move(destination), nullptr);
  auto downloaded = co_await std::move(downloading);
  if (!downloaded) co_return std::unexpected(downloaded.error().text());
  co_return std::expected<void, std::string>();
}

// The runtime is kept by reference in both the environment and run_blocking, so it must outlive
// the returned context. A null transport shows up as an error at the first download, not here.
std::shared_ptr<training::UploadContext> new_host_upload_context(
    runtime::Runtime& rt, std::shared_ptr<training::TrainingStore> store, training::TrainingsRequester trainings,
    std::shared_ptr<storage::HttpTransport> transport, std::shared_ptr<TrainingHost> host, const fs::path& data_dir,
    std::optional<std::uint64_t> poll_interval_ms) {
  training::UploadContextSettings s;
  s.store = std::move(store);
  s.trainings = std::move(trainings);
  s.environment = std::make_shared<HostTrainingEnvironment>(rt, std::move(transport),
                                                            adapters::resolve_adapters_root(data_dir),
                                                            training_data_dir(data_dir), std::move(host));
  // Hashes on the calling thread; unlike the file reads of the environment, it does not move to a
  // blocking thread by itself.
  s.sha256_file = [](const fs::path& p) -> std::expected<storage::FileDigest, std::string> {
    auto d = storage::sha256_file(p);
    if (!d) return std::unexpected(d.error().text());
    return std::move(*d);
  };
  // The base address is worked out once, while the context is built, so a later change of the
  // environment variables does not reach this context.
  s.published_base = adapters::trainings_index_base_url(storage::endpoint_settings_from_env());
  s.poll_interval_ms = poll_interval_ms;
  s.run_blocking = [&rt](std::function<void()> f) -> asio::awaitable<void> {
    auto work = runtime::spawn_blocking(rt, std::move(f));
    co_await std::move(work);
  };
  s.log_warning = [](std::string_view label, std::string_view error) {
    storage::log_warn("vorel_core::training", label, {{"error", std::string(error)}});
  };
  return training::new_upload_context(std::move(s));
}

// Returns success on every path: a failed load, a missing host or a trainings service that is not
// configured just means that no upload is resumed.
asio::awaitable<std::expected<void, std::string>> resume_training_uploads(
    runtime::Runtime& rt, std::shared_ptr<training::UploadContext> ctx, std::shared_ptr<TrainingHost> host) {
  auto store = ctx->store;
  // The closure shares ownership of the store, which keeps it alive on the blocking thread. The
  // load has to end before list_views below is asked for the jobs.
  auto loading = runtime::spawn_blocking(rt, [store] { return store->ensure_loaded(); });
  auto loaded = co_await std::move(loading);
  if (!loaded || !host || !host->trainings_service_configured()) co_return std::expected<void, std::string>();
  // The tasks are started but not awaited, so this coroutine ends without waiting for the uploads.
  // Each id is moved into its own task.
  for (std::string& id : training::resumable_upload_jobs(store->list_views()))
    training::spawn_labelled_training_task(rt.executor(), ctx, std::move(id), training::kUploadResumeFailedLabel);
  co_return std::expected<void, std::string>();
}

}  // namespace vorel::host
