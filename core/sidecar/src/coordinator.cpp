/*
 * Hands out permits for work that cannot share the machine with generation, and tells listeners
 * what is holding it. An acquisition takes the host's admission, then the GPU where the kind needs
 * it, and only then changes the state; end_hold restores the GPU, changes the state back and gives
 * the admission up last. The permit carries the admission guard between the two, and its
 * destructor starts the same ending when nobody released it. state_mu_ and listener_mu_ are short
 * locks, dropped before a listener is called or a host call is awaited, while acquire_mu_ is held
 * across a whole acquisition.
 */
#include "vorel/sidecar/coordinator.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "vorel/runtime/async_mutex.hpp"

namespace vorel::sidecar {

namespace {

// Also the answer to an engine change asked for during training; a stem split gets kTrainingText
// instead.
constexpr const char* kTrainingRunning = "A training is already running.";
constexpr const char* kTrainingWaitsStems = "Training waits until the current stem split finishes.";
constexpr const char* kTrainingWaitsQueue =
    "Training waits until the generation queue is empty. Finish, cancel, or clear queued takes "
    "first.";

// A refusal by the coordinator's own rules: the second field stays empty, which sets it apart from
// a host failure.
CoordinatorRefusal fixed(const char* text) {
  return CoordinatorRefusal{text, std::nullopt};
}

// A refusal that passes on a host error, with the same text in both fields.
CoordinatorRefusal caused(const std::string& error) {
  return CoordinatorRefusal{error, error};
}

}  // namespace

json::Value serialize_resource_state(const ResourceState& s) {
  json::Object o;
  o.insert("state", json::Value(s.state));
  o.insert("detail", s.detail ? json::Value(*s.detail) : json::Value(nullptr));
  o.insert("since", json::Value(s.since));
  return json::Value(std::move(o));
}

SidecarCoordinator::SidecarCoordinator(std::shared_ptr<CoordinatorHost> host,
                                       asio::any_io_executor executor)
    : host_(std::move(host)),
      executor_(std::move(executor)),
      acquire_mu_(std::make_shared<runtime::AsyncMutex>()) {
  // The idle state needs a start time before the first change_state sets one.
  state_.since_ms = host_->now_unix_ms();
}

// The object must be owned by a shared_ptr from the start, because acquiring and releasing call
// shared_from_this.
std::shared_ptr<SidecarCoordinator> SidecarCoordinator::create(
    std::shared_ptr<CoordinatorHost> host, asio::any_io_executor executor) {
  return std::shared_ptr<SidecarCoordinator>(
      new SidecarCoordinator(std::move(host), std::move(executor)));
}

// Several holds can be counted at once, so the order of the tests decides which one is shown. With
// one engine change and two stem splits the text is kEngineChangeText, and it turns to kStemsText
// when the engine change ends. The time is that of the last change of any kind, so a second stem
// split moves it although the text stays the same.
ResourceState SidecarCoordinator::state_of(const State& s) {
  if (s.training_active) return {"training", kTrainingText, s.since_ms};
  if (s.engine_changes > 0) return {"engine-mutation", kEngineChangeText, s.since_ms};
  if (s.stem_splits > 0) return {"engine-mutation", kStemsText, s.since_ms};
  return {s.generation_active ? "generating" : "idle", std::nullopt, s.since_ms};
}

std::uint64_t SidecarCoordinator::subscribe_resource_state(ResourceListener listener) {
  std::uint64_t id = next_listener_id_.fetch_add(1);
  std::lock_guard lk(listener_mu_);
  listeners_.emplace_back(id, std::move(listener));
  return id;
}

ResourceState SidecarCoordinator::coordinator_resource_state() const {
  std::lock_guard lk(state_mu_);
  return state_of(state_);
}

// Tests in the same order as state_of, so the reason agrees with the published detail. Running
// generation is no reason to pause and gives none.
std::optional<std::string> SidecarCoordinator::generation_pause_reason() const {
  std::lock_guard lk(state_mu_);
  if (state_.training_active) return kTrainingText;
  if (state_.engine_changes > 0) return kEngineChangeText;
  if (state_.stem_splits > 0) return kStemsText;
  return std::nullopt;
}

bool SidecarCoordinator::coordinator_training_active() const {
  std::lock_guard lk(state_mu_);
  return state_.training_active;
}

// Each change of the state after construction goes through here, so none can miss its timestamp or
// its listeners. The callback runs under state_mu_ and must not call back into the coordinator's
// state methods.
void SidecarCoordinator::change_state(const std::function<void(State&)>& change) {
  ResourceState now;
  {
    std::lock_guard lk(state_mu_);
    change(state_);
    state_.since_ms = host_->now_unix_ms();
    now = state_of(state_);
  }
  // Listeners are called from a copy with no lock held, so one may subscribe another or read the
  // state without a deadlock.
  std::vector<ResourceListener> copy;
  {
    std::lock_guard lk(listener_mu_);
    for (const auto& [id, l] : listeners_) copy.push_back(l);
  }
  for (const auto& l : copy)
    if (l && *l) (*l)(now);
}

void SidecarCoordinator::set_generation_active(bool active) {
  {
    std::lock_guard lk(state_mu_);
    // A repeated value ends here: listeners hear nothing and the timestamp stays.
    if (state_.generation_active == active) return;
  }
  change_state([active](State& s) { s.generation_active = active; });
}

asio::awaitable<PermitResult> SidecarCoordinator::acquire(HoldKind kind) {
  // Keeps the coordinator alive across the awaits below and is then handed to the permit.
  auto self = shared_from_this();
  // One acquisition at a time: the checks and the hold are taken together.
  auto serial = co_await acquire_mu_->lock();
  std::optional<CoordinatorRefusal> refused;
  {
    std::lock_guard lk(state_mu_);
    // Only training waits for stem splits; further splits are just counted. Engine changes in
    // progress refuse nothing here, so the host's admission decides about them.
    if (kind == HoldKind::Training && state_.stem_splits > 0)
      refused = fixed(kTrainingWaitsStems);
    else if (state_.training_active)
      refused = fixed(kind == HoldKind::Stems ? kTrainingText : kTrainingRunning);
  }
  if (refused) co_return std::unexpected(*refused);
  auto admission = co_await host_->begin_exclusive_admission();
  if (!admission) {
    // The host's wording is matched as text: if that phrase changes, the caller gets the raw host
    // error instead of the queue message.
    if (kind == HoldKind::Training &&
        admission.error().find("empty the generation queue") != std::string::npos)
      co_return std::unexpected(fixed(kTrainingWaitsQueue));
    co_return std::unexpected(caused(admission.error()));
  }
  bool stopped = false;
  // An engine change needs the admission only, so the GPU is left alone and stopped stays false.
  if (kind != HoldKind::EngineChange) {
    auto freed = co_await host_->free_gpu();
    // No permit exists yet to give the admission back, so it is released here. The state was not
    // touched and needs no undoing.
    if (!freed) {
      (void)co_await (*admission)->release();
      co_return std::unexpected(caused(freed.error()));
    }
    stopped = *freed;
  }
  change_state([kind](State& s) {
    if (kind == HoldKind::Training) s.training_active = true;
    if (kind == HoldKind::Stems) ++s.stem_splits;
    if (kind == HoldKind::EngineChange) ++s.engine_changes;
  });
  co_return std::shared_ptr<CoordinatorPermit>(
      new CoordinatorPermit(self, kind, std::move(*admission), stopped));
}

asio::awaitable<PermitResult> SidecarCoordinator::acquire_training_permit() {
  return acquire(HoldKind::Training);
}

asio::awaitable<PermitResult> SidecarCoordinator::acquire_stems_permit() {
  return acquire(HoldKind::Stems);
}

asio::awaitable<PermitResult> SidecarCoordinator::acquire_engine_change_permit() {
  return acquire(HoldKind::EngineChange);
}

asio::awaitable<std::expected<void, CoordinatorRefusal>> SidecarCoordinator::end_hold(
    HoldKind kind, bool restore, std::unique_ptr<AdmissionGuard> guard) {
  std::optional<std::string> restore_error;
  // A failed restore is remembered, not returned at once: the hold and the admission must end
  // whatever the GPU does.
  if (kind != HoldKind::EngineChange && restore) {
    auto r = co_await host_->restore_gpu();
    if (!r) restore_error = r.error();
  }
  change_state([kind](State& s) {
    if (kind == HoldKind::Training) s.training_active = false;
    if (kind == HoldKind::Stems && s.stem_splits > 0) --s.stem_splits;
    if (kind == HoldKind::EngineChange && s.engine_changes > 0) --s.engine_changes;
  });
  // Released after the state change, so work admitted again no longer finds this hold in
  // generation_pause_reason.
  if (guard) (void)co_await guard->release();
  if (restore_error) co_return std::unexpected(caused(*restore_error));
  co_return std::expected<void, CoordinatorRefusal>{};
}

asio::awaitable<std::expected<void, CoordinatorRefusal>>
SidecarCoordinator::release_coordinator_permit(std::shared_ptr<CoordinatorPermit> permit) {
  auto self = shared_from_this();
  std::unique_ptr<AdmissionGuard> guard;
  // The first to set the flag, a release or the destructor, ends the hold. A later release does
  // nothing and reports success, even when the first one returned a restore error.
  const bool first = !permit->released_.exchange(true);
  if (first) {
    std::lock_guard lk(permit->mu_);
    guard = std::move(permit->guard_);
  }
  std::expected<void, CoordinatorRefusal> out;
  if (first) out = co_await end_hold(permit->kind_, permit->restore_, std::move(guard));
  co_return out;
}

CoordinatorPermit::~CoordinatorPermit() {
  if (released_.exchange(true) || !coordinator_) return;
  // Dropped without a release: the hold ends anyway, so the GPU and the
  // queue's admission are not held forever.
  auto c = coordinator_;
  // A destructor cannot await, so the ending runs as its own task. It owns copies of what it needs
  // and the moved guard, since the permit is gone by the time it runs.
  asio::co_spawn(
      c->executor_,
      [c, kind = kind_, restore = restore_,
       guard = std::move(guard_)]() mutable -> asio::awaitable<void> {
        // Nobody is left to receive a failure, so exceptions and restore errors both end here.
        try {
          (void)co_await c->end_hold(kind, restore, std::move(guard));
        } catch (...) {
        }
      },
      asio::detached);
}

}  // namespace vorel::sidecar
