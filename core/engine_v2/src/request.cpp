/*
 * Takes a generation request from raw JSON to a validated engine recipe. check_request_for_v2
 * tests the JSON's shape, normalize_v2_request narrows the typed request to what the descriptor's
 * generate operation supports, and build_v2_recipe writes the recipe and has it validated against
 * the same descriptor. Each step stops at its first problem and returns it as text, so the order
 * of the checks decides which message a user sees. engine_value_text stands apart and renders a
 * JSON value as compact text.
 */
#include "vorel/engine_v2/request.hpp"

#include <algorithm>
#include <cmath>
#include <random>

#include "vorel/engine_api/v2_checks.hpp"
#include "vorel/json/ecma.hpp"
#include "vorel/json/json.hpp"

namespace vorel::engine_v2 {

namespace {

using json::Value;
using engine_api::EngineCommonControlV2;
using engine_api::EngineControlKindV2;

// Arrays count as objects, as with typeof in JavaScript. A request of [] therefore passes here and
// fails later with "prompt is required".
bool object_test(const Value* v) { return v && (v->is_object() || v->is_array()); }

// Writes a limit for an error message without a needless fraction, so 5.0 reads "5" and 0.5 goes
// through the JavaScript number format. Below 1e21 the text has at most 21 digits and a sign,
// which fits the buffer.
std::string bound_text(double x) {
  if (std::isfinite(x) && x == std::floor(x) && std::fabs(x) < 1e21) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.0f", x);
    return buf;
  }
  return json::js_number_to_string(x);
}

// Draws from the full uint32 range. Each thread has its own generator, so no lock is needed.
std::uint32_t fresh_seed() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return std::uniform_int_distribution<std::uint32_t>()(gen);
}

bool has(const std::vector<EngineCommonControlV2>& v, EngineCommonControlV2 c) {
  return std::find(v.begin(), v.end(), c) != v.end();
}

}  // namespace

// Passes the string's own length as the limit, so this tests form only and callers check length
// themselves. An empty string gets a limit of 1 and is still refused.
bool is_control_id(std::string_view s) {
  json::Value v{std::string(s)};
  return engine_api::is_bounded_identifier(&v, s.size() ? s.size() : 1);
}

// Checks the fields that do not depend on the v2 protocol. Returns nothing when the request
// passes, otherwise the message for the first bad field.
std::optional<std::string> check_request_basics(const Value& v) {
  if (!object_test(&v)) return "request must be an object";
  const Value* prompt = v.find("prompt");
  // Trimming follows JavaScript's idea of white space, so a prompt made only of U+3000 and U+FEFF
  // counts as empty.
  if (!prompt || !prompt->is_string() || json::js_trim(prompt->as_string()).empty())
    return "prompt is required";
  // This limit counts bytes, unlike the preset limit below, which counts JavaScript string length.
  // A prompt in a non-Latin script reaches it with fewer characters.
  if (prompt->as_string().size() > 16384) return "prompt is too long";
  const Value* d = v.find("durationSec");
  if (!d || !d->is_number() || !std::isfinite(d->to_double()) || d->to_double() < 1 ||
      d->to_double() > 3600)
    return "durationSec must be 1 through 3600";
  const Value* preset = v.find("preset");
  if (!preset || !preset->is_string() || json::js_string_length(preset->as_string()) > 64)
    return "preset must be a short string";
  if (const Value* seed = v.find("seed")) {
    // The -1 only gives x a value when seed is not a number. A seed that is present but null is
    // refused, not treated as absent; 1.5 fails the floor test, and 4294967295 is the largest
    // uint32.
    double x = seed->is_number() ? seed->to_double() : -1;
    if (!seed->is_number() || !std::isfinite(x) || x != std::floor(x) || x < 0 || x > 4294967295.0)
      return "seed must be a uint32";
  }
  if (const Value* config = v.find("config"); config && !object_test(config))
    return "config must be an object";
  return std::nullopt;
}

