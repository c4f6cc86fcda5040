#pragma once

// The only code that touches generation-queue.json.
//
// load: reads the file (at most 8 MiB), converts the older format, checks
// the document and reads it. A file that cannot be used (too large, not
// JSON, structurally invalid) is set aside under a new
// "generation-queue.json.corrupt-<UTC stamp>" name and the queue starts
// empty. Answers of the installed engines never set a file aside: a waiting
// or running take they refuse is marked interrupted instead. A read error
// other than "not found", or a failed set-aside, fails the load and leaves
// the file alone.
//
// save: merges the document into the object last read or written (keys the
// queue does not know stay in place, unchanged nested values keep their
// stored form), writes it with one space of indentation and replaces the
// file through a synced temporary file and one rename. The remembered
// object takes the merged one only after the rename succeeded.
//
// Threading: load and save run file work on the runtime's blocking pool.
// Callers never overlap them (the queue's start and save locks); the
// remembered object has its own short lock. Lifetime: shared by the queue.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vorel/json/value.hpp"
#include "vorel/queue/document.hpp"

namespace vorel::runtime {
class Runtime;
}
namespace vorel::engine_api {
class EngineProvider;
}

namespace vorel::queue {

inline constexpr std::uint64_t kQueueDocumentCap = 8 * 1024 * 1024;

struct QueueStoreError {
  enum class Kind : std::uint8_t { SizeCap, Io, Json, Read };
  Kind kind = Kind::Io;
  std::string message;
  // "queue document exceeds size cap", or the failure's own text.
  std::string text() const;
};

class QueueStore {
 public:
  QueueStore(runtime::Runtime& rt, std::filesystem::path file,
             std::shared_ptr<const engine_api::EngineProvider> rules,
             std::function<std::int64_t()> clock);

  boost::asio::awaitable<std::expected<QueueLoad, QueueStoreError>> load();
  boost::asio::awaitable<std::expected<void, QueueStoreError>> save(QueueDocument document);

  const std::filesystem::path& path() const { return path_; }

  // The pieces of a save, for measuring: the merged object for `document`
  // (the remembered object is not changed), and its text.
  std::expected<json::Value, QueueStoreError> merge(const QueueDocument& document) const;
  std::expected<json::Value, QueueStoreError> merge(QueueDocument&& document) const;
  static std::string render(const json::Value& merged);
  // Runs load's parsing and checks on `text` without touching the file.
  std::expected<QueueLoad, std::string> read_text(std::string_view text);

 private:
  runtime::Runtime& rt_;
  std::filesystem::path path_;
  std::shared_ptr<const engine_api::EngineProvider> rules_;
  std::function<std::int64_t()> clock_;
  std::expected<json::Value, QueueStoreError> merge_value(json::Value fresh) const;

  mutable std::mutex remembered_mutex_;
  std::optional<json::Value> remembered_;
};

// The record form of a document (root keys version, paused, pauseReason,
// entries), before any merge.
json::Value write_queue_document(const QueueDocument& d);
// The same, moving the entries' requests out of `d`.
json::Value write_queue_document(QueueDocument&& d);

}  // namespace vorel::queue
