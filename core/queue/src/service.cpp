/*
 * Carries out the queue's user operations and its reaction to engine sidecar events, as coroutines
 * over a shared core and an engine adapter. A typical change passes the gate, edits the state
 * inside with_state, and hands save_and_publish an undo function. Because other work can touch the
 * state before an undo runs, the undo functions look entries up again by ID or check that the
 * change is still in place. Operations that prepare a request take an admission permit first and
 * pass the gate only once preparation is done. Permit and gate are locals, so both are held until
 * their scope ends.
 */
#include "vorel/queue/service.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cmath>
#include <limits>

#include "vorel/queue/adapter.hpp"
#include "vorel/runtime/serialized.hpp"
#include "vorel/storage/random.hpp"

// g++ 12 mistakes the coroutine frame allocation of some awaitables for a
// mismatched new/delete pair once they are inlined (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vorel::queue {

namespace asio = boost::asio;
using contract::JobError;
using contract::QueueEntry;
using contract::QueueEntryStatus;
using contract::QueueSnapshot;
using K = QueueError::Kind;

namespace {

std::unexpected<QueueError> err(K k, std::string payload = {}) {
  return std::unexpected(QueueError::of(k, std::move(payload)));
}

// Rebuilds the list in the order of `before` (entries taken out by the call
// come back from `before`; entries changed since keep their new state).
void restore_order(std::vector<QueueEntry>& list, const std::vector<QueueEntry>& before) {
  // With before [A, B, C] and a list of [C, A, D], the result is [A, B, C, D]: B is copied back
  // from before, A and C come from the list, and D, unknown to before, goes last.
  std::vector<QueueEntry> out;
  out.reserve(before.size() + list.size());
  // Marks entries already moved out. The flag is tested before the ID because a moved-from entry
  // no longer has a dependable ID.
  std::vector<bool> used(list.size(), false);
  for (const auto& b : before) {
    bool found = false;
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (!used[i] && list[i].id == b.id) {
        out.push_back(std::move(list[i]));
        used[i] = true;
        found = true;
        break;
      }
    }
    if (!found) out.push_back(b);
  }
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!used[i]) out.push_back(std::move(list[i]));
  }
  list = std::move(out);
}

// Turns any JSON value into an index without failing: a non-number gives 0, fractions are cut
// toward zero (2.9 becomes 2, -0.5 becomes 0), and values beyond the int64 range stick at its
// ends. Limiting the index to the list length is left to move_to.
std::int64_t to_index_of(const json::Value& v) {
  if (!v.is_number()) return 0;
  if (v.kind() == json::Kind::U64) {
    return v.as_u64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(v.as_u64());
  }
  if (v.kind() == json::Kind::I64) return v.as_i64();
  double d = std::trunc(v.as_f64());
  // As a double this constant rounds up to 2^63, so >= catches each value too large for the cast
  // below, infinity included.
  if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

// A value that is not a string becomes an empty ID, which the callers then reject through
// is_valid_group_id.
std::string group_text(const json::Value& v) {
  return v.is_string() ? v.as_string() : std::string();
}

}  // namespace

// The default coin reads the last hex digit of a random UUID and returns true when it is even: a
// (10) gives true, 7 gives false. That digit is random in a version 4 UUID, unlike the version
// digit.
QueueService::QueueService(std::shared_ptr<QueueCore> core,
                           std::shared_ptr<QueueEngineAdapter> adapter)
    : core_(std::move(core)), adapter_(std::move(adapter)), coin_([] {
        std::string u = storage::random_uuid_v4();
        int last = std::stoi(u.substr(u.size() - 1), nullptr, 16);
        return (last & 1) == 0;
      }) {}

QueueService::Result QueueService::snapshot() {
  co_return core_->snapshot();
}

