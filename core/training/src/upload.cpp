/*
 * Uploads a finished training in parts, commits it and records each step in the store.
 * run_public_upload_poll leads: it marks the job as uploading, hashes the metadata file, sends
 * each part that is not yet recorded as accepted, and then commits the whole list. Accepted part
 * numbers are saved as they come in, which lets an interrupted upload carry on where it stopped.
 * Most steps end in save_training_jobs, which tells the listener first and then writes the jobs
 * through run_blocking. The context supplies the clock, sleeper, file access and requester, with
 * built-in defaults for some of them.
 */
#include "vorel/training/upload.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vorel/json/ecma.hpp"
#include "vorel/storage/hash.hpp"

namespace vorel::training {

namespace asio = boost::asio;
using contract::TrainingJobStatus;
using contract::TrainingStageName;
using contract::TrainingStageStatus;
using Done = std::expected<void, TrainingError>;

namespace {

std::int64_t system_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

asio::awaitable<void> upload_timer_sleep(std::uint64_t ms) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, std::chrono::milliseconds(ms));
  co_await timer.async_wait(asio::use_awaitable);
}

// The default for run_blocking: the work runs on the awaiting thread and is finished when the
// await returns.
asio::awaitable<void> run_inline(std::function<void()> f) {
  f();
  co_return;
}

// Only a JSON true under "ok" counts. The HTTP status is not looked at, so a 200 with an
// unreadable body is a refusal.
bool is_accepted(const TrainingsAnswer& answer) {
  const json::Value* ok = answer.body.find("ok");
  return ok != nullptr && ok->is_bool() && ok->as_bool();
}

// The refusal's "error" member as text, or `fallback` and the status.
std::string refusal_text(const TrainingsAnswer& answer, std::string_view fallback) {
  const json::Value* error = answer.body.find("error");
  // A null "error" is treated like a missing one, giving for example "upload failed (HTTP 500)".
  if (error != nullptr && !error->is_null()) return json::js_string_of_value(*error);
  return std::string(fallback) + " (HTTP " + std::to_string(answer.status) + ")";
}

}  // namespace

// Saving is best effort: the result of persist is dropped here, since persist logs a failure
// itself, and the upload goes on with the state in memory.
asio::awaitable<void> save_training_jobs(std::shared_ptr<UploadContext> ctx) {
  ctx->store->publish();
  auto store = ctx->store;
  // The closure holds its own shared_ptr, so the store stays alive while the save runs.
  auto saving = ctx->run_blocking([store] { (void)store->persist(); });
  co_await std::move(saving);
}

// Fills in the poll interval, clock, sleeper and run_blocking when they are not given. The other
// settings are taken over as they are, so store, trainings, environment and sha256_file must be
// set before an upload runs.
std::shared_ptr<UploadContext> new_upload_context(UploadContextSettings s) {
  auto ctx = std::make_shared<UploadContext>();
  ctx->poll_interval_ms = s.poll_interval_ms.value_or(kDefaultUploadPollMs);
  ctx->published_base = std::move(s.published_base);
  ctx->clock = s.clock ? std::move(s.clock) : std::function<std::int64_t()>(system_ms);
  ctx->sleeper = s.sleeper ? std::move(s.sleeper) : upload_timer_sleep;
  ctx->store = std::move(s.store);
  ctx->trainings = std::move(s.trainings);
  ctx->environment = std::move(s.environment);
  ctx->sha256_file = std::move(s.sha256_file);
  ctx->run_blocking = s.run_blocking ? std::move(s.run_blocking) : run_inline;
  ctx->log_warning = std::move(s.log_warning);
  return ctx;
}

// Rounds up to whole parts: with part size P, 2P bytes give 2 parts and 2P + 1 give 3. An empty
// file still counts as one part, so it is sent and listed like the others.
std::uint64_t upload_part_count(std::uint64_t bytes) {
  if (bytes == 0) return 1;
  return bytes / kUploadPartBytes + (bytes % kUploadPartBytes != 0 ? 1 : 0);
}

