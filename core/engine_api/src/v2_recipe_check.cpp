/*
 * Checks a music recipe in two stages and collects the problems it finds as text. The first stage,
 * validate_recipe_json, looks at raw JSON for shapes, sizes and number ranges, and calls
 * read_recipe_v2 only when it found nothing, so a caller gets either a typed recipe or a list of
 * complaints. The second stage, check_recipe_operation, compares that typed recipe with what an
 * engine's descriptor declares for the chosen operation. Messages built here start with a path
 * such as recipe.inputs[0].role, which tells the reader which field to change.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <set>

#include "vorel/engine_api/v2_checks.hpp"
#include "vorel/json/ecma.hpp"
#include "vorel/json/json.hpp"

namespace vorel::engine_api {

namespace {

using json::Value;

// Both limits are inclusive and count bytes, not characters: with a limit of 64, a string of 40
// two-byte UTF-8 characters has 80 bytes and fails. A null pointer fails too, so a missing
// required field gets the same message as a mistyped one.
bool recipe_bounded_string(const Value* v, std::size_t lo, std::size_t hi) {
  return v && v->is_string() && v->as_string().size() >= lo && v->as_string().size() <= hi;
}
// Both ends are inclusive. A null pointer returns false before anything is dereferenced, which
// lets callers pass the result of find() directly.
bool recipe_finite_in(const Value* v, double lo, double hi) {
  return v && v->is_number() && std::isfinite(v->to_double()) && v->to_double() >= lo &&
         v->to_double() <= hi;
}
// Accepts exactly 64 characters, the length of a SHA-256 digest in hex, and only lowercase
// letters. It checks the form alone; the digest is not compared with any descriptor here.
bool is_hex_digest(const Value* v) {
  if (!v || !v->is_string() || v->as_string().size() != 64) return false;
  for (char c : v->as_string())
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Limit in bytes for the whole recipe in compact form. It equals the largest prompt plus the
// largest lyrics, 16384 + 32768, so a recipe with both at their maximum goes over it once keys and
// quotes are added.
constexpr std::size_t kRecipeLimit = 49152;

}  // namespace

// Appends to out and returns nothing, so a caller can check many ranges and report them together.
// The caller supplies the path, which is how one function serves both input ranges and regions.
void validate_time_range_json(const json::Value& v, std::string_view path_view, Problems& out) {
  std::string path(path_view);
  if (!v.is_object()) {
    out.push_back(path + ": expected an object");
    return;
  }
  static constexpr std::array<std::string_view, 2> f = {"startSec", "endSec"};
  check_unknown_fields(v.as_object(), f, path, out);
  const Value* s = v.find("startSec");
  const Value* e = v.find("endSec");
  // The two bound checks come first because they also reject null pointers, so the comparison can
  // dereference s and e. Start must be strictly less: 10 to 10 fails, while -5 to 20 passes.
  if (!recipe_finite_in(s, -3600, 3600) || !recipe_finite_in(e, -3600, 3600) || !(s->to_double() < e->to_double()))
    out.push_back(path + ": expected finite startSec < endSec within +-3600");
}

// Gathers every problem these checks can see before giving up, except that a value which is not an
// object ends the check at once, because no field can be looked up in it.
std::expected<EngineRecipeV2, Problems> validate_recipe_json(const json::Value& v) {
  const std::string p = "recipe";
  if (!v.is_object()) return std::unexpected(Problems{p + ": expected an object"});
  Problems out;
  // These keys repeat the table in read_recipe_v2. A new recipe field has to be added to both, or
  // one of the two stages will refuse it as unknown.
  static constexpr std::array<std::string_view, 15> keys = {
      "protocolVersion", "operation",         "providerId", "pluginVersion", "descriptorHash",
      "profileId",       "prompt",            "lyrics",     "inputs",        "targetDurationSec",
      "regions",         "common",            "advanced",   "adapters",      "seed"};
  check_unknown_fields(v.as_object(), keys, p, out);
  const Value* pv = v.find("protocolVersion");
  if (!pv || !pv->is_number() || pv->to_double() != 2.0) out.push_back(p + ".protocolVersion: expected 2");
  const Value* op = v.find("operation");
  if (!op || !op->is_string() || !operation_id_of(op->as_string()))
    out.push_back(p + ".operation: unknown operation id");
  if (!recipe_bounded_string(v.find("providerId"), 1, 128)) out.push_back(p + ".providerId: expected a bounded string");
  if (!recipe_bounded_string(v.find("pluginVersion"), 1, 64))
    out.push_back(p + ".pluginVersion: expected a bounded string");
  // The digest is matched against lowercase hex, so the same digest written in capitals is
  // refused.
  if (!is_hex_digest(v.find("descriptorHash")))
    out.push_back(p + ".descriptorHash: expected a sha256 hex digest");
  if (!recipe_bounded_string(v.find("profileId"), 1, 64)) out.push_back(p + ".profileId: expected a bounded string");
  // Optional fields are tested for presence first, so leaving the prompt out is fine but an empty
  // prompt is a problem: the lower limit is 1 byte.
  if (v.find("prompt") && !recipe_bounded_string(v.find("prompt"), 1, 16384))
    out.push_back(p + ".prompt: expected a bounded string");
  if (v.find("lyrics") && !recipe_bounded_string(v.find("lyrics"), 1, 32768))
    out.push_back(p + ".lyrics: expected a bounded string");
  const Value* inputs = v.find("inputs");
  // The inputs array is required but may be empty. Whether an operation needs a particular input
  // is decided later in check_recipe_operation.
  if (!inputs || !inputs->is_array() || inputs->as_array().size() > 4) {
    out.push_back(p + ".inputs: expected at most 4 inputs");
  } else {
    const auto& a = inputs->as_array();
    for (std::size_t i = 0; i < a.size(); ++i) {
      std::string ip = p + ".inputs[" + std::to_string(i) + "]";
      if (!a[i].is_object()) {
        out.push_back(ip + ": expected an object");
        // The field checks below need an object, so a bad entry is reported once and the loop goes
        // on to the next one.
        continue;
      }
      static constexpr std::array<std::string_view, 3> f = {"role", "artifactId", "range"};
      check_unknown_fields(a[i].as_object(), f, ip, out);
      const Value* role = a[i].find("role");
      if (!role || !role->is_string() ||
          (role->as_string() != "source" && role->as_string() != "reference"))
        out.push_back(ip + ".role: unknown input role");
      if (!recipe_bounded_string(a[i].find("artifactId"), 1, 128))
        out.push_back(ip + ".artifactId: expected a bounded identity");
      if (const Value* r = a[i].find("range")) validate_time_range_json(*r, ip + ".range", out);
    }
  }
  if (v.find("targetDurationSec") && !recipe_finite_in(v.find("targetDurationSec"), 1, 3600))
    out.push_back(p + ".targetDurationSec: expected 1 through 3600");
  if (const Value* regions = v.find("regions")) {
    // Unlike inputs and adapters, a region list that is present must hold at least one entry; to
    // ask for no regions the key is left out.
    if (!regions->is_array() || regions->as_array().empty() || regions->as_array().size() > 8) {
      out.push_back(p + ".regions: expected 1 through 8 regions");
    } else {
      const auto& a = regions->as_array();
      for (std::size_t i = 0; i < a.size(); ++i)
        validate_time_range_json(a[i], p + ".regions[" + std::to_string(i) + "]", out);
    }
  }
  if (const Value* c = v.find("common")) {
    if (!c->is_object()) {
      out.push_back(p + ".common: expected an object");
    } else {
      static constexpr std::array<std::string_view, 4> f = {"negativePrompt", "bpm", "keyscale",
                                                            "timeSignature"};
      check_unknown_fields(c->as_object(), f, p + ".common", out);
      if (c->find("negativePrompt") && !recipe_bounded_string(c->find("negativePrompt"), 1, 16384))
        out.push_back(p + ".common.negativePrompt: expected a bounded string");
      if (c->find("bpm") && !recipe_finite_in(c->find("bpm"), 1, 1000))
        out.push_back(p + ".common.bpm: expected 1 through 1000");
      if (c->find("keyscale") && !recipe_bounded_string(c->find("keyscale"), 1, 128))
        out.push_back(p + ".common.keyscale: expected a bounded string");
      if (c->find("timeSignature") && !recipe_bounded_string(c->find("timeSignature"), 1, 64))
        out.push_back(p + ".common.timeSignature: expected a bounded string");
    }
  }
  if (const Value* adv = v.find("advanced")) {
    if (!adv->is_object()) {
      out.push_back(p + ".advanced: expected an object");
    } else {
      for (const auto& m : adv->as_object()) {
        // Control ids are free-form at this stage because the engine that declares them is not
        // known yet. A key of bad length is left out of the message, and its value is not looked
        // at.
        if (m.key.empty() || m.key.size() > 64) {
          out.push_back(p + ".advanced: control ids must be bounded strings");
          continue;
        }
        const Value& x = m.value;
        // The size limit for a string value is 1 to 128 bytes. Null, arrays and objects match none
        // of the three cases and are refused.
        bool ok = x.is_bool() || (x.is_number() && std::isfinite(x.to_double())) ||
                  recipe_bounded_string(&x, 1, 128);
        if (!ok)
          out.push_back(p + ".advanced." + m.key +
                        ": expected a boolean, finite number, or bounded string");
      }
    }
  }
  if (const Value* ads = v.find("adapters")) {
    // An empty adapter list passes here, and check_recipe_operation also accepts it for an
    // operation that takes no adapters.
    if (!ads->is_array() || ads->as_array().size() > 4) {
      out.push_back(p + ".adapters: expected at most 4 adapters");
    } else {
      const auto& a = ads->as_array();
      for (std::size_t i = 0; i < a.size(); ++i) {
        std::string ap = p + ".adapters[" + std::to_string(i) + "]";
        if (!a[i].is_object()) {
          out.push_back(ap + ": expected an object");
          continue;
        }
        static constexpr std::array<std::string_view, 2> f = {"libraryId", "scale"};
        check_unknown_fields(a[i].as_object(), f, ap, out);
        if (!recipe_bounded_string(a[i].find("libraryId"), 1, 128))
          out.push_back(ap + ".libraryId: expected a bounded identity");
        if (!recipe_finite_in(a[i].find("scale"), -100, 100)) out.push_back(ap + ".scale: expected -100 through 100");
      }
    }
  }
  if (const Value* seed = v.find("seed")) {
    // The upper bound is the largest uint32, and comparing with floor() rejects fractions: 7
    // passes, 7.5 and 4294967296 fail. These are the same limits value_to_u32 applies later.
    bool ok = recipe_finite_in(seed, 0, 4294967295.0) && seed->to_double() == std::floor(seed->to_double());
    // Negative zero is whole and within the range.
    if (!ok) out.push_back(p + ".seed: expected a uint32");
  }
  // The recipe is written out again in compact form and that text is measured, so spaces and line
  // breaks in the JSON the caller received do not count towards the limit.
  if (json::to_compact_string(v).size() > kRecipeLimit)
    out.push_back(p + ": recipe exceeds 49152 bytes");
  // Typed reading starts only from a recipe with no recorded problems. The reader stops at its
  // first error, so running it earlier would add nothing to the list.
  if (!out.empty()) return std::unexpected(std::move(out));
  auto typed = read_recipe_v2(v);
  if (!typed) return std::unexpected(Problems{p + ": " + typed.error()});
  return std::move(*typed);
}

// Expects a recipe that was already read into typed form. An empty result means the recipe fits
// the operation; otherwise the list holds all mismatches found.
Problems check_recipe_operation(const EngineRecipeV2& r, const EngineDescriptorV2& d) {
  const std::string p = "recipe";
  const std::string op_text(wire_text(r.operation));
  const EngineOperationV2* op = find_operation_by_id(d, r.operation);
  // Returns at once because each later check reads from op, which is null here.
  if (!op) return {p + ".operation: engine does not declare " + op_text};
  Problems out;
  if (std::find(op->profile_ids.begin(), op->profile_ids.end(), r.profile_id) == op->profile_ids.end())
    out.push_back(p + ".profileId: not declared for " + op_text);
  // A missing prompt claim in the descriptor means the operation takes no prompt, so the three
  // checks cover an unwanted, a missing and an oversized prompt in turn. Size is in bytes.
  if (!op->prompt && r.prompt) out.push_back(p + ".prompt: operation takes no prompt");
  if (op->prompt && op->prompt->required && !r.prompt)
    out.push_back(p + ".prompt: operation requires a prompt");
  if (op->prompt && r.prompt && r.prompt->size() > op->prompt->max_bytes)
    out.push_back(p + ".prompt: exceeds the declared limit");
  if (!op->lyrics && r.lyrics) out.push_back(p + ".lyrics: operation takes no lyrics");
  if (op->lyrics && r.lyrics && r.lyrics->size() > op->lyrics->max_bytes)
    out.push_back(p + ".lyrics: exceeds the declared limit");
  if (!op->duration && r.target_duration_sec)
    out.push_back(p + ".targetDurationSec: operation takes no target duration");
  // Both declared limits are inclusive: with a range of 10 to 240 seconds, 240 passes and 241 is
  // reported.
  if (op->duration && r.target_duration_sec &&
      (*r.target_duration_sec < op->duration->min_sec || *r.target_duration_sec > op->duration->max_sec))
    out.push_back(p + ".targetDurationSec: outside the declared range");
  // Holds the accepted roles seen so far. The loop below uses it to find duplicates, and the loop
  // after that to find required roles nobody supplied, so the two must stay in this order.
  std::set<EngineInputRoleV2> used;
  for (std::size_t i = 0; i < r.inputs.size(); ++i) {
    const auto& in = r.inputs[i];
    std::string ip = p + ".inputs[" + std::to_string(i) + "]";
    const EngineOperationInputV2* claim = nullptr;
    for (const auto& c : op->inputs)
      if (c.role == in.role) claim = &c;
    if (!claim) {
      out.push_back(ip + ".role: operation does not accept " + std::string(wire_text(in.role)));
      continue;
    }
    if (!used.insert(in.role).second) out.push_back(ip + ".role: duplicate role");
    // For a range on a single input only zero matters. Larger values of max_ranges act as a count
    // limit on regions further down.
    if (in.range && claim->max_ranges == 0) out.push_back(ip + ".range: operation does not accept ranges");
  }
  for (const auto& c : op->inputs)
    if (c.required && !used.count(c.role))
      out.push_back(p + ".inputs: missing required " + std::string(wire_text(c.role)) + " input");
  // The number of regions allowed comes from the source input's claim. If the operation declares
  // no source input the allowance stays 0, and a recipe with even one region is refused. With a
  // claim of 2, a third region triggers the message.
  std::uint32_t allowance = 0;
  for (const auto& c : op->inputs)
    if (c.role == EngineInputRoleV2::Source) allowance = c.max_ranges;
  std::size_t regions = r.regions ? r.regions->size() : 0;
  if (regions > allowance)
    out.push_back(p + ".regions: operation accepts at most " + std::to_string(allowance) + " regions");
  if (r.advanced) {
    for (const auto& [id, value] : *r.advanced) {
      const EngineAdvancedControlV2* control = nullptr;
      for (const auto& c : op->advanced_controls)
        if (engine_control_key(c) == id) control = &c;
      std::string ap = p + ".advanced." + id;
      if (!control) {
        out.push_back(ap + ": engine does not declare this control");
        continue;
      }
      // Stays empty when the value fits, so a control yields at most one message from the switch.
      std::optional<std::string> reason;
      switch (control->kind) {
        case EngineControlKindV2::Boolean:
          if (!std::holds_alternative<bool>(value)) reason = "expected a boolean";
          break;
        case EngineControlKindV2::Number:
        case EngineControlKindV2::Integer: {
          // std::get throws if the record is not the numeric one, so kind and record must agree;
          // read_advanced_control sets them together.
          const auto& n = std::get<EngineNumericControlV2>(control->record);
          const double* x = std::get_if<double>(&value);
          if (!x || !std::isfinite(*x) || *x < n.min || *x > n.max) {
            reason = "expected " + json::js_number_to_string(n.min) + " through " +
                     json::js_number_to_string(n.max);
          } else if (control->kind == EngineControlKindV2::Integer && *x != std::floor(*x)) {
            // Reached only when the value is already in range: for an integer control from 1 to 8,
            // 2.5 ends up here, while 9.5 gets the range message.
            reason = "expected an integer";
          }
          break;
        }
        case EngineControlKindV2::Enum: {
          const auto& e = std::get<EngineEnumControlV2>(control->record);
          const std::string* s = std::get_if<std::string>(&value);
          // The match is exact, including letter case.
          if (!s || std::find(e.values.begin(), e.values.end(), *s) == e.values.end())
            reason = "expected one of the declared values";
          break;
        }
      }
      if (reason) out.push_back(ap + ": " + *reason);
    }
  }
  // Only the common controls actually set in the recipe are compared, so a present but empty
  // common object passes.
  if (r.common)
    for (auto c : present_common_controls(*r.common))
      if (std::find(op->common_controls.begin(), op->common_controls.end(), c) ==
          op->common_controls.end())
        out.push_back(p + ".common." + std::string(wire_text(c)) + ": engine does not honor this control");
  if (r.adapters) {
    if (op->adapters && r.adapters->size() > op->adapters->max_active)
      out.push_back(p + ".adapters: operation accepts at most " + std::to_string(op->adapters->max_active));
    if (!op->adapters && !r.adapters->empty()) out.push_back(p + ".adapters: operation takes no adapters");
  }
  // A seed is refused rather than ignored when the operation's seed mode is none.
  if (r.seed && op->seed == EngineSeedModeV2::None)
    out.push_back(p + ".seed: operation defines no seed semantics");
  return out;
}

}  // namespace vorel::engine_api
