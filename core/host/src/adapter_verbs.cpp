/*
 * Answers the verbs that list, remove and install adapters and that browse and download community
 * trainings, and supplies the library work behind the adapter gestures. Registration builds a
 * shared state holding the runtime, folder configuration, event bus and HTTP transport, and the
 * handlers then only read it. Apart from the offer list, each verb call opens the adapter library
 * anew, works on it and turns a failure into its error text. The two style verbs also share one
 * cached index client behind a mutex. The sweep of leftovers runs at registration, before the
 * adapter verbs are added.
 */
#include "vorel/host/adapter_verbs.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "vorel/adapters/download.hpp"
#include "vorel/adapters/engine_root.hpp"
#include "vorel/adapters/import.hpp"
#include "vorel/adapters/library.hpp"
#include "vorel/adapters/offers.hpp"
#include "vorel/adapters/trainings_index.hpp"
#include "vorel/host/gesture_channels.hpp"
#include "vorel/host/plugin_host.hpp"
#include "vorel/host/verb_boundary.hpp"
#include "vorel/host/wiring_state.hpp"
#include "vorel/json/codec.hpp"
#include "vorel/json/ecma.hpp"
#include "vorel/runtime/async_mutex.hpp"
#include "vorel/runtime/blocking.hpp"
#include "vorel/runtime/runtime.hpp"
#include "vorel/server/adapters.hpp"
#include "vorel/server/verb_args.hpp"
#include "vorel/storage/data_dir.hpp"
#include "vorel/storage/endpoints.hpp"
#include "vorel/storage/hash.hpp"
#include "vorel/storage/http_client.hpp"
#include "vorel/storage/log.hpp"
#include "vorel/trust/install_id.hpp"
#include "vorel/trust/signature.hpp"

