#pragma once

// The layer between a take and the sidecar transport: which sidecar a
// request goes to, the guarded request every take request passes through
// (stage deadline, stop, stored failure, byte cap), the wait for a server job
// to finish and the cancel of a server job. Also the clock the driver, the
// job client and the actions probe share.
//
// Threading: AceTransport is immutable and shared by every take of a client;
// the operations run on the Core's runtime and may run concurrently. A
// take's AceJobHandle is read under its own lock (never across a wait).

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "vorel/engine_ace/error.hpp"
#include "vorel/engine_v2/job_table.hpp"
#include "vorel/sidecar/transport.hpp"

namespace vorel::engine_ace {

namespace asio = boost::asio;

// Byte caps of the answers read here.
inline constexpr std::uint64_t kResultCap = 268'435'456;  // a finished job's result
inline constexpr std::uint64_t kSmallAnswerCap = 1u << 20;  // submissions, status, cancels

class AceClock {
 public:
  virtual ~AceClock() = default;
  // Wall-clock milliseconds since the Unix epoch (0 before it).
  virtual std::int64_t now_unix_ms() = 0;
  virtual asio::awaitable<void> sleep_ms(std::uint64_t ms) = 0;
};
std::shared_ptr<AceClock> system_ace_clock();

// The plugin id of the sidecar to address, or a failure text.
using AceSidecarTarget = std::function<std::expected<std::string, std::string>()>;
AceSidecarTarget fixed_ace_target(std::string plugin_id);

// How a request reaches a sidecar; the Core's transport by default, a
// scripted peer in tests.
using AceSend = std::function<asio::awaitable<std::expected<sidecar::SidecarResponse, sidecar::SidecarRequestError>>(
    std::string id, sidecar::SidecarRequest request)>;
AceSend sidecar_send(std::shared_ptr<sidecar::SidecarTransport> transport);

struct AceTransport {
  AceSend send;
  AceSidecarTarget target;
  std::shared_ptr<AceClock> clock;
  std::int64_t cancel_timeout_ms = 5'000;
};

// A sidecar transport with a fixed target, for the subsystems that reach the
// server without a driver (the actions probe, the adapter proof).
AceTransport engine_transport_new(std::shared_ptr<sidecar::SidecarTransport> transport, std::string plugin_id,
                                  std::shared_ptr<AceClock> clock = nullptr);

// A take's control record: the stored failure (stop_error), the stop flag
// (cancelled), the wake-up signal (abort) and the server job in flight.
using AceJobHandle = engine_v2::EngineJobSlot;

std::optional<AceEngineError> stored_failure(AceJobHandle& handle);
bool stop_requested(AceJobHandle& handle);
std::optional<std::string> engine_job_id_of(AceJobHandle& handle);

// Sends through the target's sidecar; any HTTP status is an answer.
asio::awaitable<std::expected<sidecar::SidecarResponse, AceEngineError>> send_ace_request(
    const AceTransport& transport, sidecar::SidecarRequest request);
// Refuses after a stored failure, a stop or a passed deadline; otherwise
// sends, bounded by the time left and ended at once by the wake-up signal
// ("request_aborted"), or by `wake` instead when given.
// `request.max_response_bytes` must be set.
asio::awaitable<std::expected<sidecar::SidecarResponse, AceEngineError>> guarded_ace_request(
    const AceTransport& transport, sidecar::SidecarRequest request, std::string label, std::int64_t deadline,
    AceJobHandle& handle, std::shared_ptr<sidecar::SidecarAbortFlag> wake = nullptr);
// Result fetch, then status fetch, then a pause, until the result arrives,
// the server gives the job up, the take is stopped or the deadline passes.
asio::awaitable<std::expected<std::string, AceEngineError>> poll_ace_job_status(
    std::string label, std::string job_id, const AceTransport& transport, std::uint64_t poll_interval_ms,
    AceJobHandle& handle, std::int64_t deadline);
// POST /job?id=…&cancel=1 within the cancel limit ("cancel_timeout").
asio::awaitable<std::expected<sidecar::SidecarResponse, AceEngineError>> cancel_ace_job(
    const AceTransport& transport, std::string job_id);

// The three job paths, the id percent-encoded.
std::string ace_result_path(std::string_view job_id);
std::string ace_status_path(std::string_view job_id);
std::string ace_cancel_path(std::string_view job_id);

}  // namespace vorel::engine_ace
