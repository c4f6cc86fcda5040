/*
 * Turns paths under /v1/media/ into answers that serve a track, stem or probe file. The raw path
 * is split and checked for shape first, then its pieces are percent-decoded and checked again, and
 * the kind picks which lookup of the service is awaited. The opener found there goes to
 * serve_media_file with a log label and a content type. A malformed path and an absent file get
 * the same not-found answer, and the answers built here pass through finish_media_answer for the
 * common headers.
 */
#include "vorel/media/routes.hpp"

#include "vorel/json/percent.hpp"

#include <utility>
#include <vector>

#include "vorel/json/ecma.hpp"
#include "vorel/json/utf8.hpp"
#include "vorel/storage/log.hpp"

namespace vorel::media {

namespace {

constexpr std::string_view kLogTarget = "vorel_core::host::media";

class LogSink final : public MediaReadLog {
 public:
  void read_failed(std::string_view label, std::string_view error) override {
    // The label is the text built in media_route_answer: "track " and the id. The prefix is six
    // characters long, so substr(6) leaves the bare id; changing the label there means changing
    // both numbers here.
    if (label.starts_with("track ")) {
      storage::log_warn(kLogTarget, "library media read failed",
                        {{"trackId", std::string(label.substr(6))}, {"error", std::string(error)}});
    } else {
      storage::log_warn(kLogTarget, "media read failed",
                        {{"media", std::string(label)}, {"error", std::string(error)}});
    }
  }
};

// Keeps empty pieces: "/a//b" gives "a", "", "b", and a trailing slash gives an empty last piece,
// which route_pieces then rejects. A path without a leading slash gives an empty list. The views
// point into the caller's text.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.starts_with('/')) return out;
  path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// The path pieces after /v1/media/<kind>/, when the path has the route's
// shape (each piece present and not empty).
std::optional<std::pair<std::string_view, std::vector<std::string_view>>> route_pieces(
    std::string_view path) {
  // Splitting comes before percent-decoding, so an escaped slash stays inside its piece and cannot
  // change the number of pieces.
  auto segs = split_path(path);
  if (segs.size() < 4 || segs[0] != "v1" || segs[1] != "media") return std::nullopt;
  // The number of pieces the kind takes, with 0 for an unknown kind. "/v1/media/stem/a/b/c" has 6
  // segments, which matches 3 + 3.
  std::size_t want = segs[2] == "track" ? 1 : segs[2] == "stem" ? 3 : segs[2] == "probe" ? 1 : 0;
  if (want == 0 || segs.size() != 3 + want) return std::nullopt;
  for (std::size_t i = 3; i < segs.size(); ++i) {
    if (segs[i].empty()) return std::nullopt;
  }
  return std::pair{segs[2], std::vector<std::string_view>(segs.begin() + 3, segs.end())};
}

// Percent-decodes a path piece; nothing for a broken escape or bytes that
// are not UTF-8.
std::optional<std::string> decode_piece(std::string_view s) {
  auto out = json::percent_decode(s);
  if (!out || !json::is_valid_utf8(*out)) return std::nullopt;
  return out;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

MediaAnswer finished(MediaAnswer a) {
  finish_media_answer(a);
  return a;
}

}  // namespace

std::shared_ptr<MediaReadLog> media_read_log() {
  return std::make_shared<LogSink>();
}

// The format is compared without regard to case, so "WAV" gives audio/wav; an unknown format falls
// back to plain bytes.
std::string media_content_type(std::string_view format) {
  const std::string f = json::js_to_lower_case(format);
  if (f == "wav") return "audio/wav";
  if (f == "mp3") return "audio/mpeg";
  if (f == "flac") return "audio/flac";
  return "application/octet-stream";
}

void finish_media_answer(MediaAnswer& answer) {
  answer.headers["Cache-Control"] = "no-store";
  answer.headers["Referrer-Policy"] = "no-referrer";
  if (answer.status >= 400) answer.headers["X-Content-Type-Options"] = "nosniff";
}

// Accepts 1 to 128 ASCII letters, digits, '-' or '_'. Dots, slashes and non-ASCII bytes fail, so
// it has to run on the decoded piece.
bool is_media_id_segment(std::string_view s) {
  if (s.empty() || s.size() > 128) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// One or more id segments joined by dots, 128 characters in total. "a.b" passes; "a..b", ".a",
// "a." and the empty string fail because one of their parts is empty.
bool is_media_role_segment(std::string_view s) {
  if (s.size() > 128) return false;
  for (;;) {
    auto dot = s.find('.');
    if (!is_media_id_segment(s.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    s.remove_prefix(dot + 1);
  }
}

bool is_media_route_path(std::string_view path) {
  return route_pieces(path).has_value();
}

boost::asio::awaitable<MediaAnswer> media_route_answer(runtime::Runtime& rt,
                                                       std::shared_ptr<const MediaService> service,
                                                       std::string_view path,
                                                       MediaRequest request) {
  // The pieces in route are views into path, so that text must still exist when the coroutine
  // starts running. The decoded copies in p are owned here and last across the awaits below.
  auto route = route_pieces(path);
  if (!route) co_return finished(not_found_answer());
  std::vector<std::string> p;
  for (auto raw : route->second) {
    auto d = decode_piece(raw);
    if (!d) co_return finished(not_found_answer());
    p.push_back(std::move(*d));
  }
  const std::string_view kind = route->first;
  std::optional<MediaFile> file;
  std::string label, content_type = "audio/wav";
  if (kind == "track") {
    if (!is_media_id_segment(p[0])) co_return finished(not_found_answer());
    auto found = co_await service->track->track_file(p[0]);
    if (!found) co_return finished(not_found_answer());
    content_type = media_content_type(found->format);
    file = std::move(found->file);
    label = "track " + p[0];
  } else if (kind == "stem") {
    if (!is_media_id_segment(p[0]) || !is_media_id_segment(p[1]) || !is_media_role_segment(p[2]))
      co_return finished(not_found_answer());
    // Only the stem route lowers the track id, after the check; the lookup and the log label both
    // use the lowered form.
    std::string track_id = lower_ascii(p[0]);
    label = "stem " + track_id + "/" + p[1] + "/" + p[2];
    file = co_await service->stem->stem_file(track_id, p[1], p[2]);
  } else {
    ProbeKind probe;
    if (p[0] == "source") {
      probe = ProbeKind::Source;
      label = "probe Source";
    } else if (p[0] == "result") {
      probe = ProbeKind::Result;
      label = "probe Result";
    } else {
      co_return finished(not_found_answer());
    }
    file = co_await service->probe->probe_file(probe);
  }
  if (!file) co_return finished(not_found_answer());
  // The awaited answer is a named value: g++ 12 mishandles temporaries
  // inside a co_await.
  MediaFileOpener open = std::move(file->open);
  MediaAnswer answer =
      co_await serve_media_file(rt, std::move(open), service->max_range_bytes, service->log,
                                std::move(request), std::move(label), std::move(content_type));
  finish_media_answer(answer);
  co_return answer;
}

}  // namespace vorel::media
