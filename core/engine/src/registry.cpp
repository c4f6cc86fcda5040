/*
 * Turns the list of installed plugins and one stored choice into the driver that runs a take. A
 * queued take goes through start_queued_take_json to check_take_against_engine, which compares it
 * with its target, starts it, records it in jobs_ and active_take_, and leaves a watcher to remove
 * both records when the job ends. Later calls about a job find their driver through
 * driver_for_job. EngineDefaults keeps the choice in memory and on disk under a mutex of its own,
 * apart from the registry's.
 */
#include "vorel/engine/registry.hpp"

#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <array>
#include <cerrno>
#include <algorithm>
#include <cmath>
#include <fstream>
#include <system_error>

#include "vorel/json/json.hpp"
#include "vorel/runtime/blocking.hpp"
#include "vorel/runtime/runtime.hpp"
#include "vorel/sdk/platform.hpp"
#include "vorel/storage/atomic.hpp"
#include "vorel/storage/document.hpp"
#include "vorel/storage/store_file.hpp"

namespace vorel::engine {

namespace asio = boost::asio;
using json::Value;
using contract::GenerateRequest;

namespace {

// is_known_operation accepts these ids alone, both for new choices and for stored ones. Dropping
// an id here makes a stored file that names it count as damaged.
constexpr std::array<std::string_view, 7> kOperations = {
    "music.generate", "music.cover",     "music.extend",        "music.inpaint",
    "music.complete", "music.add-layer", "music.extract-layer"};
// The first text answers an attempt to start a take, the second an attempt to prepare a request;
// they differ by one word.
constexpr const char* kNoEngine = "no engine installed — install an engine pack first";
constexpr const char* kNoEnginePack = "no engine installed — install the engine pack first";
constexpr std::size_t kDefaultsCap = 16384;

// Has the shape accept_defaults asks for, so a file written from it is accepted at the next start.
json::Object fresh_defaults() {
  json::Object o;
  o.push_back("version", 1);
  o.push_back("operations", json::Object{});
  return o;
}

// The document when it passes every reading rule, else none.
std::optional<json::Object> accept_defaults(std::string_view text) {
  auto v = json::parse(text);
  if (!v || !v->is_object()) return std::nullopt;
  json::Object o = v->as_object();
  const Value* version = o.find("version");
  // Compared as a double, so 1 and 1.0 both pass, while the string "1" does not.
  if (!version || !version->is_number() || version->to_double() != 1.0) return std::nullopt;
  Value* ops = o.find("operations");
  if (!ops) return std::nullopt;
  // An empty array is taken as an empty object, since both hold no choices; an array with entries
  // is refused.
  if (ops->is_array() && ops->as_array().empty()) {
    *ops = json::Object{};
  } else if (!ops->is_object()) {
    return std::nullopt;
  }
  // One bad entry refuses the whole document, so the lookups never see an unknown operation or a
  // malformed plugin id.
  for (const auto& m : ops->as_object())
    if (!is_known_operation(m.key) || !m.value.is_string() || !is_plugin_id(m.value.as_string()))
      return std::nullopt;
  // Top-level keys other than the two checked stay in the document, and so survive the next write.
  return o;
}

std::string unknown_job(std::string_view id) { return "unknown job " + std::string(id); }

// Its checks let requests pass, and the refusal comes only when a take is prepared or started.
// Since start_take never yields a job id, the registry never records a job for this driver, and
// its job calls can only report an unknown job.
class NoBuiltinDriver final : public EngineDriver {
 public:
  std::optional<std::string> check_request(const json::Value&) const override { return std::nullopt; }
  bool accepts_blueprint(std::string_view) const override { return true; }
  bool is_control_recipe(const GenerateRequest&) const override { return false; }
  std::optional<std::string> plan_comparison(const GenerateRequest&, const GenerateRequest&) const override {
    return std::nullopt;
  }
  std::string provider_id() const override { return "ace-step-v1-compat"; }
  asio::awaitable<std::expected<contract::EngineInfo, std::string>> engine_info() override {
    contract::EngineInfo info;
    co_return info;
  }
  std::optional<std::string> selected_engine_id() override { return std::nullopt; }
  std::optional<std::string> check_request_shape(const json::Value&) override { return std::nullopt; }
  asio::awaitable<std::expected<GenerateRequest, std::string>> prepare_request(GenerateRequest) override {
    co_return std::unexpected(std::string(kNoEnginePack));
  }
  asio::awaitable<std::expected<std::pair<GenerateRequest, GenerateRequest>, std::string>> prepare_comparison(
      GenerateRequest, engine_api::ComparisonVariant) override {
    co_return std::unexpected(std::string(kNoEnginePack));
  }
  std::expected<std::string, std::string> start_take(GenerateRequest, std::optional<std::string>) override {
    return std::unexpected(std::string(kNoEngine));
  }
  std::expected<contract::JobState, std::string> job_state(std::string_view id) override {
    return std::unexpected(unknown_job(id));
  }
  // No state means the job is unknown; EngineRegistry::wait_job turns that into the error text.
  asio::awaitable<std::optional<contract::JobState>> wait_job(std::string) override { co_return std::nullopt; }
  asio::awaitable<std::expected<void, std::string>> cancel_job(std::string id) override {
    co_return std::unexpected(unknown_job(id));
  }
  asio::awaitable<std::optional<std::string>> stop_active_job(std::string, std::string) override {
    co_return std::nullopt;
  }
  std::optional<std::string> job_note(std::string_view) override { return std::nullopt; }
};

}  // namespace

std::shared_ptr<EngineDriver> make_no_builtin_driver() { return std::make_shared<NoBuiltinDriver>(); }

bool is_known_operation(std::string_view id) {
  return std::find(kOperations.begin(), kOperations.end(), id) != kOperations.end();
}

// Needs at least two dot-separated segments of lowercase letters and digits, with hyphens allowed
// from the second on. "acme.my-engine" passes; "acme" has one segment, "my-acme.engine" has a
// hyphen in the first, and "acme..x" has an empty one.
bool is_plugin_id(std::string_view id) {
  std::size_t start = 0;
  int segments = 0;
  while (true) {
    std::size_t dot = id.find('.', start);
    // After a trailing dot, start equals the length; substr then gives an empty segment, which the
    // next check refuses.
    std::string_view seg = id.substr(start, dot == std::string_view::npos ? id.npos : dot - start);
    if (seg.empty()) return false;
    for (char c : seg) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (segments > 0 && c == '-');
      if (!ok) return false;
    }
    ++segments;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return segments >= 2;
}

std::string EngineDefaultsError::text() const {
  switch (kind) {
    case Kind::UnknownOperation: return "unknown operation " + detail;
    case Kind::NotPluginId: return "engine id is not a plugin id";
    case Kind::Io: return detail;
  }
  return detail;
}

std::string RegistryError::text() const {
  if (kind == Kind::NotInstalled) return detail + " is not an installed engine";
  return detail;
}

// --- defaults -----------------------------------------------------------------

void EngineDefaults::load_locked() {
  // A filled document_ marks the load as done, so the file is read once, whatever the result was.
  if (document_) return;
  // Set before the read so that each early return below leaves a usable document; both callers
  // dereference document_ unchecked.
  document_ = fresh_defaults();
  // A folder or an unreadable file under the name is a read error, not
  // damage: it is left alone and writes fail with its text.
  auto read = storage::read_store_file(path_, kDefaultsCap);
  if (!read) {
    // A file over the cap counts as damaged, so the next write may set it aside. Other read errors
    // block writes instead, because the file may hold good choices.
    if (read.error().kind == storage::StoreReadError::Kind::TooLarge) {
      damaged_ = true;
    } else {
      read_failure_ = read.error().text();
    }
    return;
  }
  if (!*read) return;  // not found: no defaults
  if (auto doc = accept_defaults(**read)) {
    document_ = std::move(*doc);
  } else {
    damaged_ = true;
  }
}

std::optional<std::string> EngineDefaults::engine_default_for_operation(std::string_view operation) {
  std::lock_guard lk(mutex_);
  load_locked();
  const Value* ops = document_->find("operations");
  if (!ops || !ops->is_object()) return std::nullopt;
  const Value* v = ops->find(operation);
  if (!v || !v->is_string()) return std::nullopt;
  return v->as_string();
}

// Edits a copy, writes it, and only then makes it the cached document, so a failed write leaves
// the cache at the old choice. The mutex is held through the file work, so two changes cannot
// overwrite each other's result.
std::expected<void, EngineDefaultsError> EngineDefaults::set_engine_default(
    std::string_view operation, const std::optional<std::string>& plugin_id) {
  using K = EngineDefaultsError::Kind;
  if (!is_known_operation(operation)) return std::unexpected(EngineDefaultsError{K::UnknownOperation, std::string(operation)});
  if (plugin_id && !is_plugin_id(*plugin_id)) return std::unexpected(EngineDefaultsError{K::NotPluginId, ""});
  std::lock_guard lk(mutex_);
  load_locked();
  if (read_failure_) return std::unexpected(EngineDefaultsError{K::Io, *read_failure_});
  json::Object copy = *document_;
  Value* ops = copy.find("operations");
  if (!ops || !ops->is_object()) {
    copy.insert("operations", json::Object{});
    ops = copy.find("operations");
  }
  if (plugin_id) {
    ops->as_object().insert(std::string(operation), *plugin_id);
  } else {
    // No plugin id means the choice is cleared, and the registry falls back to the first installed
    // engine.
    ops->as_object().erase(operation);
  }
  std::error_code ec;
  std::filesystem::create_directories(path_.parent_path(), ec);
  if (ec) return std::unexpected(EngineDefaultsError{K::Io, ec.message()});
  if (damaged_) {
    // Keep what the refused file held; the write below replaces it.
    auto moved = storage::quarantine_corrupt(path_);
    // A missing file is fine here: if an earlier attempt set it aside and then failed to write,
    // damaged_ is still true and nothing is left to move.
    if (!moved && moved.error().code != std::errc::no_such_file_or_directory)
      return std::unexpected(EngineDefaultsError{K::Io, moved.error().text()});
  }
  auto wrote = storage::write_file_atomic_blocking(
      path_, json::json_to_indented_string(Value(copy), 1), storage::AtomicWriteOptions{});
  if (!wrote) return std::unexpected(EngineDefaultsError{K::Io, wrote.error().text()});
  // Cleared only after a successful write; left set, it would make the next change set aside the
  // good file just written.
  damaged_ = false;
  document_ = std::move(copy);
  return {};
}

// --- registry -----------------------------------------------------------------

std::shared_ptr<EngineRegistry> EngineRegistry::create(runtime::Runtime& rt, std::shared_ptr<EngineHost> host,
                                                       std::shared_ptr<EngineProviderSource> source,
                                                       std::shared_ptr<EngineDefaults> defaults) {
  // The constructor is private, so make_shared cannot reach it. The object must be owned by a
  // shared_ptr from the start, because start_watcher and the awaitable calls use shared_from_this.
  std::shared_ptr<EngineRegistry> r(new EngineRegistry(rt));
  r->host_ = std::move(host);
  r->source_ = std::move(source);
  r->defaults_ = std::move(defaults);
  r->builtin_ = r->source_->builtin_driver();
  return r;
}

// Keeps the host's order, which matters because the first entry is the fallback engine. Plugins
// without an active version, without a loadable manifest or of another kind are skipped without an
// error.
std::vector<InstalledEngine> EngineRegistry::list_installed_engines() {
  std::vector<InstalledEngine> out;
  for (const auto& p : host_->installed_plugins()) {
    if (!p.version || p.version->empty()) continue;
    auto manifest = host_->load_plugin_manifest(p.id, *p.version);
    if (!manifest || manifest->kind != plugins::PluginKind::Engine) continue;
    std::uint8_t protocol = plugins::is_engine_v2(*manifest) ? 2 : 1;
    out.push_back(InstalledEngine{std::move(*manifest), p.id, *p.version, protocol});
  }
  return out;
}

// The "music.generate" choice decides for every operation here. With a.one and b.two installed and
// b.two stored, b.two is returned; once b.two is gone, a.one is. The stored choice is not erased,
// so b.two is picked again when it comes back.
std::optional<InstalledEngine> EngineRegistry::resolve_engine_for_operation() {
  auto engines = list_installed_engines();
  if (engines.empty()) return std::nullopt;
  auto stored = defaults_->engine_default_for_operation("music.generate");
  if (stored)
    for (auto& e : engines)
      if (e.id == *stored) return std::move(e);
  return std::move(engines.front());
}

std::optional<std::string> EngineRegistry::selected_engine_id() {
  {
    std::lock_guard lk(mutex_);
    // While a take runs, its engine is the answer, even if select_engine has since stored another
    // one.
    if (active_take_) return active_take_->second;
  }
  auto e = resolve_engine_for_operation();
  if (!e) return std::nullopt;
  return e->id;
}

// Drivers are kept by plugin id alone, so one driver serves a plugin across version changes. The
// lock covers both the search and the creation; otherwise two threads could each make a driver for
// the same plugin.
std::shared_ptr<EngineDriver> EngineRegistry::driver_for_engine(const InstalledEngine& engine) {
  if (engine.protocol != 2) return builtin_;
  std::lock_guard lk(mutex_);
  for (auto& [id, d] : drivers_)
    if (id == engine.id) return d;
  auto d = source_->v2_driver(engine.id);
  drivers_.emplace_back(engine.id, d);
  return d;
}

// Looks first among the running jobs in jobs_. The watcher removes a job there when it ends, so
// for an ended job each driver is asked in turn whether it knows the id. If none does, the
// built-in driver gets the call and gives the answer.
std::shared_ptr<EngineDriver> EngineRegistry::driver_for_job(std::string_view job_id) {
  std::vector<std::shared_ptr<EngineDriver>> all;
  {
    std::lock_guard lk(mutex_);
    if (auto it = jobs_.find(std::string(job_id)); it != jobs_.end()) return it->second;
    all.push_back(builtin_);
    for (auto& [id, d] : drivers_) all.push_back(d);
  }
  // Works on a copied list, so the mutex is free while the drivers answer.
  for (auto& d : all)
    if (d->job_state(job_id)) return d;
  return builtin_;
}

std::shared_ptr<EngineDriver> EngineRegistry::default_driver() {
  auto e = resolve_engine_for_operation();
  return e ? driver_for_engine(*e) : builtin_;
}

void EngineRegistry::start_watcher(std::string job_id, std::shared_ptr<EngineDriver> driver) {
  auto self = shared_from_this();
  // The captures are by value because the coroutine runs on after this function returns; self
  // keeps the mutex and the maps alive until the job ends.
  asio::co_spawn(
      rt_.executor(),
      [self, job_id, driver]() -> asio::awaitable<void> {
        co_await driver->wait_job(job_id);
        std::lock_guard lk(self->mutex_);
        // A newer take may have replaced the active one. If job A ends after job B was recorded,
        // active_take_ names B and must stay.
        if (self->active_take_ && self->active_take_->first == job_id) self->active_take_.reset();
        self->jobs_.erase(job_id);
      },
      asio::detached);
}

// Exactly one field of the outcome is set: the job id, a refusal that tells the user what to do,
// or an error from the host. start_queued_take_json relies on this when it reads the error without
// a check.
EngineRegistry::TakeOutcome EngineRegistry::check_take_against_engine(
    contract::GenerateRequest request, std::optional<std::string> blueprint,
    std::optional<contract::QueueTarget> target) {
  std::optional<InstalledEngine> engine;
  if (!target) {
    // A take without a target has nothing to be compared with, so it runs on whichever engine is
    // selected now.
    engine = resolve_engine_for_operation();
    if (!engine) return {std::nullopt, std::string(kNoEngine), std::nullopt};
  } else {
    for (auto& e : list_installed_engines())
      if (e.id == target->plugin_id) engine = std::move(e);
    if (!engine)
      return {std::nullopt,
              "the engine this take was queued for (" + target->plugin_id +
                  ") is no longer installed — remove the take and queue it again",
              std::nullopt};
    // Any change of version refuses the take, an update as much as a downgrade. This comes before
    // the descriptor check, which needs another load from the host.
    if (engine->version != target->version || engine->protocol != target->protocol)
      return {std::nullopt,
              "the engine changed after this take was queued (" + target->plugin_id + " " + target->version +
                  " is now " + engine->version + ") — remove the take and queue it again",
              std::nullopt};
    if (engine->protocol == 2) {
      auto signed_d = host_->load_signed_descriptor(engine->id, engine->version, engine->manifest);
      if (!signed_d) return {std::nullopt, std::nullopt, RegistryError{RegistryError::Kind::Host, signed_d.error()}};
      // The same version can still carry different signed capabilities, so the hashes must match.
      // A protocol 2 target without a hash cannot be compared and is refused.
      if (!target->descriptor_hash || *target->descriptor_hash != signed_d->descriptor_hash)
        return {std::nullopt,
                "the engine's signed capabilities changed after this take was queued — remove the take and "
                "queue it again",
                std::nullopt};
    }
  }
  auto driver = driver_for_engine(*engine);
  // The mutex is not held here, as starting a take is driver work.
  auto started = driver->start_take(std::move(request), std::move(blueprint));
  if (!started) return {std::nullopt, started.error(), std::nullopt};
  {
    std::lock_guard lk(mutex_);
    // Both records must exist before the watcher starts. If it could finish first, they would be
    // added after its cleanup, and the engine would be shown as busy with a job that is over.
    jobs_[*started] = driver;
    active_take_ = std::make_pair(*started, engine->id);
  }
  start_watcher(*started, driver);
  return {*started, std::nullopt, std::nullopt};
}

std::expected<std::optional<contract::QueueTarget>, RegistryError> EngineRegistry::registry_queue_target() {
  auto e = resolve_engine_for_operation();
  // No engine is not an error: the empty target leaves the choice to the moment the take starts.
  if (!e) return std::optional<contract::QueueTarget>();
  contract::QueueTarget t{e->id, e->version, e->protocol, std::nullopt};
  if (e->protocol == 2) {
    auto signed_d = host_->load_signed_descriptor(e->id, e->version, e->manifest);
    if (!signed_d) return std::unexpected(RegistryError{RegistryError::Kind::Host, signed_d.error()});
    // The hash recorded here is what check_take_against_engine later compares with the installed
    // descriptor.
    t.descriptor_hash = signed_d->descriptor_hash;
  }
  return std::optional(std::move(t));
}

// Only an installed engine can be chosen. The change steers later lookups; a running take stays
// with its driver.
std::expected<void, RegistryError> EngineRegistry::select_engine(const std::string& plugin_id) {
  bool found = false;
  for (const auto& e : list_installed_engines())
    if (e.id == plugin_id) found = true;
  if (!found) return std::unexpected(RegistryError{RegistryError::Kind::NotInstalled, plugin_id});
  auto set = defaults_->set_engine_default("music.generate", plugin_id);
  if (!set) return std::unexpected(RegistryError{RegistryError::Kind::Defaults, set.error().text()});
  return {};
}

asio::awaitable<std::vector<contract::InstalledEngineSummary>> EngineRegistry::list_engine_summaries() {
  auto self = shared_from_this();
  // The lambda refers to locals of this coroutine, which stay in place because the coroutine is
  // suspended until the work is done.
  auto summaries = co_await runtime::spawn_blocking(rt_, [&] {
    std::vector<contract::InstalledEngineSummary> out;
    // Resolved once before the loop, so all the summaries are marked against the same choice.
    auto selected = self->resolve_engine_for_operation();
    auto platform = self->host_->platform_target();
    for (const auto& e : self->list_installed_engines()) {
      contract::InstalledEngineSummary s;
      s.id = e.id;
      s.name = e.manifest.name;
      s.version = e.version;
      s.protocol = e.protocol;
      s.running = self->host_->sidecar_running(e.id);
      s.selected = selected && selected->id == e.id;
      s.publisher = e.manifest.author.name;
      s.license = e.manifest.license;
      s.starts_on_demand = e.protocol == 2;
      bool busy;
      {
        std::lock_guard lk(self->mutex_);
        busy = self->active_take_ && self->active_take_->second == e.id;
      }
      // The first match wins: an engine with a take is "busy" even though its sidecar runs too. An
      // idle protocol 2 engine is "ready" because it starts on demand, while an idle protocol 1
      // engine is "stopped".
      s.readiness = busy ? "busy" : s.running ? "running" : e.protocol == 2 ? "ready" : "stopped";
      for (const auto& a : sdk::assets_for_platform(e.manifest, platform))
        if (std::isfinite(a.bytes) && a.bytes >= 0 && a.bytes == std::floor(a.bytes) && a.bytes < 1.8e19)
          s.install_bytes += static_cast<std::uint64_t>(a.bytes);
      if (e.protocol == 1) {
        // Protocol 1 engines have no signed descriptor to read, so their abilities are fixed here.
        s.duration = contract::DurationRange{4, 240};
        s.operations = {"music.generate"};
        s.lyrics = s.styles = true;
      } else if (auto d = self->host_->load_signed_descriptor(e.id, e.version, e.manifest)) {
        // If the descriptor cannot be loaded, the engine is still listed, with its models and
        // operations left empty.
        for (const auto& m : d->descriptor.models) s.models.push_back(m.id + "@" + m.revision);
        for (const auto& op : d->descriptor.operations) s.operations.emplace_back(engine_api::wire_text(op.id));
        // Styles, lyrics and duration describe the generate operation only; an engine without it
        // keeps the summary's initial values.
        if (const auto* op = engine_api::find_operation_by_id(d->descriptor, engine_api::EngineOperationIdV2::Generate)) {
          s.styles = op->adapters.has_value();
          s.lyrics = op->lyrics.has_value();
          if (op->duration) s.duration = contract::DurationRange{op->duration->min_sec, op->duration->max_sec};
        }
      }
      out.push_back(std::move(s));
    }
    return out;
  });
  co_return summaries;
}

asio::awaitable<std::expected<contract::EngineInfo, std::string>> EngineRegistry::engine_info() {
  auto self = shared_from_this();
  auto engine = co_await runtime::spawn_blocking(rt_, [&] { return self->resolve_engine_for_operation(); });
  auto driver = engine ? driver_for_engine(*engine) : builtin_;
  auto info = co_await driver->engine_info();
  // A failed answer passes through unchanged, and without an engine there is no manifest to ask
  // the host about.
  if (!info || !engine) co_return info;
  auto notice = co_await runtime::spawn_blocking(rt_, [&] { return self->host_->compute_notice(engine->manifest); });
  if (notice && !notice->empty()) info->compute_notice = *notice;
  co_return info;
}

// --- the queue's view -----------------------------------------------------------

std::optional<std::string> EngineRegistry::check_request(const json::Value& request) const {
  auto builtin = builtin_->check_request(request);
  if (!builtin) return std::nullopt;
  if (!source_->check_v2_request(request)) return std::nullopt;
  return builtin;
}

bool EngineRegistry::accepts_blueprint(std::string_view blueprint) const {
  return builtin_->accepts_blueprint(blueprint);
}

bool EngineRegistry::is_control_recipe(const contract::GenerateRequest& request) const {
  return builtin_->is_control_recipe(request);
}

std::optional<std::string> EngineRegistry::plan_comparison(const contract::GenerateRequest& control,
                                                           const contract::GenerateRequest& other) const {
  return builtin_->plan_comparison(control, other);
}

std::optional<std::string> EngineRegistry::check_request_shape(const json::Value& request) {
  return default_driver()->check_request_shape(request);
}

asio::awaitable<std::expected<json::Value, std::string>> EngineRegistry::prepare_request_json(json::Value request) {
  auto self = shared_from_this();
  // Picking the driver reads plugin folders, so it runs on the blocking pool; the driver's own
  // work is then awaited outside it.
  auto driver = co_await runtime::spawn_blocking(rt_, [&] { return self->default_driver(); });
  co_return co_await driver->prepare_request_json(std::move(request));
}

asio::awaitable<std::expected<std::pair<json::Value, json::Value>, std::string>> EngineRegistry::prepare_comparison_pair(
    json::Value request, engine_api::ComparisonVariant variant) {
  auto self = shared_from_this();
  auto driver = co_await runtime::spawn_blocking(rt_, [&] { return self->default_driver(); });
  co_return co_await driver->prepare_comparison_json(std::move(request), std::move(variant));
}

std::expected<std::optional<contract::QueueTarget>, std::string> EngineRegistry::queue_target() {
  auto t = registry_queue_target();
  if (!t) return std::unexpected(t.error().text());
  return std::move(*t);
}

asio::awaitable<std::expected<std::string, engine_api::EngineFailure>> EngineRegistry::start_queued_take_json(
    json::Value request, std::optional<std::string> blueprint, std::optional<contract::QueueTarget> target) {
  auto read = engine_api::generate_request_from_value(request);
  // A malformed request fails here, before any engine is looked up.
  if (!read) co_return std::unexpected(engine_api::EngineFailure{read.error(), std::nullopt});
  auto self = shared_from_this();
  auto outcome = co_await runtime::spawn_blocking(rt_, [&] {
    return self->check_take_against_engine(std::move(*read), std::move(blueprint), std::move(target));
  });
  if (outcome.job_id) co_return *outcome.job_id;
  // Refusals and host errors both reach the queue as a failure with a text, so the caller cannot
  // tell them apart by type.
  if (outcome.refusal) co_return std::unexpected(engine_api::EngineFailure{*outcome.refusal, std::nullopt});
  co_return std::unexpected(engine_api::EngineFailure{outcome.error->text(), std::nullopt});
}

std::expected<contract::JobState, std::string> EngineRegistry::job_state(std::string_view job_id) {
  return driver_for_job(job_id)->job_state(job_id);
}

asio::awaitable<std::expected<contract::JobState, engine_api::EngineFailure>> EngineRegistry::wait_job(
    std::string job_id) {
  // The pointer held here keeps the driver alive through the wait, even when the watcher removes
  // the job from jobs_ meanwhile.
  auto driver = driver_for_job(job_id);
  auto state = co_await driver->wait_job(job_id);
  if (!state) co_return std::unexpected(engine_api::EngineFailure{unknown_job(job_id), std::nullopt});
  co_return std::move(*state);
}

asio::awaitable<std::expected<void, engine_api::EngineFailure>> EngineRegistry::cancel_job(std::string job_id) {
  // The driver is looked up before job_id is moved into the call below.
  auto driver = driver_for_job(job_id);
  auto r = co_await driver->cancel_job(std::move(job_id));
  if (!r) co_return std::unexpected(engine_api::EngineFailure{r.error(), std::nullopt});
  co_return std::expected<void, engine_api::EngineFailure>();
}

std::optional<std::string> EngineRegistry::job_blueprint(std::string_view job_id) {
  return driver_for_job(job_id)->job_note(job_id);
}

// Asks the built-in driver and then the others in order of creation, and stops at the first that
// returns a value. It reports success even when no driver had a job to stop.
asio::awaitable<std::expected<void, engine_api::EngineFailure>> EngineRegistry::fail_running_job(
    std::string code, std::string message) {
  std::vector<std::shared_ptr<EngineDriver>> all;
  {
    std::lock_guard lk(mutex_);
    // The list is copied so that the mutex is released before the first co_await; a coroutine may
    // resume on another thread, and a std::mutex must be unlocked by the thread that locked it.
    all.push_back(builtin_);
    for (auto& [id, d] : drivers_) all.push_back(d);
  }
  for (auto& d : all)
    if (co_await d->stop_active_job(code, message)) break;
  co_return std::expected<void, engine_api::EngineFailure>();
}

}  // namespace vorel::engine
