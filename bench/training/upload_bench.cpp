// Uploads one artifact through the upload flow to the trainings service at
// VOREL_TRAININGS_BASE and prints {"ms": …, "rssGrowthKiB": …}: the time of
// the whole upload (parts read, hashed, sent, each recorded and saved
// synced, then the commit) and the growth of the peak resident memory.
// Usage: vorel_training_upload_bench <artifact> <work folder>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "vorel/runtime/block_on.hpp"
#include "vorel/runtime/runtime.hpp"
#include "vorel/storage/hash.hpp"
#include "vorel/storage/http_client.hpp"
#include "vorel/training/upload.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace vorel;

// Returns the number after `key` in the process's own status table, or -1 when no line starts with
// it. The key must include the colon: for "VmRSS:" and a line "VmRSS:   5120 kB", stol skips the
// blanks, reads 5120 and stops at the unit.
long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  return -1;
}

// The environment handed to the upload flow. Reading file parts is the one operation that does
// real work; the adapter and folder operations answer with the error "unused", so a flow that
// reaches one gets a failure rather than a false success.
struct FileParts final : training::TrainingEnvironment {
  // Opens the file anew for each part, so no descriptor or file position is shared between calls.
  // The body never awaits: the read blocks the thread that runs the coroutine, and its time counts
  // in the measured upload.
  asio::awaitable<std::expected<std::string, training::TrainingError>> read_file_part(
      fs::path path, std::uint64_t offset, std::uint64_t length) override {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) co_return std::unexpected(training::TrainingError::io("open failed"));
    std::string out(length, '\0');
    std::uint64_t got = 0;
    // pread may deliver less than asked, so the loop continues at offset + got until the part is
    // full or nothing more comes.
    while (got < length) {
      const ssize_t n = ::pread(fd, out.data() + got, length - got, static_cast<off_t>(offset + got));
      if (n <= 0) break;
      got += static_cast<std::uint64_t>(n);
    }
    ::close(fd);
    // Cuts off the unfilled zero bytes. With 3 bytes left in the file and a length of 10, the
    // caller gets a string of 3.
    out.resize(got);
    co_return out;
  }
  asio::awaitable<std::expected<void, training::TrainingError>> download_training_adapter(std::string, std::string,
                                                                                         std::uint64_t,
                                                                                         fs::path) override {
    co_return std::unexpected(training::TrainingError::message("unused"));
  }
  asio::awaitable<std::expected<void, training::TrainingError>> import_training_adapter(
      fs::path, contract::AdapterImportDetails, std::int64_t) override {
    co_return std::unexpected(training::TrainingError::message("unused"));
  }
  asio::awaitable<std::expected<fs::path, training::TrainingError>> create_pulldown_folder() override {
    co_return std::unexpected(training::TrainingError::message("unused"));
  }
  asio::awaitable<std::expected<void, training::TrainingError>> remove_folder(fs::path) override {
    co_return std::unexpected(training::TrainingError::message("unused"));
  }
  void publish_training_progress(const training::TrainingProgressEvent&) override {}
};

}  // namespace

// Prepares a scratch folder, a job record and a store under the work folder, and only then starts
// the clock, so copying and the first hashing stay outside the printed time. Exits with 2 on wrong
// usage and 1 on a failed step.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: vorel_training_upload_bench <artifact> <work folder>\n";
    return 2;
  }
  const fs::path artifact = fs::absolute(argv[1]);
  const fs::path work = fs::absolute(argv[2]);
  runtime::Runtime rt;
  auto transport = storage::build_http_clients(rt.executor());
  if (!transport) return 1;

  training::TrainingJobRecord job;
  job.view.id = "tj-bench";
  job.view.name = "bench";
  job.view.training_id = "tr-0123456789abcdef";
  job.view.version = 1;
  job.view.visibility = contract::AdapterVisibility::Community;
  job.view.consent.public_upload_acknowledged_at = 1;
  job.view.consent.rights_attested_at = 1;
  const contract::TrainingStageName names[] = {contract::TrainingStageName::Upload,
                                               contract::TrainingStageName::Pulldown};
  job.view.stages = training::new_training_stage_list(names);
  job.view.status = contract::TrainingJobStatus::AwaitingUpload;
  job.claim_token = std::string(48, 'c');
  job.scratch_dir = (work / "scratch").string();
  fs::create_directories(work / "scratch" / "output");
  // Overwriting lets a later run use the same work folder again.
  fs::copy_file(artifact, work / "scratch" / "output" / "adapter.safetensors", fs::copy_options::overwrite_existing);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the upload can read it.
  std::ofstream(work / "scratch" / "output" / "metadata.json") << "{}";
  // Hashes the scratch copy rather than the source, so the size and digest in the artifact record
  // describe the file placed in the job's scratch folder.
  auto digest = storage::sha256_file(work / "scratch" / "output" / "adapter.safetensors");
  if (!digest) return 1;
  job.view.artifacts.push_back(contract::TrainingArtifact{contract::TrainingCategory::Texture, "adapter.safetensors",
                                                          digest->bytes, digest->hex});

  auto store = std::make_shared<training::TrainingStore>(
      std::make_shared<training::FileTrainingDocumentStore>(work / "training" / "jobs.json"), [] { return 1; },
      nullptr);
  // The order matters: the store is loaded first, and the job is added only if that succeeded.
  if (!store->ensure_loaded() || !store->add_job_and_save(job)) return 1;
  training::UploadContextSettings s;
  s.store = store;
  training::TrainingsClientSettings client;
  client.endpoints = storage::endpoint_settings_from_env();
  s.trainings = training::new_trainings_requester(*transport, client);
  s.environment = std::make_shared<FileParts>();
  // Converts the storage error to its text, since this callback reports failures as strings.
  s.sha256_file = [](const fs::path& p) -> std::expected<storage::FileDigest, std::string> {
    auto d = storage::sha256_file(p);
    if (!d) return std::unexpected(d.error().text());
    return *d;
  };
  auto ctx = training::new_upload_context(std::move(s));

  // The baseline is the current resident size, taken after the setup, so memory still held from it
  // is not counted as growth.
  const long rss_before = status_kib("VmRSS:");
  const auto t0 = std::chrono::steady_clock::now();
  auto done = runtime::block_on(rt, training::run_public_upload_poll(ctx, job, false));
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  // Two layers can fail: an empty outer result means block_on gave no outcome, while an inner
  // error comes from the upload itself. Only the second has an error text to print.
  if (!done || !*done) {
    std::cerr << "upload failed: " << (done ? training::fmt_training_error(done->error()) : "runtime") << "\n";
    return 1;
  }
  // Subtracts the baseline from the peak resident size: a peak of 52000 over a baseline of 20000
  // prints 32000.
  std::printf("{\"ms\":%.1f,\"rssGrowthKiB\":%ld}\n", ms, status_kib("VmHWM:") - rss_before);
  return 0;
}