namespace vorel::host {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using server::CallContext;
using server::VerbResult;

namespace {

constexpr std::string_view kAdapterVerbsLogTarget = "vorel_core::wiring::adapters";

// Filled at registration and shared by the handlers through a shared_ptr; they read it without a
// lock, so nothing may change it once verbs are registered. The runtime is borrowed and must
// outlive the handlers.
struct AdapterVerbState {
  runtime::Runtime* rt = nullptr;
  storage::DataDirConfig config;
  server::EventBus events;
  std::shared_ptr<storage::HttpTransport> transport;
  // Set when no HTTP transport could be had; `transport` is then null. Verbs that need the network
  // must test this before they wrap the transport, while listing and removing go on working.
  std::optional<std::string> client_failure;
};

// The styles client of the data folder in use, rebuilt when it changes.
struct StylesSlot {
  // Guards the two fields below, which change together: `client` is valid for `data_dir` alone.
  // Concurrent first calls wait here and share the one client built.
  runtime::AsyncMutex mutex;
  fs::path data_dir;
  std::shared_ptr<adapters::TrainingsIndexClient> client;
};

struct StyleVerbState {
  AdapterVerbState base;
  fs::path install_id_dir;  // the host context's data folder, shared with training
  std::shared_ptr<StylesSlot> slot = std::make_shared<StylesSlot>();
};

// An index past the end gives a default value instead of a fault, so callers need not count
// arguments: with only an id sent, the size is 1 and arg(args, 1) takes the fallback.
json::Value arg(const json::Array& args, std::size_t i) { return i < args.size() ? args[i] : json::Value(); }


// Reads the same kind of clock that styles_client hands to the index client, so offer installs,
// picked files and style downloads are stamped alike.
std::int64_t now_ms() { return adapters::new_system_clock()(); }

asio::awaitable<VerbResult> list_verb(std::shared_ptr<AdapterVerbState> s) {
  auto opened = adapters::open_adapter_library(s->config);
  if (!opened) co_return server::verb_err(opened.error());
  const adapters::AdapterLibrary* lib = &opened->first;
  // The blocking job borrows the library from this coroutine's frame, so `opened` must not be
  // moved or reset until the await below has returned.
  auto job = [lib] { return adapters::list_library_adapters(*lib); };
  auto listed = co_await runtime::spawn_blocking(*s->rt, job);
  if (!listed) co_return server::verb_err(listed.error().text());
  json::Array out;
  for (const auto& r : *listed) out.push_back(contract::imported_adapter_record_to_value(r));
  co_return server::verb_ok(json::Value(std::move(out)));
}

// Needs neither the state nor the library, so the offers can be shown even when the data folder
// cannot be opened.
VerbResult offers_answer() {
  auto offers = adapters::embedded_curated_offers();
  if (!offers) return server::verb_err(offers.error().text());
  return server::verb_ok(json::to_value(adapters::curated_offer_views(**offers)));
}

// Serves both adapters:remove and styles:remove. It may use just the runtime and the
// configuration, because register_style_remove leaves the other state fields unset.
asio::awaitable<VerbResult> remove_verb(std::shared_ptr<AdapterVerbState> s, json::Array args) {
  auto opened = adapters::open_adapter_library(s->config);
  if (!opened) co_return server::verb_err(opened.error());
  std::string id = json::js_string_of_value(arg(args, 0));
  auto op = adapters::remove_adapter(*s->rt, std::move(opened->first), std::move(id));
  auto removed = co_await std::move(op);
  if (!removed) co_return server::verb_err(removed.error().text());
  co_return server::verb_ok();
}

asio::awaitable<VerbResult> install_offer_verb(std::shared_ptr<AdapterVerbState> s, json::Array args) {
  // Tested first, so a Core without an HTTP client answers the reason before it opens the library
  // or looks at the offer.
  if (s->client_failure) co_return server::verb_err(*s->client_failure);
  auto opened = adapters::open_adapter_library(s->config);
  if (!opened) co_return server::verb_err(opened.error());
  auto offers = adapters::embedded_curated_offers();
  if (!offers) co_return server::verb_err(offers.error().text());
  std::string id = json::js_string_of_value(arg(args, 0));
  // JavaScript truthiness decides, not a strict comparison with true: the number 1 or a non-empty
  // text also counts as acknowledged, 0 and the empty text do not.
  const bool acknowledged = server::js_truthy(arg(args, 1));
  const std::int64_t acknowledged_at = now_ms();
  adapters::StorageAdapterHttp http(s->transport);
  auto events = s->events;
  std::function<void(const contract::AdapterInstallProgress&)> progress =
      [events](const contract::AdapterInstallProgress& p) {
        (void)events.publish("adapters:install-progress", json::to_value(p));
      };
  auto op = adapters::install_offer_files(*s->rt, std::move(opened->first), http, **offers, std::move(id),
                                         acknowledged, acknowledged_at, opened->second, std::move(progress));
  auto installed = co_await std::move(op);
  if (!installed) co_return server::verb_err(installed.error().text());
  co_return server::verb_ok(contract::imported_adapter_record_to_value(*installed));
}

// Gives the cached client when it was built for `data_dir`, else builds one and replaces it. The
// lock is held to the end, so a second caller sees the finished slot. A failure leaves the slot as
// it was and the next call tries again.
asio::awaitable<std::expected<std::shared_ptr<adapters::TrainingsIndexClient>, std::string>> styles_client(
    std::shared_ptr<StyleVerbState> s, fs::path data_dir) {
  auto slot = s->slot;
  auto guard = co_await slot->mutex.lock();
  if (slot->client && slot->data_dir == data_dir) co_return slot->client;
  // The id is read from the folder the Core was started with, not from `data_dir`. Switching data
  // folders therefore builds a new client but keeps the id, and trainings published from here are
  // still recognised as the user's own.
  trust::InstallIdSource ids(s->install_id_dir / "install-id");
  auto id = ids.load_or_create();
  if (!id) co_return std::unexpected(id.error().text());
  if (s->base.client_failure) co_return std::unexpected(*s->base.client_failure);
  auto http = std::make_shared<adapters::StorageAdapterHttp>(s->base.transport);
  slot->client = adapters::new_trainings_index_client(
      data_dir, adapters::trainings_index_base_url(storage::endpoint_settings_from_env()), *id, http,
      [](std::string_view m, std::string_view sig) { return trust::verify_with_builtin_key(m, sig); },
      adapters::new_system_clock());
  slot->data_dir = data_dir;
  co_return slot->client;
}

asio::awaitable<VerbResult> styles_index_verb(std::shared_ptr<StyleVerbState> s, json::Array args) {
  auto opened = adapters::open_adapter_library(s->base.config);
  if (!opened) co_return server::verb_err(opened.error());
  auto client_op = styles_client(s, opened->second);
  auto client = co_await std::move(client_op);
  if (!client) co_return server::verb_err(client.error());
  auto fetch_op = adapters::fetch_trainings_index(*s->base.rt, *client, server::pick_force_flag(args, 0));
  auto fetched = co_await std::move(fetch_op);
  if (!fetched) co_return server::verb_err(fetched.error().text());
  // Index entries carry the hash of the publisher's install id, so the own id is hashed the same
  // way before the comparison that sets `yours`.
  const std::string own = storage::sha256_hex((*client)->install_id);
  const adapters::AdapterLibrary* lib = &opened->first;
  auto job = [lib] { return adapters::list_library_adapters(*lib); };
  auto listed = co_await runtime::spawn_blocking(*s->base.rt, job);
  std::map<std::string, std::string> by_digest;
  // An adapter's own digest covers its file list, so it never equals a
  // file's digest: the rows are matched by the stored weights' digest too.
  if (listed) {
    // Maps the adapter's digest and its weights file's digest to the same id. When two adapters
    // hold identical weights, the one listed later wins. If the listing failed the map stays
    // empty, and the index is still answered, without installed ids.
    for (const auto& r : *listed) {
      by_digest[r.sha256] = r.id;
      if (auto name = adapters::find_safetensors_asset(r))
        for (const auto& f : r.files)
          if (f.name == *name) by_digest[f.sha256] = r.id;
    }
  }
  contract::StylesIndexView view;
  for (const auto& e : fetched->index->trainings) {
    contract::StyleIndexEntryView row;
    row.id = e.id;
    row.name = e.name;
    row.version = e.version;
    row.categories = e.categories;
    row.tags = e.tags;
    // Negative counts become 0 before the cast; -1 would otherwise turn into 18446744073709551615.
    row.bytes = e.bytes < 0 ? 0 : static_cast<std::uint64_t>(e.bytes);
    row.download_count = e.download_count < 0 ? 0 : static_cast<std::uint64_t>(e.download_count);
    row.has_preview = e.preview_url.has_value();
    row.created_at = e.created_at;
    row.updated_at = e.updated_at;
    row.yours = e.origin_hash == own;
    for (const auto& f : e.files) {
      // The first .safetensors file alone decides, since the loop ends there with or without a
      // match. For cover.png, a.safetensors, b.safetensors, the digest of a is looked up and b is
      // never reached.
      if (!f.name.ends_with(".safetensors")) continue;
      if (auto it = by_digest.find(f.sha256); it != by_digest.end()) row.installed_adapter_id = it->second;
      break;
    }
    view.entries.push_back(std::move(row));
  }
  view.fetched_at = (*client)->clock();
  view.from_cache = fetched->from_cache;
  co_return server::verb_ok(json::to_value(view));
}

asio::awaitable<VerbResult> styles_download_verb(std::shared_ptr<StyleVerbState> s, json::Array args) {
  auto opened = adapters::open_adapter_library(s->base.config);
  if (!opened) co_return server::verb_err(opened.error());
  auto client_op = styles_client(s, opened->second);
  auto client = co_await std::move(client_op);
  if (!client) co_return server::verb_err(client.error());
  // Passes false where styles:index passes the caller's force flag, so a download does not demand
  // a fresh index.
  auto fetch_op = adapters::fetch_trainings_index(*s->base.rt, *client, false);
  auto fetched = co_await std::move(fetch_op);
  if (!fetched) co_return server::verb_err(fetched.error().text());
  const std::string id = server::pick_text_or_empty(args, 0);
  // Points into the index held by `fetched`, which must stay alive until the import details have
  // been filled from the entry.
  const adapters::TrainingsIndexEntry* entry = nullptr;
  for (const auto& e : fetched->index->trainings)
    if (e.id == id) {
      entry = &e;
      break;
    }
  if (!entry) co_return server::verb_err("that training is no longer in the community index");
  auto file = adapters::select_adapter_file(*entry);
  if (!file) co_return server::verb_err(file.error());
  const std::string& name = entry->name;
  // The name comes from the index and becomes a file name below, so separators, a colon and the
  // NUL character are refused. The explicit length 4 is needed: without it the text would end
  // before the NUL.
  if (name == "." || name == ".." || name.find_first_of(std::string("/\\:\0", 4)) != std::string::npos)
    co_return server::verb_err("adapter offer has an invalid or oversized file");
  fs::path temp;
  for (;;) {
    temp = opened->second / ("style-download-" + adapters::random_short_name());
    std::error_code ec;
    // False without an error code means the name is already taken, and the loop draws another. A
    // real error, such as a missing permission, ends the verb instead of looping forever.
    if (fs::create_directory(temp, ec)) break;
    if (ec) co_return server::verb_err(ec.message());
  }
  // Removes the temporary folder on each way out from here, success included. The import must
  // therefore be awaited in this coroutine, as it reads the downloaded file from that folder.
  struct Cleanup {
    fs::path p;
    ~Cleanup() { adapters::remove_tree_quietly(p); }
  } cleanup{temp};
  // No test of client_failure is needed here: styles_client builds a client only when a transport
  // exists, and it has succeeded above.
  adapters::StorageAdapterHttp http(s->base.transport);
  auto events = s->base.events;
  const std::uint64_t total = file->bytes;
  adapters::ChunkProgress progress = [events, id, total](std::uint64_t received) {
    (void)events.publish("styles:download-progress",
                         json::to_value(adapters::style_download_progress(id, received, total)));
  };
  const fs::path target = temp / (name + ".safetensors");
  auto download_op =
      adapters::download_reviewed_file(http, *file, target, progress, adapters::TransportWording::FetchFailed);
  auto got = co_await std::move(download_op);
  if (!got) co_return server::verb_err(got.error().text());
  contract::AdapterImportDetails details;
  details.display_name = entry->name;
  details.source_url = file->url;
  // A fixed text for each downloaded training; the index entry is not consulted for it.
  details.claimed_base_model = "ACE-Step 1.5";
  details.origin = entry->origin_hash == storage::sha256_hex((*client)->install_id)
                       ? contract::AdapterOrigin::Yours
                       : contract::AdapterOrigin::Downloaded;
  details.training_id = entry->id;
  details.training_version = entry->version;
  auto import_op =
      adapters::import_adapter(*s->base.rt, std::move(opened->first), target, std::move(details), (*client)->clock());
  auto imported = co_await std::move(import_op);
  if (!imported) co_return server::verb_err(imported.error().text());
  co_return server::verb_ok(json::Value(imported->id));
}

// Takes the plugin host's transport when there is one and builds separate clients otherwise. A
// failure is stored rather than returned, so registration succeeds and the verbs that need the
// network report it when called.
AdapterVerbState base_state(const CoreHandles& core) {
  AdapterVerbState s;
  s.rt = core.rt;
  s.config = core.data_dir;
  s.events = core.events;
  if (core.plugins) {
    auto t = core.plugins->transport();
    if (t) {
      s.transport = *t;
    } else {
      s.client_failure = t.error();
    }
  } else {
    auto t = storage::build_http_clients(core.rt->executor());
    if (t) {
      s.transport = *t;
    } else {
      s.client_failure = t.error().text();
    }
  }
  return s;
}

// Holds no library or folder of its own: the methods that need one take the configuration and open
// the library per call. Borrows the runtime, which must outlive it.
class LibraryGestures final : public AdapterLibraryGestures {
 public:
  explicit LibraryGestures(runtime::Runtime& rt) : rt_(rt) {}

