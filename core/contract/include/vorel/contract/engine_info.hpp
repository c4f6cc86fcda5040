#pragma once

// The records through which the page learns about engines, and their JSON
// forms: `EngineInfo` (engine:info, engine:retry-gpu) with its profile,
// capability and operation views; `InstalledEngineSummary` (engine:list,
// engine:select); and the engine actions probe evidence. Records with an
// `extra` map write its entries after their fixed keys, numbers normalized
// by the ECMAScript number rule; an entry under a fixed key replaces that
// key's value in place.
//
// Plain values: no identity, no threads, copy freely.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "vorel/json/json.hpp"
#include "vorel/json/value.hpp"

namespace vorel::contract {

struct ProfileRange {
  double default_value = 0, min = 0, max = 0;
};

struct EngineProfileView {
  std::string id, name;
  std::string kind;  // "validated" or "expert"
  std::string synth_model;
  ProfileRange steps, guidance;
  double shift = 0;
  std::string solver;  // "euler", "sde", "dpm3m", "stork4"
  std::optional<bool> fixed_recipe;
  json::Object extra;
};

struct EngineCapabilitiesView {
  std::string version;
  std::vector<std::string> lm_models, synth_models, adapters, solvers;
  std::string default_lm_model, default_synth_model;
  double default_temperature = 0;
  json::Object extra;
};

struct DurationRange {
  double min_sec = 0, max_sec = 0;
};

struct EngineOperationView {
  std::uint8_t protocol = 2;
  std::string operation;
  std::string lyrics;  // "none", "plain", "ace-structured"
  bool auto_lyrics = false;
  bool styles = false;
  bool seed = false;
  std::vector<std::string> common_controls;
  json::Array advanced_controls;  // each already in the control's JSON form
  DurationRange duration;
  bool native_tuning = false;
  std::vector<std::string> outputs;
  json::Object extra;
};

struct EngineInfo {
  std::optional<std::string> id;  // null when no engine is selected
  bool running = false;
  std::optional<bool> starts_on_demand;
  std::vector<EngineProfileView> profiles;
  std::optional<EngineOperationView> capabilities;
  std::optional<EngineCapabilitiesView> runtime;
  std::optional<std::string> runtime_error;
  std::optional<std::string> compute_notice;
  json::Object extra;
};

struct InstalledEngineSummary {
  std::string id, name, version;
  std::uint8_t protocol = 2;
  bool running = false, selected = false;
  std::string publisher, license;
  std::string execution = "local-sidecar";
  bool starts_on_demand = false;
  std::string readiness;  // "running", "busy", "ready", "stopped"
  std::uint64_t install_bytes = 0;
  std::vector<std::string> models, operations;
  bool styles = false, lyrics = false;
  std::optional<DurationRange> duration;
};

json::Value profile_range_to_value(const ProfileRange& r);
json::Value duration_range_to_value(const DurationRange& r);
json::Value engine_profile_view_to_value(const EngineProfileView& p);
json::Value engine_capabilities_view_to_value(const std::optional<EngineCapabilitiesView>& c);
json::Value engine_operation_view_to_value(const std::optional<EngineOperationView>& o);
json::Value engine_info_to_value(EngineInfo info);
json::Value installed_engine_summary_to_value(const InstalledEngineSummary& s);
json::Value engine_list_to_value(std::vector<InstalledEngineSummary> list);

struct EngineActionsProbeEvidence {
  std::int64_t ran_at = 0;
  std::string engine_id;
  std::optional<std::string> engine_version;
  std::string task = "repaint-extend";
  double source_sec = 0, requested_extend_sec = 0, output_sec = 0, tolerance_sec = 0,
         elapsed_ms = 0;
  bool passed = false, media_available = false;
  std::string note;
};

json::Value probe_evidence_to_value(const EngineActionsProbeEvidence& e);
json::Value optional_probe_evidence_to_value(const std::optional<EngineActionsProbeEvidence>& e);
// The field's position 0..11 for one of the twelve keys, 12 for any other.
std::size_t probe_evidence_field_of_key(std::string_view key);
// From an object (unknown keys skipped) or a twelve-element array.
std::expected<EngineActionsProbeEvidence, std::string> read_engine_actions_probe_evidence(
    const json::Value& v);

}  // namespace vorel::contract
