#pragma once

// The Core's side of publishing community trainings: the download of one
// published file checked against its reviewed record, the environment the
// upload flow works through (file parts, pull-down folders in the training
// folder, the adapter library, `training:progress`), the upload context the
// training service shares with its verbs, and the start-up step that
// resumes uploads cut off by the end of the last session.
//
// Lifetime: built once during start-up with the training service; the
// context and the environment borrow the runtime, which must outlive them.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vorel/adapters/download.hpp"
#include "vorel/training/upload.hpp"

namespace vorel::runtime {
class Runtime;
}
namespace vorel::server {
class EventBus;
}
namespace vorel::storage {
class HttpTransport;
}

namespace vorel::host {

class TrainingHost;

// One GET of a published file into `destination` (a new file), refused past
// its reviewed size and checked against its digest at the end. A null
// transport fails with "the HTTP client could not be initialised". What was
// written stays on failure; removing it is the caller's business.
boost::asio::awaitable<std::expected<void, std::string>> download_published_file(
    std::shared_ptr<storage::HttpTransport> transport, adapters::ReviewedFile file,
    std::filesystem::path destination,
    std::chrono::steady_clock::duration stall = std::chrono::seconds(30));

// The upload context of the training service: the given trainings client,
// published files below the trainings index base, downloads through
// `transport` (none: every download fails with the no-client text), events
// and warnings through the training host.
std::shared_ptr<training::UploadContext> new_host_upload_context(
    runtime::Runtime& rt, std::shared_ptr<training::TrainingStore> store, training::TrainingsRequester trainings,
    std::shared_ptr<storage::HttpTransport> transport, std::shared_ptr<TrainingHost> host,
    const std::filesystem::path& data_dir, std::optional<std::uint64_t> poll_interval_ms);

// The start-up step: when this build has a trainings service, starts the
// background upload of every job left uploading, or awaiting upload
// without an error, and returns without waiting for them.
boost::asio::awaitable<std::expected<void, std::string>> resume_training_uploads(
    runtime::Runtime& rt, std::shared_ptr<training::UploadContext> ctx, std::shared_ptr<TrainingHost> host);

}  // namespace vorel::host
