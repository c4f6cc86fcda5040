#include "vorel/host/stem_measure.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "vorel/media/analysis.hpp"
#include "vorel/media/analysis_audio.hpp"
#include "vorel/processors/builtin/dsp.hpp"
#include "vorel/storage/store_file.hpp"

namespace vorel::host {

namespace {

// The largest stem file measured, as for the batch reader below.
constexpr std::uint64_t kStemFileCap = 512ull << 20;

std::expected<std::vector<std::uint8_t>, std::string> read_whole(const std::string& path) {
  // A separator's output: through the one reader, so that a pipe or a device
  // in a stem's place is refused instead of waited on or read without end.
  auto read = storage::read_store_file(path, kStemFileCap);
  if (!read) {
    if (read.error().kind == storage::StoreReadError::Kind::TooLarge)
      return std::unexpected(std::string(std::strerror(EFBIG)));
    return std::unexpected(read.error().text());
  }
  if (!*read) return std::unexpected(std::string(std::strerror(ENOENT)));
  return std::vector<std::uint8_t>(read->value().begin(), read->value().end());
}

}  // namespace

double round_stem_peak(double v) {
  return std::floor(v * 1000 + 0.5) / 1000;
}

double stem_level_db(double a) {
  if (std::isnan(a) || a <= 0.000001) return kStemLevelFloorDb;
  return std::max(std::floor(std::log10(a) * 20 * 10 + 0.5) / 10, kStemLevelFloorDb);
}

namespace {

// `spare`: samples of an earlier file, whose memory the decoding reuses; it gets this file's back.
std::expected<StemFileMeasurement, std::string> measure_one(StemMeasureKind kind,
                                                            std::span<const std::uint8_t> bytes,
                                                            std::vector<float>& spare) {
  auto analysis = media::waveform_buckets(bytes, kStemPeakBuckets);
  if (!analysis) return std::unexpected(analysis.error().text());
  StemFileMeasurement m;
  m.kind = kind;
  m.rms_db = stem_level_db(analysis->rms_amplitude);
  m.silent = m.rms_db < kStemSilenceDb;
  if (!m.silent) {
    auto audio = media::decode_wav_for_analysis(bytes, std::move(spare));
    if (!audio) return std::unexpected(audio.error().message);
    struct GiveBack {
      std::vector<float>& to;
      std::vector<float>& from;
      ~GiveBack() { to = std::move(from); }
    } give_back{spare, audio->samples};
    if (kind == StemMeasureKind::Tempo) {
      auto t = processors::estimate_tempo(audio->samples, 44100);
      if (!t) return std::unexpected(t.error());
      m.measured = StemMeasuredBpm{t->bpm, t->confidence.value_or(0)};
    } else {
      auto k = processors::estimate_key(audio->samples, 44100);
      if (!k) return std::unexpected(k.error());
      m.measured = StemMeasuredKey{k->pitch_class, k->mode, k->confidence.value_or(0)};
    }
  }
  m.peak_db = stem_level_db(analysis->peak_amplitude);
  for (double v : analysis->peaks.min) m.peaks.min.push_back(round_stem_peak(v));
  for (double v : analysis->peaks.max) m.peaks.max.push_back(round_stem_peak(v));
  m.sample_rate_hz = analysis->source.sample_rate_hz;
  m.channels = analysis->source.channels;
  m.frames = analysis->source.frames;
  m.duration_sec = analysis->source.duration_sec;
  return m;
}

}  // namespace

std::expected<StemFileMeasurement, std::string> measure_stem_file(
    StemMeasureKind kind, std::span<const std::uint8_t> bytes) {
  std::vector<float> spare;
  return measure_one(kind, bytes, spare);
}

std::expected<std::vector<StemFileMeasurement>, std::string> measure_stem_files(
    const std::vector<StemFileRequest>& files) {
  std::vector<StemFileMeasurement> out;
  out.reserve(files.size());
  for (const StemFileRequest& f : files) {
    auto bytes = read_whole(f.path);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    auto m = measure_stem_file(f.kind, *bytes);
    if (!m) return std::unexpected(std::move(m.error()));
    out.push_back(std::move(*m));
  }
  return out;
}

namespace {

constexpr const char* kTimedOut = "stem measurement timed out";

// One buffer for the whole batch, grown to the largest file and never
// zero-filled: each file is read over the pages the previous one touched.
class ReadBuffer {
 public:
  std::expected<std::span<const std::uint8_t>, std::string> read_fd(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
    if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > kStemFileCap)
      return std::unexpected(std::string(std::strerror(EFBIG)));
    const auto size = static_cast<std::size_t>(st.st_size);
    if (size > capacity_) {
      data_.reset();
      // Whole huge pages where the system allows them: a stem is read over tens of thousands of
      // fresh pages otherwise, and each first touch is a fault.
      constexpr std::size_t kHuge = 2u << 20;
      const std::size_t bytes = (size + kHuge - 1) / kHuge * kHuge;
      data_.reset(static_cast<std::uint8_t*>(std::aligned_alloc(kHuge, bytes)));
      if (!data_) return std::unexpected(std::string(std::strerror(ENOMEM)));
      ::madvise(data_.get(), bytes, MADV_HUGEPAGE);
      capacity_ = bytes;
    }
    std::size_t got = 0;
    while (got < size) {
      ssize_t k = ::pread(fd, data_.get() + got, size - got, static_cast<off_t>(got));
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) return std::unexpected(std::string(std::strerror(errno)));
      if (k == 0) break;
      got += static_cast<std::size_t>(k);
    }
    return std::span<const std::uint8_t>(data_.get(), got);
  }

 private:
  struct Free {
    void operator()(std::uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<std::uint8_t, Free> data_;
  std::size_t capacity_ = 0;
};

}  // namespace

std::expected<std::vector<StemFileMeasurement>, std::string> measure_stem_fds(
    const std::vector<StemFdRequest>& files, const std::atomic<bool>& stop) {
  std::vector<StemFileMeasurement> out;
  out.reserve(files.size());
  ReadBuffer buffer;
  std::vector<float> samples;  // decoded samples, reused from file to file like the buffer
  for (const StemFdRequest& f : files) {
    if (stop.load()) return std::unexpected(std::string(kTimedOut));
    auto bytes = buffer.read_fd(f.fd);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (stop.load()) return std::unexpected(std::string(kTimedOut));
    auto m = measure_one(f.kind, *bytes, samples);
    if (!m) return std::unexpected(std::move(m.error()));
    out.push_back(std::move(*m));
  }
  if (stop.load()) return std::unexpected(std::string(kTimedOut));
  return out;
}

}  // namespace vorel::host
