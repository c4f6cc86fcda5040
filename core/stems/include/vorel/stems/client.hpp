#pragma once

// The Core's client of a stem separator sidecar (transform protocol
// version 2): health, start, poll and cancel, each one request through the
// sidecar transport under its own deadline and a 64 KiB body cap. Every
// failure is one English text.
//
// Immutable; shared by reference counting; any task may use it at once.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>

#include "vorel/json/enums.hpp"
#include "vorel/processor_api/transform.hpp"

namespace vorel::sidecar {
class SidecarTransport;
}

namespace vorel::stems {

inline constexpr std::uint64_t kStemResponseCap = 64 * 1024;

struct StemSplitRequestV2 {
  std::string job_id;
  std::string audio_path;
  std::string source_sha256;
  std::string staging_dir;
  json::StemBackend backend = json::StemBackend::Auto;
};

// The start request's compact JSON body.
std::string stem_split_request_body(const StemSplitRequestV2& r);

class StemSeparatorClient {
 public:
  virtual ~StemSeparatorClient() = default;
  virtual boost::asio::awaitable<std::expected<processor_api::TransformHealthV2, std::string>>
  stem_client_health() = 0;
  virtual boost::asio::awaitable<std::expected<void, std::string>> stem_client_start(
      StemSplitRequestV2 request) = 0;
  virtual boost::asio::awaitable<std::expected<processor_api::TransformJobStateV2, std::string>>
  stem_client_poll(std::string job_id) = 0;
  virtual boost::asio::awaitable<std::expected<void, std::string>> stem_client_cancel(
      std::string job_id) = 0;
};

// A client for the sidecar of `sidecar_id` through `transport`.
std::shared_ptr<StemSeparatorClient> make_stem_separator_client(
    std::string sidecar_id, std::shared_ptr<sidecar::SidecarTransport> transport);

}  // namespace vorel::stems