std::pair<std::uint64_t, std::uint64_t> upload_part_range(std::uint64_t bytes, std::uint64_t k) {
  // Part numbers are below the part count, so the product cannot overflow
  // for any size a file can have.
  const std::uint64_t offset = k * kUploadPartBytes;
  // The last part is whatever remains, and an offset at or past the end gives length 0. An empty
  // file therefore has the single range {0, 0}.
  const std::uint64_t length = offset >= bytes ? 0 : std::min(kUploadPartBytes, bytes - offset);
  return {offset, length};
}

// Rounds down and stops at 99, so 2 of 3 bytes gives 66 and 3 of 3 gives 99. The value 100 is left
// to the report made after the commit succeeds.
double upload_percent(std::uint64_t sent, std::uint64_t total) {
  if (total == 0) return 0;
  const double p = std::floor(static_cast<double>(sent) / static_cast<double>(total) * 100.0);
  return std::min(p, 99.0);
}

// Part numbers start at 0, so with parts=3 the last one is part=2. The digest is appended without
// encoding and has to be plain hex.
std::string upload_part_path(std::string_view training_id, std::string_view file_name,
                             std::uint64_t part, std::uint64_t parts, std::string_view sha256) {
  return "upload.php?id=" + json::encode_uri_component(training_id) +
         "&file=" + json::encode_uri_component(file_name) + "&part=" + std::to_string(part) +
         "&parts=" + std::to_string(parts) + "&sha256=" + std::string(sha256);
}

// Reads back the part numbers accepted for one file. Entries that are not whole, non-negative
// numbers are skipped and repeats dropped: [0, 2, 2.0, -1, 1.5] gives [0, 2]. A missing record or
// list means nothing was accepted, so the file is sent in full.
std::vector<std::uint64_t> recorded_parts(const std::optional<json::Object>& record,
                                          std::string_view file_name) {
  std::vector<std::uint64_t> out;
  if (!record) return out;
  const json::Value* list = record->find(file_name);
  if (list == nullptr || !list->is_array()) return out;
  for (const json::Value& v : list->as_array()) {
    std::optional<std::uint64_t> n;
    if (v.kind() == json::Kind::U64) n = v.as_u64();
    else if (v.kind() == json::Kind::I64 && v.as_i64() >= 0) n = static_cast<std::uint64_t>(v.as_i64());
    else if (v.kind() == json::Kind::F64 && std::isfinite(v.as_f64()) && v.as_f64() >= 0 &&
             std::floor(v.as_f64()) == v.as_f64() && v.as_f64() < 1.8e19)
      n = static_cast<std::uint64_t>(v.as_f64());
    if (n && std::find(out.begin(), out.end(), *n) == out.end()) out.push_back(*n);
  }
  return out;
}

// Takes hashes and sizes from the job record without reading the files. The metadata file is not
// among them; run_public_upload_poll adds it.
std::vector<UploadFile> build_upload_file_list(const TrainingJobRecord& job) {
  std::vector<UploadFile> out;
  for (const auto& a : job.view.artifacts)
    out.push_back(UploadFile{a.file_name, stage_output_path(job, a.file_name), a.sha256, a.bytes});
  return out;
}

json::Value upload_commit_document(const TrainingJobRecord& job, const std::vector<UploadFile>& files) {
  json::Array list;
  for (const UploadFile& f : files) {
    json::Object o;
    o.push_back("name", json::Value(f.name));
    o.push_back("bytes", json::Value(f.bytes));
    o.push_back("sha256", json::Value(f.sha256));
    // Must come from the same function as the count used when sending, or the manifest would
    // promise a different number of parts than was uploaded.
    o.push_back("parts", json::Value(upload_part_count(f.bytes)));
    list.push_back(json::Value(std::move(o)));
  }
  json::Object manifest;
  manifest.push_back("files", json::Value(std::move(list)));
  json::Object doc;
  doc.push_back("trainingId", json::Value(job.view.training_id));
  doc.push_back("claimToken", json::Value(job.claim_token));
  doc.push_back("manifest", json::Value(std::move(manifest)));
  return json::Value(std::move(doc));
}

// Joins the pieces without encoding them; version 3 of a training ends in "/v3/" and the file
// name.
std::string published_file_url(std::string_view base, const TrainingJobRecord& job,
                               std::string_view file_name) {
  return std::string(base) + "/" + job.view.training_id + "/v" + std::to_string(job.view.version) + "/" +
         std::string(file_name);
}

