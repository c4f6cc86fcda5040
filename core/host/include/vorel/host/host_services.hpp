#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string_view>

#include "vorel/host/core_host.hpp"

namespace vorel::host {

// The host's long-lived task: it sets off the sibling link (a task of its
// own, which nothing after it waits for: its registration lies in a folder
// that other programs write), then runs installed sidecars, boot gate,
// generation queue, training uploads, processor host, stem host, strictly
// one after another. Failures are logged; so is a sibling link that did not
// start. The host stop sets `stopping`, which ends the task after its
// current step; it waits for the task (and the sibling link's start) up to
// its deadline and names in the log a step that did not finish. Spawned
// detached by the start-up, which marks it running first.
//
// The names of the steps, as the stop logs them:
inline constexpr std::string_view kStepSiblingLink = "sibling link";
inline constexpr std::string_view kStepInstalledSidecars = "installed sidecars";
inline constexpr std::string_view kStepGenerationQueue = "generation queue";
inline constexpr std::string_view kStepTrainingUploads = "training uploads";
inline constexpr std::string_view kStepProcessorHost = "processor host";
inline constexpr std::string_view kStepStemHost = "stem host";

boost::asio::awaitable<void> host_services_task(std::shared_ptr<CoreHost> host);

// Marks the task running before it is spawned, so that a stop coming before
// its first step still waits for it.
void mark_host_services_running(CoreHost& host);

}  // namespace vorel::host
