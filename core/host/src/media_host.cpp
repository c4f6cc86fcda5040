#include "vorel/host/media_host.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_map>
#include <utility>

#include "vorel/engine_ace/actions_probe.hpp"
#include "vorel/json/json.hpp"
#include "vorel/library/paths.hpp"
#include "vorel/library/service.hpp"
#include "vorel/library/store.hpp"
#include "vorel/media/routes.hpp"
#include "vorel/processor_api/transform.hpp"
#include "vorel/runtime/blocking.hpp"
#include "vorel/server/mounted_routes.hpp"
#include "vorel/stems/set_record.hpp"
#include "vorel/storage/log.hpp"

namespace vorel::host {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMediaHostLogTarget = "vorel_core::host::media";

std::error_code last_error() {
  return std::error_code(errno, std::generic_category());
}

// Opens `relative` beneath the folder `root`, no link followed anywhere.
std::expected<int, std::error_code> open_beneath(const fs::path& root,
                                                 const std::string& relative) {
  // A folder: O_DIRECTORY refuses anything else before it could wait.
  int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return std::unexpected(last_error());
  open_how how{};
  how.flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  int fd;
  do {
    fd = static_cast<int>(::syscall(SYS_openat2, dir, relative.c_str(), &how, sizeof how));
  } while (fd < 0 && errno == EAGAIN);
  int err = errno;
  ::close(dir);
  if (fd < 0) {
    // A link on the way reads as missing: the routes never explain a 404.
    if (err == ELOOP || err == EXDEV) err = ENOENT;
    return std::unexpected(std::error_code(err, std::generic_category()));
  }
  return fd;
}

// Stem set ids, roles and file names follow the transform protocol's rules.
using processor_api::is_valid_short_id;

bool is_stem_role(std::string_view role) {
  return processor_api::stem_role_from_name(role).has_value();
}

class HostMediaLookups final : public media::TrackMediaLookup,
                               public media::StemMediaLookup,
                               public media::ProbeMediaLookup {
 public:
  HostMediaLookups(runtime::Runtime& rt, std::shared_ptr<library::LibraryService> library,
                   fs::path probe_base)
      : rt_(rt), library_(std::move(library)), probe_base_(std::move(probe_base)) {}

  boost::asio::awaitable<std::optional<media::TrackMediaFile>> track_file(std::string id) override {
    // A player asks for range after range of one track, from connections on
    // every io thread: through the library's lock each lookup queued behind
    // the others, handed from thread to thread, and took longer than reading
    // the range. So the path and format stay here, for as long as no save
    // has changed the library since they were read.
    const std::uint64_t generation = library_->store->generation.load(std::memory_order_acquire);
    {
      std::lock_guard lock(known_mutex_);
      if (auto it = known_.find(id); it != known_.end() && it->second.generation == generation) {
        co_return media::TrackMediaFile{track_file_of(id, it->second.file_path), it->second.format};
      }
    }
    // Only the record here: the path checks run inside the opener, in the
    // same blocking job that opens and reads the file, so a request costs
    // one trip to the pool instead of two.
    auto record = co_await library::get_track(library_, id);
    if (!record) {
      std::string text = record.error().text();
      if (!text.starts_with("unknown track ")) {
        storage::log_warn(kMediaHostLogTarget, "refused unsafe library media path",
                          {{"trackId", id}, {"error", text}});
      }
      co_return std::nullopt;
    }
    {
      std::lock_guard lock(known_mutex_);
      if (known_.size() >= kKnownTracks) known_.clear();
      known_[id] = KnownTrack{generation, record->file_path, record->format};
    }
    co_return media::TrackMediaFile{track_file_of(record->id, record->file_path), record->format};
  }

  boost::asio::awaitable<std::optional<media::MediaFile>> stem_file(std::string track_id,
                                                                    std::string set_id,
                                                                    std::string role) override {
    if (!is_stem_role(role)) co_return std::nullopt;
    auto info = co_await library::resolve_track_media_facts(library_, track_id);
    if (!info || !*info) co_return std::nullopt;
    const library::TrackMediaFacts facts = **info;
    std::string format = facts.format;
    for (char& c : format) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (format != "wav") co_return std::nullopt;
    auto lib = library_;
    // By reference: the task stays suspended while the job runs, and g++ 12
    // destroys a by-value capture of a coroutine argument twice.
    auto found = co_await runtime::spawn_blocking(rt_, [&]() -> std::optional<media::MediaFile> {
      if (!facts.facts) {
        auto file = library::open_track_audio(lib->tracks_root, facts.id);
        if (!file || !lib->host || !lib->host->read_wav_facts(file->fd())) return std::nullopt;
      }
      if (!is_valid_short_id(set_id)) return std::nullopt;
      const fs::path folder = facts.path.parent_path();
      if (folder.empty()) return std::nullopt;
      for (const StemSet& set : load_stem_sets(folder, track_id)) {
        if (set.id != set_id) continue;
        for (const StemFile& f : set.files) {
          if (f.role != role) continue;
          const std::string relative = "stems/" + set_id + "/" + f.file;
          struct stat st {};
          if (::lstat((folder / relative).c_str(), &st) != 0 || S_ISDIR(st.st_mode) ||
              S_ISLNK(st.st_mode))
            return std::nullopt;
          return media::MediaFile{folder / relative,
                                  [folder, relative] { return open_beneath(folder, relative); }};
        }
        return std::nullopt;
      }
      return std::nullopt;
    });
    co_return found;
  }

  boost::asio::awaitable<std::optional<media::MediaFile>> probe_file(
      media::ProbeKind kind) override {
    auto path = engine_ace::actions_probe_media_path(
        probe_base_, kind == media::ProbeKind::Source ? engine_ace::ProbeMediaKind::Source
                                                      : engine_ace::ProbeMediaKind::Result);
    const std::string relative = path.lexically_relative(probe_base_).string();
    fs::path base = probe_base_;
    co_return media::MediaFile{base / relative,
                               [base, relative] { return open_beneath(base, relative); }};
  }

 private:
  media::MediaFile track_file_of(std::string id, std::string stored) {
    auto lib = library_;
    return media::MediaFile{
        fs::path(stored), [lib, id, stored]() -> std::expected<int, std::error_code> {
          // Checked on the opened file each time, never remembered: a link
          // swapped in between two requests is refused by the next one.
          // Refusals of links, non-files and missing files all read as
          // missing.
          auto file = library::open_stored_track_audio(lib->tracks_root, id, stored);
          if (!file) {
            storage::log_warn(kMediaHostLogTarget, "refused unsafe library media path",
                              {{"trackId", id}, {"error", file.error().text()}});
            return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
          }
          return file->release();
        }};
  }

  // The tracks' stored audio path and format, each with the library's save
  // generation it was read at; a few hundred at most (cleared when full).
  struct KnownTrack {
    std::uint64_t generation = 0;
    std::string file_path;
    std::string format;
  };
  static constexpr std::size_t kKnownTracks = 256;

  runtime::Runtime& rt_;
  std::shared_ptr<library::LibraryService> library_;
  fs::path probe_base_;
  std::mutex known_mutex_;
  std::unordered_map<std::string, KnownTrack> known_;  // guarded by known_mutex_
};

class MediaMount final : public server::MountedRoutes {
 public:
  MediaMount(runtime::Runtime& rt, std::shared_ptr<media::MediaService> service)
      : rt_(rt), service_(std::move(service)) {}

