/*
 * Turns the engine's /props response into checked settings and derives from them what callers may
 * choose. fetch_ace_props vets the HTTP response and hands the JSON to parse_ace_props, which
 * stops at the first broken rule and names its path. The resulting AceServerProps feeds
 * ace_profiles_from_props and ace_capabilities_from_props, which do no validation of their own and
 * rely on that check.
 */
#include "vorel/engine_ace/props.hpp"

#include <cmath>
#include <set>

#include "vorel/json/ecma.hpp"
#include "vorel/json/json.hpp"
#include "vorel/json/utf8.hpp"
#include "vorel/sidecar/transport.hpp"

namespace vorel::engine_ace {

using json::Value;
using Fail = std::unexpected<std::string>;

namespace {

std::string invalid(std::string_view path) { return std::string(path) + " is invalid"; }

std::expected<const json::Object*, std::string> object_rule(const Value& parent, std::string_view key,
                                                            std::string_view path) {
  const Value* v = parent.find(key);
  if (!v || !v->is_object()) return Fail(std::string(path) + " is not an object");
  return &v->as_object();
}

// Accepts non-empty text without surrounding white space. The limit counts bytes of UTF-8, not
// characters.
bool text_ok(const Value& v, std::size_t limit) {
  if (!v.is_string()) return false;
  const auto& s = v.as_string();
  return !s.empty() && json::js_trim(s).size() == s.size() && s.size() <= limit;
}

// Reads at most 64 distinct names. The key must be present even when non_empty is false; that flag
// only decides whether an empty array is allowed.
std::expected<std::vector<std::string>, std::string> list_rule(const Value* v, std::string_view path,
                                                               bool non_empty) {
  if (!v || !v->is_array() || v->as_array().size() > 64 || (non_empty && v->as_array().empty()))
    return Fail(invalid(path));
  std::vector<std::string> out;
  std::set<std::string> seen;
  bool dup = false;
  const auto& a = v->as_array();
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!text_ok(a[i], 512)) return Fail(invalid(std::string(path) + "[" + std::to_string(i) + "]"));
    if (!seen.insert(a[i].as_string()).second) dup = true;
    out.push_back(a[i].as_string());
  }
  // Reported after the loop, so an invalid entry anywhere in the list takes precedence over a
  // duplicate.
  if (dup) return Fail(std::string(path) + " has duplicates");
  return out;
}

// A missing key and an empty string both come back as empty text, which callers treat as "no
// default given". A null or any other non-string value is an error.
std::expected<std::string, std::string> optional_text(const Value* v, std::string_view path) {
  if (!v || (v->is_string() && v->as_string().empty())) return std::string();
  if (!text_ok(*v, 512)) return Fail(invalid(path));
  return v->as_string();
}

std::expected<double, std::string> number_rule(const Value* v, std::string_view path, double lo, double hi) {
  if (!v || !v->is_number()) return Fail(invalid(path));
  double x = v->to_double();
  // Both bounds are inclusive. The finite test is needed because NaN would pass both comparisons.
  if (!std::isfinite(x) || x < lo || x > hi) return Fail(invalid(path));
  return x;
}

// A missing preset is a valid result and returns an empty optional; a preset that is present must
// have all three numbers in range.
std::expected<std::optional<PresetNumbers>, std::string> preset_rule(const json::Object& presets,
                                                                     std::string_view key) {
  const Value* v = presets.find(key);
  if (!v) return std::nullopt;
  std::string path = "presets." + std::string(key);
  if (!v->is_object()) return Fail(path + " is not an object");
  PresetNumbers p;
  auto steps = number_rule(v->find("inference_steps"), path + ".inference_steps", 1, 1000);
  if (!steps) return Fail(steps.error());
  // Steps must be whole: 8 passes, 8.5 is refused although it lies in range.
  if (*steps != std::floor(*steps)) return Fail(invalid(path + ".inference_steps"));
  auto g = number_rule(v->find("guidance_scale"), path + ".guidance_scale", 0, 100);
  if (!g) return Fail(g.error());
  auto s = number_rule(v->find("shift"), path + ".shift", 0, 100);
  if (!s) return Fail(s.error());
  p.inference_steps = *steps;
  p.guidance_scale = *g;
  p.shift = *s;
  return p;
}

bool contains(const std::vector<std::string>& list, const std::string& s) {
  for (const auto& x : list)
    if (x == s) return true;
  return false;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

}  // namespace

