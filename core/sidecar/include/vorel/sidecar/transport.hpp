#pragma once

// Every request of the Core to a running sidecar: addressed by sidecar id,
// sent to http://127.0.0.1:<port><path> with the entry's session header (a
// caller's own X-Vorel-Session is dropped), always under a deadline (30 s
// when the caller gives none) and an abort flag, and, buffered, under a byte
// cap (16 MiB when the caller gives none). Failures are worded like web
// fetch failures.
//
// Stateless between calls: the port and session are read from the table for
// every request, so a relaunched sidecar is reached at once. Any number of
// requests may run at once from any task.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorel/json/value.hpp"

namespace vorel::sidecar {

namespace asio = boost::asio;

class SidecarSupervisor;
namespace detail {
class LoopbackExchange;
}

inline constexpr std::chrono::seconds kDefaultRequestTimeout{30};
inline constexpr std::uint64_t kDefaultResponseCap = 16ull << 20;

// Shared between a caller and its requests; setting it aborts every guarded
// exchange that carries it. Thread-safe.
class SidecarAbortFlag {
 public:
  void abort();
  bool aborted() const;
  // Calls `f` once when the flag is set (at once when it is set already);
  // the returned id removes it.
  std::uint64_t on_abort(std::function<void()> f);
  void forget(std::uint64_t id);

 private:
  mutable std::mutex mu_;
  bool set_ = false;
  std::uint64_t next_ = 0;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks_;
};

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

struct SidecarRequest {
  std::string method;
  std::string path;  // must begin with "/"
  HeaderPairs headers;
  std::optional<std::string> body;
  std::optional<std::chrono::nanoseconds> timeout;  // head and body together
  std::optional<std::uint64_t> max_response_bytes;
  std::shared_ptr<SidecarAbortFlag> abort;

  SidecarRequest& header(std::string name, std::string value);
  SidecarRequest& json(const json::Value& value);  // compact body + content-type
  SidecarRequest& json_text(std::string text);
};

struct SidecarRequestError {
  enum class Kind { NotRunning, Connect, Timeout, Aborted, TooLarge, Invalid, Fetch };
  Kind kind;
  std::string detail;            // the id or the failure text
  std::uint64_t timeout_ms = 0;  // Timeout
  std::string text() const;
};

struct SidecarResponse {
  std::uint16_t status = 0;
  HeaderPairs headers;
  std::string body;
  bool is_success() const { return status >= 200 && status <= 299; }
  std::optional<std::string> header(std::string_view name) const;  // ASCII case ignored
};

// The head of an answer whose body is read piece by piece under the same
// deadline, abort flag and cap.
class SidecarStreamResponse {
 public:
  SidecarStreamResponse(SidecarStreamResponse&&) noexcept;
  SidecarStreamResponse& operator=(SidecarStreamResponse&&) noexcept;
  ~SidecarStreamResponse();

  std::uint16_t status() const { return status_; }
  const HeaderPairs& headers() const { return headers_; }
  std::uint64_t bytes_read() const { return bytes_read_; }
  // The next piece, none at the end.
  asio::awaitable<std::expected<std::optional<std::string>, SidecarRequestError>> next_chunk();

 private:
  friend class SidecarTransport;
  SidecarStreamResponse() = default;
  std::uint16_t status_ = 0;
  HeaderPairs headers_;
  std::unique_ptr<detail::LoopbackExchange> exchange_;
  std::chrono::steady_clock::time_point deadline_;
  std::uint64_t timeout_ms_ = 0;
  std::shared_ptr<SidecarAbortFlag> abort_;
  std::optional<std::uint64_t> cap_;
  std::uint64_t bytes_read_ = 0;
};

class SidecarTransport {
 public:
  explicit SidecarTransport(std::shared_ptr<SidecarSupervisor> supervisor)
      : supervisor_(std::move(supervisor)) {}

  asio::awaitable<std::expected<SidecarStreamResponse, SidecarRequestError>> send_with_limits(
      std::string id, SidecarRequest request);
  asio::awaitable<std::expected<SidecarResponse, SidecarRequestError>> send_buffered(
      std::string id, SidecarRequest request);

 private:
  struct Target {
    std::uint16_t port = 0;
    HeaderPairs headers;  // the caller's, then the entry's session
  };
  // The entry's port and session, read afresh; then the path check.
  std::expected<Target, SidecarRequestError> resolve(const std::string& id,
                                                     const SidecarRequest& request) const;
  std::shared_ptr<SidecarSupervisor> supervisor_;
};

// A transport bound to one sidecar id.
struct SidecarClient {
  std::string id;
  std::shared_ptr<SidecarTransport> transport;
  asio::awaitable<std::expected<SidecarResponse, SidecarRequestError>> request(
      SidecarRequest request) const {
    return transport->send_buffered(id, std::move(request));
  }
};

}  // namespace vorel::sidecar
