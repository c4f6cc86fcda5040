#pragma once

// The media routes /v1/media/track/{id}, /v1/media/stem/{track_id}/{set_id}/
// {role} and /v1/media/probe/{kind}, and the service behind them. Each route
// checks its path pieces, asks its lookup for a file and hands it to
// serve_media_file; every failure to find a file is a bare 404. Every answer
// carries Cache-Control no-store and Referrer-Policy no-referrer, and from
// 400 up X-Content-Type-Options nosniff.
//
// Threading: the service is built once and shared read-only; each request
// runs as its own task. The lookups are implemented by the Core's host.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vorel/media/file_answer.hpp"

namespace vorel::media {

enum class ProbeKind { Source, Result };

// A file a lookup found: the opener reads it beneath its folder, links
// refused; the path names it in log lines.
struct MediaFile {
  std::filesystem::path path;
  MediaFileOpener open;
};

struct TrackMediaFile {
  MediaFile file;
  std::string format;  // the track record's format ("wav")
};

class TrackMediaLookup {
 public:
  virtual ~TrackMediaLookup() = default;
  virtual boost::asio::awaitable<std::optional<TrackMediaFile>> track_file(std::string id) = 0;
};

class StemMediaLookup {
 public:
  virtual ~StemMediaLookup() = default;
  // track_id arrives lower-cased.
  virtual boost::asio::awaitable<std::optional<MediaFile>> stem_file(std::string track_id,
                                                                     std::string set_id,
                                                                     std::string role) = 0;
};

class ProbeMediaLookup {
 public:
  virtual ~ProbeMediaLookup() = default;
  virtual boost::asio::awaitable<std::optional<MediaFile>> probe_file(ProbeKind kind) = 0;
};

inline constexpr std::uint64_t kMaxRangeBytes = 1024000;

struct MediaService {
  std::shared_ptr<TrackMediaLookup> track;
  std::shared_ptr<StemMediaLookup> stem;
  std::shared_ptr<ProbeMediaLookup> probe;
  std::uint64_t max_range_bytes = kMaxRangeBytes;
  std::shared_ptr<MediaReadLog> log;
};

// "library media read failed" (label "track <id>") or "media read failed",
// warnings under vorel_core::host::media.
std::shared_ptr<MediaReadLog> media_read_log();

// "wav" audio/wav, "mp3" audio/mpeg, "flac" audio/flac (any case), else
// application/octet-stream.
std::string media_content_type(std::string_view format);
void finish_media_answer(MediaAnswer& answer);

// 1 to 128 ASCII letters, digits, "-" or "_".
bool is_media_id_segment(std::string_view s);
// At most 128 characters; every "."-separated piece an id segment.
bool is_media_role_segment(std::string_view s);

// True when `path` (without query) has the shape of one of the three routes;
// only those requests are handed to media_route_answer.
bool is_media_route_path(std::string_view path);

// Answers a request whose path is_media_route_path accepts.
boost::asio::awaitable<MediaAnswer> media_route_answer(runtime::Runtime& rt,
                                                       std::shared_ptr<const MediaService> service,
                                                       std::string_view path, MediaRequest request);

}  // namespace vorel::media