std::expected<AceServerProps, std::string> fetch_ace_props(const sidecar::SidecarResponse& r) {
  if (!r.is_success()) return Fail("engine /props returned HTTP " + std::to_string(r.status));
  std::string ctype = ascii_lower(r.header("content-type").value_or(""));
  // A prefix test, so "application/json; charset=utf-8" passes too.
  if (!ctype.starts_with("application/json")) return Fail("engine /props did not return JSON");
  const std::string too_large = "engine /props response is too large";
  if (auto len = r.header("content-length")) {
    if (len->empty()) return Fail(too_large);
    std::uint64_t n = 0;
    for (char ch : *len) {
      if (ch < '0' || ch > '9') return Fail(too_large);
      // Stops before n * 10 + 9 could overflow; a wrapped value might otherwise slip under the
      // cap.
      if (n > (UINT64_MAX - 9) / 10) return Fail(too_large);
      n = n * 10 + static_cast<std::uint64_t>(ch - '0');
    }
    if (n > kPropsCap) return Fail(too_large);
  }
  // The header may be missing or differ from the body, so the actual size is checked as well.
  if (r.body.size() > kPropsCap) return Fail(too_large);
  if (!json::is_valid_utf8(r.body)) return Fail("engine /props response is not valid UTF-8");
  std::string_view text = r.body;
  // Drops a UTF-8 byte order mark before the text reaches the parser.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  auto v = json::parse(text);
  if (!v) return Fail("engine /props response is not valid JSON");
  return parse_ace_props(*v);
}

std::expected<AceServerProps, std::string> parse_ace_props(const Value& v) {
  if (!v.is_object()) return Fail("engine props is not an object");
  AceServerProps p;
  auto models = object_rule(v, "models", "models");
  if (!models) return Fail(models.error());
  const json::Object& m = **models;
  auto lm = list_rule(m.find("lm"), "models.lm", true);
  if (!lm) return Fail(lm.error());
  auto dit = list_rule(m.find("dit"), "models.dit", true);
  if (!dit) return Fail(dit.error());
  // The embedding and vae lists are required and checked but not kept.
  if (auto e = list_rule(m.find("embedding"), "models.embedding", true); !e) return Fail(e.error());
  if (auto e = list_rule(m.find("vae"), "models.vae", true); !e) return Fail(e.error());
  auto adapters = list_rule(v.find("adapters"), "adapters", false);
  if (!adapters) return Fail(adapters.error());
  p.lm_models = std::move(*lm);
  p.synth_models = std::move(*dit);
  p.adapters = std::move(*adapters);
  auto defaults = object_rule(v, "default", "default");
  if (!defaults) return Fail(defaults.error());
  const json::Object& d = **defaults;
  auto dlm = optional_text(d.find("lm_model"), "default.lm_model");
  if (!dlm) return Fail(dlm.error());
  // front() is valid here because list_rule refused an empty model list above.
  p.default_lm_model = dlm->empty() ? p.lm_models.front() : *dlm;
  auto dsynth = optional_text(d.find("synth_model"), "default.synth_model");
  if (!dsynth) return Fail(dsynth.error());
  p.default_synth_model = dsynth->empty() ? p.synth_models.front() : *dsynth;
  auto dadapter = optional_text(d.find("adapter"), "default.adapter");
  if (!dadapter) return Fail(dadapter.error());
  p.default_adapter = *dadapter;
  // Catches a default the engine names but does not list. A fallback to the first entry always
  // passes.
  if (!contains(p.lm_models, p.default_lm_model)) return Fail("default.lm_model is not installed");
  if (!contains(p.synth_models, p.default_synth_model)) return Fail("default.synth_model is not installed");
  // Unlike the models, an empty adapter stays empty and has no fallback, so there is nothing to
  // look up.
  if (!p.default_adapter.empty() && !contains(p.adapters, p.default_adapter))
    return Fail("default.adapter is not installed");
  auto presets = object_rule(v, "presets", "presets");
  if (!presets) return Fail(presets.error());
  const Value* version = v.find("version");
  if (!version || !text_ok(*version, 128)) return Fail(invalid("version"));
  p.version = version->as_string();
  auto temp = number_rule(d.find("lm_temperature"), "default.lm_temperature", 0, 10);
  if (!temp) return Fail(temp.error());
  p.lm_temperature = *temp;
  const Value* solver = d.find("solver");
  // The solver reader is called only for a string; a missing or non-string value becomes a
  // placeholder error, which ends in the same message.
  auto s = solver && solver->is_string() ? contract::read_engine_solver(*solver)
                                         : std::expected<contract::EngineSolver, json::Error>(std::unexpected(json::Error{}));
  if (!s) return Fail(invalid("default.solver"));
  p.solver = *s;
  const Value* ts = d.find("timesignature");
  if (!ts || !ts->is_string()) return Fail(invalid("default.timesignature"));
  const auto& t = ts->as_string();
  // Empty is allowed and kept as empty, whereas a missing key is an error.
  if (!(t.empty() || t == "2" || t == "3" || t == "4" || t == "6")) return Fail(invalid("default.timesignature"));
  p.default_time_signature = t;
  const Value* cot = d.find("use_cot_caption");
  if (!cot || !cot->is_bool()) return Fail(invalid("default.use_cot_caption"));
  p.use_cot_caption = cot->as_bool();
  auto scale = number_rule(d.find("adapter_scale"), "default.adapter_scale", -100, 100);
  if (!scale) return Fail(scale.error());
  p.adapter_scale = *scale;
  // The presets object itself is required, but either entry in it may be absent.
  auto turbo = preset_rule(**presets, "turbo");
  if (!turbo) return Fail(turbo.error());
  auto sft = preset_rule(**presets, "sft");
  if (!sft) return Fail(sft.error());
  p.turbo = *turbo;
  p.sft = *sft;
  return p;
}

