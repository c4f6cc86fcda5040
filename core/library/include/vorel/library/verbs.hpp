#pragma once

// The eighteen library:* verbs, as (name, handler) pairs in their
// registration order, and the document operations behind them. Each handler
// holds a shared reference to the service, reads its arguments before
// anything else, waits for the library's start-up, and answers library
// failures with their display text. The changing operations work on a copy
// of the document under its lock and keep the copy only once it is saved;
// those that change nothing write nothing.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// The longest track name a rename stores, in UTF-16 units (as folder names).
inline constexpr std::size_t kMaxTrackName = 80;
// The name a rename stores: trimmed (ECMAScript white space), then refused
// when empty ("track name is required"), longer than kMaxTrackName ("track
// name must be 80 characters or fewer") or holding a control character
// ("track name must not contain control characters").
std::expected<std::string, LibraryError> check_track_name(std::string_view name);

// The one-track edits behind the verbs; each answers the edited track. A
// rename saves and stamps the track even when the name is the same.
boost::asio::awaitable<std::expected<LibraryTrack, LibraryError>> rename_track(
    std::shared_ptr<LibraryService> service, std::string id, std::string name);
boost::asio::awaitable<std::expected<LibraryTrack, LibraryError>> rate_track(
    std::shared_ptr<LibraryService> service, std::string id, double rating);
boost::asio::awaitable<std::expected<LibraryTrack, LibraryError>> move_track_to_folder(
    std::shared_ptr<LibraryService> service, std::string id, std::optional<std::string> folder_id);

// Folders in folder order.
boost::asio::awaitable<std::expected<std::vector<LibraryFolder>, LibraryError>>
list_library_folders(std::shared_ptr<LibraryService> service);
boost::asio::awaitable<std::expected<LibraryFolder, LibraryError>> create_library_folder(
    std::shared_ptr<LibraryService> service, std::string name);
// Saves only when the name changes.
boost::asio::awaitable<std::expected<LibraryFolder, LibraryError>> rename_library_folder(
    std::shared_ptr<LibraryService> service, std::string id, std::string name);
// The tracks (newest first) and folders as they stand after the removal.
boost::asio::awaitable<std::expected<LibraryOrganizerSnapshot, LibraryError>>
remove_library_folder(std::shared_ptr<LibraryService> service, std::string id);

// Prompts in prompt order.
boost::asio::awaitable<std::expected<std::vector<LibraryPrompt>, LibraryError>>
list_library_prompts(std::shared_ptr<LibraryService> service);
// Always saves, also when the flag already had the value.
boost::asio::awaitable<std::expected<LibraryPrompt, LibraryError>> star_library_prompt(
    std::shared_ptr<LibraryService> service, std::string id, bool starred);
// An id that names no prompt is no error and writes nothing.
boost::asio::awaitable<std::expected<void, LibraryError>> remove_library_prompt(
    std::shared_ptr<LibraryService> service, std::string id);
// How many unstarred prompts were removed.
boost::asio::awaitable<std::expected<std::size_t, LibraryError>> clear_library_prompts(
    std::shared_ptr<LibraryService> service);

// All eighteen, in the order the registry takes them.
std::vector<std::pair<std::string, server::VerbHandlerPtr>> library_verb_handlers(
    std::shared_ptr<LibraryService> service);

}  // namespace vorel::library