  bool owns(std::string_view path) const override { return media::is_media_route_path(path); }

  boost::asio::awaitable<server::MountedAnswer> serve(server::MountedRequest request) override {
    // Named arguments: g++ 12 mishandles temporaries inside a co_await.
    media::MediaRequest media_request;
    media_request.method = std::move(request.method);
    media_request.range = std::move(request.range);
    media_request.if_range = std::move(request.if_range);
    media::MediaAnswer a =
        co_await media::media_route_answer(rt_, service_, request.path, std::move(media_request));
    server::MountedAnswer out;
    out.status = a.status;
    for (auto& [k, v] : a.headers) out.headers.emplace_back(k, v);
    if (a.body) out.body = std::make_unique<Body>(std::move(a.body));
    co_return out;
  }

 private:
  struct Body final : server::MountedBody {
    explicit Body(std::unique_ptr<media::MediaBodyStream> s) : stream(std::move(s)) {}
    boost::asio::awaitable<std::expected<server::BodyChunk, std::error_code>> next() override {
      auto chunk = co_await stream->next();
      if (!chunk) co_return std::unexpected(chunk.error());
      co_return std::move(*chunk);
    }
    std::unique_ptr<media::MediaBodyStream> stream;
  };
  runtime::Runtime& rt_;
  std::shared_ptr<const media::MediaService> service_;
};

}  // namespace

std::vector<StemSet> load_stem_sets(const fs::path& track_folder, std::string_view track_id) {
  // The stem subsystem's one listing: links refused, records checked and
  // read, newest first.
  std::vector<StemSet> sets;
  for (const stems::StemSetRecordV1& r : stems::load_stem_sets(track_folder, track_id)) {
    StemSet set{r.id, {}};
    for (const stems::StemFileRecord& f : r.files)
      set.files.push_back({std::string(stems::stem_role_text(f.role)), f.file});
    sets.push_back(std::move(set));
  }
  return sets;
}

std::shared_ptr<media::MediaService> build_media_service(
    runtime::Runtime& rt, std::shared_ptr<library::LibraryService> library, fs::path probe_base) {
  auto lookups = std::make_shared<HostMediaLookups>(rt, std::move(library), std::move(probe_base));
  auto service = std::make_shared<media::MediaService>();
  service->track = lookups;
  service->stem = lookups;
  service->probe = lookups;
  service->max_range_bytes = media::kMaxRangeBytes;
  service->log = media::media_read_log();
  return service;
}

std::shared_ptr<server::MountedRoutes> media_mount(runtime::Runtime& rt,
                                                   std::shared_ptr<media::MediaService> service) {
  return std::make_shared<MediaMount>(rt, std::move(service));
}

}  // namespace vorel::host