// Validation comes first so that a refused request never takes a permit. The gate is passed only
// after preparation, so other operations are not held up at it meanwhile.
QueueService::Result QueueService::enqueue(json::Value request) {
  if (auto refusal = adapter_->validate_request(request))
    co_return err(K::InvalidRequest, *refusal);
  auto permit = co_await core_->take_admission();
  if (!permit) co_return std::unexpected(permit.error());
  auto prepared = co_await adapter_->prepare_request(std::move(request));
  if (!prepared) co_return err(K::Engine, prepared.error());
  auto target = adapter_->selected_target();
  if (!target) co_return err(K::Engine, target.error());
  auto gate = co_await core_->pass_gate();
  if (!gate) co_return std::unexpected(gate.error());
  std::vector<InsertionItem> items;
  items.push_back(InsertionItem{std::move(*prepared), std::move(*target), std::nullopt});
  co_return co_await core_->insert_batch(std::move(items));
}

// Runs the same steps as enqueue up to the gate, then replaces the request and target in place, so
// the entry keeps its ID, position and creation time. The lookup waits until after the gate
// because the entry may have started or gone during preparation.
QueueService::Result QueueService::edit(std::string id, json::Value request) {
  if (auto refusal = adapter_->validate_request(request))
    co_return err(K::InvalidRequest, *refusal);
  auto permit = co_await core_->take_admission();
  if (!permit) co_return std::unexpected(permit.error());
  auto prepared = co_await adapter_->prepare_request(std::move(request));
  if (!prepared) co_return err(K::Engine, prepared.error());
  auto target = adapter_->selected_target();
  if (!target) co_return err(K::Engine, target.error());
  auto gate = co_await core_->pass_gate();
  if (!gate) co_return std::unexpected(gate.error());
  std::optional<QueueEntry> before;
  auto found = core_->with_state([&](QueueState& s) -> std::expected<void, QueueError> {
    auto i = s.find_waiting_entry(id);
    if (!i) return std::unexpected(i.error());
    QueueEntry& e = s.document.entries[*i];
    // This copy must come before the moves below, since the undo function takes the old request,
    // target and time from it.
    before = e;
    e.request = std::move(*prepared);
    e.target = std::move(*target);
    e.updated_at = core_->now();
    return {};
  });
  if (!found) co_return std::unexpected(found.error());
  std::function<void(QueueState&)> undo_fn = [before = *before](QueueState& s) {
    // An entry that has left Pending keeps the edited request, because work may already have begun
    // with it.
    if (QueueEntry* e = s.find(before.id); e && e->status == QueueEntryStatus::Pending) {
      e->request = before.request;
      e->target = before.target;
      e->updated_at = before.updated_at;
    }
  };
  co_return co_await core_->save_and_publish(std::move(undo_fn));
}

QueueService::Result QueueService::move(std::string id, json::Value to_index) {
  co_return co_await move_to(id, to_index_of(to_index));
}

// to_index counts waiting entries only, with the moved one already taken out. Moving A to 1 in [A,
// B, C] gives [B, A, C]. A negative index means the front, one past the end means the back.
QueueService::Result QueueService::move_to(const std::string& id, std::int64_t to_index) {
  auto gate = co_await core_->pass_gate();
  if (!gate) co_return std::unexpected(gate.error());
  std::vector<QueueEntry> before;
  std::int64_t old_updated = 0;
  auto moved = core_->with_state([&](QueueState& s) -> std::expected<void, QueueError> {
    auto i = s.find_waiting_entry(id);
    if (!i) return std::unexpected(i.error());
    auto& list = s.document.entries;
    // The full copy is taken before entries are moved out, as the undo function needs the old
    // order of the whole list.
    before = list;
    QueueEntry entry = std::move(list[*i]);
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(*i));
    std::vector<QueueEntry> waiting, others;
    // Splitting the list also puts it in a fixed shape: entries that are not Pending come first,
    // then the waiting ones, each group in its former order.
    for (auto& e : list)
      (e.status == QueueEntryStatus::Pending ? waiting : others).push_back(std::move(e));
    old_updated = entry.updated_at;
    entry.updated_at = core_->now();
    std::size_t p = to_index < 0 ? 0
                                 : std::min<std::uint64_t>(static_cast<std::uint64_t>(to_index),
                                                           waiting.size());
    waiting.insert(waiting.begin() + static_cast<std::ptrdiff_t>(p), std::move(entry));
    for (auto& w : waiting) others.push_back(std::move(w));
    list = std::move(others);
    return {};
  });
  if (!moved) co_return std::unexpected(moved.error());
  std::function<void(QueueState&)> undo_fn = [before = std::move(before), id,
                                              old_updated](QueueState& s) {
    restore_order(s.document.entries, before);
    // restore_order keeps the entry's present state, including the new time stamp, so the old one
    // has to be put back separately.
    if (QueueEntry* e = s.find(id)) e->updated_at = old_updated;
  };
  co_return co_await core_->save_and_publish(std::move(undo_fn));
}

