// The stem gestures' track lookup, on the bridge's stem cell.

#include "vorel/host/library_host.hpp"
#include "vorel/host/stem_host.hpp"
#include "vorel/stems/service.hpp"

namespace vorel::host {

// The default for stem work without a lookup of its own: success with no folder, whatever the
// track.
boost::asio::awaitable<std::expected<std::optional<std::filesystem::path>, std::string>>
TrackStemWork::stem_track_folder(std::string) {
  co_return std::optional<std::filesystem::path>();
}

// Keeps three outcomes apart: a failed lookup is an error, a track without a location is an empty
// optional, and otherwise the folder is returned.
boost::asio::awaitable<std::expected<std::optional<std::filesystem::path>, std::string>>
StemHostCell::stem_track_folder(std::string track_id) {
  auto located = co_await service->stem_source_location(std::move(track_id));
  if (!located) co_return std::unexpected(std::move(located.error()));
  if (!*located) co_return std::optional<std::filesystem::path>();
  co_return std::optional<std::filesystem::path>((*located)->folder);
}

}  // namespace vorel::host
