#pragma once

// The queue document as the queue holds it in memory, and the outcome of
// loading it. Plain values.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vorel/contract/queue_records.hpp"

namespace vorel::queue {

struct QueueDocument {
  std::uint8_t version = 2;
  bool paused = false;
  std::optional<std::string> pause_reason;
  std::vector<contract::QueueEntry> entries;
};

struct QueueLoad {
  QueueDocument document;
  // The file was unusable and was set aside; the document is the empty one.
  bool corrupt = false;
  // The document differs from the file (older format converted, or takes
  // the installed engines refuse marked interrupted) and must be saved.
  bool dirty = false;
  // Waiting or running takes were marked interrupted because the installed
  // engines refused them; the queue pauses for review.
  bool refused = false;
};

}  // namespace vorel::queue
