/*
 * Describes processor providers, built in or from installed plugins, and decides whether one may
 * be selected. Plugin manifests and built-in descriptors are both turned into
 * ProcessorProviderInfo, which feeds the selection check, the acknowledgement record and the JSON
 * views. An acknowledgement counts only for the exact version and upstream revision it was given
 * for, and that rule runs through the views and the selection check alike. The rest picks a
 * track's tempo and key from stored results and hashes a processor configuration through a
 * canonical JSON text. Nothing here writes to the store; settings are read from it as a copy.
 */
#include "vorel/processors/settings.hpp"

#include <algorithm>

#include "vorel/json/codec.hpp"
#include "vorel/json/ecma.hpp"
#include "vorel/json/json.hpp"
#include "vorel/json/utf8.hpp"
#include "vorel/processors/providers.hpp"
#include "vorel/storage/hash.hpp"

namespace vorel::processors {

namespace asio = boost::asio;
namespace pa = vorel::processor_api;
using json::EvaluationDistribution;
using json::EvaluationStatus;

namespace {

// A provider with no evaluation comes out as Unreviewed. The cast goes by number, so a status
// inserted or reordered in either enum would silently shift the mapping.
pa::ProcessorLegalStatus legal_status_of(const std::optional<contract::ProcessorEvaluationV1>& e) {
  // The evaluation statuses are the first four legal statuses, in order.
  return e ? static_cast<pa::ProcessorLegalStatus>(e->status) : pa::ProcessorLegalStatus::Unreviewed;
}

// Names that do not resolve are dropped without an error, so a manifest that lists one known and
// one unknown capability still yields the known one. Callers treat an empty result as "not usable
// as a processor".
std::vector<Capability> known_capabilities(const std::vector<std::string>& names) {
  std::vector<Capability> out;
  for (const std::string& n : names)
    if (auto c = pa::processor_capability_from_name(n)) out.push_back(*c);
  return out;
}

// The two acknowledgement flags are worked out separately: a provider that needs no
// acknowledgement can still show as acknowledged if a matching record exists.
pa::ProcessorProviderView view_of(const ProcessorProviderInfo& info, json::ProcessorRuntime runtime,
                                  const std::map<std::string, ProcessorAcknowledgement>& acks) {
  pa::ProcessorProviderView v;
  v.id = info.id;
  v.name = info.name;
  v.version = info.version;
  v.capabilities = info.capabilities;
  v.runtime = runtime;
  v.legal_status = info.legal_status;
  v.requires_acknowledgement = requires_acknowledgement(info.evaluation);
  v.acknowledged = is_acknowledged(info.id, info.version, info.evaluation, acks);
  return v;
}

// Converts a key to UTF-16 code units so that objects can be sorted by them. This differs from
// sorting the UTF-8 bytes: U+1F600 starts with unit 0xD83D and sorts before U+FF61, while its
// UTF-8 bytes sort after.
std::u16string utf16_of(std::string_view s) {
  std::u16string out;
  for (std::size_t i = 0; i < s.size();) {
    json::Utf8Char c = json::decode_utf8(s, i);
    i += c.size;
    if (c.cp >= 0x10000) {
      // Code points above 0xFFFF need a surrogate pair. For U+1F600 the remainder is 0xF600: its
      // upper bits give 0xD800 + 0x3D = 0xD83D, its lower ten bits give 0xDC00 + 0x200 = 0xDE00.
      const char32_t v = c.cp - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c.cp));
    }
  }
  return out;
}

