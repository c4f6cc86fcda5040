#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "vorel/host/core_host.hpp"

namespace vorel::host {

// The host's long-lived task: sibling link, installed sidecars, boot gate,
// generation queue, training uploads, processor host, stem host, strictly
// one after another. Failures are logged; only a failed queue start ends
// the task early; so does the host stop, which sets `stopping` and ends the
// task after its current step. Spawned detached by the start-up, which marks
// it running first; the host stop waits for it to end.
boost::asio::awaitable<void> host_services_task(std::shared_ptr<CoreHost> host);

// Marks the task running before it is spawned, so that a stop coming before
// its first step still waits for it.
void mark_host_services_running(CoreHost& host);

}  // namespace vorel::host
