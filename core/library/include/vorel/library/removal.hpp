#pragma once

// Removing one track for good: its analysis is stopped and awaited, the
// processor and stem work for it let go, then its folder and record are
// deleted in the crash-safe order of deletion.hpp. Removals of one track id
// run one after another, so the later of two finds no record and succeeds.
// The track stays blocked for analysis from before its job is cancelled
// until the removal ends, on every exit (also when the task is dropped).
//
// Coroutine on the runtime; holds the document lock only inside its lookups
// and the record removal, never across the whole removal.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>

#include "vorel/library/error.hpp"

namespace vorel::library {

struct LibraryService;

// Success also when no track has the id (then nothing is touched). A failed
// deletion answers "track could not be deleted safely" with the cause kept
// (logged as the warning "track deletion failed safely" with its code) and
// leaves the track listed.
boost::asio::awaitable<std::expected<void, LibraryError>> remove_track(
    std::shared_ptr<LibraryService> service, std::string id);

}  // namespace vorel::library
