/*
 * Validates stored records of how a track was generated, and cleans the recipes that go into them.
 * The validator takes a JSON value apart section by section and refuses the whole record at the
 * first rule that fails. The sanitizer uses the same recipe keys and value limits but drops what
 * does not fit, so one unknown key costs that key and not the record. Reading into the typed
 * record is a separate path with a lighter check of its own.
 */
#include "vorel/library/generation_record.hpp"

#include <array>
#include <cmath>

#include "vorel/json/ecma.hpp"
#include "vorel/json/json.hpp"
#include "vorel/json/ordered_json.hpp"

namespace vorel::library {

namespace {

// A key missing from this list fails a whole record in valid_recipe but is just dropped by
// sanitize_resolved_recipes. The array size must follow the list: too small does not compile, and
// too large leaves empty entries that would accept an empty key.
constexpr std::array<std::string_view, 33> kRecipeKeys = {
    "caption",        "lyrics",          "lm_negative_prompt",
    "bpm",            "duration",        "keyscale",
    "timesignature",  "vocal_language",  "seed",
    "lm_seed",        "inference_steps", "guidance_scale",
    "shift",          "solver",          "lm_temperature",
    "use_cot_caption", "lm_model",       "synth_model",
    "adapter",        "adapter_scale",   "vae",
    "audio_codes",    "operation",       "provider_id",
    "plugin_version", "descriptor_hash", "profile_id",
    "target_duration_sec", "engine_family", "model_id",
    "model_revision", "advanced",        "preview_output"};

// These limits are compared with js_string_length, not with the number of bytes, and a text of
// exactly the limit passes.
constexpr std::size_t kTextLimit = 16384;
constexpr std::size_t kAudioCodesLimit = 131072;
constexpr std::size_t kPromptLimit = 16384;
constexpr std::size_t kLyricsLimit = 32768;

using json::Value;

const Value* get(const Value& v, std::string_view key) { return json::ordered_json_get(v, key); }

bool finite_number(const Value* v) { return v != nullptr && v->is_number() && std::isfinite(v->to_double()); }
bool is_text(const Value* v) { return v != nullptr && v->is_string(); }
bool text_equals(const Value* v, std::string_view s) { return is_text(v) && v->as_string() == s; }
bool non_empty_object(const Value& v) { return v.is_object() && !v.as_object().empty(); }
bool text_within(const Value& v, std::size_t units) {
  return v.is_string() && json::js_string_length(v.as_string()) <= units;
}

bool is_phase_name(const Value* v) {
  return text_equals(v, "lm") || text_equals(v, "synth") || text_equals(v, "finishing");
}

bool is_event_name(const Value* v) {
  return text_equals(v, "started") || text_equals(v, "phase_started") ||
         text_equals(v, "phase_finished") || text_equals(v, "audio_validated");
}

// Null, lists and objects fail here, because whatever is neither a boolean nor a number has to be
// a string within the limit.
bool scalar_within(const Value& v, std::size_t units) {
  if (v.is_bool()) return true;
  if (v.is_number()) return std::isfinite(v.to_double());
  return text_within(v, units);
}

// Prompt, durationSec and preset are required. Lyrics, seed and config may be absent, but once
// present they must have the right kind, so a null in their place fails.
bool valid_request(const Value* r) {
  if (r == nullptr || !non_empty_object(*r)) return false;
  const Value* prompt = get(*r, "prompt");
  if (prompt == nullptr || !text_within(*prompt, kPromptLimit)) return false;
  if (const Value* lyrics = get(*r, "lyrics"); lyrics != nullptr && !text_within(*lyrics, kLyricsLimit))
    return false;
  if (const Value* seed = get(*r, "seed"); seed != nullptr && !finite_number(seed)) return false;
  if (!finite_number(get(*r, "durationSec"))) return false;
  if (!is_text(get(*r, "preset"))) return false;
  if (const Value* config = get(*r, "config"); config != nullptr) {
    if (!config->is_object()) return false;
    for (const json::Member& m : config->as_object()) {
      // An engine's advanced control values are one object of scalars; without
      // this every take with a changed advanced value lost its track.
      if (m.key == "advanced" && m.value.is_object()) {
        // One level deep: each advanced value must itself be a scalar, so an object or list inside
        // fails the request. When "advanced" is not an object, it takes the ordinary scalar check
        // below.
        for (const json::Member& a : m.value.as_object())
          if (!scalar_within(a.value, kTextLimit)) return false;
        continue;
      }
      if (!scalar_within(m.value, kTextLimit)) return false;
    }
  }
  return true;
}

// A phase may take no time at all, but it may not end before it starts.
bool valid_phase(const Value& p) {
  if (!non_empty_object(p)) return false;
  const Value* s = get(p, "startedAt");
  const Value* f = get(p, "finishedAt");
  if (!finite_number(s) || !finite_number(f)) return false;
  if (!is_phase_name(get(p, "phase"))) return false;
  if (s->to_double() > f->to_double()) return false;
  const Value* d = get(p, "durationMs");
  // The duration must match the two times exactly, with no tolerance: 1000 to 3500 needs 2500.
  if (d == nullptr || !d->is_number() || d->to_double() != f->to_double() - s->to_double())
    return false;
  const Value* job = get(p, "engineJobId");
  return job == nullptr || job->is_string();
}

// The phase is optional whatever the event name is, and times are not compared between events.
bool valid_event(const Value& e) {
  if (!non_empty_object(e)) return false;
  if (!finite_number(get(e, "at"))) return false;
  if (!is_event_name(get(e, "event"))) return false;
  const Value* phase = get(e, "phase");
  if (phase != nullptr && !is_phase_name(phase)) return false;
  const Value* job = get(e, "engineJobId");
  return job == nullptr || job->is_string();
}

// An empty object passes, unlike in the other sections. A single unknown key or unfit value fails
// the recipe, and with it the record.
bool valid_recipe(const Value& r) {
  if (!r.is_object()) return false;
  for (const json::Member& m : r.as_object()) {
    if (!is_resolved_recipe_key(m.key) || !is_resolved_recipe_value(m.key, m.value)) return false;
  }
  return true;
}

bool non_negative_finite(const Value* v) { return finite_number(v) && v->to_double() >= 0; }

// The summary may be absent, but an empty object in its place is refused.
bool valid_summary(const Value* s) {
  if (s == nullptr) return true;
  if (!non_empty_object(*s)) return false;
  if (const Value* sha = get(*s, "sourceSha256"); sha != nullptr) {
    // Null, false, 0 and the empty string, all falsy in JavaScript, count as having no digest.
    // Other values must be a full SHA-256 in hex.
    const bool no_digest = sha->is_null() || (sha->is_bool() && !sha->as_bool()) ||
                           (sha->is_number() && sha->to_double() == 0) ||
                           (sha->is_string() && sha->as_string().empty());
    if (!no_digest && !(sha->is_string() && is_sha256_hex(sha->as_string()))) return false;
  }
  const Value* audible = get(*s, "audible");
  if (audible == nullptr || !audible->is_object()) return false;
  if (!non_negative_finite(get(*s, "peakAmplitude")) || !non_negative_finite(get(*s, "rmsAmplitude")))
    return false;
  const Value* clipped = get(*s, "clippedSamples");
  // A count has to be whole, so 3 passes and 3.5 fails.
  if (!non_negative_finite(clipped) || std::trunc(clipped->to_double()) != clipped->to_double())
    return false;
  const Value* cls = get(*audible, "classification");
  if (!text_equals(cls, "audible") && !text_equals(cls, "silent") &&
      !text_equals(cls, "indeterminate"))
    return false;
  if (!non_negative_finite(get(*audible, "leadingSilenceSec")) ||
      !non_negative_finite(get(*audible, "trailingSilenceSec")))
    return false;
  const Value* dur = get(*audible, "audibleDurationSec");
  return dur == nullptr || finite_number(dur);
}

}  // namespace

bool is_resolved_recipe_key(std::string_view key) {
  for (std::string_view k : kRecipeKeys) {
    if (k == key) return true;
  }
  return false;
}

// Does not check that the key is a known one; callers ask is_resolved_recipe_key first. Unlike in
// a request's config, "advanced" must be a scalar here.
bool is_resolved_recipe_value(std::string_view key, const json::Value& v) {
  return scalar_within(v, key == "audio_codes" ? kAudioCodesLimit : kTextLimit);
}

// Exactly 64 lowercase digits; uppercase hex is refused.
bool is_sha256_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Besides the kind of each field, some fields must agree with each other: start and finish times,
// phase durations, and the two byte sizes in the output.
bool is_valid_generation_record_v1(const json::Value& v) {
  if (!non_empty_object(v)) return false;
  const Value* started = get(v, "startedAt");
  const Value* finished = get(v, "finishedAt");
  if (!finite_number(started) || !finite_number(finished)) return false;
  const Value* engine = get(v, "engine");
  const Value* phases = get(v, "phases");
  const Value* trace = get(v, "trace");
  const Value* recipes = get(v, "resolvedRecipes");
  const Value* result = get(v, "result");
  const Value* output = get(v, "output");
  // The sections are tested for presence and kind together, since the code below dereferences
  // these pointers without asking again.
  if (engine == nullptr || !engine->is_object() || phases == nullptr || !phases->is_array() ||
      trace == nullptr || !trace->is_array() || recipes == nullptr || !recipes->is_array() ||
      result == nullptr || !result->is_object() || output == nullptr || !output->is_object())
    return false;
  const Value* size = get(*output, "sizeBytes");
  if (!finite_number(size)) return false;
  const Value* schema = get(v, "schema");
  if (schema == nullptr || !schema->is_number() || schema->to_double() != 1.0) return false;
  if (!is_text(get(v, "jobId"))) return false;
  if (!valid_request(get(v, "request"))) return false;
  if (started->to_double() > finished->to_double()) return false;
  if (!is_text(get(*engine, "pluginId"))) return false;
  // The version key must be there, but its value may be null.
  const Value* version = get(*engine, "pluginVersion");
  if (version == nullptr || !(version->is_string() || version->is_null())) return false;
  for (const Value& p : phases->as_array()) {
    if (!valid_phase(p)) return false;
  }
  // Counted before the walk, so an overlong trace is refused without looking at its events.
  if (trace->as_array().size() > kMaxTraceEvents) return false;
  for (const Value& e : trace->as_array()) {
    if (!valid_event(e)) return false;
  }
  if (recipes->as_array().size() > kMaxRecipes) return false;
  for (const Value& r : recipes->as_array()) {
    if (!valid_recipe(r)) return false;
  }
  if (!text_equals(get(*result, "status"), "done") || !is_text(get(*result, "trackId")) ||
      !text_equals(get(*result, "format"), "wav"))
    return false;
  if (!text_equals(get(*output, "codec"), "wav")) return false;
  if (!valid_summary(get(*output, "analysis"))) return false;
  const Value* audio = get(*output, "audio");
  if (audio == nullptr || !audio->is_object()) return false;
  const Value* container = get(*audio, "containerBytes");
  // The size was found finite above, so this equality also refuses an infinite or NaN
  // containerBytes.
  return container != nullptr && container->is_number() &&
         container->to_double() == size->to_double();
}

// Writes out the list as it would be with the next recipe added and counts the bytes, brackets and
// commas included. Two recipes of 10 bytes and a next one of 20 give 44. A text of exactly the
// budget still fits.
bool recipe_list_fits(const std::vector<json::Value>& list, const json::Value& next) {
  std::string text = "[";
  for (const Value& r : list) {
    json::write_ordered_json_text(text, r, false, 0, 0);
    text.push_back(',');
  }
  json::write_ordered_json_text(text, next, false, 0, 0);
  text.push_back(']');
  return text.size() <= kRecipeListBudgetBytes;
}

// Accepts a list of recipes or a single one. Text that is too long or does not parse gives an
// empty list, not an error.
std::vector<json::Value> sanitize_resolved_recipes(std::string_view text) {
  std::vector<Value> out;
  if (text.size() > kRecipeSourceMaxBytes) return out;
  auto parsed = json::parse_ordered_json(text);
  if (!parsed) return out;
  // Points into the parsed value, which has to outlive the loops below.
  std::vector<const Value*> candidates;
  if (parsed->is_array()) {
    for (const Value& e : parsed->as_array()) candidates.push_back(&e);
  } else {
    candidates.push_back(&*parsed);
  }
  // Cut before the kinds are checked: a non-object among the first kMaxRecipes empties the whole
  // result, while one after them is not seen.
  if (candidates.size() > kMaxRecipes) candidates.resize(kMaxRecipes);
  for (const Value* c : candidates) {
    if (!c->is_object()) return {};
  }
  for (const Value* c : candidates) {
    json::Object kept;
    for (const json::Member& m : c->as_object()) {
      if (is_resolved_recipe_key(m.key) && is_resolved_recipe_value(m.key, m.value))
        json::ordered_object_insert(kept, m.key, m.value);
    }
    if (kept.empty()) continue;
    Value recipe(std::move(kept));
    // A recipe over the budget is skipped and the loop goes on, so a smaller one after it can
    // still get in.
    if (recipe_list_fits(out, recipe)) out.push_back(std::move(recipe));
  }
  return out;
}

LibraryError invalid_generation_provenance_error() {
  return LibraryError::msg("invalid generation provenance");
}

// Puts the record beside the audio: "a/b/audio.wav" leads to folder "a/b", and a bare file name
// gives a bare file name.
std::filesystem::path generation_json_path(const TrackRecord& track) {
  const std::filesystem::path audio(track.file_path);
  if (!audio.has_parent_path()) return std::filesystem::path(kGenerationFileName);
  return audio.parent_path() / kGenerationFileName;
}

// Recipe values must be booleans, numbers or strings. Keys, lengths and agreement between fields
// are not checked here; is_valid_generation_record_v1 does that.
std::expected<GenerationRecordV1, json::Error> read_generation_record_v1(std::string_view text) {
  auto record = json::from_json_text<GenerationRecordV1>(text);
  if (!record) return record;
  for (const json::Object& recipe : record->resolved_recipes) {
    for (const json::Member& m : recipe) {
      if (!m.value.is_bool() && !m.value.is_number() && !m.value.is_string())
        return std::unexpected(
            json::Error{"data did not match any variant of untagged enum ResolvedRecipeValue"});
    }
  }
  return record;
}

json::Value serialize_generation_record(const GenerationRecordV1& record) {
  return json::to_value(record);
}

}  // namespace vorel::library