// Adds the v2 rules on top of the basic ones. Config members are checked in the order they are
// stored, so {"steps":1,"bpm":"x"} complains about steps, while the reverse order complains about
// bpm.
std::optional<std::string> check_request_for_v2(const Value& v) {
  if (auto r = check_request_basics(v)) return r;
  // The basic checks have already shown that preset is present and a string, so the pointer is
  // used without a test.
  if (!is_control_id(v.find("preset")->as_string())) return "preset must be a resolved profile id";
  if (const Value* config = v.find("config")) {
    if (config->is_array()) {
      // An empty array holds no settings and passes; otherwise its first element is reported as if
      // index 0 were a control name.
      if (!config->as_array().empty()) return "config.0 is not a v2 engine control";
    } else {
      for (const auto& m : config->as_object()) {
        const Value& x = m.value;
        if (m.key == "bpm") {
          if (!x.is_number()) return "config.bpm must be a number";
        } else if (m.key == "keyscale" || m.key == "timeSignature" || m.key == "negativePrompt") {
          if (!x.is_string()) return "config." + m.key + " must be a string";
        } else if (m.key == "advanced") {
          if (!x.is_object()) return "config.advanced must be an object";
          // Limits how many controls one request can carry; each id and each string value has its
          // own limit below.
          if (x.as_object().size() > 32) return "config.advanced has too many controls";
          for (const auto& a : x.as_object()) {
            if (!is_control_id(a.key) || json::js_string_length(a.key) > 64)
              return "config.advanced." + a.key + " is not a control id";
            const Value& y = a.value;
            // Null, arrays, objects and non-finite numbers match none of these and are refused.
            // Whether a value suits its control is decided later, in validate_advanced_values.
            bool ok = y.is_bool() || (y.is_number() && std::isfinite(y.to_double())) ||
                      (y.is_string() && json::js_string_length(y.as_string()) <= 128);
            if (!ok) return "config.advanced." + a.key + " must be a boolean, number, or short string";
          }
        } else {
          return "config." + m.key + " is not a v2 engine control";
        }
      }
    }
  }
  if (const Value* lyrics = v.find("lyrics"); lyrics && !lyrics->is_string())
    return "lyrics must be a string";
  return std::nullopt;
}

// Turns a missing operation into an error, so callers can dereference the pointer after testing
// only the result.
std::expected<const engine_api::EngineOperationV2*, std::string> require_generate_operation(
    const EngineDescriptorV2& d) {
  const auto* op = engine_api::find_operation_by_id(d, engine_api::EngineOperationIdV2::Generate);
  if (!op) return std::unexpected(std::string("this engine does not declare music.generate"));
  return op;
}

// Walks the controls the engine declares, not the values that were sent. A value for an undeclared
// id is therefore dropped without an error, and a declared control with no value is left out, not
// filled with its default. With several bad values, the first in the engine's declaration order is
// reported.
std::expected<std::optional<std::map<std::string, contract::AdvancedValue>>, std::string>
validate_advanced_values(const std::optional<std::map<std::string, contract::AdvancedValue>>& values,
                         const std::vector<engine_api::EngineAdvancedControlV2>& controls) {
  std::map<std::string, contract::AdvancedValue> out;
  if (values) {
    for (const auto& c : controls) {
      const auto& id = engine_api::engine_control_key(c);
      auto it = values->find(id);
      if (it == values->end()) continue;
      const auto& value = it->second;
      std::optional<std::string> reason;
      switch (c.kind) {
        case EngineControlKindV2::Boolean:
          if (!std::holds_alternative<bool>(value)) reason = "must be on or off";
          break;
        // Both kinds share one numeric record with inclusive bounds. Finiteness is tested first,
        // then wholeness, then range, so 2.5 for an integer from 0 to 9 is reported as not whole.
        case EngineControlKindV2::Number:
        case EngineControlKindV2::Integer: {
          const auto& n = std::get<engine_api::EngineNumericControlV2>(c.record);
          const double* x = std::get_if<double>(&value);
          if (!x || !std::isfinite(*x)) {
            reason = "must be a number";
          } else if (c.kind == EngineControlKindV2::Integer && *x != std::floor(*x)) {
            reason = "must be a whole number";
          } else if (*x < n.min || *x > n.max) {
            reason = "must be " + bound_text(n.min) + " through " + bound_text(n.max);
          }
          break;
        }
        case EngineControlKindV2::Enum: {
          const auto& e = std::get<engine_api::EngineEnumControlV2>(c.record);
          const std::string* s = std::get_if<std::string>(&value);
          // The match is exact, including case.
          if (!s || std::find(e.values.begin(), e.values.end(), *s) == e.values.end()) {
            std::string joined;
            for (std::size_t i = 0; i < e.values.size(); ++i) joined += (i ? ", " : "") + e.values[i];
            reason = "must be one of " + joined;
          }
          break;
        }
      }
      // The message leads with the control's label, not its id, as in "Width: must be 0 through
      // 1".
      if (reason) return std::unexpected(engine_api::engine_control_label(c) + ": " + *reason);
      out[id] = value;
    }
  }
  // An empty result becomes an empty optional, so callers can tell "nothing to send" from a map
  // with no entries.
  if (out.empty()) return std::optional<std::map<std::string, contract::AdvancedValue>>();
  return std::optional(std::move(out));
}