// Fails only when the store does not know the job. Fields left empty in the report keep their
// stored values, and a failed save does not show here.
asio::awaitable<Done> report_upload_stage(std::shared_ptr<UploadContext> ctx, StageReport report) {
  const std::int64_t time = ctx->clock();
  auto updated = ctx->store->update_job_stage(report.job_id, report.stage, report.status, report.percent,
                                              std::move(report.detail), std::move(report.error), time);
  if (!updated) co_return std::unexpected(std::move(updated.error()));
  auto saving = save_training_jobs(ctx);
  co_await std::move(saving);
  co_return Done();
}

namespace {

// One count for the whole upload, shared by its files, so the percentage does not start over with
// each file.
struct UploadProgress {
  std::uint64_t sent = 0;
  std::uint64_t total = 0;
};

// Sends one part and records it; the failure's text otherwise.
asio::awaitable<Done> send_part(std::shared_ptr<UploadContext> ctx, const TrainingJobRecord& job,
                                const UploadFile& file, std::uint64_t k, std::uint64_t parts,
                                UploadProgress& progress) {
  const std::string& id = job.view.id;
  const auto [offset, length] = upload_part_range(file.bytes, k);
  auto reading = ctx->environment->read_file_part(file.path, offset, length);
  auto bytes = co_await std::move(reading);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  // Checked before anything is sent: a file that became shorter than its recorded size stops the
  // upload here.
  if (bytes->size() < length)
    co_return std::unexpected(TrainingError::message("short read uploading " + file.name));
  TrainingsCall call;
  call.method = "POST";
  // The digest covers this part alone and has to be taken before the bytes are moved into the body
  // below.
  call.path = upload_part_path(job.view.training_id, file.name, k, parts, storage::sha256_hex(*bytes));
  call.headers = {{"Content-Type", "application/octet-stream"}, {"X-Vorel-Claim", job.claim_token}};
  call.body = std::move(*bytes);
  call.part = true;
  auto sending = ctx->trainings(std::move(call));
  auto answer = co_await std::move(sending);
  if (!answer) co_return std::unexpected(TrainingError::message(std::move(answer.error())));
  if (!is_accepted(*answer))
    co_return std::unexpected(TrainingError::message(refusal_text(*answer, "upload failed")));
  // Recorded only after the server accepted the part, then saved at once. If the run stops before
  // this point, the part is simply sent again next time.
  if (auto r = ctx->store->record_uploaded_part(id, file.name, k); !r)
    co_return std::unexpected(std::move(r.error()));
  auto saving = save_training_jobs(ctx);
  co_await std::move(saving);
  progress.sent += length;
  const double percent = upload_percent(progress.sent, progress.total);
  StageReport report;
  report.job_id = id;
  report.stage = TrainingStageName::Upload;
  report.percent = percent;
  report.detail = "Uploading " + file.name + " \u2014 part " + std::to_string(k + 1) + " of " +
                  std::to_string(parts);
  auto reporting = report_upload_stage(ctx, std::move(report));
  auto reported = co_await std::move(reporting);
  if (!reported) co_return reported;
  ctx->environment->publish_training_progress(
      TrainingProgressEvent{id, TrainingStageName::Upload, percent, "Uploading " + file.name});
  co_return Done();
}

asio::awaitable<Done> commit_upload(std::shared_ptr<UploadContext> ctx, const TrainingJobRecord& job,
                                    const std::vector<UploadFile>& files) {
  TrainingsCall call;
  call.method = "POST";
  call.path = "commit.php";
  call.headers = {{"Content-Type", "application/json"}};
  call.body = json::to_compact_string(upload_commit_document(job, files));
  auto sending = ctx->trainings(std::move(call));
  auto answer = co_await std::move(sending);
  if (!answer) co_return std::unexpected(TrainingError::message(std::move(answer.error())));
  if (is_accepted(*answer)) co_return Done();
  std::string text = refusal_text(*answer, "commit failed");
  // The server lacks parts that the job has recorded as accepted. Clearing the record makes the
  // next attempt send them all; otherwise it would skip them and the commit would be refused
  // again. This attempt still fails with the server's text.
  if (answer->status == 409 && text.find("missing parts") != std::string::npos) {
    if (auto r = ctx->store->reset_uploaded_parts(job.view.id); !r) co_return std::unexpected(std::move(r.error()));
    auto saving = save_training_jobs(ctx);
    co_await std::move(saving);
  }
  co_return std::unexpected(TrainingError::message(std::move(text)));
}

}  // namespace

