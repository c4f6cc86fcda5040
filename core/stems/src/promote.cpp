/*
 * Turns the files a separator left in a job's staging folder into a finished stem set, and
 * prepares or discards such folders. Promotion checks the folder against the declared outputs, has
 * the files measured, hashes and syncs them, writes the set record beside them, and last renames
 * the whole folder into the track's stems folder. That order matters: a set appears under its
 * final name only once its content and record are on disk. An error on the way returns its text
 * and leaves the staging folder for discard_stem_staging.
 */
#include "vorel/stems/promote.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "vorel/json/utf8.hpp"
#include "vorel/runtime/blocking.hpp"
#include "vorel/stems/beneath.hpp"
#include "vorel/stems/hooks.hpp"
#include "vorel/storage/hash.hpp"
#include "vorel/storage/regular_file.hpp"

namespace vorel::stems {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

std::string sys_text(const std::error_code& ec) { return ec.message(); }
std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// Relative to the track folder, for open_beneath. The id must have passed is_valid_short_id, since
// it is used here as a path part unchecked.
std::string staging_relative(std::string_view job_id) {
  return "stems/.staging/" + std::string(job_id);
}

struct Staged {
  std::string name;
  Fd fd;
};

// Steps before the measurement: the folder against the declaration, then
// each declared file opened once.
struct Checked {
  // These descriptors stay open for the whole promotion, so later steps act on the folders and
  // files checked here even if a path changes meanwhile.
  Fd track;
  Fd staging;
  std::vector<Staged> files;  // one per declared name, in declared order
};

std::expected<Checked, std::string> check_staging(const PromotionInput& in) {
  Checked c;
  auto track = open_folder(in.track_folder);
  if (!track) return std::unexpected(sys_text(track.error()));
  c.track = std::move(*track);
  auto staging = open_beneath(c.track.get(), staging_relative(in.job_id), O_RDONLY | O_DIRECTORY);
  if (!staging) return std::unexpected(sys_text(staging.error()));
  c.staging = std::move(*staging);
  // Two outputs may name the same file: paths a.wav, b.wav, a.wav give the names a.wav and b.wav,
  // so each file is opened once.
  std::vector<std::string> declared;
  for (const auto& o : in.outputs)
    if (std::find(declared.begin(), declared.end(), o.path) == declared.end())
      declared.push_back(o.path);
  {
    // closedir closes the descriptor it was given, so the listing runs on a duplicate and
    // c.staging stays usable.
    int listed = ::dup(c.staging.get());
    DIR* d = listed >= 0 ? ::fdopendir(listed) : nullptr;
    if (!d) {
      int e = errno;
      if (listed >= 0) ::close(listed);
      return std::unexpected(errno_text(e));
    }
    bool undeclared = false;
    // readdir returns null both at the end and on an error; only errno tells them apart, so it is
    // cleared first and saved before closedir can change it.
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      if (!json::is_valid_utf8(n) ||
          std::find(declared.begin(), declared.end(), n) == declared.end())
        undeclared = true;
    }
    int read_error = errno;
    ::closedir(d);
    if (read_error) return std::unexpected(errno_text(read_error));
    if (undeclared) return std::unexpected(std::string("processor wrote an undeclared file"));
  }
  for (const std::string& name : declared) {
    auto file =
        storage::open_regular_file_at(c.staging.get(), name.c_str(), storage::LinkRule::Refuse);
    // A link, or an entry that is not a regular file, gets this same text, because the open
    // refuses those too.
    if (!file) return std::unexpected(std::string("declared stem file is missing"));
    auto size = static_cast<std::uint64_t>(file->stat().st_size);
    // Ownership moves to the Fd before the size check, so the early return closes the file as
    // well.
    Fd owned(file->release());
    if (size < kMinStemFileBytes || size > kMaxStemFileBytes)
      return std::unexpected(std::string("stem file size is out of range"));
    c.files.push_back(Staged{name, std::move(owned)});
  }
  return c;
}

struct Hashed {
  std::string sha256;
  std::uint64_t bytes = 0;
};

// Reads the file from its start in 256 KiB reads, then syncs it.
std::expected<Hashed, std::string> hash_and_sync(int fd) {
  storage::Sha256 h;
  std::vector<char> buf(256 * 1024);
  // pread keeps its own offset, so it does not matter where the measurement left the descriptor's
  // position.
  off_t off = 0;
  for (;;) {
    ssize_t k = ::pread(fd, buf.data(), buf.size(), off);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return std::unexpected(errno_text(errno));
    if (k == 0) break;
    h.update(buf.data(), static_cast<std::size_t>(k));
    off += k;
  }
  if (::fsync(fd) != 0) return std::unexpected(errno_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno_text(errno));
  // The byte count comes from the file's status after the sync, not from the number of bytes
  // hashed.
  return Hashed{h.finish_hex(), static_cast<std::uint64_t>(st.st_size)};
}

