#pragma once

// The queue service the verbs work with: the thirteen queue operations,
// the reaction to a lost engine sidecar, and the engine holds other parts
// of the Core take. Every operation answers the snapshot taken after the
// call or a QueueError; a failed save answers its text and leaves nothing
// of the call behind.
//
// Threading: any runtime thread, concurrently; changing operations pass the
// queue's admission gate one at a time. Lifetime: shared handle held by
// the queue host; built once with the queue.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vorel/contract/queue_records.hpp"
#include "vorel/json/value.hpp"
#include "vorel/queue/error.hpp"
#include "vorel/queue/queue_core.hpp"

namespace vorel::queue {

class QueueEngineAdapter;

// What the engine's sidecar supervisor reports about the selected engine.
enum class EngineSidecarChange : std::uint8_t { Restarted, MovedToCpu, ExitedRetryable, Exited };

struct SidecarLossReport {
  // The lost take's id, and the new entry's id when one was queued.
  std::optional<std::pair<std::string, std::optional<std::string>>> retried;
  std::optional<std::string> retry_error;
  std::optional<std::string> pause_error;
  std::optional<std::string> abort_error;
};

inline constexpr const char* kSidecarLostCode = "sidecar_lost";
inline constexpr const char* kSidecarLostMessage = "The engine sidecar exited during generation.";

class QueueService {
 public:
  using Result = boost::asio::awaitable<std::expected<contract::QueueSnapshot, QueueError>>;

  QueueService(std::shared_ptr<QueueCore> core, std::shared_ptr<QueueEngineAdapter> adapter);

  // Decides blind labels: true puts the first prepared request under A.
  void set_comparison_coin(std::function<bool()> coin) { coin_ = std::move(coin); }

  Result enqueue(json::Value request);
  Result edit(std::string id, json::Value request);
  Result move(std::string id, json::Value to_index);
  Result duplicate(std::string id);
  Result clear();
  Result snapshot();
  Result compare(json::Value request, json::Value variant);
  Result reveal(json::Value group_id);
  Result discard_comparison(json::Value group_id);
  Result remove(std::string id);
  Result pause();
  Result resume();
  Result cancel();

  boost::asio::awaitable<SidecarLossReport> on_engine_sidecar_event(EngineSidecarChange change);

  const std::shared_ptr<QueueCore>& core() const { return core_; }

 private:
  Result move_to(const std::string& id, std::int64_t to_index);

  std::shared_ptr<QueueCore> core_;
  std::shared_ptr<QueueEngineAdapter> adapter_;
  std::function<bool()> coin_;
  std::mutex lost_mutex_;
  std::optional<std::string> lost_take_;
};

}  // namespace vorel::queue
