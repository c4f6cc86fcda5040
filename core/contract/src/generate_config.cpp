/*
 * Reads and writes the generation settings, with a strict reader, a lenient one and the small
 * value readers they share. The strict reader turns each key into an index, lets read_field store
 * the value, and keeps unknown keys in extra. The lenient reader falls back to testing entries one
 * at a time and parks the bad ones in extra, from where the writer puts them out again. The Codec
 * functions at the end connect the strict reader to the JSON text layer.
 */
#include "vorel/contract/generate_config.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include "read_fields.hpp"
#include "vorel/json/ecma.hpp"
#include "vorel/json/read_error.hpp"
#include "vorel/json/text_reader.hpp"

namespace vorel::contract {

namespace {

// The order must match the numeric values of EngineSolver, since engine_solver_name indexes this
// table and read_engine_solver casts an index back to the enum.
constexpr std::array<std::string_view, 4> kSolverNames = {"euler", "sde", "dpm3m", "stork4"};

// Each value is an index into kKeys and into the seen flags. Count must stay last, because it
// gives the size of the key table.
enum class Key : std::uint8_t {
  NegativePrompt,
  Bpm,
  Keyscale,
  Steps,
  Guidance,
  Solver,
  Temperature,
  RewritePrompt,
  AutoLyrics,
  LmModel,
  SynthModel,
  TimeSignature,
  Shift,
  Adapter,
  AdapterScale,
  LmSeed,
  Advanced,
  Count
};

// Must list the names in the same order as Key. A swapped pair would send a value to the wrong
// field without a compile error.
constexpr std::array<std::string_view, static_cast<std::size_t>(Key::Count)> kKeys = {
    "negativePrompt", "bpm",           "keyscale",     "steps",   "guidance",   "solver",
    "temperature",    "rewritePrompt", "autoLyrics",   "lmModel", "synthModel", "timeSignature",
    "shift",          "adapter",       "adapterScale", "lmSeed",  "advanced"};

// Returns the table size, 17, for a key that is not known. Callers must test for that before
// casting the index to Key.
std::size_t key_index(std::string_view k) {
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    if (kKeys[i] == k) return i;
  }
  return kKeys.size();
}

json::Error fail(std::string message) {
  return json::Error{std::move(message), 0, 0};
}

// Stores one value in its field, or returns false with the reason in err. Key::Count is not a
// field and would return false with err untouched, but read_generate_config filters out unknown
// keys before calling.
bool read_field(Key key, const json::Value& v, GenerateConfig& c, json::Error& err) {
  using detail::read_opt_bool;
  using detail::read_opt_f64;
  using detail::read_opt_string;
  switch (key) {
    case Key::NegativePrompt:
      return read_opt_string(v, c.negative_prompt, err);
    case Key::Bpm:
      return read_opt_f64(v, c.bpm, err);
    case Key::Keyscale:
      return read_opt_string(v, c.keyscale, err);
    case Key::Steps:
      return read_opt_f64(v, c.steps, err);
    case Key::Guidance:
      return read_opt_f64(v, c.guidance, err);
    case Key::Solver: {
      if (v.is_null()) {
        c.solver.reset();
        return true;
      }
      auto s = read_engine_solver(v);
      if (!s) {
        err = std::move(s.error());
        return false;
      }
      c.solver = *s;
      return true;
    }
    case Key::Temperature:
      return read_opt_f64(v, c.temperature, err);
    case Key::RewritePrompt:
      return read_opt_bool(v, c.rewrite_prompt, err);
    case Key::AutoLyrics:
      return read_opt_bool(v, c.auto_lyrics, err);
    case Key::LmModel:
      return read_opt_string(v, c.lm_model, err);
    case Key::SynthModel:
      return read_opt_string(v, c.synth_model, err);
    case Key::TimeSignature:
      return read_opt_string(v, c.time_signature, err);
    case Key::Shift:
      return read_opt_f64(v, c.shift, err);
    case Key::Adapter:
      return read_opt_string(v, c.adapter, err);
    case Key::AdapterScale:
      return read_opt_f64(v, c.adapter_scale, err);
    case Key::LmSeed: {
      auto s = read_lm_seed(v);
      if (!s) {
        err = std::move(s.error());
        return false;
      }
      c.lm_seed = *s;
      return true;
    }
    case Key::Advanced: {
      if (v.is_null()) {
        c.advanced.reset();
        return true;
      }
      if (!v.is_object()) {
        err = fail(json::invalid_type_of(v, "a map"));
        return false;
      }
      // The map is filled locally and assigned once complete, so a bad member leaves c.advanced as
      // it was. Inside this map a later equal key replaces the earlier one, whereas a repeated
      // known key at the top level is an error.
      std::map<std::string, AdvancedValue> m;
      for (const json::Member& member : v.as_object()) {
        auto a = read_advanced_value(member.value);
        if (!a) {
          err = std::move(a.error());
          return false;
        }
        m.insert_or_assign(member.key, std::move(*a));
      }
      c.advanced = std::move(m);
      return true;
    }
    case Key::Count:
      break;
  }
  return false;
}

// Plain decimal without exponent, the fewest digits that read back.
std::string plain_decimal(double x) {
  // Without an exponent the largest double needs 309 digits and the smallest ones some 326
  // characters, so 400 leaves room for any finite value and a sign.
  std::array<char, 400> buf{};
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::fixed);
  return std::string(buf.data(), r.ptr);
}