// The copy lands right behind its source with a new ID and fresh times. Its comparison field is
// left unset, so duplicating half of a pair does not add a third member to the group.
QueueService::Result QueueService::duplicate(std::string id) {
  auto gate = co_await core_->pass_gate();
  if (!gate) co_return std::unexpected(gate.error());
  std::string new_id;
  auto made = core_->with_state([&](QueueState& s) -> std::expected<void, QueueError> {
    std::uint64_t pending = 0;
    for (const auto& e : s.document.entries) pending += e.status == QueueEntryStatus::Pending;
    // The cap is tested before the lookup, so a full queue answers PendingCap even for an unknown
    // ID.
    if (pending >= kPendingCap)
      return std::unexpected(QueueError::of(K::PendingCap, std::to_string(kPendingCap)));
    auto i = s.find_waiting_entry(id);
    if (!i) return std::unexpected(i.error());
    std::int64_t now = core_->now();
    // This reference points into the vector and becomes invalid once insert shifts or reallocates
    // it, so everything needed from it is copied first.
    const QueueEntry& src = s.document.entries[*i];
    QueueEntry copy;
    copy.id = core_->new_id();
    copy.request = src.request;
    copy.status = QueueEntryStatus::Pending;
    copy.created_at = now;
    copy.updated_at = now;
    copy.target = src.target;
    new_id = copy.id;
    s.document.entries.insert(s.document.entries.begin() + static_cast<std::ptrdiff_t>(*i) + 1,
                              std::move(copy));
    return {};
  });
  if (!made) co_return std::unexpected(made.error());
  std::function<void(QueueState&)> undo_fn = [new_id](QueueState& s) {
    std::erase_if(s.document.entries, [&](const QueueEntry& e) {
      // If the copy has already started, it stays in the list even though the save failed.
      return e.id == new_id && e.status == QueueEntryStatus::Pending;
    });
  };
  co_return co_await core_->save_and_publish(std::move(undo_fn));
}

QueueService::Result QueueService::clear() {
  auto gate = co_await core_->pass_gate();
  if (!gate) co_return std::unexpected(gate.error());
  std::vector<QueueEntry> before;
  core_->with_state([&](QueueState& s) {
    before = s.document.entries;
    std::vector<QueueEntry> kept;
    for (const auto& e : before) {
      // Each entry is judged against the untouched copy, so the verdict on a pair does not depend
      // on which half has been visited already.
      if (keep_in_history(e, before)) kept.push_back(e);
    }
    s.document.entries = std::move(kept);
  });
  std::function<void(QueueState&)> undo_fn = [before = std::move(before)](QueueState& s) {
    restore_order(s.document.entries, before);
  };
  co_return co_await core_->save_and_publish(std::move(undo_fn));
}

