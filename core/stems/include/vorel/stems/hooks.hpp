#pragma once

// What the stem service reaches of the rest of the Core: installed
// separators and a client per separator, the track's audio facts, file
// hashing, the GPU gate and hold, stem measurement, the promotion log, the
// clock, ids and waits. The Core's host implements them; tests may replace
// any of them.
//
// Every operation may be called from any task; implementations keep no
// state the service relies on. Shared by reference counting.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorel/stems/set_record.hpp"

namespace vorel::stems {

class StemSeparatorClient;

struct InstalledStemSeparator {
  std::string id;
  std::string name;
  std::string version;
};

// The track's audio as the library records it.
struct StemTrackAudio {
  std::filesystem::path path;  // canonical
  std::string format;          // the track record's `format`
  bool has_facts = false;      // duration and sample rate held by the library
  double duration_sec = 0;
  std::uint32_t sample_rate_hz = 0;
};

struct StemWavFacts {
  double duration_sec = 0;
  std::uint32_t sample_rate_hz = 0;
};

// One staged stem to measure, read through `fd` (the caller's descriptor,
// which the measurement duplicates).
struct StemMeasureItem {
  StemRole role = StemRole::Vocals;
  int fd = -1;
};

struct StemMeasurement {
  StemRole role = StemRole::Vocals;
  std::uint32_t sample_rate_hz = 0;
  std::uint32_t channels = 0;
  std::uint64_t frames = 0;
  double duration_sec = 0;
  double peak_db = 0;
  double rms_db = 0;
  bool silent = false;
  StemPeaks peaks;
  StemMeasuredFacts measured;
};

// A GPU hold of the sidecar coordinator; released at most once.
class StemGpuHold {
 public:
  virtual ~StemGpuHold() = default;
  virtual boost::asio::awaitable<void> release() = 0;
};

class StemHostHooks {
 public:
  virtual ~StemHostHooks() = default;
  // Installed plugins that are stem separators, in plugin-list order.
  virtual boost::asio::awaitable<std::vector<InstalledStemSeparator>>
  list_installed_stem_separators() = 0;
  virtual std::shared_ptr<StemSeparatorClient> stem_separator_client_for(const std::string& id) = 0;
  // None when the track has no audio; an error text when the library fails.
  virtual boost::asio::awaitable<std::expected<std::optional<StemTrackAudio>, std::string>>
  stem_track_media_facts(std::string track_id) = 0;
  virtual boost::asio::awaitable<std::expected<StemWavFacts, std::string>> stem_read_wav_facts(
      std::filesystem::path path) = 0;
  // 64 lower-case hexadecimal characters.
  virtual boost::asio::awaitable<std::expected<std::string, std::string>> stem_file_sha256(
      std::filesystem::path path) = 0;
  virtual boost::asio::awaitable<bool> stem_gpu_gate_open() = 0;
  // False: no GPU hold operation; auto and gpu jobs run without one.
  virtual bool has_gpu_hold() const { return false; }
  virtual boost::asio::awaitable<std::expected<std::unique_ptr<StemGpuHold>, std::string>>
  take_stem_gpu_hold();
  // At most 600 s; ends early with "stem measurement timed out" once the
  // service stops.
  virtual boost::asio::awaitable<std::expected<std::vector<StemMeasurement>, std::string>>
  measure_stem_files(std::vector<StemMeasureItem> items) = 0;
  virtual void stem_set_promoted(const StemSetRecordV1&) {}

  virtual std::int64_t now_unix_ms();
  virtual boost::asio::awaitable<void> stem_sleep(std::uint64_t ms);
  // A random version-4 UUID as 32 lower-case hexadecimal characters.
  virtual std::string new_stem_id();
};

}  // namespace vorel::stems
