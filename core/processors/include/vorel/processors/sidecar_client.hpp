#pragma once

// The Core's side of processor protocol version 1: start, poll and cancel
// an analysis job on a plugin's sidecar through the sidecar transport. Every
// answer is examined before use (protocol version, echoed job id, progress
// bounds, status names, result values); every deviation is a ProcessorError
// with a fixed English text.
//
// No mutable state: share it freely and call it from several tasks at once.
// Each operation is one request under its own deadline and answer cap.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "vorel/processors/client.hpp"

namespace vorel::sidecar {
class SidecarTransport;
}

namespace vorel::processors {

// Bounds of the three requests (the transport's texts report a breach).
struct SidecarClientLimits {
  std::chrono::milliseconds start{30000};
  std::chrono::milliseconds poll{30000};
  std::chrono::milliseconds cancel{5000};  // track removal and provider holds wait on it
  std::uint64_t max_answer_bytes = 1u << 20;
};

class SidecarProcessorClient : public ProcessorClient {
 public:
  SidecarProcessorClient(std::string plugin_id,
                         std::shared_ptr<sidecar::SidecarTransport> transport,
                         SidecarClientLimits limits = {});

  asio::awaitable<std::expected<void, ProcessorError>> start(ProcessorJobRequest request) override;
  asio::awaitable<std::expected<ProcessorJobState, ProcessorError>> poll(
      std::string job_id) override;
  asio::awaitable<std::expected<void, ProcessorError>> cancel(std::string job_id) override;

 private:
  std::string plugin_id_;
  std::shared_ptr<sidecar::SidecarTransport> transport_;
  SidecarClientLimits limits_;
};

// The start body: compact, members in protocol order, `config` left out when
// empty and keyed in capability order.
std::string write_processor_job_request(const ProcessorJobRequest& request);

// A sidecar's error object, or {"invalid_response", "processor returned an
// invalid error", false} for anything else (absent included: nullptr).
ProcessorErrorV1 parse_processor_error(const json::Value* value);

// The checks of a job state answer (after the HTTP exchange succeeded).
std::expected<ProcessorJobState, ProcessorError> parse_processor_job_state(
    const json::Value& answer, std::string_view job_id);

}  // namespace vorel::processors