void put_f64(json::Object& o, std::string_view key, const std::optional<double>& v) {
  if (v) o.push_back(std::string(key), json::js_number_to_json(*v));
}
void put_text(json::Object& o, std::string_view key, const std::optional<std::string>& v) {
  if (v) o.push_back(std::string(key), json::Value(*v));
}
void put_bool(json::Object& o, std::string_view key, const std::optional<bool>& v) {
  if (v) o.push_back(std::string(key), json::Value(*v));
}

}  // namespace

std::string_view engine_solver_name(EngineSolver s) {
  return kSolverNames[static_cast<std::size_t>(s)];
}

// The strict reader: one wrong value or one repeated known key fails the whole read, and the first
// error met is the one returned. Unknown keys are no error and go to extra with their value.
std::expected<GenerateConfig, json::Error> read_generate_config(const json::Value& v) {
  if (!v.is_object())
    return std::unexpected(fail(json::invalid_type_of(v, "struct GenerateConfig")));
  GenerateConfig c;
  std::array<bool, kKeys.size()> seen{};
  json::Error err;
  for (const json::Member& m : v.as_object()) {
    std::size_t i = key_index(m.key);
    if (i == kKeys.size()) {
      c.extra.insert(m.key, m.value);
      continue;
    }
    if (seen[i]) return std::unexpected(fail(json::duplicate_field(kKeys[i])));
    seen[i] = true;
    if (!read_field(static_cast<Key>(i), m.value, c, err)) return std::unexpected(std::move(err));
  }
  return c;
}

// Sorts entries into accepted (first) and rejected (second) by running each through the strict
// reader as an object of its own. For {"solver": "euler", "lmSeed": -1}, solver is accepted and
// lmSeed rejected. Unknown keys count as accepted, and the order is kept on both sides.
std::pair<json::Object, json::Object> split_config_entries(
    const std::vector<json::Member>& entries) {
  std::pair<json::Object, json::Object> out;
  for (const json::Member& m : entries) {
    json::Object one;
    one.push_back(m.key, m.value);
    if (read_generate_config(json::Value(std::move(one)))) {
      out.first.push_back(m.key, m.value);
    } else {
      out.second.push_back(m.key, m.value);
    }
  }
  return out;
}

std::optional<GenerateConfig> read_generate_config_lenient(const json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  // The usual case is a fully valid object, which skips the entry by entry pass.
  if (auto whole = read_generate_config(v)) return std::move(*whole);
  auto [accepted, rejected] = split_config_entries(v.as_object().members());
  auto c = read_generate_config(json::Value(std::move(accepted)));
  // Entries that pass alone can still fail together, when a known key occurs twice.
  if (!c) return std::nullopt;
  // A rejected value is kept under its own key in extra and its typed field stays empty. With
  // "lmSeed": -1, lm_seed has no value, yet write_generate_config still puts out -1 under that
  // key.
  for (json::Member& m : rejected) c->extra.insert(std::move(m.key), std::move(m.value));
  return std::move(*c);
}

std::expected<AdvancedValue, json::Error> read_advanced_value(const json::Value& v) {
  if (v.is_bool()) return AdvancedValue(v.as_bool());
  if (v.is_number()) return AdvancedValue(v.to_double());
  if (v.is_string()) return AdvancedValue(v.as_string());
  return std::unexpected(fail("data did not match any variant of untagged enum AdvancedValue"));
}

// Takes the name as a string, "euler", or as the only key of an object with a null value,
// {"euler": null}. The payload pointer stays null for the string form, which is how the loop tells
// the two apart.
std::expected<EngineSolver, json::Error> read_engine_solver(const json::Value& v) {
  const std::string* name = nullptr;
  const json::Value* payload = nullptr;
  if (v.is_string()) {
    name = &v.as_string();
  } else if (v.is_object()) {
    const json::Object& o = v.as_object();
    if (o.size() != 1)
      return std::unexpected(fail(json::invalid_value("map", "map with a single key")));
    name = &o.members()[0].key;
    payload = &o.members()[0].value;
  } else {
    return std::unexpected(fail(json::invalid_type_of(v, "string or map")));
  }
  for (std::size_t i = 0; i < kSolverNames.size(); ++i) {
    if (kSolverNames[i] != *name) continue;
    if (payload != nullptr && !payload->is_null()) {
      return std::unexpected(fail(json::invalid_type_of(*payload, "unit")));
    }
    return static_cast<EngineSolver>(i);
  }
  return std::unexpected(fail(json::unknown_variant(*name, kSolverNames)));
}

