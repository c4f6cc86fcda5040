/*
 * Decides what may enter the queue and what may leave its history, working only on the entries
 * passed in. A batch is checked against the current list before insertion, and nullopt means it
 * may go in. Trimming removes finished entries one victim at a time and asks keep_in_history which
 * ones are still protected.
 */
#include "vorel/queue/rules.hpp"

#include <algorithm>
#include <set>
#include <string>

#include "vorel/json/ecma.hpp"

namespace vorel::queue {

using contract::QueueEntry;
using contract::QueueEntryStatus;

namespace {
bool waiting_or_running(const QueueEntry& e) {
  return e.status == QueueEntryStatus::Pending || e.status == QueueEntryStatus::Running;
}
}  // namespace

// The length comes from js_string_length, not size(), which would count bytes. Lengths 1 and 128
// pass, 0 and 129 fail. Profile IDs go through the same check.
bool is_valid_group_id(const std::string& id) {
  std::size_t n = json::js_string_length(id);
  return n >= 1 && n <= 128;
}

std::optional<QueueError> check_comparison_batch(const std::vector<QueueEntry>& list,
                                                 const std::vector<InsertionItem>& items) {
  if (items.empty()) return QueueError::of(QueueError::Kind::EmptyBatch);
  std::vector<std::pair<std::string, std::vector<const InsertionItem*>>> groups;
  for (const auto& item : items) {
    if (!item.comparison) continue;
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](auto& g) { return g.first == item.comparison->group_id; });
    if (it == groups.end()) {
      groups.emplace_back(item.comparison->group_id, std::vector<const InsertionItem*>{&item});
    } else {
      it->second.push_back(&item);
    }
  }
  for (auto& [id, members] : groups) {
    // The size test must stay ahead of the label tests: && stops there, so members[1] is not read
    // for a group of one.
    bool ok = is_valid_group_id(id) && members.size() == 2 &&
              members[0]->comparison->blind_label != members[1]->comparison->blind_label &&
              !members[0]->comparison->revealed && !members[1]->comparison->revealed;
    for (const auto& e : list) ok = ok && !(e.comparison && e.comparison->group_id == id);
    if (!ok) return QueueError::of(QueueError::Kind::InvalidComparisonBatch);
  }
  std::set<std::string> unrevealed;
  for (const auto& e : list) {
    if (e.comparison && !e.comparison->revealed) unrevealed.insert(e.comparison->group_id);
  }
  // A queued pair counts once because the set merges its shared group ID. With 3 unrevealed groups
  // queued and 1 in the batch, 4 is compared with the cap, and equality passes.
  if (unrevealed.size() + groups.size() > kUnrevealedGroupCap) {
    return QueueError::of(QueueError::Kind::TooManyUnrevealedComparisons);
  }
  return std::nullopt;
}

// A finished comparison entry stays until it is revealed, and after that for as long as an entry
// of its group waits or runs.
bool keep_in_history(const QueueEntry& entry, const std::vector<QueueEntry>& list) {
  if (waiting_or_running(entry)) return true;
  if (!entry.comparison) return false;
  if (!entry.comparison->revealed) return true;
  for (const auto& e : list) {
    if (e.comparison && e.comparison->group_id == entry.comparison->group_id &&
        waiting_or_running(e))
      return true;
  }
  return false;
}

void trim_finished_history(std::vector<QueueEntry>& list, std::size_t keep) {
  // Counts again on each pass because a group leaves as a whole: with keep 5 and 6 finished,
  // dropping a finished pair leaves 4. When only protected entries remain, the list may stay above
  // keep.
  for (;;) {
    std::size_t finished = std::count_if(list.begin(), list.end(),
                                         [](const QueueEntry& e) { return is_finished(e.status); });
    if (finished <= keep) return;
    auto victim = std::find_if(list.begin(), list.end(), [&](const QueueEntry& e) {
      return is_finished(e.status) && !keep_in_history(e, list);
    });
    if (victim == list.end()) return;
    if (!victim->comparison) {
      // Copied because erase_if shifts elements while the predicate runs, so victim could come to
      // refer to another entry.
      std::string id = victim->id;
      std::erase_if(list, [&](const QueueEntry& e) { return e.id == id; });
    } else {
      std::string group = victim->comparison->group_id;
      std::erase_if(list, [&](const QueueEntry& e) {
        return e.comparison && e.comparison->group_id == group;
      });
    }
  }
}

std::optional<engine_api::ComparisonVariant> parse_comparison_variant(const json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  const json::Value* profile = v.find("profileId");
  if (!profile || !profile->is_string() || !is_valid_group_id(profile->as_string()))
    return std::nullopt;
  engine_api::ComparisonVariant out;
  out.profile_id = profile->as_string();
  for (auto [key, slot] : {std::pair{"steps", &out.steps}, std::pair{"guidance", &out.guidance}}) {
    if (const json::Value* x = v.find(key)) {
      if (!x->is_number()) return std::nullopt;
      *slot = x->to_double();
    }
  }
  return out;
}

}  // namespace vorel::queue
