#pragma once

// Rules on the entry list that concern blind A/B pairs: the checks every
// batch insertion runs, which finished entries may leave the list, and the
// trim of the finished history after each take. Pure functions; callers
// hold the queue's state lock.

#include <optional>
#include <vector>

#include "vorel/contract/queue_records.hpp"
#include "vorel/engine_api/engine_provider.hpp"
#include "vorel/json/value.hpp"
#include "vorel/queue/error.hpp"

namespace vorel::queue {

// One new take for the batch insertion.
struct InsertionItem {
  json::Value request;
  std::optional<contract::QueueTarget> target;
  std::optional<contract::QueueComparison> comparison;
};

std::optional<QueueError> check_comparison_batch(const std::vector<contract::QueueEntry>& list,
                                                 const std::vector<InsertionItem>& items);
bool keep_in_history(const contract::QueueEntry& entry,
                     const std::vector<contract::QueueEntry>& list);
void trim_finished_history(std::vector<contract::QueueEntry>& list, std::size_t keep);

// The second argument of queue:compare, or nothing when it is no variant.
std::optional<engine_api::ComparisonVariant> parse_comparison_variant(const json::Value& v);
// 1 to 128 UTF-16 code units.
bool is_valid_group_id(const std::string& id);

}  // namespace vorel::queue