// Queues one request in two prepared forms as a blind pair. Both halves share a group ID and
// target and go to insert_batch in one call, so the pair is checked as a unit.
QueueService::Result QueueService::compare(json::Value request, json::Value variant_value) {
  if (auto refusal = adapter_->validate_request(request))
    co_return err(K::InvalidRequest, *refusal);
  auto variant = parse_comparison_variant(variant_value);
  if (!variant) co_return err(K::InvalidComparisonVariant);
  auto permit = co_await core_->take_admission();
  if (!permit) co_return std::unexpected(permit.error());
  auto pair = co_await adapter_->prepare_pair(std::move(request), std::move(*variant));
  if (!pair) co_return err(K::Engine, pair.error());
  auto target = adapter_->selected_target();
  if (!target) co_return err(K::Engine, target.error());
  std::string group = storage::random_uuid_v4();
  // The coin decides which half gets label A, so the label does not tell the two apart. On false,
  // pair->second becomes A and pair->first becomes B. A is placed first in the batch either way.
  bool first_is_a = coin_();
  json::Value a = first_is_a ? std::move(pair->first) : std::move(pair->second);
  json::Value b = first_is_a ? std::move(pair->second) : std::move(pair->first);
  std::vector<InsertionItem> items;
  items.push_back({std::move(a), *target,
                   contract::QueueComparison{group, contract::BlindLabel::A, false, std::nullopt}});
  items.push_back({std::move(b), *target,
                   contract::QueueComparison{group, contract::BlindLabel::B, false, std::nullopt}});
  auto gate = co_await core_->pass_gate();
  if (!gate) co_return std::unexpected(gate.error());
  co_return co_await core_->insert_batch(std::move(items));
}

// Needs exactly two entries in the group, both finished. Revealing a group again succeeds and only
// renews the time stamps. Once revealed, the pair loses its protection in keep_in_history.
QueueService::Result QueueService::reveal(json::Value group_value) {
  std::string group = group_text(group_value);
  if (!is_valid_group_id(group)) co_return err(K::InvalidComparisonGroup);
  auto gate = co_await core_->pass_gate();
  if (!gate) co_return std::unexpected(gate.error());
  std::vector<std::pair<std::string, std::pair<bool, std::int64_t>>> before;
  auto done = core_->with_state([&](QueueState& s) -> std::expected<void, QueueError> {
    std::vector<QueueEntry*> pair;
    for (auto& e : s.document.entries) {
      if (e.comparison && e.comparison->group_id == group) pair.push_back(&e);
    }
    if (pair.size() != 2) return std::unexpected(QueueError::of(K::ComparisonUnavailable));
    // Both halves are checked before either is changed, because an error returned from the lambda
    // does not roll back edits already made.
    for (auto* e : pair) {
      if (!is_finished(e->status)) return std::unexpected(QueueError::of(K::ComparisonUnfinished));
    }
    for (auto* e : pair) {
      before.push_back({e->id, {e->comparison->revealed, e->updated_at}});
      e->comparison->revealed = true;
      e->updated_at = core_->now();
    }
    return {};
  });
  if (!done) co_return std::unexpected(done.error());
  std::function<void(QueueState&)> undo_fn = [before](QueueState& s) {
    for (const auto& [id, old] : before) {
      // Only the flag and time are restored, so other changes made to the entry since then
      // survive. Entries that have disappeared are skipped.
      if (QueueEntry* e = s.find(id); e && e->comparison) {
        e->comparison->revealed = old.first;
        e->updated_at = old.second;
      }
    }
  };
  co_return co_await core_->save_and_publish(std::move(undo_fn));
}

