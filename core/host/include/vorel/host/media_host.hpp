#pragma once

// The Core's media service: the host's three media lookups over the track
// library, the stem sets beside a track and the actions probe's folder, and
// the mount through which the server serves the media routes.
//
// Every file is opened beneath its folder with links refused and O_NONBLOCK
// (a FIFO at the path cannot hold a pool thread). Lookups read the library
// and the disk afresh on each request; nothing is cached. Threading: shared
// read-only, called from concurrent request tasks.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorel::runtime {
class Runtime;
}
namespace vorel::library {
struct LibraryService;
}
namespace vorel::media {
struct MediaService;
}
namespace vorel::server {
class MountedRoutes;
}

namespace vorel::host {

struct StemFile {
  std::string role;  // one of the six stem roles
  std::string file;  // a bare file name inside the set folder
};

struct StemSet {
  std::string id;
  std::vector<StemFile> files;
};

// The accepted stem sets in <track folder>/stems: real folders with a valid
// short id name whose set.v1.json has schema 1, the folder's id, the track
// id and a non-empty `files` list of valid entries. Blocking.
std::vector<StemSet> load_stem_sets(const std::filesystem::path& track_folder,
                                    std::string_view track_id);

// The media service over the library; probe files live under
// <probe base>/engine-actions-probe (the probe root, the data folder).
std::shared_ptr<media::MediaService> build_media_service(
    runtime::Runtime& rt, std::shared_ptr<library::LibraryService> library,
    std::filesystem::path probe_base);

// The media routes as the server mounts them.
std::shared_ptr<server::MountedRoutes> media_mount(runtime::Runtime& rt,
                                                   std::shared_ptr<media::MediaService> service);

}  // namespace vorel::host