// Writes under a temporary name, syncs, renames, then syncs the folder, so set.v1.json is never
// seen half written and its name survives a crash.
std::expected<void, std::string> write_record(int staging, const std::string& text) {
  // A fixed temporary name: a pipe put there is refused, not waited on.
  auto opened = storage::open_regular_file_for_writing_at(staging, "set.v1.json.tmp",
                                                          storage::WriteStart::Truncate, 0644);
  if (!opened) return std::unexpected(opened.error().text());
  int fd = opened->release();
  Fd owned(fd);
  std::size_t done = 0;
  // write may take fewer bytes than asked, so the loop goes on from where it stopped.
  while (done < text.size()) {
    ssize_t k = ::write(fd, text.data() + done, text.size() - done);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return std::unexpected(errno_text(errno));
    done += static_cast<std::size_t>(k);
  }
  if (::fsync(fd) != 0) return std::unexpected(errno_text(errno));
  if (::renameat(staging, "set.v1.json.tmp", staging, "set.v1.json") != 0)
    return std::unexpected(errno_text(errno));
  if (::fsync(staging) != 0) return std::unexpected(errno_text(errno));
  return {};
}

}  // namespace

// Label and description for a model id. An unknown id serves as its own label: "abc" gives "abc"
// and "Stem separation model.".
std::pair<std::string, std::string> stem_model_by_id(std::string_view model) {
  if (model == "htdemucs")
    return {"Standard", "Four stems. Balanced speed and quality; the recommended default."};
  if (model == "htdemucs_ft")
    return {"Fine-tuned", "Four stems with the best separation. Roughly four times slower."};
  if (model == "htdemucs_6s")
    return {"Six stems",
            "Adds guitar and piano. Those two stems are less reliable than the core four."};
  return {std::string(model), "Stem separation model."};
}

// Only builds the path and checks the id; it does not touch the disk.
std::expected<fs::path, std::string> stem_staging_dir(const fs::path& track_folder,
                                                      std::string_view job_id) {
  if (!processor_api::is_valid_short_id(job_id))
    return std::unexpected(std::string("invalid stem job id"));
  return track_folder / "stems" / ".staging" / std::string(job_id);
}

// Answers an empty staging folder for the job, creating the parents where needed.
std::expected<fs::path, std::string> prepare_stem_staging(const fs::path& track_folder,
                                                          std::string_view job_id) {
  auto path = stem_staging_dir(track_folder, job_id);
  if (!path) return path;
  auto track = open_folder(track_folder);
  if (!track) return std::unexpected(sys_text(track.error()));
  auto parent = make_folders_beneath(track->get(), "stems/.staging");
  if (!parent) return std::unexpected(sys_text(parent.error()));
  // Clears what an earlier attempt with this id left behind; check_staging would otherwise refuse
  // the old files as undeclared.
  if (auto r = remove_entry_at(parent->get(), std::string(job_id)); !r)
    return std::unexpected(sys_text(r.error()));
  auto made = make_folders_beneath(parent->get(), std::string(job_id));
  if (!made) return std::unexpected(sys_text(made.error()));
  return *path;
}

// With a job id, removes that job's staging folder; without one, removes .staging with the folders
// of all jobs. Do not call it without an id while a split is still writing there.
std::expected<void, std::string> discard_stem_staging(const fs::path& track_folder,
                                                      std::optional<std::string> job_id) {
  if (job_id && !processor_api::is_valid_short_id(*job_id))
    return std::unexpected(std::string("invalid stem job id"));
  auto track = open_folder(track_folder);
  if (!track) return std::unexpected(sys_text(track.error()));
  const std::string parent_rel = job_id ? "stems/.staging" : "stems";
  auto parent = open_beneath(track->get(), parent_rel, O_RDONLY | O_DIRECTORY);
  if (!parent) {
    // No parent folder means nothing was staged, which counts as success.
    if (parent.error() == std::errc::no_such_file_or_directory) return {};
    return std::unexpected(sys_text(parent.error()));
  }
  auto r = remove_entry_at(parent->get(), job_id ? *job_id : std::string(".staging"));
  if (!r) return std::unexpected(sys_text(r.error()));
  return {};
}