// Gives up a pair that still has a waiting half. Waiting halves become Cancelled, a finished half
// keeps its status, and both stay in the list with the revealed flag unchanged.
QueueService::Result QueueService::discard_comparison(json::Value group_value) {
  std::string group = group_text(group_value);
  if (!is_valid_group_id(group)) co_return err(K::InvalidComparisonGroup);
  auto gate = co_await core_->pass_gate();
  if (!gate) co_return std::unexpected(gate.error());
  std::vector<QueueEntry> before;
  auto done = core_->with_state([&](QueueState& s) -> std::expected<void, QueueError> {
    std::vector<QueueEntry*> pair;
    for (auto& e : s.document.entries) {
      if (e.comparison && e.comparison->group_id == group) pair.push_back(&e);
    }
    if (pair.size() != 2) return std::unexpected(QueueError::of(K::ComparisonUnavailable));
    for (auto* e : pair) {
      if (e->status == QueueEntryStatus::Running)
        return std::unexpected(QueueError::of(K::ComparisonRunning));
    }
    // One waiting half is enough: Pending with a finished partner passes, while two finished
    // halves are refused.
    if (pair[0]->status != QueueEntryStatus::Pending &&
        pair[1]->status != QueueEntryStatus::Pending)
      return std::unexpected(QueueError::of(K::ComparisonHasNoUnfinishedCandidate));
    std::int64_t now = core_->now();
    for (auto* e : pair) {
      // The whole entry is saved before any edit, since status, times, error and blueprint may all
      // have to come back.
      before.push_back(*e);
      if (e->status == QueueEntryStatus::Pending) {
        e->status = QueueEntryStatus::Cancelled;
        e->updated_at = now;
        e->finished_at = now;
        e->error = JobError{
            "comparison_abandoned", "Comparison candidate was abandoned before generation.", {}};
      }
      // Cleared on both halves, including one that had already finished.
      e->comparison->internal_blueprint.reset();
    }
    return {};
  });
  if (!done) co_return std::unexpected(done.error());
  std::function<void(QueueState&)> undo_fn = [before](QueueState& s) {
    for (const auto& old : before) {
      if (QueueEntry* e = s.find(old.id)) *e = old;
    }
  };
  co_return co_await core_->save_and_publish(std::move(undo_fn));
}

QueueService::Result QueueService::remove(std::string id) {
  auto gate = co_await core_->pass_gate();
  if (!gate) co_return std::unexpected(gate.error());
  std::vector<QueueEntry> before;
  auto done = core_->with_state([&](QueueState& s) -> std::expected<void, QueueError> {
    auto i = s.find_waiting_entry(id);
    if (!i) return std::unexpected(i.error());
    // The whole list is saved, not just the removed entry, because restore_order needs the
    // neighbours to find the old position.
    before = s.document.entries;
    s.document.entries.erase(s.document.entries.begin() + static_cast<std::ptrdiff_t>(*i));
    return {};
  });
  if (!done) co_return std::unexpected(done.error());
  std::function<void(QueueState&)> undo_fn = [before = std::move(before)](QueueState& s) {
    restore_order(s.document.entries, before);
  };
  co_return co_await core_->save_and_publish(std::move(undo_fn));
}

QueueService::Result QueueService::pause() {
  co_return co_await core_->pause();
}

// Clears the pause and starts the next step only once the save has succeeded, so a failed save
// does not set work going from here.
QueueService::Result QueueService::resume() {
  auto gate = co_await core_->pass_gate();
  if (!gate) co_return std::unexpected(gate.error());
  bool was_paused = false;
  std::optional<std::string> old_reason;
  core_->with_state([&](QueueState& s) {
    was_paused = s.document.paused;
    old_reason = s.document.pause_reason;
    s.document.paused = false;
    s.document.pause_reason.reset();
  });
  std::function<void(QueueState&)> undo_fn = [was_paused, old_reason](QueueState& s) {
    // If someone paused the queue again in the meantime, that newer pause and its reason stay.
    if (!s.document.paused) {
      s.document.paused = was_paused;
      s.document.pause_reason = old_reason;
    }
  };
  auto out = co_await core_->save_and_publish(std::move(undo_fn));
  if (out) core_->start_step();
  co_return out;
}

