/*
 * Translates between generation requests and the engine's JSON and audio formats.
 * build_ace_stage_body makes the body for the first stage, whose output goes through
 * build_ace_synth_body to form the /synth body, and parse_ace_synth_answer finds the WAV in the
 * reply. The functions share no mutable state; failures come back as AceEngineError values or a
 * plain false.
 */
#include "vorel/engine_ace/protocol.hpp"

#include <span>
#include <vector>

#include "vorel/json/ecma.hpp"
#include "vorel/json/json.hpp"

namespace vorel::engine_ace {

using json::Value;

namespace {

bool trimmed_nonempty(const std::optional<std::string>& s) { return s && !json::js_trim(*s).empty(); }

Value number(double x) { return json::js_number_to_json(x); }

}  // namespace

// Writes only the settings the request carries; an unset option leaves its key out. Names are
// trimmed first, and a blank one counts as unset.
json::Object build_ace_stage_body(const contract::GenerateRequest& r) {
  static const contract::GenerateConfig kEmpty;
  const contract::GenerateConfig& c = r.config ? *r.config : kEmpty;
  json::Object o;
  o.insert("caption", r.prompt);
  o.insert("lm_mode", "generate");
  // Three outcomes: real lyrics are sent untrimmed, blank lyrics become "[Instrumental]", and
  // blank lyrics with auto_lyrics on leave the key out altogether.
  if (trimmed_nonempty(r.lyrics))
    o.insert("lyrics", *r.lyrics);
  else if (!(c.auto_lyrics && *c.auto_lyrics))
    o.insert("lyrics", "[Instrumental]");
  // Tests presence, not value, so a seed of 0 is still sent; duration, steps and bpm are instead
  // dropped when not positive.
  if (r.seed) o.insert("seed", Value(static_cast<std::uint64_t>(*r.seed)));
  if (c.lm_seed) o.insert("lm_seed", Value(static_cast<std::uint64_t>(*c.lm_seed)));
  if (r.duration_sec > 0) o.insert("duration", number(r.duration_sec));
  if (c.steps && *c.steps > 0) o.insert("inference_steps", number(*c.steps));
  if (trimmed_nonempty(c.negative_prompt))
    o.insert("lm_negative_prompt", std::string(json::js_trim(*c.negative_prompt)));
  if (c.bpm && *c.bpm > 0) o.insert("bpm", number(*c.bpm));
  if (trimmed_nonempty(c.keyscale)) o.insert("keyscale", std::string(json::js_trim(*c.keyscale)));
  if (trimmed_nonempty(c.time_signature))
    o.insert("timesignature", std::string(json::js_trim(*c.time_signature)));
  if (c.guidance) o.insert("guidance_scale", number(*c.guidance));
  if (c.shift) o.insert("shift", number(*c.shift));
  if (c.solver) o.insert("solver", std::string(contract::engine_solver_name(*c.solver)));
  if (c.temperature) o.insert("lm_temperature", number(*c.temperature));
  if (c.rewrite_prompt) o.insert("use_cot_caption", *c.rewrite_prompt);
  if (trimmed_nonempty(c.lm_model)) o.insert("lm_model", std::string(json::js_trim(*c.lm_model)));
  if (trimmed_nonempty(c.synth_model)) o.insert("synth_model", std::string(json::js_trim(*c.synth_model)));
  if (trimmed_nonempty(c.adapter)) o.insert("adapter", std::string(json::js_trim(*c.adapter)));
  if (c.adapter_scale) o.insert("adapter_scale", number(*c.adapter_scale));
  return o;
}

// Accepts one item or an array of one to four, each an object with an "audio_codes" string. The
// whole text is limited in bytes, while the codes are measured by JavaScript string length.
bool check_ace_lm_output(std::string_view text) {
  if (text.size() > 163'840) return false;
  auto v = json::parse(text);
  if (!v) return false;
  auto ok_item = [](const Value& item) {
    if (!item.is_object()) return false;
    const Value* codes = item.find("audio_codes");
    if (!codes || !codes->is_string()) return false;
    auto n = json::js_string_length(codes->as_string());
    return n >= 1 && n <= 131'072;
  };
  if (v->is_array()) {
    const auto& a = v->as_array();
    if (a.empty() || a.size() > 4) return false;
    for (const auto& item : a)
      if (!ok_item(item)) return false;
    return true;
  }
  return ok_item(*v);
}

// Carries the first stage's output into the /synth body, always as an array, so a single object
// becomes a list of one. With a null request only output_format is added. The array size is not
// limited here; check_ace_lm_output does that.
std::expected<json::Array, AceEngineError> build_ace_synth_body(std::string_view lm_output,
                                                               const contract::GenerateRequest* request,
                                                               std::string_view output_format) {
  auto v = json::parse(lm_output);
  if (!v) return std::unexpected(AceEngineError::engine(v.error().text()));
  json::Object overrides;
  if (request) {
    if (request->seed) overrides.insert("seed", Value(static_cast<std::uint64_t>(*request->seed)));
    if (const auto& c = request->config) {
      if (c->steps) overrides.insert("inference_steps", number(*c->steps));
      if (c->guidance) overrides.insert("guidance_scale", number(*c->guidance));
      if (c->shift) overrides.insert("shift", number(*c->shift));
      if (c->solver) overrides.insert("solver", std::string(contract::engine_solver_name(*c->solver)));
      if (c->synth_model && !c->synth_model->empty()) overrides.insert("synth_model", *c->synth_model);
      if (c->adapter && !c->adapter->empty()) overrides.insert("adapter", *c->adapter);
      if (c->adapter_scale) overrides.insert("adapter_scale", number(*c->adapter_scale));
    }
  }
  json::Array items;
  if (v->is_array())
    items = std::move(v->as_array());
  else
    items.push_back(std::move(*v));
  json::Array out;
  out.reserve(items.size());
  for (auto& item : items) {
    // An item that is not an object is replaced by an empty one, so the output keeps the same
    // number of items.
    json::Object o = item.is_object() ? std::move(item.as_object()) : json::Object{};
    for (const auto& m : overrides) o.insert(m.key, m.value);
    o.insert("output_format", std::string(output_format));
    out.push_back(std::move(o));
  }
  return out;
}

// Accepts ids of several JSON types and returns text: 42 becomes "42", and an array or object its
// compact JSON. Missing, null and empty string ids all count as no id.
std::expected<std::string, AceEngineError> parse_ace_job_id(const Value& answer) {
  auto none = std::unexpected(AceEngineError::make("no_job_id", "response carried no job id"));
  if (!answer.is_object()) return none;
  const Value* id = answer.find("id");
  if (!id || id->is_null()) return none;
  switch (id->kind()) {
    case json::Kind::String:
      if (id->as_string().empty()) return none;
      return id->as_string();
    case json::Kind::U64:
      return std::to_string(id->as_u64());
    case json::Kind::I64:
      return std::to_string(id->as_i64());
    case json::Kind::F64:
      return json::js_number_to_string(id->as_f64());
    case json::Kind::Bool:
      return std::string(id->as_bool() ? "true" : "false");
    default:
      return json::to_compact_string(*id);
  }
}

std::expected<AceAudio, AceEngineError> check_ace_wav(std::string_view bytes) {
  auto span = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  auto r = media::parse_wav_container_prefix(span);
  if (!r)
    return std::unexpected(AceEngineError{"bad_wav", std::string(r.error().code) + ": " + r.error().message});
  // The offset is relative to the bytes given, hence 0; audio_at replaces it with the position in
  // the full answer. The length comes from the WAV container, not from the size of the input.
  return AceAudio{r->facts, 0, static_cast<std::size_t>(r->range.length)};
}

namespace {

std::expected<AceAudio, AceEngineError> audio_at(std::string_view answer, std::size_t start) {
  auto a = check_ace_wav(answer.substr(start));
  if (a) a->offset = start;
  return a;
}

bool header_carries_audio(std::string_view block) {
  std::string lower(block);
  for (auto& ch : lower)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  if (lower.find("audio/wav") != std::string::npos) return true;
  return lower.find("audio/") != std::string::npos && lower.find("wav") != std::string::npos;
}

}  // namespace

// Looks for the first multipart section whose header announces WAV, then falls back to the first
// "RIFF" in the answer. The chosen section is final: if its WAV is bad, that error is returned and
// no later section is tried.
std::expected<AceAudio, AceEngineError> parse_ace_synth_answer(std::string_view answer) {
  // The delimiters, scanned without overlap.
  std::vector<std::size_t> delims;
  for (std::size_t at = answer.find(kAceBatchBoundary); at != std::string_view::npos;
       at = answer.find(kAceBatchBoundary, at + kAceBatchBoundary.size()))
    delims.push_back(at);
  for (std::size_t i = 0; i < delims.size(); ++i) {
    std::size_t begin = delims[i] + kAceBatchBoundary.size();
    std::size_t end = i + 1 < delims.size() ? delims[i + 1] : answer.size();
    std::string_view part = answer.substr(begin, end - begin);
    std::size_t crlf = part.size() >= 4 ? part.find("\r\n\r\n") : std::string_view::npos;
    std::size_t lf = part.size() >= 2 ? part.find("\n\n") : std::string_view::npos;
    std::size_t head_end, sep;
    if (crlf == std::string_view::npos && lf == std::string_view::npos) continue;
    // The earlier blank line ends the header. With CRLF at 40 and a bare LF pair at 900, perhaps
    // inside the audio, the header ends at 40 and the separator is 4 bytes long.
    if (lf == std::string_view::npos || (crlf != std::string_view::npos && crlf <= lf)) {
      head_end = crlf;
      sep = 4;
    } else {
      head_end = lf;
      sep = 2;
    }
    if (!header_carries_audio(part.substr(0, head_end))) continue;
    // With begin 20, head_end 40 and a 4-byte separator, the audio starts at 64.
    return audio_at(answer, begin + head_end + sep);
  }
  std::size_t riff = answer.find("RIFF");
  if (riff != std::string_view::npos) return audio_at(answer, riff);
  return std::unexpected(AceEngineError::make("no_audio", "no audio/wav part in the /synth response"));
}

// Covers only the unsuccessful ends, in any letter case; a status for finished work returns false,
// so callers must detect success separately.
bool is_ace_terminal_status(std::string_view status) {
  std::string lower = json::js_to_lower_case(status);
  return lower == "cancelled" || lower == "failed";
}

}  // namespace vorel::engine_ace
