/*
 * Writes engine descriptions, installed engine summaries and probe evidence as JSON, and reads
 * probe evidence back with type checks. The engine writers build their fixed keys first and then
 * pass the object through with_extra, which lays the structure's unrecognized entries over it. The
 * probe half hangs on one key table whose positions tie together key lookup, the field reader, the
 * list form and the check for missing fields. Reading stops at the first problem and returns its
 * message as text.
 */
#include "vorel/contract/engine_info.hpp"

#include <array>
#include <cmath>

#include "vorel/json/ecma.hpp"
#include "vorel/json/read_error.hpp"

namespace vorel::contract {

namespace {

using json::Value;

json::Array strings(const std::vector<std::string>& v) {
  json::Array a;
  for (const auto& s : v) a.emplace_back(s);
  return a;
}

// Fixed keys first, then the extra entries normalized; an extra key equal to
// a fixed one replaces it in place.
Value with_extra(json::Object o, const json::Object& extra) {
  // insert is used where the fixed keys use push_back, because an extra key may already be in the
  // object. The values are moved out of the normalized result, and the caller's extra stays as it
  // was.
  for (auto& m : json::js_normalize_json_map(extra)) o.insert(m.key, std::move(m.value));
  return o;
}

}  // namespace

json::Value profile_range_to_value(const ProfileRange& r) {
  json::Object o;
  o.push_back("default", json::js_number_to_json(r.default_value));
  o.push_back("min", json::js_number_to_json(r.min));
  o.push_back("max", json::js_number_to_json(r.max));
  return o;
}

json::Value duration_range_to_value(const DurationRange& r) {
  json::Object o;
  o.push_back("minSec", json::js_number_to_json(r.min_sec));
  o.push_back("maxSec", json::js_number_to_json(r.max_sec));
  return o;
}

json::Value engine_profile_view_to_value(const EngineProfileView& p) {
  json::Object o;
  o.push_back("id", p.id);
  o.push_back("name", p.name);
  o.push_back("kind", p.kind);
  o.push_back("synthModel", p.synth_model);
  o.push_back("steps", profile_range_to_value(p.steps));
  o.push_back("guidance", profile_range_to_value(p.guidance));
  o.push_back("shift", json::js_number_to_json(p.shift));
  o.push_back("solver", p.solver);
  if (p.fixed_recipe) o.push_back("fixedRecipe", *p.fixed_recipe);
  return with_extra(std::move(o), p.extra);
}

// No value gives JSON null. engine_info_to_value tests for a value before calling, so there the
// key is left out and null does not appear.
json::Value engine_capabilities_view_to_value(const std::optional<EngineCapabilitiesView>& c) {
  if (!c) return nullptr;
  json::Object o;
  o.push_back("version", c->version);
  o.push_back("lmModels", strings(c->lm_models));
  o.push_back("synthModels", strings(c->synth_models));
  o.push_back("adapters", strings(c->adapters));
  o.push_back("solvers", strings(c->solvers));
  o.push_back("defaultLmModel", c->default_lm_model);
  o.push_back("defaultSynthModel", c->default_synth_model);
  o.push_back("defaultTemperature", json::js_number_to_json(c->default_temperature));
  return with_extra(std::move(o), c->extra);
}

// Follows the same null rule as engine_capabilities_view_to_value, and engine_info_to_value guards
// this call in the same way.
json::Value engine_operation_view_to_value(const std::optional<EngineOperationView>& v) {
  if (!v) return nullptr;
  json::Object o;
  o.push_back("protocol", static_cast<std::uint64_t>(v->protocol));
  o.push_back("operation", v->operation);
  o.push_back("lyrics", v->lyrics);
  o.push_back("autoLyrics", v->auto_lyrics);
  o.push_back("styles", v->styles);
  o.push_back("seed", v->seed);
  o.push_back("commonControls", strings(v->common_controls));
  o.push_back("advancedControls", v->advanced_controls);
  o.push_back("duration", duration_range_to_value(v->duration));
  o.push_back("nativeTuning", v->native_tuning);
  o.push_back("outputs", strings(v->outputs));
  return with_extra(std::move(o), v->extra);
}

// Two kinds of absence are kept apart: a missing id is written as null, so the key is there in any
// case, while the other optional members drop their key. Entries in extra go on last and can
// therefore replace any of the keys set here.
json::Value engine_info_to_value(EngineInfo info) {
  json::Object o;
  o.push_back("id", info.id ? Value(*info.id) : Value());
  o.push_back("running", info.running);
  if (info.starts_on_demand) o.push_back("startsOnDemand", *info.starts_on_demand);
  json::Array profiles;
  for (const auto& p : info.profiles) profiles.push_back(engine_profile_view_to_value(p));
  o.push_back("profiles", std::move(profiles));
  // The names cross over: the "capabilities" key carries an EngineOperationView, while the
  // EngineCapabilitiesView goes out one line further down under "runtime".
  if (info.capabilities) o.push_back("capabilities", engine_operation_view_to_value(info.capabilities));
  if (info.runtime) o.push_back("runtime", engine_capabilities_view_to_value(info.runtime));
  if (info.runtime_error) o.push_back("runtimeError", *info.runtime_error);
  if (info.compute_notice) o.push_back("computeNotice", *info.compute_notice);
  return with_extra(std::move(o), info.extra);
}

json::Value installed_engine_summary_to_value(const InstalledEngineSummary& s) {
  json::Object o;
  o.push_back("id", s.id);
  o.push_back("name", s.name);
  o.push_back("version", s.version);
  o.push_back("protocol", static_cast<std::uint64_t>(s.protocol));
  o.push_back("running", s.running);
  o.push_back("selected", s.selected);
  o.push_back("publisher", s.publisher);
  o.push_back("license", s.license);
  o.push_back("execution", s.execution);
  o.push_back("startsOnDemand", s.starts_on_demand);
  o.push_back("readiness", s.readiness);
  o.push_back("installBytes", s.install_bytes);
  o.push_back("models", strings(s.models));
  o.push_back("operations", strings(s.operations));
  o.push_back("styles", s.styles);
  o.push_back("lyrics", s.lyrics);
  // Written as null when unknown, so every summary has the same set of keys.
  o.push_back("duration", s.duration ? duration_range_to_value(*s.duration) : Value());
  return o;
}

json::Value engine_list_to_value(std::vector<InstalledEngineSummary> list) {
  json::Array a;
  for (const auto& s : list) a.push_back(installed_engine_summary_to_value(s));
  return a;
}

// --- probe evidence ---------------------------------------------------------

namespace {
// The position of a key is its field number throughout: the case label in read_one, the slot in
// seen and the place in the list form. Reordering or inserting a key means changing the switch,
// the literal 12s and the exempt index 2 with it.
constexpr std::array<std::string_view, 12> kProbeKeys = {
    "ranAt",       "engineId",  "engineVersion", "task",   "sourceSec",      "requestedExtendSec",
    "outputSec",   "toleranceSec", "elapsedMs",  "passed", "mediaAvailable", "note"};
}

// Pushes the keys in the order of kProbeKeys. A missing engine version is written as null, which
// the reader turns back into an empty optional.
json::Value probe_evidence_to_value(const EngineActionsProbeEvidence& e) {
  json::Object o;
  o.push_back("ranAt", Value::from_i64(e.ran_at));
  o.push_back("engineId", e.engine_id);
  o.push_back("engineVersion", e.engine_version ? Value(*e.engine_version) : Value());
  o.push_back("task", e.task);
  o.push_back("sourceSec", json::js_number_to_json(e.source_sec));
  o.push_back("requestedExtendSec", json::js_number_to_json(e.requested_extend_sec));
  o.push_back("outputSec", json::js_number_to_json(e.output_sec));
  o.push_back("toleranceSec", json::js_number_to_json(e.tolerance_sec));
  o.push_back("elapsedMs", json::js_number_to_json(e.elapsed_ms));
  o.push_back("passed", e.passed);
  o.push_back("mediaAvailable", e.media_available);
  o.push_back("note", e.note);
  return o;
}

json::Value optional_probe_evidence_to_value(const std::optional<EngineActionsProbeEvidence>& e) {
  return e ? probe_evidence_to_value(*e) : Value();
}

// Gives the field number, or the table size, 12, for a key that is not in the table. The reader
// relies on that value to skip unknown keys.
std::size_t probe_evidence_field_of_key(std::string_view key) {
  for (std::size_t i = 0; i < kProbeKeys.size(); ++i)
    if (kProbeKeys[i] == key) return i;
  return kProbeKeys.size();
}

// Accepts an object, or a list of exactly 12 values in kProbeKeys order. In an object, unknown
// keys are ignored, a repeated key overwrites the earlier value, and only engineVersion may be
// left out. The result is handed back only after every check has passed, so a caller does not see
// a half-filled structure.
std::expected<EngineActionsProbeEvidence, std::string> read_engine_actions_probe_evidence(
    const json::Value& v) {
  using Err = std::unexpected<std::string>;
  EngineActionsProbeEvidence e;
  std::array<bool, 12> seen{};
  // Reads one value into field number i. The callers pass 0 to 11 only, and both forms of input
  // share this function, so the type rules are the same for each.
  auto read_one = [&](std::size_t i, const Value& x) -> std::expected<void, std::string> {
    // Any JSON number will do, whole or not, because the value is converted to double: 30 and 30.5
    // are both fine.
    auto num = [&](double& out) -> std::expected<void, std::string> {
      if (!x.is_number()) return Err(json::invalid_type_of(x, "f64"));
      out = x.to_double();
      return {};
    };
    auto text = [&](std::string& out) -> std::expected<void, std::string> {
      if (!x.is_string()) return Err(json::invalid_type_of(x, "a string"));
      out = x.as_string();
      return {};
    };
    auto flag = [&](bool& out) -> std::expected<void, std::string> {
      if (!x.is_bool()) return Err(json::invalid_type_of(x, "a boolean"));
      out = x.as_bool();
      return {};
    };
    switch (i) {
      case 0:
        // ran_at takes integers only. An unsigned value must fit into int64, so
        // 9223372036854775807 passes and 9223372036854775808 is refused, as is a number held in
        // any other kind.
        if (x.kind() == json::Kind::U64 && x.as_u64() <= static_cast<std::uint64_t>(INT64_MAX)) {
          e.ran_at = static_cast<std::int64_t>(x.as_u64());
        } else if (x.kind() == json::Kind::I64) {
          e.ran_at = x.as_i64();
        } else {
          return Err(json::invalid_type_of(x, "i64"));
        }
        return {};
      case 1: return text(e.engine_id);
      case 2:
        if (x.is_null()) {
          e.engine_version.reset();
          return {};
        }
        // The optional must hold a string before text can write into it. If the value is not a
        // string, the error ends the whole read and the empty string is dropped with e.
        e.engine_version.emplace();
        return text(*e.engine_version);
      case 3: {
        std::string t;
        if (x.is_string()) {
          // A unit enum value may come as the plain string "repaint-extend" or as an object with
          // that single key and a null value, {"repaint-extend": null}. Both end up in t and go
          // through the same name check.
          t = x.as_string();
        } else if (x.is_object() && x.as_object().size() == 1 &&
                   x.as_object().members().front().value.is_null()) {
          t = x.as_object().members().front().key;
        } else {
          return Err(json::invalid_type_of(x, "enum EngineActionsTask"));
        }
        static constexpr std::array<std::string_view, 1> tasks = {"repaint-extend"};
        if (t != tasks[0]) return Err(json::unknown_variant(t, tasks));
        e.task = t;
        return {};
      }
      case 4: return num(e.source_sec);
      case 5: return num(e.requested_extend_sec);
      case 6: return num(e.output_sec);
      case 7: return num(e.tolerance_sec);
      case 8: return num(e.elapsed_ms);
      case 9: return flag(e.passed);
      case 10: return flag(e.media_available);
      // Reached with field number 11, the note.
      default: return text(e.note);
    }
  };
  if (v.is_array()) {
    const auto& a = v.as_array();
    // The list form has no way to leave a field out, so even an unknown engine version needs its
    // place, filled with null.
    if (a.size() != 12)
      return Err(json::invalid_length(a.size(), "struct EngineActionsProbeEvidence with 12 elements"));
    for (std::size_t i = 0; i < 12; ++i)
      if (auto r = read_one(i, a[i]); !r) return Err(r.error());
    return e;
  }
  if (!v.is_object()) return Err(json::invalid_type_of(v, "struct EngineActionsProbeEvidence"));
  for (const auto& m : v.as_object()) {
    std::size_t i = probe_evidence_field_of_key(m.key);
    if (i == 12) continue;
    seen[i] = true;
    if (auto r = read_one(i, m.value); !r) return Err(r.error());
  }
  // Index 2 is engineVersion, the one field that may be missing. The loop runs in table order, so
  // an object without ranAt and note is reported for ranAt.
  for (std::size_t i = 0; i < 12; ++i)
    if (i != 2 && !seen[i]) return Err(json::missing_field(kProbeKeys[i]));
  return e;
}

}  // namespace vorel::contract