// Pauses the queue and, if a take is running, asks the engine to stop it and waits until it is
// done. With nothing running, only the pause is saved.
QueueService::Result QueueService::cancel() {
  auto gate = co_await core_->pass_gate();
  if (!gate) co_return std::unexpected(gate.error());
  constexpr const char* kReason = "Current take stopped. Resume when ready.";
  bool was_paused = false;
  std::optional<std::string> old_reason;
  std::optional<std::string> running;
  bool newly_requested = false;
  core_->with_state([&](QueueState& s) {
    was_paused = s.document.paused;
    old_reason = s.document.pause_reason;
    s.document.paused = true;
    s.document.pause_reason = kReason;
    running = s.running_id;
    // insert reports true only if the ID was not yet in the set. The undo function relies on this
    // to leave a mark made by an earlier cancel alone.
    if (running) newly_requested = s.cancel_requested.insert(*running).second;
  });
  // Used on both paths: passed to save_and_publish when nothing runs, and applied by hand after a
  // failed save_document. The pause is reverted only while it still carries this reason, and the
  // request mark only while no cancel has been sent.
  std::function<void(QueueState&)> undo = [=](QueueState& s) {
    if (s.document.paused && s.document.pause_reason == kReason) {
      s.document.paused = was_paused;
      s.document.pause_reason = old_reason;
    }
    if (running && newly_requested && !s.cancel_sent.contains(*running))
      s.cancel_requested.erase(*running);
  };
  if (!running) co_return co_await core_->save_and_publish(undo);
  // The pause is saved before the engine is contacted, so if saving fails the call ends without
  // sending a cancel.
  if (auto saved = co_await core_->save_document(); !saved) {
    core_->with_state(undo);
    co_return std::unexpected(saved.error());
  }
  core_->publish();
  std::optional<std::string> job;
  bool claim = false;
  // The job ID is read after the save because it may have appeared during that wait. Without one,
  // no cancel is sent here and the mark in cancel_requested remains. The claim decides whether
  // this call is the one to send it.
  core_->with_state([&](QueueState& s) {
    job = s.job_id_of(*running);
    if (job) claim = s.claim_engine_cancel(*running);
  });
  if (job && claim) {
    // An engine error is returned without undoing anything: the pause is already saved and
    // published by now.
    if (auto c = co_await adapter_->cancel_job(*job); !c)
      co_return err(K::Engine, c.error().message);
  }
  // The signal is fetched under with_state but awaited outside it, so the state stays available to
  // whoever finishes the take.
  auto done = core_->with_state([](QueueState& s) { return s.running_done; });
  if (done) co_await done->wait_until([](bool v) { return v; });
  co_return core_->snapshot();
}

