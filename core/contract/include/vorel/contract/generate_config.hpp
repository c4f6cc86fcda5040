#pragma once

// The engine settings of one take (`config` of a generation request) and
// their JSON mapping in both directions.
//
// Reading works on a parsed value, so failures carry no position; the first
// failure ends the read and no partial record is returned. Keys the record
// does not name are kept in `extra` in the order met and written back after
// the named fields. Writing leaves absent fields out (never null), writes
// doubles by the ECMAScript number rule (30.0 as 30) and `advanced` in
// ascending byte order of its keys.
//
// Plain values: no identity, no threads, copy freely.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vorel/json/codec.hpp"
#include "vorel/json/json.hpp"
#include "vorel/json/value.hpp"

namespace vorel::contract {

enum class EngineSolver : std::uint8_t { Euler, Sde, Dpm3m, Stork4 };

std::string_view engine_solver_name(EngineSolver s);

// An engine-specific control value; untagged in JSON (tried as boolean,
// number, text in that order).
using AdvancedValue = std::variant<bool, double, std::string>;

struct GenerateConfig {
  std::optional<std::string> negative_prompt;
  std::optional<double> bpm;
  std::optional<std::string> keyscale;  // key and scale in one text
  std::optional<double> steps;
  std::optional<double> guidance;
  std::optional<EngineSolver> solver;
  std::optional<double> temperature;
  std::optional<bool> rewrite_prompt;
  std::optional<bool> auto_lyrics;
  std::optional<std::string> lm_model;
  std::optional<std::string> synth_model;
  std::optional<std::string> time_signature;
  std::optional<double> shift;
  std::optional<std::string> adapter;
  std::optional<double> adapter_scale;
  std::optional<std::uint32_t> lm_seed;
  // Control id to value; an empty map differs from an absent one.
  std::optional<std::map<std::string, AdvancedValue>> advanced;
  // Keys the record does not name, in the order met.
  json::Object extra;
};

// "invalid type: {found}, expected struct GenerateConfig" for a non-object;
// field failures as the record readers word them; a key given twice (only
// possible in a value parsed with keep_duplicate_keys) fails with
// "duplicate field `k`".
std::expected<GenerateConfig, json::Error> read_generate_config(const json::Value& v);

// For stored configs shown back to the user: entries whose value has the
// wrong kind move among the other keys instead of losing the config.
// Nothing when `v` is not an object or cannot be read even then.
std::optional<GenerateConfig> read_generate_config_lenient(const json::Value& v);

// The entries that read alone as a config, and the others; both in order.
std::pair<json::Object, json::Object> split_config_entries(
    const std::vector<json::Member>& entries);

// "data did not match any variant of untagged enum AdvancedValue" for null,
// arrays and objects.
std::expected<AdvancedValue, json::Error> read_advanced_value(const json::Value& v);

// A string naming a solver, or a one-key object whose value is null.
std::expected<EngineSolver, json::Error> read_engine_solver(const json::Value& v);

// The seed rule shared by `seed` and `lmSeed`: null gives nothing; a whole
// number from 0 to 4294967295 (7.0 and -0.0 included) its value; any other
// number "expected an unsigned integer, got {x}" with x in plain decimal.
std::expected<std::optional<std::uint32_t>, json::Error> read_lm_seed(const json::Value& v);

json::Value write_advanced_value(const AdvancedValue& v);
json::Value write_generate_config(const GenerateConfig& c);

// The fixed keys reordered: first those met in `incoming` in that order,
// then the fixed keys not met, in their own order.
std::vector<std::string> order_known_keys(const std::vector<std::string>& incoming,
                                          const std::vector<std::string>& fixed);

}  // namespace vorel::contract

// Lets records of other modules hold a GenerateConfig as a field.
template <>
struct vorel::json::Codec<vorel::contract::GenerateConfig> {
  static vorel::json::Value to_value(const vorel::contract::GenerateConfig& c, unsigned) {
    return vorel::contract::write_generate_config(c);
  }
  static bool read_text(vorel::json::TextReader& r, vorel::contract::GenerateConfig& out,
                        unsigned flags);
  static bool read_value(const vorel::json::Value& v, vorel::contract::GenerateConfig& out,
                         unsigned flags, vorel::json::Error& err);
};