// Appends the value without whitespace, recursing into arrays and objects. Array order carries
// meaning and is kept; object member order does not and is replaced by the sorted order.
void write_canonical(std::string& out, const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Null:
      out += "null";
      return;
    case json::Kind::Bool:
      out += v.as_bool() ? "true" : "false";
      return;
    // Integers are printed from their own 64-bit type instead of going through double, which could
    // not hold every value above 2^53 exactly.
    case json::Kind::U64:
      out += std::to_string(v.as_u64());
      return;
    case json::Kind::I64:
      out += std::to_string(v.as_i64());
      return;
    case json::Kind::F64:
      out += json::js_number_to_string(v.as_f64());
      return;
    case json::Kind::String:
      json::write_string(out, v.as_string());
      return;
    case json::Kind::Array: {
      out += '[';
      bool first = true;
      for (const json::Value& e : v.as_array()) {
        if (!first) out += ',';
        first = false;
        write_canonical(out, e);
      }
      out += ']';
      return;
    }
    case json::Kind::Object: {
      const auto& members = v.as_object().members();
      // Holds pointers into the members of v, so only the converted keys are allocated and the
      // values are not copied. The pointers stay good because v is not changed during the walk.
      std::vector<std::pair<std::u16string, const json::Member*>> sorted;
      sorted.reserve(members.size());
      for (const json::Member& m : members) sorted.emplace_back(utf16_of(m.key), &m);
      // A stable sort keeps members with equal keys in their original order, so the output is
      // still determined by the input if a key occurs twice.
      std::stable_sort(sorted.begin(), sorted.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      out += '{';
      bool first = true;
      for (const auto& [key, m] : sorted) {
        if (!first) out += ',';
        first = false;
        json::write_string(out, m->key);
        out += ':';
        write_canonical(out, m->value);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

// Returns nothing unless the manifest is an executable processor with at least one capability
// known here. The listing relies on this to leave out other kinds of plugin.
std::optional<ProcessorProviderInfo> provider_info_from_plugin(const sdk::PluginManifest& m) {
  if (m.kind != sdk::PluginKind::Processor || !m.executable) return std::nullopt;
  std::vector<Capability> caps = known_capabilities(m.capabilities);
  if (caps.empty()) return std::nullopt;
  return ProcessorProviderInfo{m.id, m.name, m.version, std::move(caps), m.evaluation,
                               legal_status_of(m.evaluation)};
}

std::optional<ProcessorProviderInfo> provider_info_from_builtin(const std::string& id) {
  const ProviderDescriptor* d = find_builtin_provider(id);
  if (d == nullptr) return std::nullopt;
  return ProcessorProviderInfo{d->id, d->name, d->version, d->capabilities, d->evaluation,
                               legal_status_of(d->evaluation)};
}

// Only a commercial candidate cleared for the public catalog goes without acknowledgement; any
// other status or distribution needs one. With no evaluation there is nothing to acknowledge, so
// the answer is false.
bool requires_acknowledgement(const std::optional<contract::ProcessorEvaluationV1>& e) {
  return e && (e->status != EvaluationStatus::CommercialCandidate ||
               e->distribution != EvaluationDistribution::PublicCatalog);
}

// Both the version and the upstream revision must match, so updating a provider or re-evaluating
// it against another revision makes an old acknowledgement stop counting. Without an evaluation
// there is no revision to compare and the answer is false.
bool is_acknowledged(const std::string& id, const std::string& version,
                     const std::optional<contract::ProcessorEvaluationV1>& e,
                     const std::map<std::string, ProcessorAcknowledgement>& acks) {
  if (!e) return false;
  auto it = acks.find(id);
  return it != acks.end() && it->second.version == version &&
         it->second.upstream_revision == e->upstream_revision;
}

// Checks availability before acknowledgement, so a provider that lacks the capability is reported
// as unavailable even if it also lacks an acknowledgement. An acknowledgement for version 1.0 does
// not carry over to 1.1: that selection fails with kAcknowledgementRequired.
std::expected<void, std::string> check_provider_selection(
    const std::optional<ProcessorProviderInfo>& info, Capability capability,
    const std::optional<ProcessorAcknowledgement>& ack) {
  if (!info || std::find(info->capabilities.begin(), info->capabilities.end(), capability) ==
                   info->capabilities.end())
    return std::unexpected(kSelectionUnavailable);
  if (!info->evaluation) return {};
  if (requires_acknowledgement(info->evaluation) &&
      !(ack && ack->version == info->version &&
        ack->upstream_revision == info->evaluation->upstream_revision))
    return std::unexpected(kAcknowledgementRequired);
  return {};
}

// Copies the version and upstream revision that check_provider_selection later compares, so the
// record must be built from the provider info as it is at the time of consent. A provider without
// an evaluation has nothing to disclose and gets an error.
std::expected<ProcessorAcknowledgement, std::string> acknowledgement_for_provider(
    const ProcessorProviderInfo& info, std::int64_t now_ms) {
  if (!info.evaluation) return std::unexpected(kNoDisclosure);
  return ProcessorAcknowledgement{info.version, info.evaluation->upstream_revision, now_ms};
}

// Installed plugins come first, then the built-in providers. acks is held by reference across the
// wait for the manifests, so the caller must keep the map alive until the coroutine finishes.
asio::awaitable<std::vector<pa::ProcessorProviderView>> list_processor_providers(
    ProcessorEnv& env, const std::map<std::string, ProcessorAcknowledgement>& acks) {
  std::vector<pa::ProcessorProviderView> views;
  std::vector<sdk::PluginManifest> installed = co_await env.installed_manifests();
  for (const sdk::PluginManifest& m : installed) {
    if (auto info = provider_info_from_plugin(m))
      views.push_back(view_of(*info, json::ProcessorRuntime::NativeSidecar, acks));
  }
  for (pa::ProcessorProviderView& v : build_builtin_provider_views(acks)) views.push_back(std::move(v));
  co_return views;
}

json::Value providers_to_json(const std::vector<pa::ProcessorProviderView>& views) {
  json::Array a;
  a.reserve(views.size());
  for (const auto& v : views) a.push_back(json::to_value(v));
  return json::Value(std::move(a));
}

json::Value settings_to_json(const StoredSettings& s,
                             const std::vector<pa::ProcessorProviderView>& views) {
  json::Object defaults;
  for (const auto& [cap, id] : s.defaults) defaults.push_back(std::string(pa::capability_name(cap)), id);
  json::Object acks;
  for (const auto& [id, ack] : s.acknowledgements) acks.push_back(id, json::to_value(ack));
  json::Object o;
  o.push_back("defaults", json::Value(std::move(defaults)));
  o.push_back("providers", providers_to_json(views));
  o.push_back("acknowledgements", json::Value(std::move(acks)));
  return json::Value(std::move(o));
}

// Settings are read first, so a store that is not loaded fails before any plugin is queried. The
// provider flags and the acknowledgements in the answer come from the same copy and agree with
// each other even if the store changes during the wait.
asio::awaitable<std::expected<json::Value, ProcessorError>> processor_settings_view(
    ProcessorEnv& env, const ProcessorStore& store) {
  auto settings = store.settings();
  if (!settings) co_return std::unexpected(settings.error());
  auto views = co_await list_processor_providers(env, settings->acknowledgements);
  co_return settings_to_json(*settings, views);
}

// Built-in providers are looked up first, so a plugin with the same id is not reached. An id that
// is not installed, is not a processor or has no known capability gives a default JSON value, not
// an error; errors are kept for the store.
asio::awaitable<std::expected<json::Value, ProcessorError>> processor_provider_detail(
    ProcessorEnv& env, const ProcessorStore& store, std::string id) {
  std::optional<ProcessorProviderInfo> info;
  json::ProcessorRuntime runtime = json::ProcessorRuntime::BuiltIn;
  std::string code_license, author;
  std::optional<std::string> author_url;
  if (const ProviderDescriptor* d = find_builtin_provider(id)) {
    info = provider_info_from_builtin(id);
    code_license = d->code_license;
    author = d->author;
    author_url = d->author_url;
  } else {
    auto m = co_await env.installed_manifest(id);
    if (!m || m->kind != sdk::PluginKind::Processor) co_return json::Value();
    std::vector<Capability> caps = known_capabilities(m->capabilities);
    if (caps.empty()) co_return json::Value();
    info = ProcessorProviderInfo{m->id, m->name, m->version, std::move(caps), m->evaluation,
                                 legal_status_of(m->evaluation)};
    runtime = json::ProcessorRuntime::NativeSidecar;
    code_license = m->license;
    author = m->author.name;
    author_url = m->author.url;
  }
  // Read only once the provider is known, after the wait for the manifest, so the acknowledged
  // flag reflects the store at this point and an unknown id gets its answer even when the store is
  // not loaded.
  auto settings = store.settings();
  if (!settings) co_return std::unexpected(settings.error());
  json::Value v = json::to_value(view_of(*info, runtime, settings->acknowledgements));
  json::Object& o = v.as_object();
  o.push_back("codeLicense", code_license);
  o.push_back("author", author);
  // Optional details are left out entirely when there is nothing to show; an empty URL counts as
  // none.
  if (author_url && !author_url->empty()) o.push_back("authorUrl", *author_url);
  if (info->evaluation) o.push_back("evaluation", json::to_value(*info->evaluation));
  co_return v;
}

// Facts that were not detected are missing from the object instead of being written as null.
json::Value detected_facts_to_json(const DetectedTrackFacts& f) {
  json::Object o;
  if (f.bpm) o.push_back("bpm", json::js_number_to_json(*f.bpm));
  if (f.key_pitch_class) o.push_back("keyPitchClass", json::to_value(*f.key_pitch_class));
  if (f.key_mode) o.push_back("keyMode", json::to_value(*f.key_mode));
  return json::Value(std::move(o));
}

// Looks only at results from the provider chosen as default for each capability. Without a
// default, that fact stays unset even if other providers have produced results for it.
std::optional<DetectedTrackFacts> detected_track_facts(
    const std::vector<ProcessorResultRecord>& results,
    const std::map<Capability, std::string>& defaults) {
  auto newest = [&](Capability cap) -> const ProcessorResultRecord* {
    auto it = defaults.find(cap);
    if (it == defaults.end()) return nullptr;
    const ProcessorResultRecord* best = nullptr;
    for (const ProcessorResultRecord& r : results) {
      if (r.result.capability() != cap || r.plugin_id != it->second) continue;
      // The strict comparison keeps the earlier record on a tie: with times 100, 200 and 200 the
      // second record wins.
      if (best == nullptr || r.computed_at > best->computed_at) best = &r;
    }
    return best;
  };
  DetectedTrackFacts f;
  // newest() has already matched the capability, and std::get depends on it: it throws if the
  // value holds another type.
  if (const auto* r = newest(Capability::BpmDetect))
    f.bpm = std::get<pa::BpmDetectionValueV1>(r->result.value).bpm;
  if (const auto* r = newest(Capability::KeyDetect)) {
    const auto& k = std::get<pa::KeyDetectionValueV1>(r->result.value);
    f.key_pitch_class = k.pitch_class;
    f.key_mode = k.mode;
  }
  // The mode needs no test of its own, because it is set only together with the pitch class from
  // the same record.
  if (!f.bpm && !f.key_pitch_class) return std::nullopt;
  return f;
}

// Two values that differ only in the order of object members give the same text: {"b":1,"a":2} and
// {"a":2,"b":1} both become {"a":2,"b":1}.
std::string canonical_json_text(const json::Value& v) {
  std::string out;
  write_canonical(out, v);
  return out;
}

// The hash covers the exact canonical text, so any change to how write_canonical prints a value
// changes the hashes and they no longer match stored ones. An empty configuration hashes the text
// "{}".
std::string compute_config_hash(const std::map<Capability, json::Object>& config) {
  json::Object o;
  for (const auto& [cap, value] : config)
    o.push_back(std::string(pa::capability_name(cap)), json::Value(value));
  return storage::sha256_hex(canonical_json_text(json::Value(std::move(o))));
}

}  // namespace vorel::processors