// Fits a request to the engine's generate operation. Styles and lyrics the engine can't take are
// refused with a message, while unsupported common controls and unknown advanced values are
// dropped silently. The result is built from new, so a field not copied below does not reach the
// recipe.
std::expected<GenerateRequest, std::string> normalize_v2_request(const GenerateRequest& request,
                                                                 const EngineDescriptorV2& d) {
  auto op_r = require_generate_operation(d);
  if (!op_r) return std::unexpected(op_r.error());
  const auto& op = **op_r;
  if (request.config && request.config->adapter && !request.config->adapter->empty())
    return std::unexpected(std::string("this engine does not support styles — clear the style and try again"));
  if (request.lyrics && !op.lyrics)
    return std::unexpected(std::string("this engine does not support lyrics — clear the lyrics and try again"));
  if (op.profile_ids.empty()) return std::unexpected(std::string("this engine declares no usable profile"));
  // An unknown or empty preset falls back to the first declared profile: with "fast" and "slow"
  // declared, "nope" becomes "fast".
  std::string profile = op.profile_ids.front();
  if (!request.preset.empty() &&
      std::find(op.profile_ids.begin(), op.profile_ids.end(), request.preset) != op.profile_ids.end())
    profile = request.preset;
  if (profile.empty()) return std::unexpected(std::string("this engine declares no usable profile"));
  contract::GenerateConfig settings;
  // Records whether a setting survived, so that config is set only when it has content.
  bool any = false;
  if (request.config) {
    const auto& c = *request.config;
    // A setting is kept only if the operation lists that control and the request carries a value;
    // the same holds for the three below.
    if (has(op.common_controls, EngineCommonControlV2::NegativePrompt) && c.negative_prompt) {
      settings.negative_prompt = c.negative_prompt;
      any = true;
    }
    if (has(op.common_controls, EngineCommonControlV2::Bpm) && c.bpm) {
      settings.bpm = c.bpm;
      any = true;
    }
    if (has(op.common_controls, EngineCommonControlV2::Keyscale) && c.keyscale) {
      settings.keyscale = c.keyscale;
      any = true;
    }
    if (has(op.common_controls, EngineCommonControlV2::TimeSignature) && c.time_signature) {
      settings.time_signature = c.time_signature;
      any = true;
    }
  }
  auto advanced = validate_advanced_values(
      request.config ? request.config->advanced : std::nullopt, op.advanced_controls);
  if (!advanced) return std::unexpected(advanced.error());
  if (*advanced) {
    settings.advanced = std::move(*advanced);
    any = true;
  }
  std::optional<std::uint32_t> seed;
  // An engine that takes seeds gets the user's value or a fresh one, stored in the result so that
  // the recipe carries the seed actually chosen. For other engines a given seed is dropped.
  if (op.seed == engine_api::EngineSeedModeV2::Uint32) seed = request.seed ? *request.seed : fresh_seed();
  // Both ends are allowed. This narrows the general range of 1 to 3600 seconds to the engine's
  // own.
  if (op.duration && (request.duration_sec < op.duration->min_sec ||
                      request.duration_sec > op.duration->max_sec))
    return std::unexpected("this engine renders " + bound_text(op.duration->min_sec) + " through " +
                           bound_text(op.duration->max_sec) + " seconds — adjust the length");
  GenerateRequest out;
  out.prompt = request.prompt;
  out.duration_sec = request.duration_sec;
  out.preset = profile;
  out.seed = seed;
  // Lyrics the operation claims go on to the engine; dropping them would
  // lose the user's words without a sign.
  if (op.lyrics && request.lyrics && !request.lyrics->empty()) out.lyrics = request.lyrics;
  if (any) out.config = std::move(settings);
  return out;
}

