#pragma once

// How the scheduler runs an analysis job on a provider: the request, the
// states a job reports, and the client interface the built-in runner and
// the sidecar protocol client implement.
//
// Clients are shared (std::shared_ptr) and may be used from several tasks
// at once; each operation is one exchange with the provider.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vorel/json/value.hpp"
#include "vorel/processor_api/values.hpp"

namespace vorel::processors {

namespace asio = boost::asio;
using processor_api::ProcessorAnalysisCapability;
using processor_api::ProcessorError;
using processor_api::ProcessorErrorV1;
using processor_api::ProcessorResultValue;

struct ProcessorJobInput {
  std::string track_id;
  std::string audio_path;
  std::string source_sha256;
};

struct ProcessorJobRequest {
  std::string job_id;
  ProcessorJobInput input;
  std::vector<ProcessorAnalysisCapability> capabilities;  // in the job's order
  // Provider configuration per capability; empty when the job has none.
  std::map<ProcessorAnalysisCapability, json::Value> config;
};

enum class ProcessorJobStateKind : std::uint8_t { Queued, Running, Done, Error, Cancelled };

// One reported state. `progress` (0 to 1) is meaningless for Done;
// `results` only for Done, `error` only for Error.
struct ProcessorJobState {
  ProcessorJobStateKind kind = ProcessorJobStateKind::Queued;
  std::string job_id;
  double progress = 0;
  std::vector<ProcessorResultValue> results;
  ProcessorErrorV1 error;
  friend bool operator==(const ProcessorJobState&, const ProcessorJobState&) = default;
};

class ProcessorClient {
 public:
  virtual ~ProcessorClient() = default;
  virtual asio::awaitable<std::expected<void, ProcessorError>> start(
      ProcessorJobRequest request) = 0;
  // A job that failed on the provider is the Error state, not a failure.
  virtual asio::awaitable<std::expected<ProcessorJobState, ProcessorError>> poll(
      std::string job_id) = 0;
  virtual asio::awaitable<std::expected<void, ProcessorError>> cancel(std::string job_id) = 0;
};

}  // namespace vorel::processors