  asio::awaitable<std::expected<fs::path, std::string>> first_adapter_file(storage::DataDirConfig data_dir,
                                                                          std::string id) override {
    auto opened = adapters::open_adapter_library(data_dir);
    if (!opened) co_return std::unexpected(opened.error());
    const adapters::AdapterLibrary* lib = &opened->first;
    // The job borrows `id` and the library from the coroutine frame, so both must stay unmoved
    // until the await ends.
    const std::string* wanted = &id;
    auto job = [lib, wanted]() -> std::expected<fs::path, std::string> {
      auto found = adapters::find_library_adapter(*lib, *wanted);
      if (!found) return std::unexpected(found.error().text());
      if (found->files.empty()) return std::unexpected(std::string("adapter files are unavailable"));
      return adapters::adapter_item_dir(*lib, found->id) / found->files.front().name;
    };
    co_return co_await runtime::spawn_blocking(rt_, job);
  }

  json::Value default_import_details() override {
    return json::Value(json::Object{{"displayName", json::Value("")}});
  }

  std::optional<std::string> import_details_error(const json::Value& details) override {
    // Uses the same reader as import_with_acknowledgement, so details accepted here are also read
    // there, and a refusal has the same text.
    auto r = contract::read_adapter_import_details(details);
    if (r) return std::nullopt;
    return r.error();
  }

