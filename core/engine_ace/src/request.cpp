/*
 * Validates generation requests, fills them in and compares them. A caller's request first passes
 * a shape check on its JSON form, then resolve_ace_request completes it from the server props, the
 * matching profile and the seed source, and the result must pass a stricter canonical check that
 * starts by repeating the shape check. The comparison half splits a request into synthesis
 * settings and a remaining LM blueprint, so that a candidate can be shown to differ from a control
 * in synthesis alone. Checks return an error text on failure and an empty optional on success, so
 * a true result means refusal.
 */
#include "vorel/engine_ace/request.hpp"

#include <cmath>
#include <random>

#include "vorel/json/ecma.hpp"
#include "vorel/json/json.hpp"

namespace vorel::engine_ace {

using contract::EngineSolver;
using contract::GenerateConfig;
using contract::GenerateRequest;
using json::Value;
using Fail = std::unexpected<std::string>;

// The generator is thread_local, so threads draw without a lock and without sharing state. A
// 32-bit draw fits a double exactly, which lets it pass the whole-number and range test in
// resolve_ace_request.
double ThreadSeedSource::next_seed() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<double>(static_cast<std::uint32_t>(gen()));
}

namespace {

// A null pointer fails, so the result of find() can be passed straight in and an absent required
// field is refused. Both bounds are inclusive.
bool finite_number(const Value* v, double lo, double hi) {
  if (!v || !v->is_number()) return false;
  double x = v->to_double();
  return std::isfinite(x) && x >= lo && x <= hi;
}
// finite_number must run first: it rules out a null pointer and a non-number before v is
// dereferenced again. With bounds 1 to 1000, 8 passes, while 8.5 fails because its floor is 8.
bool whole_number(const Value* v, double lo, double hi) {
  return finite_number(v, lo, hi) && v->to_double() == std::floor(v->to_double());
}
// The limit counts bytes rather than characters, so text with multi-byte characters reaches it
// sooner.
bool string_max(const Value* v, std::size_t n) { return v && v->is_string() && v->as_string().size() <= n; }
// Accepts an absent field and an explicit null alike, unlike the opt helper below, whose rules
// refuse null.
bool null_or_string_max(const Value* v, std::size_t n) { return !v || v->is_null() || string_max(v, n); }

std::string num(double x) { return json::js_number_to_string(x); }

}  // namespace