// Handles a lost engine in two stages. A retryable exit stores the active take in lost_take_, then
// pauses the queue and fails the job. A later MovedToCpu takes that ID and queues the work again,
// while Restarted forgets it. Failures are written into the report rather than returned as errors.
asio::awaitable<SidecarLossReport> QueueService::on_engine_sidecar_event(
    EngineSidecarChange change) {
  SidecarLossReport report;
  if (change == EngineSidecarChange::Restarted) {
    std::lock_guard lk(lost_mutex_);
    lost_take_.reset();
    co_return report;
  }
  if (change == EngineSidecarChange::MovedToCpu) {
    std::optional<std::string> lost;
    {
      std::lock_guard lk(lost_mutex_);
      // Emptying the slot while reading it means two MovedToCpu events cannot both retry the same
      // take. The lock ends with this block, before the first co_await.
      lost = std::exchange(lost_take_, std::nullopt);
    }
    if (!lost) co_return report;
    report.retried = {{*lost, std::nullopt}};
    auto find = [&]() -> std::optional<QueueEntry> {
      for (const auto& e : core_->snapshot().entries) {
        if (e.id == *lost) return e;
      }
      return std::nullopt;
    };
    auto entry = find();
    // The failed status may not have been recorded yet, so this polls up to 120 times at 250 ms,
    // about 30 seconds in all. It stops early once the entry leaves Running or disappears.
    for (int waited = 0; entry && entry->status == QueueEntryStatus::Running && waited < 120;
         ++waited) {
      co_await core_->sleeper()(std::chrono::milliseconds(250));
      entry = find();
    }
    // Only a standalone take that failed with the sidecar-lost code is retried. A cancelled take,
    // another error or half of a comparison ends here, with no new ID in the report.
    if (!entry || entry->status != QueueEntryStatus::Failed || entry->comparison || !entry->error ||
        entry->error->code != kSidecarLostCode)
      co_return report;
    std::string new_id;
    {
      // The inner block gives up the gate before move_to is called, because move_to passes the
      // gate itself.
      auto gate = co_await core_->pass_gate();
      if (!gate) {
        report.retry_error = gate.error().text();
        co_return report;
      }
      std::vector<InsertionItem> items;
      items.push_back({entry->request, entry->target, std::nullopt});
      // insert_batch returns the whole list and not the new ID, so the ID is found by difference:
      // before {a, b}, after {a, b, c}, gives c.
      auto before = core_->snapshot();
      auto inserted = co_await core_->insert_batch(std::move(items));
      if (!inserted) {
        report.retry_error = inserted.error().text();
        co_return report;
      }
      for (const auto& e : inserted->entries) {
        bool old = false;
        for (const auto& b : before.entries) old = old || b.id == e.id;
        if (!old) new_id = e.id;
      }
    }
    report.retried = {{*lost, new_id}};
    // Index 0 puts the retry ahead of the other waiting entries. If this fails, the retry stays
    // queued where it was inserted and the queue is not resumed.
    if (auto moved = co_await move_to(new_id, 0); !moved) {
      report.retry_error = moved.error().text();
      co_return report;
    }
    // Resume only a pause the lost take made; a pause the user made since stays.
    auto gate = co_await core_->pass_gate();
    if (!gate) {
      report.retry_error = gate.error().text();
      co_return report;
    }
    // The pause is recognised by its reason text. cancel writes a reason of its own.
    bool ours = core_->with_state([](QueueState& s) {
      return s.document.paused && s.document.pause_reason == kSidecarLostMessage;
    });
    if (ours) {
      core_->with_state([](QueueState& s) {
        s.document.paused = false;
        s.document.pause_reason.reset();
      });
      std::function<void(QueueState&)> undo_fn = [](QueueState& s) {
        // The old reason can be written back as a constant because the check above has just
        // confirmed it.
        if (!s.document.paused) {
          s.document.paused = true;
          s.document.pause_reason = kSidecarLostMessage;
        }
      };
      auto saved = co_await core_->save_and_publish(std::move(undo_fn));
      if (!saved) {
        report.retry_error = saved.error().text();
        co_return report;
      }
      core_->start_step();
    }
    co_return report;
  }
  // Exited, retryable or not.
  auto snap = core_->snapshot();
  // With no active take there is nothing to fail, and the queue is not paused either.
  if (!snap.active_id) co_return report;
  if (change == EngineSidecarChange::ExitedRetryable) {
    std::lock_guard lk(lost_mutex_);
    // Stored before the awaits below, so a MovedToCpu event that arrives while they run already
    // finds the ID.
    lost_take_ = snap.active_id;
  }
  using namespace asio::experimental::awaitable_operators;
  auto pause_part = [this, &report]() -> asio::awaitable<void> {
    if (auto p = co_await core_->pause(); !p) report.pause_error = p.error().text();
  };
  auto abort_part = [this, &report]() -> asio::awaitable<void> {
    auto f = co_await adapter_->fail_running_job(kSidecarLostCode, kSidecarLostMessage);
    if (!f) report.abort_error = f.error().message;
  };
  // Both parts run together, and the coroutine waits for both, which keeps the captured report
  // alive. Each stores an error result in its own field instead of throwing, so a refused pause
  // does not stop the job from being failed.
  co_await runtime::serialized(pause_part() && abort_part());
  co_return report;
}

}  // namespace vorel::queue