  asio::awaitable<std::expected<json::Value, std::string>> import_with_acknowledgement(
      storage::DataDirConfig data_dir, fs::path picked, json::Value details) override {
    auto opened = adapters::open_adapter_library(data_dir);
    if (!opened) co_return std::unexpected(opened.error());
    // Read before the import begins, so malformed details fail without the picked file being
    // touched.
    auto read = contract::read_adapter_import_details(details);
    if (!read) co_return std::unexpected(read.error());
    const std::int64_t now = now_ms();
    auto op = adapters::import_with_acknowledgement(rt_, std::move(opened->first), std::move(picked),
                                                    std::move(*read), true, now);
    auto r = co_await std::move(op);
    if (!r) co_return std::unexpected(r.error().text());
    co_return contract::imported_adapter_record_to_value(*r);
  }

 private:
  runtime::Runtime& rt_;
};

}  // namespace

std::shared_ptr<AdapterLibraryGestures> make_adapter_library_gestures(runtime::Runtime& rt) {
  return std::make_shared<LibraryGestures>(rt);
}

std::expected<void, std::string> register_adapter_verbs(VerbRegistrar& verbs, const CoreHandles& core) {
  auto state = std::make_shared<AdapterVerbState>(base_state(core));
  // What a killed Core left behind goes before anything new starts.
  if (auto opened = adapters::open_adapter_library(state->config)) {
    adapters::clean_adapter_leftovers(opened->first.root);
    // Sweeps the data folder, where styles_download_verb creates its temporary folders. Run later,
    // it could meet folders still in use.
    adapters::clean_download_leftovers(opened->second);
  }
  if (auto r = verbs.add("adapters:list", server::no_args_verb(state, list_verb)); !r) return r;
  // The inner lambda must stay without captures: it is a temporary, gone before the awaitable
  // runs, and a coroutine lambda reaches its captures through that object.
  if (auto r = verbs.add("adapters:offers", [](CallContext, json::Array) {
        return [] () -> asio::awaitable<VerbResult> { co_return offers_answer(); }();
      });
      !r)
    return r;
  if (auto r = verbs.add("adapters:remove", server::args_verb(state, remove_verb)); !r) return r;
  return verbs.add("adapters:install-offer", server::args_verb(state, install_offer_verb));
}

std::expected<void, std::string> register_style_channels(VerbRegistrar& verbs, const CoreHandles& core) {
  // One state serves both style verbs, so they share the slot, and a download reuses the client
  // the index call built.
  auto state = std::make_shared<StyleVerbState>();
  state->base = base_state(core);
  state->install_id_dir = core.default_data_dir;
  if (auto r = verbs.add("styles:index", server::args_verb(state, styles_index_verb)); !r) return r;
  return verbs.add("styles:download", server::args_verb(state, styles_download_verb));
}

std::expected<void, std::string> register_style_remove(VerbRegistrar& verbs, const CoreHandles& core) {
  auto state = std::make_shared<AdapterVerbState>();
  state->rt = core.rt;
  state->config = core.data_dir;
  return verbs.add("styles:remove", server::args_verb(state, remove_verb));
}

}  // namespace vorel::host
