#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "vorel/host/core_host.hpp"

namespace vorel::host {

// The host's long-lived task: sibling link, installed sidecars, boot gate,
// generation queue, training uploads, processor host, stem host, strictly
// one after another. Failures are logged; only a failed queue start ends
// the task early. Spawned detached by the start-up; nothing waits for it.
boost::asio::awaitable<void> host_services_task(std::shared_ptr<CoreHost> host);

}  // namespace vorel::host