asio::awaitable<std::expected<StemSetRecordV1, std::string>> promote_staged_stems(
    runtime::Runtime& rt, std::shared_ptr<StemHostHooks> hooks, PromotionInput in) {
  using Out = std::expected<StemSetRecordV1, std::string>;
  if (!processor_api::is_valid_short_id(in.job_id))
    co_return Out(std::unexpected(std::string("invalid stem job id")));
  // The blocking steps get plain pointers into this coroutine's frame. That holds because each
  // step is awaited before the frame can end.
  const PromotionInput* input = &in;
  auto checked = co_await runtime::spawn_blocking(rt, [input] { return check_staging(*input); });
  if (!checked) co_return Out(std::unexpected(checked.error()));

  // One item per declared output, repeats included, each through the
  // descriptor of its file.
  std::vector<StemMeasureItem> items;
  // The items borrow descriptors owned by checked, which must therefore stay alive until the
  // measurement has answered.
  for (const auto& o : in.outputs) {
    for (const Staged& s : checked->files)
      if (s.name == o.path) items.push_back(StemMeasureItem{o.role, s.fd.get()});
  }
  auto measured = co_await hooks->measure_stem_files(std::move(items));
  if (!measured) co_return Out(std::unexpected(measured.error()));

  StemSetRecordV1 record;
  for (const auto& o : in.outputs) {
    // Measurements are matched by role, not by position, so the hook may answer in another order.
    // One output without a match fails the whole promotion.
    auto m = std::find_if(measured->begin(), measured->end(),
                          [&](const StemMeasurement& x) { return x.role == o.role; });
    if (m == measured->end()) co_return Out(std::unexpected(std::string("stem measurement is missing")));
    if (m->sample_rate_hz != in.track_sample_rate_hz)
      co_return Out(std::unexpected(std::string("stem sample rate differs from the track")));
    if (m->channels != 1 && m->channels != 2)
      co_return Out(std::unexpected(std::string("stem channel count is unsupported")));
    // Up to 0.05 s of difference is accepted: for a 180 s track, a stem of 180.04 s passes and one
    // of 180.06 s fails.
    if (std::fabs(m->duration_sec - in.track_duration_sec) > 0.05)
      co_return Out(std::unexpected(std::string("stem duration differs from the track")));
    // Hashes through the descriptor that was measured, so the hash and the measured facts describe
    // the same file even if its name was replaced.
    int fd = -1;
    for (const Staged& s : checked->files)
      if (s.name == o.path) fd = s.fd.get();
    auto hashed = co_await runtime::spawn_blocking(rt, [fd] { return hash_and_sync(fd); });
    if (!hashed) co_return Out(std::unexpected(hashed.error()));
    StemFileRecord f;
    f.role = o.role;
    f.file = o.path;
    f.sha256 = hashed->sha256;
    f.bytes = hashed->bytes;
    f.sample_rate_hz = m->sample_rate_hz;
    f.channels = m->channels;
    f.frames = m->frames;
    f.duration_sec = m->duration_sec;
    f.peak_db = m->peak_db;
    f.rms_db = m->rms_db;
    f.silent = m->silent;
    f.peaks = m->peaks;
    f.measured = m->measured;
    record.files.push_back(std::move(f));
  }
  // The record lists files in the order of the StemRole values, whatever order the processor
  // declared. Files of equal role keep their declared order.
  std::stable_sort(record.files.begin(), record.files.end(),
                   [](const StemFileRecord& a, const StemFileRecord& b) {
                     return static_cast<int>(a.role) < static_cast<int>(b.role);
                   });
  // Reached when each stem file is synced but no record exists yet.
  if (in.fault_point) in.fault_point("stems-synced");
  record.schema = 1;
  record.id = in.job_id;
  record.track_id = in.track_id;
  record.created_at = in.created_at;
  record.source_sha256 = in.source_sha256;
  record.provider_id = in.provider_id;
  record.provider_name = in.provider_name;
  record.provider_version = in.provider_version;
  record.model = in.model;
  record.model_label = stem_model_by_id(in.model).first;
  record.backend = in.backend;
  // An empty notice is stored as none.
  if (in.notice && !in.notice->empty()) record.notice = in.notice;
  record.compute_ms = in.compute_ms;
  record.residual_db = in.residual_db;
  // Made after the sort and the last field, because this text is what lands on disk while the
  // record itself is returned to the caller.
  const std::string text = stem_set_record_text(record);

  const Checked* c = &*checked;
  const std::string* t = &text;
  auto written = co_await runtime::spawn_blocking(rt, [c, t] { return write_record(c->staging.get(), *t); });
  if (!written) co_return Out(std::unexpected(written.error()));
  if (in.fault_point) in.fault_point("record-written");

  const std::string id = in.job_id;
  // Moves stems/.staging/<id> to stems/<id>, so the job id becomes the set id. RENAME_NOREPLACE
  // makes the rename fail when a set of that id exists, instead of replacing it.
  auto published = co_await runtime::spawn_blocking(rt, [c, &id]() -> std::expected<void, std::string> {
    auto stems = open_beneath(c->track.get(), "stems", O_RDONLY | O_DIRECTORY);
    if (!stems) return std::unexpected(stems.error().message());
    auto parent = open_beneath(stems->get(), ".staging", O_RDONLY | O_DIRECTORY);
    if (!parent) return std::unexpected(parent.error().message());
    if (::renameat2(parent->get(), id.c_str(), stems->get(), id.c_str(), RENAME_NOREPLACE) != 0)
      return std::unexpected(errno_text(errno));
    // Syncs the folder that received the new name, so the finished set is still listed after a
    // power loss.
    if (::fsync(stems->get()) != 0) return std::unexpected(errno_text(errno));
    return {};
  });
  if (!published) co_return Out(std::unexpected(published.error()));
  if (in.fault_point) in.fault_point("renamed");
  co_return Out(std::move(record));
}

}  // namespace vorel::stems