// JSON null is a valid answer and gives an empty optional, so callers must tell the error from a
// missing seed. read_generate_request applies this function to its own seed as well.
std::expected<std::optional<std::uint32_t>, json::Error> read_lm_seed(const json::Value& v) {
  if (v.is_null()) return std::optional<std::uint32_t>();
  if (!v.is_number()) return std::unexpected(fail(json::invalid_type_of(v, "f64")));
  double x = v.to_double();
  // The range test must come before the cast, because converting a double outside the uint32 range
  // is undefined. 7.0 gives 7, 4294967295 is the largest accepted, and 7.5 fails with "got 7.5".
  // An infinity fails too, as its difference is NaN.
  if (x - std::trunc(x) == 0.0 && x >= 0.0 && x <= 4294967295.0) {
    return std::optional<std::uint32_t>(static_cast<std::uint32_t>(x));
  }
  return std::unexpected(fail("expected an unsigned integer, got " + plain_decimal(x)));
}

json::Value write_advanced_value(const AdvancedValue& v) {
  if (const bool* b = std::get_if<bool>(&v)) return json::Value(*b);
  if (const double* d = std::get_if<double>(&v)) return json::js_number_to_json(*d);
  return json::Value(std::get<std::string>(v));
}

// Writes the fields that are set, in the order of Key, so equal settings give the same key order
// however they were read.
json::Value write_generate_config(const GenerateConfig& c) {
  json::Object o;
  o.reserve(kKeys.size() + c.extra.size());
  put_text(o, "negativePrompt", c.negative_prompt);
  put_f64(o, "bpm", c.bpm);
  put_text(o, "keyscale", c.keyscale);
  put_f64(o, "steps", c.steps);
  put_f64(o, "guidance", c.guidance);
  if (c.solver) o.push_back("solver", json::Value(engine_solver_name(*c.solver)));
  put_f64(o, "temperature", c.temperature);
  put_bool(o, "rewritePrompt", c.rewrite_prompt);
  put_bool(o, "autoLyrics", c.auto_lyrics);
  put_text(o, "lmModel", c.lm_model);
  put_text(o, "synthModel", c.synth_model);
  put_text(o, "timeSignature", c.time_signature);
  put_f64(o, "shift", c.shift);
  put_text(o, "adapter", c.adapter);
  put_f64(o, "adapterScale", c.adapter_scale);
  if (c.lm_seed) o.push_back("lmSeed", json::Value(*c.lm_seed));
  if (c.advanced) {
    json::Object a;
    a.reserve(c.advanced->size());
    for (const auto& [k, val] : *c.advanced) a.push_back(k, write_advanced_value(val));
    o.push_back("advanced", json::Value(std::move(a)));
  }
  // Comes last and uses insert, so an entry in extra takes over a typed field of the same name.
  for (json::Member& m : json::js_normalize_json_map(c.extra)) {
    o.insert(std::move(m.key), std::move(m.value));
  }
  return json::Value(std::move(o));
}

// Returns each key of fixed once: first those found in incoming, in incoming's order, then the
// rest in fixed's order. Incoming c, x, a, c with fixed a, b, c gives c, a, b, with x dropped for
// being unknown and the second c for being a repeat.
std::vector<std::string> order_known_keys(const std::vector<std::string>& incoming,
                                          const std::vector<std::string>& fixed) {
  std::vector<std::string> out;
  out.reserve(fixed.size());
  auto has = [](const std::vector<std::string>& list, const std::string& k) {
    for (const std::string& e : list) {
      if (e == k) return true;
    }
    return false;
  };
  for (const std::string& k : incoming) {
    if (has(fixed, k) && !has(out, k)) out.push_back(k);
  }
  for (const std::string& k : fixed) {
    if (!has(out, k)) out.push_back(k);
  }
  return out;
}

}  // namespace vorel::contract

// Parses the text into a generic Value first and checks it afterwards, so a settings error is
// raised through the reader only once the value has been consumed.
bool vorel::json::Codec<vorel::contract::GenerateConfig>::read_text(
    vorel::json::TextReader& r, vorel::contract::GenerateConfig& out, unsigned flags) {
  vorel::json::Value v;
  if (!vorel::json::Codec<vorel::json::Value>::read_text(r, v, flags)) return false;
  vorel::json::Error err;
  if (!read_value(v, out, flags, err)) return r.fail_here(std::move(err));
  return true;
}

bool vorel::json::Codec<vorel::contract::GenerateConfig>::read_value(
    const vorel::json::Value& v, vorel::contract::GenerateConfig& out, unsigned,
    vorel::json::Error& err) {
  auto c = vorel::contract::read_generate_config(v);
  if (!c) {
    err = std::move(c.error());
    return false;
  }
  // Assigned on success only; after a failure out still holds what the caller had in it.
  out = std::move(*c);
  return true;
}
