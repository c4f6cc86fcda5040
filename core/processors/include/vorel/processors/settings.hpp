#pragma once

// Providers as the page and the selection rule see them: a plugin manifest
// as a provider, the settings view, a provider's detail, acknowledgements,
// the selection check, the configuration digest and a track's detected
// tempo and key.
//
// Pure functions, plus awaitables that read the installed plugins through a
// ProcessorEnv; any thread.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vorel/json/value.hpp"
#include "vorel/processors/env.hpp"
#include "vorel/processors/store.hpp"

namespace vorel::processors {

inline constexpr const char* kSelectionUnavailable =
    "selected processor is unavailable for this capability";
inline constexpr const char* kAcknowledgementRequired =
    "processor acknowledgement is required before private evaluation";
inline constexpr const char* kNoDisclosure = "processor has no evaluation disclosure";

// None unless kind "processor", an executable section and at least one
// known capability (unknown names dropped, repeats kept).
std::optional<ProcessorProviderInfo> provider_info_from_plugin(const sdk::PluginManifest& m);
std::optional<ProcessorProviderInfo> provider_info_from_builtin(const std::string& id);

bool requires_acknowledgement(const std::optional<contract::ProcessorEvaluationV1>& e);
bool is_acknowledged(const std::string& id, const std::string& version,
                     const std::optional<contract::ProcessorEvaluationV1>& e,
                     const std::map<std::string, ProcessorAcknowledgement>& acks);
// Success, or kSelectionUnavailable / kAcknowledgementRequired.
std::expected<void, std::string> check_provider_selection(
    const std::optional<ProcessorProviderInfo>& info, Capability capability,
    const std::optional<ProcessorAcknowledgement>& ack);
std::expected<ProcessorAcknowledgement, std::string> acknowledgement_for_provider(
    const ProcessorProviderInfo& info, std::int64_t now_ms);

// The list form: installed processor plugins first, then the built-ins.
boost::asio::awaitable<std::vector<processor_api::ProcessorProviderView>>
list_processor_providers(ProcessorEnv& env,
                         const std::map<std::string, ProcessorAcknowledgement>& acks);
json::Value providers_to_json(const std::vector<processor_api::ProcessorProviderView>& views);
// {defaults, providers, acknowledgements}.
json::Value settings_to_json(const StoredSettings& s,
                             const std::vector<processor_api::ProcessorProviderView>& views);
boost::asio::awaitable<std::expected<json::Value, ProcessorError>> processor_settings_view(
    ProcessorEnv& env, const ProcessorStore& store);
// The detail form; null when no provider has the id.
boost::asio::awaitable<std::expected<json::Value, ProcessorError>> processor_provider_detail(
    ProcessorEnv& env, const ProcessorStore& store, std::string id);

struct DetectedTrackFacts {
  std::optional<double> bpm;
  std::optional<processor_api::CanonicalKeyPitchClass> key_pitch_class;
  std::optional<processor_api::KeyMode> key_mode;
};
json::Value detected_facts_to_json(const DetectedTrackFacts& f);
// Newest result of each capability's default provider (earliest in store
// order on a tie); none when neither tempo nor key.
std::optional<DetectedTrackFacts> detected_track_facts(
    const std::vector<ProcessorResultRecord>& results,
    const std::map<Capability, std::string>& defaults);

// Members sorted by UTF-16 code units, no white space.
std::string canonical_json_text(const json::Value& v);
std::string compute_config_hash(const std::map<Capability, json::Object>& config);

}  // namespace vorel::processors