// Expects the output of normalize_v2_request: the preset is written as the profile id as it
// stands, with no fallback. Optional parts are left out when they have no content, not written as
// null.
std::expected<engine_api::EngineRecipeV2, std::string> build_v2_recipe(
    const GenerateRequest& request, const RecipeContextV2& ctx) {
  auto op_r = require_generate_operation(ctx.descriptor);
  if (!op_r) return std::unexpected(op_r.error());
  const auto& op = **op_r;
  json::Object o;
  o.push_back("protocolVersion", 2);
  o.push_back("operation", "music.generate");
  o.push_back("providerId", ctx.provider_id);
  o.push_back("pluginVersion", ctx.plugin_version);
  o.push_back("descriptorHash", ctx.descriptor_hash);
  o.push_back("profileId", request.preset);
  o.push_back("prompt", request.prompt);
  if (op.lyrics && request.lyrics && !request.lyrics->empty()) o.push_back("lyrics", *request.lyrics);
  o.push_back("inputs", json::Array{});
  // Written only when the operation declares a duration range; otherwise the recipe has no length.
  if (op.duration) o.push_back("targetDurationSec", json::Value::from_f64(request.duration_sec));
  if (request.config) {
    const auto& c = *request.config;
    json::Object common;
    if (c.negative_prompt) common.push_back("negativePrompt", *c.negative_prompt);
    if (c.bpm) common.push_back("bpm", json::Value::from_f64(*c.bpm));
    if (c.keyscale) common.push_back("keyscale", *c.keyscale);
    if (c.time_signature) common.push_back("timeSignature", *c.time_signature);
    if (!common.empty()) o.push_back("common", std::move(common));
    if (c.advanced && !c.advanced->empty()) {
      json::Object adv;
      for (const auto& [k, v] : *c.advanced) adv.push_back(k, contract::write_advanced_value(v));
      o.push_back("advanced", std::move(adv));
    }
  }
  if (request.seed && op.seed == engine_api::EngineSeedModeV2::Uint32)
    o.push_back("seed", static_cast<std::uint64_t>(*request.seed));
  // The first check sees the recipe alone; the second compares it with the descriptor. A 21-byte
  // lyric against a declared limit of 20 is caught by the second.
  auto recipe = engine_api::validate_recipe_json(json::Value(std::move(o)));
  if (!recipe)
    return std::unexpected("engine recipe rejected: " +
                           (recipe.error().empty() ? std::string("undefined") : recipe.error().front()));
  auto fit = engine_api::check_recipe_operation(*recipe, ctx.descriptor);
  // Here a non-empty list means failure, and its first entry becomes the message.
  if (!fit.empty()) return std::unexpected("engine recipe rejected: " + fit.front());
  return std::move(*recipe);
}

namespace {
// Recurses through arrays and objects by hand so that numbers at each depth get the same
// treatment; the remaining kinds go to the JSON writer.
void write_value_text(std::string& out, const Value& v) {
  switch (v.kind()) {
    case json::Kind::F64: {
      double x = v.as_f64();
      // Whole numbers below 1e15 lose their fraction, so 2.0 becomes 2. From 1e15 up, and for
      // values such as 0.5, the JSON writer chooses the form.
      if (x == std::floor(x) && std::fabs(x) < 1e15) {
        char buf[64];
        // Minus zero equals 0, so it is replaced by plain zero; "%.0f" would otherwise print "-0".
        std::snprintf(buf, sizeof buf, "%.0f", x == 0 ? 0.0 : x);
        out += buf;
      } else {
        json::write_compact(out, v);
      }
      return;
    }
    case json::Kind::Array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.as_array()) {
        if (!first) out += ',';
        first = false;
        write_value_text(out, e);
      }
      out += ']';
      return;
    }
    case json::Kind::Object: {
      out += '{';
      bool first = true;
      for (const auto& m : v.as_object()) {
        if (!first) out += ',';
        first = false;
        json::write_string(out, m.key);
        out += ':';
        write_value_text(out, m.value);
      }
      out += '}';
      return;
    }
    default:
      json::write_compact(out, v);
  }
}
}  // namespace

// Members keep their stored order and no spaces are added, so two objects that differ only in
// member order give different texts.
std::string engine_value_text(const Value& v) {
  std::string out;
  write_value_text(out, v);
  return out;
}

}  // namespace vorel::engine_v2
