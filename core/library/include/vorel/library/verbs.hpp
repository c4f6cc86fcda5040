#pragma once

// The library:* verbs built so far, as (name, handler) pairs in their
// registration order. Each handler holds a shared reference to the service,
// reads its arguments before anything else, waits for the library's
// start-up, and answers library failures with their display text.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorel/library/error.hpp"
#include "vorel/library/views.hpp"
#include "vorel/server/verb_registry.hpp"

namespace vorel::library {

struct LibraryService;

// Every track, newest first (stable for equal times).
boost::asio::awaitable<std::expected<std::vector<LibraryTrack>, LibraryError>> list_library_tracks(
    std::shared_ptr<LibraryService> service);

// The one-track edits behind the verbs; each answers the edited track.
boost::asio::awaitable<std::expected<LibraryTrack, LibraryError>> rename_track(
    std::shared_ptr<LibraryService> service, std::string id, std::string name);
boost::asio::awaitable<std::expected<LibraryTrack, LibraryError>> rate_track(
    std::shared_ptr<LibraryService> service, std::string id, double rating);
boost::asio::awaitable<std::expected<LibraryTrack, LibraryError>> move_track_to_folder(
    std::shared_ptr<LibraryService> service, std::string id, std::optional<std::string> folder_id);

// library:list, library:rename, library:rate, library:move-to-folder.
std::vector<std::pair<std::string, server::VerbHandlerPtr>> library_verb_handlers(
    std::shared_ptr<LibraryService> service);

}  // namespace vorel::library
