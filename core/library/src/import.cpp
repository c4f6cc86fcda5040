/*
 * Turns a generated take into a library track. The audio is written to a folder named after the
 * new id, its level is measured, and the record is then inserted and saved. This order matters: a
 * record is made after its audio file has been written, and analysis starts after the record
 * exists. A failure in a step before the insert returns its error with no record made.
 */
#include "vorel/library/import.hpp"

#include "file_ops.hpp"
#include "step_hook.hpp"
#include "vorel/json/json.hpp"
#include "vorel/json/ordered_json.hpp"
#include "vorel/json/ordered_record.hpp"
#include "vorel/library/analysis_supervisor.hpp"
#include "vorel/library/paths.hpp"
#include "vorel/library/service.hpp"
#include "vorel/library/store.hpp"
#include "vorel/media/output_level.hpp"
#include "vorel/media/wav_json.hpp"
#include "vorel/runtime/blocking.hpp"
#include "vorel/runtime/runtime.hpp"
#include "vorel/storage/atomic.hpp"
#include "vorel/storage/log.hpp"

namespace vorel::library {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// The folder (made with its parents and made durable in the tracks folder)
// and audio.wav written through a synced temporary file. Blocking.
std::expected<void, storage::IoError> write_take(const fs::path& root, const fs::path& folder,
                                                 const std::vector<std::uint8_t>& audio) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(storage::io_error_from_errno(ec.value()));
  // Syncing a file does not cover the entry of its folder in the parent, so without this step a
  // crash could lose the new folder along with the audio in it.
  if (auto synced = detail::sync_folder(root); !synced) return synced;
  storage::AtomicWriteOptions options;
  options.unique = true;
  options.sync = true;
  // A view of the caller's samples without a copy; the write finishes before this function
  // returns, so they stay alive long enough.
  const std::string_view bytes(reinterpret_cast<const char*>(audio.data()), audio.size());
  return storage::write_file_atomic_blocking(folder / "audio.wav", bytes, options);
}

}  // namespace

// Both arguments are taken by value, which keeps the service and the take alive in the coroutine
// across its waits.
asio::awaitable<std::expected<std::string, LibraryError>> import_generated_track(
    std::shared_ptr<LibraryService> service, GeneratedTrack take) {
  std::optional<json::Value> config;
  // Converted before the disk is touched, so a config that cannot be read back as JSON leaves
  // nothing behind. An empty config object is treated like no config.
  if (take.request.config) {
    auto value = json::parse_ordered_json(
        json::to_compact_string(contract::write_generate_config(*take.request.config)));
    if (!value) co_return std::unexpected(LibraryError::from_json(std::move(value.error())));
    if (value->is_object() && !value->as_object().empty()) config = std::move(*value);
  }
  auto store = co_await library_service_ready(service);
  runtime::Runtime& rt = *store->rt;
  // One id serves as folder name, track id and log field, so it has to exist before the first
  // write.
  const std::string id = new_record_id(*store);
  const fs::path folder = service->tracks_root / id;
  const fs::path audio_path = folder / "audio.wav";

  // The lambda borrows local variables of this coroutine, so the work must be awaited here and not
  // left running.
  auto written = co_await runtime::spawn_blocking(
      rt, [&] { return write_take(service->tracks_root, folder, take.audio); });
  if (!written) co_return std::unexpected(LibraryError::from_io(std::move(written.error())));
  detail::step_point("generated:audio-written");

  std::vector<std::uint8_t> copy = take.audio;
  json::Value level = co_await media::measure_output_level(rt, std::move(copy));

  auto facts = json::encode_record_as_ordered_json(take.facts);
  if (!facts) co_return std::unexpected(LibraryError::from_json(std::move(facts.error())));

  NewTrack track;
  track.id = id;
  track.prompt = take.request.prompt;
  track.lyrics = take.request.lyrics;
  track.requested_duration_sec = take.request.duration_sec;
  track.duration_sec = take.facts.duration_sec;
  if (take.request.seed) track.seed = static_cast<double>(*take.request.seed);
  track.audio = std::move(*facts);
  track.file_path = path_to_text(audio_path);
  track.format = "wav";
  // Empty texts are left unset instead of being stored as empty.
  if (!take.request.preset.empty()) track.preset = take.request.preset;
  // The plugin version is kept only together with a plugin id.
  if (take.engine_plugin_id) {
    track.engine_plugin_id = take.engine_plugin_id;
    if (take.engine_plugin_version && !take.engine_plugin_version->empty())
      track.engine_plugin_version = take.engine_plugin_version;
  }
  if (take.generation_job_id && !take.generation_job_id->empty())
    track.generation_job_id = take.generation_job_id;
  track.config = std::move(config);
  // A result that is not an object adds nothing and the import goes on. Otherwise each member
  // becomes an extra field of the track.
  if (level.is_object()) {
    for (const json::Member& m : level.as_object())
      track.extra.push_back(m.key, json::ordered_json_from_value(m.value));
  }

  auto inserted = co_await insert_track_and_save(*store, std::move(track));
  if (!inserted) co_return std::unexpected(std::move(inserted.error()));
  detail::step_point("generated:recorded");

  const media::WavFacts& f = take.facts;
  storage::log_info("vorel_library::import", "generated media validated",
                    {{"trackId", id},
                     {"requestedDurationSec", take.request.duration_sec},
                     {"containerDurationSec", f.duration_sec},
                     {"frames", f.frames},
                     {"sampleRateHz", f.sample_rate_hz},
                     {"channels", f.channels},
                     {"bitsPerSample", f.bits_per_sample},
                     {"codec", media::wav_codec_name(f.codec)},
                     {"containerBytes", f.container_bytes}});

  // Both follow-ups are optional and neither is awaited, so the id is returned without waiting for
  // their results.
  if (service->analysis) spawn_track_analysis(service->analysis, *inserted, nullptr);
  if (service->host) service->host->analyze_new_track(id);
  co_return id;
}

}  // namespace vorel::library