// Applies limits that hold for a request whether or not it has been resolved, so seeds, lyrics and
// config may be absent. Whether the preset exists is left to the later steps.
std::optional<std::string> check_ace_request_shape(const Value& r) {
  if (!r.is_object()) return "generation request is invalid";
  const Value* prompt = r.find("prompt");
  const Value* preset = r.find("preset");
  const Value* seed = r.find("seed");
  const Value* lyrics = r.find("lyrics");
  // The order of the operands matters: string_max proves that prompt is a present string before it
  // is trimmed, and preset is tested before its text is read. A seed may be absent, but a null
  // seed fails whole_number. Durations of exactly 4 and 240 pass.
  bool top = string_max(prompt, 16'384) && !json::js_trim(prompt->as_string()).empty() && preset &&
             preset->is_string() && !preset->as_string().empty() && preset->as_string().size() <= 128 &&
             finite_number(r.find("durationSec"), 4, 240) && (!seed || whole_number(seed, 0, 4294967295.0)) &&
             (!lyrics || string_max(lyrics, 32'768));
  if (!top) return "generation request is invalid or too large";
  if (const Value* c = r.find("config")) {
    if (!c->is_object()) return "generation request config is invalid";
    static const char* kKnown[] = {"bpm",        "steps",       "shift",        "solver",        "lmSeed",
                                   "lmModel",    "adapter",     "keyscale",     "guidance",      "autoLyrics",
                                   "synthModel", "temperature", "adapterScale", "rewritePrompt", "timeSignature",
                                   "negativePrompt"};
    // Unknown names are refused inside config only. An extra top-level member gets through here
    // and merely counts towards the total size measured at the end.
    for (const auto& m : c->as_object()) {
      bool known = false;
      for (const char* k : kKnown) known = known || m.key == k;
      if (!known) return "generation request config has unknown fields";
    }
    // Runs the rule only when the key is present. A present null reaches the rule and fails its
    // type test, so "bpm": null is refused while "keyscale": null is accepted by
    // null_or_string_max.
    auto opt = [&](const char* key, auto&& rule) {
      const Value* v = c->find(key);
      return !v || rule(v);
    };
    bool ok =
        opt("solver",
            [](const Value* v) {
              return v->is_string() && (v->as_string() == "euler" || v->as_string() == "sde" ||
                                        v->as_string() == "dpm3m" || v->as_string() == "stork4");
            }) &&
        null_or_string_max(c->find("negativePrompt"), 16'384) && null_or_string_max(c->find("keyscale"), 128) &&
        null_or_string_max(c->find("timeSignature"), 64) && null_or_string_max(c->find("lmModel"), 512) &&
        null_or_string_max(c->find("synthModel"), 512) && null_or_string_max(c->find("adapter"), 512) &&
        opt("bpm", [](const Value* v) { return whole_number(v, 1, 1000); }) &&
        opt("steps", [](const Value* v) { return whole_number(v, 1, 1000); }) &&
        opt("guidance", [](const Value* v) { return finite_number(v, 0, 100); }) &&
        opt("temperature", [](const Value* v) { return finite_number(v, 0, 10); }) &&
        opt("shift", [](const Value* v) { return finite_number(v, 0, 20); }) &&
        opt("adapterScale", [](const Value* v) { return finite_number(v, -100, 100); }) &&
        opt("lmSeed", [](const Value* v) { return whole_number(v, 0, 4294967295.0); }) &&
        opt("rewritePrompt", [](const Value* v) { return v->is_bool(); }) &&
        opt("autoLyrics", [](const Value* v) { return v->is_bool(); });
    if (!ok) return "generation request config is invalid or too large";
  }
  // The separate limits do not bound the whole: a prompt of 16,384 bytes and lyrics of 32,768
  // already add up to 49,152 before quotes, keys or a negative prompt. The compact text is
  // measured, so escapes count too.
  if (json::to_compact_string(r).size() > 49'152) return "generation request is too large";
  return std::nullopt;
}

// Tells whether a request is fully determined. The shape check runs first because the code below
// dereferences preset without testing it again.
std::optional<std::string> check_ace_request_canonical(const Value& r) {
  if (auto e = check_ace_request_shape(r)) return e;
  const Value* c = r.find("config");
  // Both seeds must be present here, although the shape check lets them be absent; whole_number
  // returns false for the null pointer that find gives in that case.
  if (!c || !c->is_object() || !whole_number(r.find("seed"), 0, 4294967295.0) ||
      !whole_number(c->find("lmSeed"), 0, 4294967295.0))
    return "generation request seeds were not resolved";
  const std::string bad = "generation request was not canonically resolved";
  const std::string& preset = r.find("preset")->as_string();
  if (preset != "turbo-expert" && preset != "sft-experiment" && preset != "turbo-validated" &&
      preset != "xl-turbo-experiment")
    return bad;
  auto nonempty = [&](const char* k) {
    const Value* v = c->find(k);
    return v && v->is_string() && !v->as_string().empty();
  };
  const Value *steps = c->find("steps"), *guidance = c->find("guidance"), *shift = c->find("shift"),
              *solver = c->find("solver"), *ts = c->find("timeSignature");
  // Fields that are optional in the shape check become required. The shift test is written as !(x
  // > 0) so that NaN fails along with zero and negative values.
  if (!nonempty("lmModel") || !nonempty("synthModel") || !steps || !steps->is_number() || !guidance ||
      !guidance->is_number() || !shift || !shift->is_number() || !(shift->to_double() > 0) || !solver ||
      !solver->is_string() || !c->find("temperature") || !c->find("rewritePrompt") || !c->find("autoLyrics") ||
      !c->find("adapterScale") || !std::isfinite(steps->to_double()) ||
      steps->to_double() != std::floor(steps->to_double()))
    return bad;
  // An automatic time signature is expressed by leaving the field out, so an empty string is
  // refused here.
  if (ts && !(ts->is_string() && (ts->as_string() == "2" || ts->as_string() == "3" || ts->as_string() == "4" ||
                                  ts->as_string() == "6")))
    return bad;
  double s = steps->to_double(), g = guidance->to_double(), sh = shift->to_double();
  // Recipe for each preset; the last branch can only be xl-turbo-experiment, since other names
  // were refused above. For example, 12 steps at guidance 1 pass as turbo-expert but fail as
  // turbo-validated, which needs 8 steps, guidance 1, shift 3 and euler together.
  bool ok = preset == "turbo-expert"      ? (s >= 1 && s <= 20 && g == 1)
            : preset == "sft-experiment"  ? (s == 50 && g >= 1 && g <= 7)
            : preset == "turbo-validated" ? (s == 8 && g == 1 && sh == 3 && solver->as_string() == "euler")
                                          : (s == 8 && g == 1);
  if (!ok) return bad;
  return std::nullopt;
}

// A request that is absent or blank after trimming takes the fallback. The fallback gets no
// exemption: it must be in the allowed list as well, otherwise the same "not installed" error is
// returned.
std::expected<std::string, std::string> resolve_installed_choice(const std::optional<std::string>& requested,
                                                                 const std::string& fallback,
                                                                 const std::vector<std::string>& allowed,
                                                                 const std::string& label) {
  std::string choice = fallback;
  if (requested) {
    auto t = json::js_trim(*requested);
    if (!t.empty()) choice = std::string(t);
  }
  for (const auto& a : allowed)
    if (a == choice) return choice;
  return Fail(label + " is not installed");
}

// An empty result is a success and means that no meter is fixed. " 3 " becomes "3", blank text
// takes the server default, and the literal word "Auto" is refused although the message offers it
// as a choice. The default passes through the same test.
std::expected<std::string, std::string> resolve_time_signature(const std::optional<std::string>& requested,
                                                               const std::string& server_default) {
  std::string value = server_default;
  if (requested) {
    auto t = json::js_trim(*requested);
    if (!t.empty()) value = std::string(t);
  }
  if (value.empty() || value == "2" || value == "3" || value == "4" || value == "6") return value;
  return Fail("beats per bar must be Auto, 2, 3, 4, or 6");
}

std::expected<GenerateRequest, std::string> resolve_ace_request(const GenerateRequest& request,
                                                               const AceServerProps& props, SeedSource& seeds) {
  // The typed request is written back to JSON so that the same limits apply as to a request
  // checked directly in its JSON form.
  if (auto e = check_ace_request_shape(contract::write_generate_request(request))) return Fail(*e);
  auto profiles = ace_profiles_from_props(props);
  const contract::EngineProfileView* profile = nullptr;
  // The pointer refers into the local profiles vector, which must stay unchanged while profile is
  // in use. Without a break, the last entry with a matching id would win.
  for (const auto& p : profiles)
    if (p.id == request.preset) profile = &p;
  if (!profile) return Fail("engine profile " + request.preset + " is unavailable");
  // An empty static config stands in when the request has none, so the code below can read
  // optional fields without testing config first. Being static, it outlives the reference bound to
  // it.
  static const GenerateConfig kEmpty;
  const GenerateConfig& in = request.config ? *request.config : kEmpty;
  const std::string& label = profile->name;

  double steps = in.steps.value_or(profile->steps.default_value);
  if (!std::isfinite(steps) || steps != std::floor(steps) || steps < profile->steps.min || steps > profile->steps.max)
    return Fail(label + " steps must be " + num(profile->steps.min) + "\u2013" + num(profile->steps.max));
  double guidance = in.guidance.value_or(profile->guidance.default_value);
  // The negated range test also refuses NaN, for which both comparisons are false.
  if (!(guidance >= profile->guidance.min && guidance <= profile->guidance.max))
    return Fail(label + " guidance must be " + num(profile->guidance.min) + "\u2013" + num(profile->guidance.max));
  const bool validated = profile->kind == "validated";
  if (validated) {
    // A shift of 0 counts as unset and is replaced by the profile's shift further down. With a
    // locked shift of 3, the values 0 and 3 pass and 2.5 is refused.
    if (in.shift && *in.shift != 0 && *in.shift != profile->shift)
      return Fail(label + " shift is locked to " + num(profile->shift));
    if (in.solver && *in.solver != EngineSolver::Euler) return Fail(label + " solver is locked to euler");
  }
  auto lm = resolve_installed_choice(in.lm_model, props.default_lm_model, props.lm_models, "LM model");
  if (!lm) return Fail(lm.error());
  auto synth = resolve_installed_choice(in.synth_model, profile->synth_model, props.synth_models, "synthesis model");
  if (!synth) return Fail(synth.error());
  // Being installed is not enough, since a profile is tied to one synthesis model. A name that is
  // installed but belongs to another profile ends here, an unknown name one step earlier.
  if (*synth != profile->synth_model) return Fail(label + " requires synthesis model " + profile->synth_model);
  std::vector<std::string> allowed;
  // An empty adapter name means no adapter. It is allowed only when the server has no default,
  // because a blank request then falls back to "" and must find it in the list.
  if (props.default_adapter.empty()) allowed.push_back("");
  allowed.insert(allowed.end(), props.adapters.begin(), props.adapters.end());
  auto adapter = resolve_installed_choice(in.adapter, props.default_adapter, allowed, "adapter");
  if (!adapter) return Fail(adapter.error());

  // The range test has to come before the cast, since converting a double outside the uint32 range
  // is undefined. 4294967295 passes, 4294967296 and 1.5 give an empty result.
  auto draw = [&]() -> std::optional<std::uint32_t> {
    double x = seeds.next_seed();
    if (!std::isfinite(x) || x != std::floor(x) || x < 0 || x > 4294967295.0) return std::nullopt;
    return static_cast<std::uint32_t>(x);
  };
  std::optional<std::uint32_t> seed = request.seed;
  // Seeds given by the caller are kept. When both are absent the request seed is drawn before the
  // LM seed, and a reproducible source depends on this order: draws of 11 and 22 give seed 11 and
  // lmSeed 22.
  if (!seed && !(seed = draw())) return Fail("seed source did not return a uint32");
  std::optional<std::uint32_t> lm_seed = in.lm_seed;
  if (!lm_seed && !(lm_seed = draw())) return Fail("seed source did not return a uint32");

  auto trimmed = [](const std::optional<std::string>& s) -> std::optional<std::string> {
    if (!s) return std::nullopt;
    auto t = json::js_trim(*s);
    if (t.empty()) return std::nullopt;
    return std::string(t);
  };
  auto ts = resolve_time_signature(in.time_signature, props.default_time_signature);
  if (!ts) return Fail(ts.error());

  GenerateRequest out;
  out.prompt = std::string(json::js_trim(request.prompt));
  // Lyrics that are not blank keep their own leading and trailing whitespace, unlike the prompt,
  // which is trimmed.
  if (request.lyrics && !json::js_trim(*request.lyrics).empty()) out.lyrics = request.lyrics;
  out.duration_sec = request.duration_sec;
  out.seed = seed;
  out.preset = profile->id;
  GenerateConfig c;
  c.negative_prompt = trimmed(in.negative_prompt);
  c.bpm = in.bpm;
  c.keyscale = trimmed(in.keyscale);
  c.steps = steps;
  c.guidance = guidance;
  c.solver = in.solver ? *in.solver : EngineSolver::Euler;  // every profile's solver is euler
  c.temperature = in.temperature.value_or(props.lm_temperature);
  c.rewrite_prompt = in.rewrite_prompt.value_or(props.use_cot_caption);
  c.auto_lyrics = in.auto_lyrics.value_or(false);
  c.lm_model = *lm;
  c.synth_model = *synth;
  // The automatic case is left unset, as the canonical check accepts 2, 3, 4 or 6 but not an empty
  // string.
  if (!ts->empty()) c.time_signature = *ts;
  c.shift = in.shift && *in.shift != 0 ? *in.shift : profile->shift;
  if (!adapter->empty()) c.adapter = *adapter;
  c.adapter_scale = in.adapter_scale.value_or(props.adapter_scale);
  c.lm_seed = lm_seed;
  out.config = std::move(c);
  // Checks the finished request as a whole, because values taken from the props or profile could
  // still break a fixed recipe, and the added fields could push the text over the size limit.
  if (auto e = check_ace_request_canonical(contract::write_generate_request(out))) return Fail(*e);
  return out;
}

// --- comparisons ---------------------------------------------------------------

SynthesisSettings synthesis_settings_of(const GenerateRequest& r) {
  // Without a config the settings are empty, and they equal only other settings that are empty
  // too.
  if (!r.config) return {};
  return {r.config->synth_model, r.config->steps, r.config->guidance, r.config->shift, r.config->solver};
}

// Drops the five fields that synthesis_settings_of collects and leaves the preset at its default.
// The config of the result is set in every case, which same_lm_blueprint relies on when it
// dereferences it.
GenerateRequest lm_blueprint_of(const GenerateRequest& r) {
  GenerateRequest out;
  out.prompt = r.prompt;
  out.duration_sec = r.duration_sec;
  out.lyrics = r.lyrics;
  out.seed = r.seed;
  GenerateConfig c = r.config ? *r.config : GenerateConfig{};
  c.steps.reset();
  c.guidance.reset();
  c.shift.reset();
  c.synth_model.reset();
  c.solver.reset();
  out.config = std::move(c);
  return out;
}

namespace {

template <class T>
bool same(const std::optional<T>& a, const std::optional<T>& b) {
  // Two empty values match, but an empty one does not match a set one, even if the set value
  // equals a server default.
  if (!a || !b) return !a && !b;
  return *a == *b;
}

}  // namespace

bool same_synthesis_settings(const SynthesisSettings& a, const SynthesisSettings& b) {
  return same(a.synth_model, b.synth_model) && same(a.steps, b.steps) && same(a.guidance, b.guidance) &&
         same(a.shift, b.shift) && same(a.solver, b.solver);
}

bool same_lm_blueprint(const GenerateRequest& x, const GenerateRequest& y) {
  auto a = lm_blueprint_of(x), b = lm_blueprint_of(y);
  // Durations are compared exactly, with no tolerance, so 30 and 30.0000001 make two different
  // blueprints.
  if (a.prompt != b.prompt || !(a.duration_sec == b.duration_sec) || !same(a.lyrics, b.lyrics) ||
      !same(a.seed, b.seed))
    return false;
  const auto &c = *a.config, &d = *b.config;
  // The fields are listed by hand. A field added to the config has no effect on the comparison
  // until it is added here or among the synthesis settings.
  return same(c.negative_prompt, d.negative_prompt) && same(c.bpm, d.bpm) && same(c.keyscale, d.keyscale) &&
         same(c.temperature, d.temperature) && same(c.rewrite_prompt, d.rewrite_prompt) &&
         same(c.auto_lyrics, d.auto_lyrics) && same(c.lm_model, d.lm_model) &&
         same(c.time_signature, d.time_signature) && same(c.adapter, d.adapter) &&
         same(c.adapter_scale, d.adapter_scale) && same(c.lm_seed, d.lm_seed) && same(c.advanced, d.advanced) &&
         Value(c.extra) == Value(d.extra);
}

// The control must spell out the whole recipe; an unset value is refused even if resolving would
// have filled it in.
std::optional<std::string> check_comparison_pair(const GenerateRequest& control, const GenerateRequest& candidate) {
  const auto& c = control.config;
  if (!c || control.preset != "turbo-validated" || !c->steps || *c->steps != 8 || !c->guidance ||
      *c->guidance != 1 || !c->shift || *c->shift != 3 || !c->solver || *c->solver != EngineSolver::Euler)
    return "comparison control is not the validated Turbo recipe";
  if (candidate.preset == "turbo-validated") return "comparison candidate matches the control";
  // The synthesis model is copied from the control, so a candidate with the same numbers but
  // another model still counts as different.
  SynthesisSettings control_settings{c->synth_model, 8.0, 1.0, 3.0, EngineSolver::Euler};
  // A different preset name is not enough: turbo-expert with 8 steps, guidance 1, shift 3, euler
  // and the same model would repeat the control.
  if (same_synthesis_settings(synthesis_settings_of(candidate), control_settings))
    return "comparison candidate matches the control";
  if (!same_lm_blueprint(control, candidate)) return "comparison candidates do not share one LM blueprint";
  return std::nullopt;
}

}  // namespace vorel::engine_ace