// Works on the job as it was when the run began, while status and accepted parts live in the
// store. With upload_done set nothing is sent again and only the status is put back to Uploading.
asio::awaitable<Done> run_public_upload_poll(std::shared_ptr<UploadContext> ctx, TrainingJobRecord job,
                                             bool upload_done) {
  const std::string id = job.view.id;
  TrainingStore& store = *ctx->store;
  if (upload_done) {
    if (auto r = store.update(id, [](TrainingJobRecord& j) { j.view.status = TrainingJobStatus::Uploading; });
        !r)
      co_return std::unexpected(std::move(r.error()));
    auto saving = save_training_jobs(ctx);
    co_await std::move(saving);
    co_return Done();
  }
  if (auto r = store.mark_uploading(id); !r) co_return std::unexpected(std::move(r.error()));
  {
    auto saving = save_training_jobs(ctx);
    co_await std::move(saving);
  }
  {
    StageReport start{id, TrainingStageName::Upload, TrainingStageStatus::Active, std::nullopt,
                      std::string("Uploading\u2026"), std::nullopt};
    auto reporting = report_upload_stage(ctx, std::move(start));
    auto reported = co_await std::move(reporting);
    if (!reported) co_return reported;
  }

  std::vector<UploadFile> files = build_upload_file_list(job);
  const std::filesystem::path meta = stage_output_path(job, "metadata.json");
  std::expected<storage::FileDigest, std::string> digest = std::unexpected(std::string());
  {
    // The lambda writes to locals of this coroutine, which is sound because the coroutine waits
    // for it before going on.
    auto hashing = ctx->run_blocking([&] { digest = ctx->sha256_file(meta); });
    co_await std::move(hashing);
  }
  if (!digest) co_return std::unexpected(TrainingError::message(digest.error()));
  files.push_back(UploadFile{"metadata.json", meta, digest->hex, digest->bytes});

  UploadProgress progress;
  for (const UploadFile& f : files) progress.total += f.bytes;
  std::optional<json::Object> record;
  // Taken from the store rather than from the job argument, so that the latest recorded parts are
  // used.
  if (auto current = store.find(id)) record = std::move(current->uploaded_parts);

  for (const UploadFile& f : files) {
    const std::uint64_t parts = upload_part_count(f.bytes);
    const std::vector<std::uint64_t> accepted = recorded_parts(record, f.name);
    progress.sent += kUploadPartBytes * accepted.size();
    for (std::uint64_t k = 0; k < parts; ++k) {
      // Resuming: with parts 0 and 1 of 4 recorded, only 2 and 3 are sent.
      if (std::find(accepted.begin(), accepted.end(), k) != accepted.end()) continue;
      auto sending = send_part(ctx, job, f, k, parts, progress);
      auto sent = co_await std::move(sending);
      if (!sent) co_return sent;
    }
  }

  {
    auto committing = commit_upload(ctx, job, files);
    auto committed = co_await std::move(committing);
    if (!committed) co_return committed;
  }
  {
    // Comes only after a successful commit. The driver reads this Done on a later run to skip the
    // upload and go straight to waiting.
    StageReport done{id, TrainingStageName::Upload, TrainingStageStatus::Done, 100.0, std::nullopt,
                     std::nullopt};
    auto reporting = report_upload_stage(ctx, std::move(done));
    auto reported = co_await std::move(reporting);
    if (!reported) co_return reported;
  }
  if (auto r = store.set_server_status(id, std::string("pending")); !r)
    co_return std::unexpected(std::move(r.error()));
  auto saving = save_training_jobs(ctx);
  co_await std::move(saving);
  co_return Done();
}

}  // namespace vorel::training