// Finds word as a whole token bounded by '-', '.', '_' or an end of the name. In "my-turbo_v1" the
// match at 3 has '-' before and '_' after, so it counts; "turbocharged" fails because 'c' follows.
// Only the name is lowered, so word must be given in lower case.
bool has_name_token(std::string_view name, std::string_view word) {
  std::string lower = json::js_to_lower_case(name);
  auto sep = [](char c) { return c == '-' || c == '.' || c == '_'; };
  // Steps on by one after a failed match, since a later occurrence may still be a whole token.
  for (std::size_t at = lower.find(word); at != std::string::npos; at = lower.find(word, at + 1)) {
    bool before = at == 0 || sep(lower[at - 1]);
    std::size_t after = at + word.size();
    bool behind = after == lower.size() || sep(lower[after]);
    if (before && behind) return true;
  }
  return false;
}

std::vector<contract::EngineProfileView> ace_profiles_from_props(const AceServerProps& p) {
  std::vector<contract::EngineProfileView> out;
  // Each profile below is labelled "euler", so an engine with another default solver offers none.
  if (p.solver != contract::EngineSolver::Euler) return out;
  std::optional<std::string> turbo, xl, sft;
  for (const auto& m : p.synth_models) {
    bool t = has_name_token(m, "turbo"), x = has_name_token(m, "xl"), s = has_name_token(m, "sft");
    // The first model in the engine's order wins. A name with the xl token is kept out of the
    // plain turbo and sft slots, so an xl sft model gives no profile.
    if (!turbo && t && !x) turbo = m;
    if (!xl && t && x) xl = m;
    if (!sft && s && !x) sft = m;
  }
  auto make = [](std::string id, std::string name, std::string kind, std::string model,
                 contract::ProfileRange steps, contract::ProfileRange guidance, double shift) {
    contract::EngineProfileView v;
    v.id = std::move(id);
    v.name = std::move(name);
    v.kind = std::move(kind);
    v.synth_model = std::move(model);
    v.steps = steps;
    v.guidance = guidance;
    v.shift = shift;
    v.solver = "euler";
    return v;
  };
  // The preset must match exactly. With a shift of 2.5 all turbo profiles disappear, XL included,
  // and if no SFT profile qualifies either, engine_info reports kNoTurboProfile.
  bool turbo_ok = p.turbo && p.turbo->guidance_scale == 1 && p.turbo->inference_steps == 8 && p.turbo->shift == 3;
  if (turbo_ok) {
    if (turbo) {
      out.push_back(make("turbo-validated", "Turbo / 8", "validated", *turbo, {8, 8, 8}, {1, 1, 1}, 3));
      out.push_back(make("turbo-expert", "Turbo experiment", "expert", *turbo, {8, 1, 20}, {1, 1, 1}, 3));
    }
    if (xl) out.push_back(make("xl-turbo-experiment", "XL Turbo / 8 experiment", "expert", *xl, {8, 8, 8}, {1, 1, 1}, 3));
  }
  bool sft_ok = p.sft && p.sft->guidance_scale == 1 && p.sft->inference_steps == 50 && p.sft->shift == 1;
  if (sft_ok && sft)
    out.push_back(make("sft-experiment", "SFT / 50 experiment", "expert", *sft, {50, 50, 50}, {1, 1, 7}, 1));
  return out;
}

contract::EngineCapabilitiesView ace_capabilities_from_props(const AceServerProps& p) {
  contract::EngineCapabilitiesView c;
  c.version = p.version;
  c.lm_models = p.lm_models;
  c.synth_models = p.synth_models;
  c.adapters = p.adapters;
  // A fixed list, not read from the props; the engine's default solver only affects the profiles.
  c.solvers = {"euler", "sde", "dpm3m", "stork4"};
  c.default_lm_model = p.default_lm_model;
  c.default_synth_model = p.default_synth_model;
  c.default_temperature = p.lm_temperature;
  return c;
}

}  // namespace vorel::engine_ace
