/*
 * Reads a generation request from a JSON value and writes it back. The reader finds each key's
 * position in a small table and switches on it, handing the seed and the nested settings to the
 * readers they share with the generation config. Keys outside the table travel in extra and are
 * written after the fixed ones.
 */
#include "vorel/contract/generate_request.hpp"

#include <array>

#include "read_fields.hpp"
#include "vorel/json/ecma.hpp"
#include "vorel/json/read_error.hpp"

namespace vorel::contract {

namespace {
// Positions are the case labels in the reader and the indexes of its required-field checks, so the
// order cannot change alone.
constexpr std::array<std::string_view, 6> kRequestKeys = {"prompt", "lyrics", "durationSec",
                                                   "seed",   "preset", "config"};
}

std::expected<GenerateRequest, json::Error> read_generate_request(const json::Value& v) {
  auto fail = [](std::string m) { return std::unexpected(json::Error{std::move(m), 0, 0}); };
  if (!v.is_object()) return fail(json::invalid_type_of(v, "struct GenerateRequest"));
  GenerateRequest r;
  std::array<bool, kRequestKeys.size()> seen{};
  json::Error err;
  for (const json::Member& m : v.as_object()) {
    std::size_t i = 0;
    while (i < kRequestKeys.size() && kRequestKeys[i] != m.key) ++i;
    if (i == kRequestKeys.size()) {
      r.extra.insert(m.key, m.value);
      continue;
    }
    if (seen[i]) return fail(json::duplicate_field(kRequestKeys[i]));
    seen[i] = true;
    switch (i) {
      case 0:
      // prompt and preset share one branch because both are required strings, for which null is
      // refused.
      case 4: {
        std::string& out = i == 0 ? r.prompt : r.preset;
        if (!m.value.is_string()) return fail(json::invalid_type_of(m.value, "a string"));
        out = m.value.as_string();
        break;
      }
      case 1:
        if (!detail::read_opt_string(m.value, r.lyrics, err)) return std::unexpected(err);
        break;
      case 2:
        if (!m.value.is_number()) return fail(json::invalid_type_of(m.value, "f64"));
        r.duration_sec = m.value.to_double();
        break;
      case 3: {
        auto s = read_lm_seed(m.value);
        if (!s) return std::unexpected(s.error());
        r.seed = *s;
        break;
      }
      case 5:
        if (m.value.is_null()) {
          r.config.reset();
        } else {
          // The strict reader is used here, so one bad setting fails the whole request. A null
          // config clears the field, while an empty object gives a config with nothing set.
          auto c = read_generate_config(m.value);
          if (!c) return std::unexpected(c.error());
          r.config = std::move(*c);
        }
        break;
    }
  }
  // Only these three are required, checked in this order: an empty object is reported for prompt.
  if (!seen[0]) return fail(json::missing_field("prompt"));
  if (!seen[2]) return fail(json::missing_field("durationSec"));
  if (!seen[4]) return fail(json::missing_field("preset"));
  return r;
}

json::Value write_generate_request(const GenerateRequest& r) {
  json::Object o;
  o.reserve(6 + r.extra.size());
  o.push_back("prompt", json::Value(r.prompt));
  if (r.lyrics) o.push_back("lyrics", json::Value(*r.lyrics));
  o.push_back("durationSec", json::js_number_to_json(r.duration_sec));
  if (r.seed) o.push_back("seed", json::Value(*r.seed));
  o.push_back("preset", json::Value(r.preset));
  if (r.config) o.push_back("config", write_generate_config(*r.config));
  for (json::Member& m : json::js_normalize_json_map(r.extra)) {
    o.insert(std::move(m.key), std::move(m.value));
  }
  return json::Value(std::move(o));
}

}  // namespace vorel::contract
