/*
 * Converts protocol version 2 records between JSON and typed structs: engine descriptors, job
 * states and recipes. Most readers give walk_record a table of keys and a callback that stores the
 * field at a given position, so key order in the table and the callback's branches belong
 * together. Failures travel upwards as one plain string, and reading stops at the first. Enum
 * values pass through name tables whose positions equal the enum's numeric values, used in both
 * directions. The writers leave out optional fields that are not set, which the readers treat as
 * absent.
 */
#include "vorel/engine_api/v2_records.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>

#include "vorel/json/ecma.hpp"
#include "vorel/json/read_error.hpp"

namespace vorel::engine_api {

namespace {

using json::Value;
using Err = std::unexpected<std::string>;

// Position is meaning in this and the following tables: reading casts the index to the enum and
// wire_text indexes by the enum's value. "music.extend" is at index 2, so it stands for the
// enumerator with value 2. Reordering or inserting a name without the same change in the enum
// would silently swap meanings.
constexpr std::array<std::string_view, 7> kOpNames = {"music.generate", "music.cover",
                                                  "music.extend",   "music.inpaint",
                                                  "music.complete", "music.add-layer",
                                                  "music.extract-layer"};
constexpr std::array<std::string_view, 2> kInputRoles = {"source", "reference"};
constexpr std::array<std::string_view, 7> kOutputRoleNames = {
    "mix", "vocals", "accompaniment", "layer", "residual", "preview", "metadata"};
constexpr std::array<std::string_view, 5> kStatusNames = {"queued", "running", "done", "error",
                                                       "cancelled"};
constexpr std::array<std::string_view, 2> kSeedModes = {"none", "uint32"};
constexpr std::array<std::string_view, 3> kFormats = {"wav", "flac", "mp3"};
constexpr std::array<std::string_view, 2> kDialects = {"plain", "ace-structured"};
// The same four names appear as keys in the common object of a recipe, and present_common_controls
// reports the matching enumerators.
constexpr std::array<std::string_view, 4> kCommon = {"negativePrompt", "bpm", "keyscale",
                                                     "timeSignature"};
// read_advanced_control searches this table directly and not through read_enum, but casts the
// index in the same way.
constexpr std::array<std::string_view, 4> kKinds = {"boolean", "number", "integer", "enum"};

// Accepts two spellings of an enum value: the plain string "mix", or an object with that name as
// its single key and null as its value, {"mix": null}. Both lead to the same lookup, and the
// returned value is the index of the matching name cast to E.
template <class E, std::size_t N>
std::expected<E, std::string> read_enum(const Value& v, const std::array<std::string_view, N>& set) {
  const std::string* text = nullptr;
  if (v.is_string()) {
    text = &v.as_string();
  } else if (v.is_object()) {
    const auto& o = v.as_object();
    // Checked before front() is called, which needs at least one member. An object with two keys
    // would not say which variant is meant.
    if (o.size() != 1) return Err(json::invalid_value("map", "map with a single key"));
    const auto& m = o.members().front();
    // These enums carry no data, so anything other than null beside the name is an error.
    if (!m.value.is_null()) return Err(json::invalid_type_of(m.value, "unit"));
    text = &m.key;
  } else {
    return Err(json::invalid_type_of(v, "string or map"));
  }
  // The comparison is exact and case-sensitive. An unmatched name is reported together with the
  // permitted ones from the set.
  for (std::size_t i = 0; i < N; ++i)
    if (set[i] == *text) return static_cast<E>(i);
  return Err(json::unknown_variant(*text, set));
}

std::expected<std::string, std::string> read_string(const Value& v) {
  if (!v.is_string()) return Err(json::invalid_type_of(v, "a string"));
  return v.as_string();
}
std::expected<bool, std::string> read_bool(const Value& v) {
  if (!v.is_bool()) return Err(json::invalid_type_of(v, "a boolean"));
  return v.as_bool();
}
// Only the type is checked. Limits on the number are a matter for the caller, for example
// validate_recipe_json.
std::expected<double, std::string> read_f64(const Value& v) {
  if (!v.is_number()) return Err(json::invalid_type_of(v, "f64"));
  return v.to_double();
}
// One element that is not a string fails the whole list; the strings read before it are dropped.
std::expected<std::vector<std::string>, std::string> read_strings(const Value& v) {
  if (!v.is_array()) return Err(json::invalid_type_of(v, "a sequence"));
  std::vector<std::string> out;
  for (const auto& e : v.as_array()) {
    auto s = read_string(e);
    if (!s) return Err(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}
// Turns a JSON array into a vector by calling each on every element, in order. The callback
// returns an expected value of type T, and its first error becomes the result unchanged, without
// the index of the element that failed. An empty array gives an empty vector.
template <class T, class F>
std::expected<std::vector<T>, std::string> read_list(const Value& v, F&& each) {
  if (!v.is_array()) return Err(json::invalid_type_of(v, "a sequence"));
  std::vector<T> out;
  for (const auto& e : v.as_array()) {
    auto r = each(e);
    if (!r) return Err(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

// Walks an object's members for a record with the named keys (in record
// order): each known key goes to `on_field`; an unknown key fails (or is
// skipped when `skip_unknown`); then the first missing required key fails.
// A member of null for an optional key counts as absent.
struct RecordSpec {
  // Goes into the error text when the value is not an object.
  std::string_view name;  // "struct EngineModelV2"
  // Both spans only refer to arrays owned by the caller, which must outlive the walk. The readers
  // here use static constexpr arrays for that reason.
  std::span<const std::string_view> keys;
  // Runs parallel to keys: entry i says whether keys[i] must be present, so both need the same
  // length.
  std::span<const bool> required;
  // Off by default, so records are strict. The job state and job error readers turn it on.
  bool skip_unknown = false;
};

// Members are visited in the order of the object, so the first bad member there decides the error,
// and missing keys are only looked for after all members were accepted. The callback receives the
// position in spec.keys, not the key itself.
std::expected<void, std::string> walk_record(
    const Value& v, const RecordSpec& spec,
    const std::function<std::expected<void, std::string>(std::size_t, const Value&)>& on_field) {
  if (!v.is_object()) return Err(json::invalid_type_of(v, spec.name));
  std::vector<bool> seen(spec.keys.size(), false);
  for (const auto& m : v.as_object()) {
    // The size of the key table serves as the "not found" value, since valid positions end one
    // below it.
    std::size_t idx = spec.keys.size();
    for (std::size_t i = 0; i < spec.keys.size(); ++i)
      if (spec.keys[i] == m.key) idx = i;
    if (idx == spec.keys.size()) {
      if (spec.skip_unknown) continue;
      return Err(json::unknown_field(m.key, spec.keys));
    }
    // Null is skipped only for optional keys. For a required key it goes on to on_field, where a
    // typed reader such as read_string reports it as a wrong type and not as a missing field.
    if (!spec.required[idx] && m.value.is_null()) continue;
    // Marking comes after the null test, so seen means a value was really handed over. If the
    // object holds a key twice, on_field runs twice and the later value replaces the earlier one.
    seen[idx] = true;
    if (auto r = on_field(idx, m.value); !r) return r;
  }
  // Goes by the record's own key order, so with several keys missing the one named in the error
  // does not depend on how the JSON was arranged.
  for (std::size_t i = 0; i < spec.keys.size(); ++i)
    if (spec.required[i] && !seen[i]) return Err(json::missing_field(spec.keys[i]));
  return {};
}

// Evaluates expr once and either moves its value into target or returns its error from the
// enclosing function or lambda, which must therefore return an expected with a string error. The
// do/while wrapper makes it a single statement, so it can stand between if and else without
// braces. On failure target is left as it was.
#define TRY_SET(target, expr)              \
  do {                                     \
    auto r_ = (expr);                      \
    if (!r_) return Err(std::move(r_.error())); \
    target = std::move(*r_);               \
  } while (0)

std::string number_text(double x) {
  // Plain decimal without exponent; whole values without a fraction.
  if (std::isfinite(x) && x == std::floor(x) && std::fabs(x) < 1e21) {
    // Values below 1e21 have at most 21 digits, so with a sign and the terminator 23 bytes are
    // enough and 64 leaves room. For example, -3.0 becomes "-3".
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.0f", x);
    return buf;
  }
  // Fractions, NaN, infinities and values from 1e21 upwards take this path.
  return json::js_number_to_string(x);
}

}  // namespace

// The inverse of the enum readers: the enum's value is the index into its table. The index is not
// checked, so v must be a declared enumerator and not a number cast from elsewhere. The returned
// view points at a string literal and stays valid for the whole run.
std::string_view wire_text(EngineOperationIdV2 v) { return kOpNames[static_cast<int>(v)]; }
std::string_view wire_text(EngineInputRoleV2 v) { return kInputRoles[static_cast<int>(v)]; }
std::string_view wire_text(EngineOutputRoleV2 v) { return kOutputRoleNames[static_cast<int>(v)]; }
std::string_view wire_text(EngineJobStatusV2 v) { return kStatusNames[static_cast<int>(v)]; }
std::string_view wire_text(EngineSeedModeV2 v) { return kSeedModes[static_cast<int>(v)]; }
std::string_view wire_text(EngineAudioFormatV2 v) { return kFormats[static_cast<int>(v)]; }
std::string_view wire_text(EngineLyricsDialectV2 v) { return kDialects[static_cast<int>(v)]; }
std::string_view wire_text(EngineCommonControlV2 v) { return kCommon[static_cast<int>(v)]; }
std::string_view wire_text(EngineControlKindV2 v) { return kKinds[static_cast<int>(v)]; }

// This and the next readers only tie an enum type to its table. The compiler cannot detect a wrong
// pairing, because read_enum casts the index to whatever type it is given.
std::expected<EngineOperationIdV2, std::string> read_operation_id(const Value& v) {
  return read_enum<EngineOperationIdV2>(v, kOpNames);
}
std::expected<EngineInputRoleV2, std::string> read_input_role(const Value& v) {
  return read_enum<EngineInputRoleV2>(v, kInputRoles);
}
std::expected<EngineOutputRoleV2, std::string> read_output_role(const Value& v) {
  return read_enum<EngineOutputRoleV2>(v, kOutputRoleNames);
}
std::expected<EngineJobStatusV2, std::string> read_job_status(const Value& v) {
  return read_enum<EngineJobStatusV2>(v, kStatusNames);
}
std::expected<EngineSeedModeV2, std::string> read_seed_mode(const Value& v) {
  return read_enum<EngineSeedModeV2>(v, kSeedModes);
}
std::expected<EngineAudioFormatV2, std::string> read_audio_format(const Value& v) {
  return read_enum<EngineAudioFormatV2>(v, kFormats);
}
std::expected<EngineLyricsDialectV2, std::string> read_lyrics_dialect(const Value& v) {
  return read_enum<EngineLyricsDialectV2>(v, kDialects);
}
std::expected<EngineCommonControlV2, std::string> read_common_control(const Value& v) {
  return read_enum<EngineCommonControlV2>(v, kCommon);
}
// For callers that only have text and need a yes or no: it returns nullopt where read_operation_id
// would build an error message, and it knows nothing of the single-key object spelling.
std::optional<EngineOperationIdV2> operation_id_of(std::string_view text) {
  for (std::size_t i = 0; i < kOpNames.size(); ++i)
    if (kOpNames[i] == text) return static_cast<EngineOperationIdV2>(i);
  return std::nullopt;
}
// Works like operation_id_of, for output roles.
std::optional<EngineOutputRoleV2> output_role_of(std::string_view text) {
  for (std::size_t i = 0; i < kOutputRoleNames.size(); ++i)
    if (kOutputRoleNames[i] == text) return static_cast<EngineOutputRoleV2>(i);
  return std::nullopt;
}

// JSON numbers arrive as doubles, so a whole value such as 3.0 is accepted as 3. A string holding
// digits is a type error.
std::expected<std::uint32_t, std::string> value_to_u32(const Value& v) {
  if (!v.is_number()) return Err(json::invalid_type_of(v, "f64"));
  double x = v.to_double();
  // The range test has to come before the cast, because converting an out-of-range double to an
  // integer is undefined in C++. NaN and infinity are stopped by isfinite().
  if (std::isfinite(x) && x == std::floor(x) && x >= 0 && x <= 4294967295.0)
    return static_cast<std::uint32_t>(x);
  // For -1 the text reads "expected an unsigned integer, got -1".
  return Err("expected an unsigned integer, got " + number_text(x));
}

// Success carries no value: the version is tested and then forgotten, since the typed records have
// no use for a number that can only be 2.
std::expected<void, std::string> read_protocol_version(const Value& v) {
  if (!v.is_number()) return Err(json::invalid_type_of(v, "f64"));
  if (v.to_double() != 2.0) return Err(std::string("expected protocolVersion 2"));
  return {};
}

// --- controls ---------------------------------------------------------------

const std::string& engine_control_key(const EngineAdvancedControlV2& c) {
  // Each kind of control has its own struct but all have an id, so one generic visitor serves
  // them. The result refers into c.record and is valid only while that record exists unchanged;
  // the explicit return type is what prevents a copy.
  return std::visit([](const auto& r) -> const std::string& { return r.id; }, c.record);
}
const std::string& engine_control_label(const EngineAdvancedControlV2& c) {
  return std::visit([](const auto& r) -> const std::string& { return r.label; }, c.record);
}

// Reads in three steps: note which known fields are present and in what order, find the kind, then
// read the fields that this kind allows. The kind may stand anywhere in the object, so it must be
// looked up before the other members can be judged.
std::expected<EngineAdvancedControlV2, std::string> read_advanced_control(const Value& v) {
  static constexpr std::array<std::string_view, 9> kRecognised = {
      "id", "label", "help", "kind", "min", "max", "step", "values", "default"};
  if (!v.is_object()) return Err(json::invalid_type_of(v, "a map"));
  EngineAdvancedControlV2 c;
  // Records the field order so that write_advanced_control can reproduce it. What is stored is the
  // literal from the table, not m.key, so it does not depend on the JSON staying alive. Unknown
  // keys are passed over here and refused by the walk further down.
  for (const auto& m : v.as_object())
    for (auto name : kRecognised)
      if (name == m.key) c.present_fields.push_back(name);
  const Value* kind = v.find("kind");
  if (!kind) return Err(json::missing_field("kind"));
  // Only a plain string is accepted for kind; the single-key object form that read_enum allows is
  // not.
  if (!kind->is_string()) return Err(json::invalid_type_of(*kind, "a string"));
  std::optional<std::size_t> k;
  for (std::size_t i = 0; i < kKinds.size(); ++i)
    if (kKinds[i] == kind->as_string()) k = i;
  if (!k) return Err(json::unknown_variant(kind->as_string(), kKinds));
  c.kind = static_cast<EngineControlKindV2>(*k);

  // A help of null is read as no help at all, the same result as leaving the key out.
  auto read_help = [](const Value& x) -> std::expected<std::optional<std::string>, std::string> {
    if (x.is_null()) return std::optional<std::string>();
    auto s = read_string(x);
    if (!s) return Err(s.error());
    return std::optional<std::string>(std::move(*s));
  };
  // Does the work of walk_record with two differences: it skips kind, which was handled already,
  // and it passes null to the callback even for optional keys. That is why help and step deal with
  // null themselves.
  auto walk = [&](std::span<const std::string_view> names, std::span<const bool> required,
                  auto&& on) -> std::expected<void, std::string> {
    std::vector<bool> seen(names.size(), false);
    for (const auto& m : v.as_object()) {
      if (m.key == "kind") continue;
      std::size_t idx = names.size();
      for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == m.key) idx = i;
      // A field that belongs to another kind ends here as well: "min" on a boolean control is an
      // unknown field.
      if (idx == names.size()) return Err(json::unknown_field(m.key, names));
      seen[idx] = true;
      if (auto r = on(idx, m.value); !r) return r;
    }
    for (std::size_t i = 0; i < names.size(); ++i)
      if (required[i] && !seen[i]) return Err(json::missing_field(names[i]));
    return {};
  };

  // Each branch fills its own record type and stores it in c.record, so the stored type always
  // matches c.kind. check_recipe_operation relies on this when it picks the record by kind.
  switch (c.kind) {
    case EngineControlKindV2::Boolean: {
      static constexpr std::array<std::string_view, 4> n = {"id", "label", "help", "default"};
      static constexpr std::array<bool, 4> req = {true, true, false, true};
      EngineBooleanControlV2 r;
      // The case numbers are positions in n, so a change to that table needs the same change in
      // the switch.
      auto ok = walk(n, req, [&](std::size_t i, const Value& x) -> std::expected<void, std::string> {
        switch (i) {
          case 0: TRY_SET(r.id, read_string(x)); break;
          case 1: TRY_SET(r.label, read_string(x)); break;
          case 2: TRY_SET(r.help, read_help(x)); break;
          default: TRY_SET(r.default_value, read_bool(x)); break;
        }
        return {};
      });
      if (!ok) return Err(ok.error());
      c.record = std::move(r);
      break;
    }
    case EngineControlKindV2::Number:
    case EngineControlKindV2::Integer: {
      // Number and integer controls share this table and record, so kind alone tells them apart.
      // That a recipe's value for an integer control is whole is checked in
      // check_recipe_operation.
      static constexpr std::array<std::string_view, 7> n = {"id",  "label",   "help", "min",
                                                            "max", "default", "step"};
      static constexpr std::array<bool, 7> req = {true, true, false, true, true, true, false};
      EngineNumericControlV2 r;
      auto ok = walk(n, req, [&](std::size_t i, const Value& x) -> std::expected<void, std::string> {
        switch (i) {
          case 0: TRY_SET(r.id, read_string(x)); break;
          case 1: TRY_SET(r.label, read_string(x)); break;
          case 2: TRY_SET(r.help, read_help(x)); break;
          case 3: TRY_SET(r.min, read_f64(x)); break;
          case 4: TRY_SET(r.max, read_f64(x)); break;
          case 5: TRY_SET(r.default_value, read_f64(x)); break;
          default:
            // Null clears the optional step, so it counts as not given.
            if (x.is_null()) {
              r.step.reset();
            } else {
              TRY_SET(r.step, read_f64(x));
            }
        }
        return {};
      });
      if (!ok) return Err(ok.error());
      c.record = std::move(r);
      break;
    }
    case EngineControlKindV2::Enum: {
      static constexpr std::array<std::string_view, 5> n = {"id", "label", "help", "values",
                                                            "default"};
      // Only help may be missing; an enum control without values or default is refused.
      static constexpr std::array<bool, 5> req = {true, true, false, true, true};
      EngineEnumControlV2 r;
      auto ok = walk(n, req, [&](std::size_t i, const Value& x) -> std::expected<void, std::string> {
        switch (i) {
          case 0: TRY_SET(r.id, read_string(x)); break;
          case 1: TRY_SET(r.label, read_string(x)); break;
          case 2: TRY_SET(r.help, read_help(x)); break;
          case 3: TRY_SET(r.values, read_strings(x)); break;
          default: TRY_SET(r.default_value, read_string(x)); break;
        }
        return {};
      });
      if (!ok) return Err(ok.error());
      c.record = std::move(r);
      break;
    }
  }
  return c;
}

// Writes the fields in the order they had when read, so a control that is read and written again
// keeps its layout. Fields that were not recorded as present follow in the canonical order of the
// kind.
json::Value write_advanced_control(const EngineAdvancedControlV2& c) {
  std::vector<std::string_view> canonical;
  // The list is chosen by kind, while the values below come from the record type, so a control
  // built by hand must keep the two in step.
  switch (c.kind) {
    case EngineControlKindV2::Boolean:
      canonical = {"id", "label", "help", "kind", "default"};
      break;
    case EngineControlKindV2::Number:
    case EngineControlKindV2::Integer:
      canonical = {"id", "label", "help", "kind", "min", "max", "default", "step"};
      break;
    case EngineControlKindV2::Enum:
      canonical = {"id", "label", "help", "kind", "values", "default"};
      break;
  }
  // Takes the recorded fields first, dropping repeats and names foreign to the kind, then appends
  // what is left of the canonical list. A boolean control recorded as kind, id, label, default
  // gives kind, id, label, default, help.
  std::vector<std::string_view> order;
  for (auto f : c.present_fields)
    if (std::find(canonical.begin(), canonical.end(), f) != canonical.end() &&
        std::find(order.begin(), order.end(), f) == order.end())
      order.push_back(f);
  for (auto f : canonical)
    if (std::find(order.begin(), order.end(), f) == order.end()) order.push_back(f);
  json::Object o;
  // The spelled-out return type makes the visitor return a reference into the record instead of a
  // temporary copy.
  const auto& help = std::visit(
      [](const auto& r) -> const std::optional<std::string>& { return r.help; }, c.record);
  for (auto key : order) {
    std::string k(key);
    if (key == "id") {
      o.push_back(k, engine_control_key(c));
    } else if (key == "label") {
      o.push_back(k, engine_control_label(c));
    } else if (key == "help") {
      // An unset help is left out, not written as null, even if the original had "help": null.
      if (help) o.push_back(k, *help);
    } else if (key == "kind") {
      o.push_back(k, std::string(wire_text(c.kind)));
    } else if (const auto* b = std::get_if<EngineBooleanControlV2>(&c.record)) {
      // From here on the keys depend on the record type; the fields common to all kinds were
      // handled above.
      if (key == "default") o.push_back(k, b->default_value);
    } else if (const auto* n = std::get_if<EngineNumericControlV2>(&c.record)) {
      if (key == "min") o.push_back(k, json::js_number_to_json(n->min));
      if (key == "max") o.push_back(k, json::js_number_to_json(n->max));
      if (key == "default") o.push_back(k, json::js_number_to_json(n->default_value));
      // An unset step is skipped, like help.
      if (key == "step" && n->step) o.push_back(k, json::js_number_to_json(*n->step));
    } else if (const auto* e = std::get_if<EngineEnumControlV2>(&c.record)) {
      if (key == "values") {
        json::Array a;
        for (const auto& s : e->values) a.emplace_back(s);
        o.push_back(k, std::move(a));
      }
      if (key == "default") o.push_back(k, e->default_value);
    }
  }
  return o;
}

// --- descriptor -------------------------------------------------------------

const EngineOperationV2* find_operation_by_id(const EngineDescriptorV2& d, EngineOperationIdV2 id) {
  // The first match wins. The pointer refers into d.operations, so it must not be used after the
  // descriptor is destroyed or that vector changes; null means the operation is not declared.
  for (const auto& op : d.operations)
    if (op.id == id) return &op;
  return nullptr;
}

namespace {

// Shows the pattern of the small record readers: the lambda gets the position of a key in k and
// stores the value in the matching member, while walk_record deals with unknown and missing keys.
std::expected<EngineModelV2, std::string> model_from_value(const Value& v) {
  static constexpr std::array<std::string_view, 2> k = {"id", "revision"};
  static constexpr std::array<bool, 2> req = {true, true};
  EngineModelV2 r;
  auto ok = walk_record(v, {"struct EngineModelV2", k, req},
                        [&](std::size_t i, const Value& x) -> std::expected<void, std::string> {
                          if (i == 0) TRY_SET(r.id, read_string(x));
                          else TRY_SET(r.revision, read_string(x));
                          return {};
                        });
  if (!ok) return Err(ok.error());
  return r;
}

// All three strings are required. That model_id names a model in the same descriptor is not tested
// here.
std::expected<EngineProfileV2, std::string> profile_from_value(const Value& v) {
  static constexpr std::array<std::string_view, 3> k = {"id", "label", "modelId"};
  static constexpr std::array<bool, 3> req = {true, true, true};
  EngineProfileV2 r;
  auto ok = walk_record(v, {"struct EngineProfileV2", k, req},
                        [&](std::size_t i, const Value& x) -> std::expected<void, std::string> {
                          if (i == 0) TRY_SET(r.id, read_string(x));
                          else if (i == 1) TRY_SET(r.label, read_string(x));
                          else TRY_SET(r.model_id, read_string(x));
                          return {};
                        });
  if (!ok) return Err(ok.error());
  return r;
}

// Describes one input an operation accepts. Its role, required and max_ranges are what
// check_recipe_operation later uses to judge a recipe's inputs and regions.
std::expected<EngineOperationInputV2, std::string> input_from_value(const Value& v) {
  static constexpr std::array<std::string_view, 5> k = {"role", "required", "formats",
                                                        "maxDurationSec", "maxRanges"};
  static constexpr std::array<bool, 5> req = {true, true, true, true, true};
  EngineOperationInputV2 r;
  auto ok = walk_record(
      v, {"struct EngineOperationInputV2", k, req},
      [&](std::size_t i, const Value& x) -> std::expected<void, std::string> {
        switch (i) {
          case 0: TRY_SET(r.role, read_input_role(x)); break;
          case 1: TRY_SET(r.required, read_bool(x)); break;
          // An empty array of formats is accepted; a single unknown name fails the whole input.
          case 2: TRY_SET(r.formats, read_list<EngineAudioFormatV2>(x, read_audio_format)); break;
          case 3: TRY_SET(r.max_duration_sec, read_f64(x)); break;
          // Going through value_to_u32 means a fraction or a negative count is an error and is not
          // rounded.
          default: TRY_SET(r.max_ranges, value_to_u32(x));
        }
        return {};
      });
  if (!ok) return Err(ok.error());
  return r;
}

// Both keys are required, and the count must be a whole number from 0 to 4294967295.
std::expected<EngineOperationOutputV2, std::string> output_from_value(const Value& v) {
  static constexpr std::array<std::string_view, 2> k = {"role", "maxCount"};
  static constexpr std::array<bool, 2> req = {true, true};
  EngineOperationOutputV2 r;
  auto ok = walk_record(v, {"struct EngineOperationOutputV2", k, req},
                        [&](std::size_t i, const Value& x) -> std::expected<void, std::string> {
                          if (i == 0) TRY_SET(r.role, read_output_role(x));
                          else TRY_SET(r.max_count, value_to_u32(x));
                          return {};
                        });
  if (!ok) return Err(ok.error());
  return r;
}

// An operation that has this claim takes a prompt; required says whether a recipe must supply one,
// and max_bytes limits its length.
std::expected<EnginePromptClaimV2, std::string> prompt_claim_from_value(const Value& v) {
  static constexpr std::array<std::string_view, 2> k = {"required", "maxBytes"};
  static constexpr std::array<bool, 2> req = {true, true};
  EnginePromptClaimV2 r;
  auto ok = walk_record(v, {"struct EnginePromptClaimV2", k, req},
                        [&](std::size_t i, const Value& x) -> std::expected<void, std::string> {
                          if (i == 0) TRY_SET(r.required, read_bool(x));
                          else TRY_SET(r.max_bytes, value_to_u32(x));
                          return {};
                        });
  if (!ok) return Err(ok.error());
  return r;
}

// Both ends are plain doubles in seconds, and check_recipe_operation treats them as inclusive.
std::expected<EngineDurationClaimV2, std::string> duration_claim_from_value(const Value& v) {
  static constexpr std::array<std::string_view, 2> k = {"minSec", "maxSec"};
  static constexpr std::array<bool, 2> req = {true, true};
  EngineDurationClaimV2 r;
  auto ok = walk_record(v, {"struct EngineDurationClaimV2", k, req},
                        [&](std::size_t i, const Value& x) -> std::expected<void, std::string> {
                          if (i == 0) TRY_SET(r.min_sec, read_f64(x));
                          else TRY_SET(r.max_sec, read_f64(x));
                          return {};
                        });
  if (!ok) return Err(ok.error());
  return r;
}

}  // namespace

// Has no required flag, unlike the prompt claim, so lyrics can be allowed and limited in size but
// not demanded.
std::expected<EngineLyricsClaimV2, std::string> lyrics_claim_from_value(const Value& v) {
  static constexpr std::array<std::string_view, 2> k = {"dialect", "maxBytes"};
  static constexpr std::array<bool, 2> req = {true, true};
  EngineLyricsClaimV2 r;
  auto ok = walk_record(v, {"struct EngineLyricsClaimV2", k, req},
                        [&](std::size_t i, const Value& x) -> std::expected<void, std::string> {
                          if (i == 0) TRY_SET(r.dialect, read_lyrics_dialect(x));
                          else TRY_SET(r.max_bytes, value_to_u32(x));
                          return {};
                        });
  if (!ok) return Err(ok.error());
  return r;
}

// Here max_active is the number that check_recipe_operation compares with the length of a recipe's
// adapter list.
std::expected<EngineAdapterClaimV2, std::string> adapter_claim_from_value(const Value& v) {
  static constexpr std::array<std::string_view, 2> k = {"families", "maxActive"};
  static constexpr std::array<bool, 2> req = {true, true};
  EngineAdapterClaimV2 r;
  auto ok = walk_record(v, {"struct EngineAdapterClaimV2", k, req},
                        [&](std::size_t i, const Value& x) -> std::expected<void, std::string> {
                          if (i == 0) TRY_SET(r.families, read_strings(x));
                          else TRY_SET(r.max_active, value_to_u32(x));
                          return {};
                        });
  if (!ok) return Err(ok.error());
  return r;
}

std::expected<EngineOperationV2, std::string> operation_from_value(const Value& v) {
  static constexpr std::array<std::string_view, 12> k = {
      "id",      "inputs",         "prompt",           "lyrics",     "duration", "outputs",
      "commonControls", "advancedControls", "profileIds", "adapters", "seed",     "cancellation"};
  // The four false entries are prompt, lyrics, duration and adapters. For these, null or a missing
  // key leaves the member unset, which check_recipe_operation reads as "this operation takes
  // none".
  static constexpr std::array<bool, 12> req = {true, true, false, false, false, true,
                                               true, true, true,  false, true,  true};
  EngineOperationV2 r;
  // An error from a nested record, say an input with an unknown role, comes out with its text
  // unchanged and without the name of the operation it was in.
  auto ok = walk_record(
      v, {"struct EngineOperationV2", k, req},
      [&](std::size_t i, const Value& x) -> std::expected<void, std::string> {
        switch (i) {
          case 0: TRY_SET(r.id, read_operation_id(x)); break;
          case 1: TRY_SET(r.inputs, read_list<EngineOperationInputV2>(x, input_from_value)); break;
          case 2: TRY_SET(r.prompt, prompt_claim_from_value(x)); break;
          case 3: TRY_SET(r.lyrics, lyrics_claim_from_value(x)); break;
          case 4: TRY_SET(r.duration, duration_claim_from_value(x)); break;
          case 5:
            TRY_SET(r.outputs, read_list<EngineOperationOutputV2>(x, output_from_value));
            break;
          case 6:
            TRY_SET(r.common_controls, read_list<EngineCommonControlV2>(x, read_common_control));
            break;
          case 7:
            // Controls are read by read_advanced_control and not walk_record, since their
            // permitted fields depend on their kind.
            TRY_SET(r.advanced_controls,
                    read_list<EngineAdvancedControlV2>(x, read_advanced_control));
            break;
          case 8: TRY_SET(r.profile_ids, read_strings(x)); break;
          case 9: TRY_SET(r.adapters, adapter_claim_from_value(x)); break;
          case 10: TRY_SET(r.seed, read_seed_mode(x)); break;
          default: TRY_SET(r.cancellation, read_bool(x));
        }
        return {};
      });
  if (!ok) return Err(ok.error());
  return r;
}

// Top of the descriptor reading: all six keys are required, though the arrays may be empty, and
// one faulty operation fails the whole descriptor.
std::expected<EngineDescriptorV2, std::string> descriptor_from_value(const Value& v) {
  static constexpr std::array<std::string_view, 6> k = {"protocolVersion", "engineFamily", "models",
                                                        "profiles",        "phases",       "operations"};
  static constexpr std::array<bool, 6> req = {true, true, true, true, true, true};
  EngineDescriptorV2 r;
  auto ok = walk_record(
      v, {"struct EngineDescriptorV2", k, req},
      [&](std::size_t i, const Value& x) -> std::expected<void, std::string> {
        switch (i) {
          case 0:
            // Returns p directly because the callback has the same result type. On success nothing
            // is stored.
            if (auto p = read_protocol_version(x); !p) return p;
            break;
          case 1: TRY_SET(r.engine_family, read_string(x)); break;
          case 2: TRY_SET(r.models, read_list<EngineModelV2>(x, model_from_value)); break;
          case 3: TRY_SET(r.profiles, read_list<EngineProfileV2>(x, profile_from_value)); break;
          case 4: TRY_SET(r.phases, read_strings(x)); break;
          default:
            TRY_SET(r.operations, read_list<EngineOperationV2>(x, operation_from_value));
        }
        return {};
      });
  if (!ok) return Err(ok.error());
  return r;
}

// --- job state --------------------------------------------------------------

std::expected<EngineJobErrorV2, std::string> job_error_from_value(const Value& v) {
  static constexpr std::array<std::string_view, 2> k = {"code", "message"};
  static constexpr std::array<bool, 2> req = {true, true};
  EngineJobErrorV2 r;
  // The final true skips unknown keys, so an error object with extra details can still be read;
  // code and message remain required.
  auto ok = walk_record(v, {"struct EngineJobErrorV2", k, req, true},
                        [&](std::size_t i, const Value& x) -> std::expected<void, std::string> {
                          if (i == 0) TRY_SET(r.code, read_string(x));
                          else TRY_SET(r.message, read_string(x));
                          return {};
                        });
  if (!ok) return Err(ok.error());
  return r;
}

// Extra keys are tolerated here, in contrast to descriptors and recipes, but a wrong type in a
// known key still fails the state.
std::expected<EngineJobStateV2, std::string> job_state_from_value(const Value& v) {
  static constexpr std::array<std::string_view, 7> k = {"protocolVersion", "jobId", "status",
                                                        "progress",        "phase", "error",
                                                        "outputs"};
  // Phase, error and outputs may be missing or null, whatever the status is; the reader does not
  // relate status to the other fields.
  static constexpr std::array<bool, 7> req = {true, true, true, true, false, false, false};
  EngineJobStateV2 r;
  auto ok = walk_record(v, {"struct EngineJobStateV2", k, req, true},
                        [&](std::size_t i, const Value& x) -> std::expected<void, std::string> {
                          switch (i) {
                            case 0:
                              if (auto p = read_protocol_version(x); !p) return p;
                              break;
                            case 1: TRY_SET(r.job_id, read_string(x)); break;
                            case 2: TRY_SET(r.status, read_job_status(x)); break;
                            case 3: TRY_SET(r.progress, read_f64(x)); break;
                            case 4: TRY_SET(r.phase, read_string(x)); break;
                            case 5: TRY_SET(r.error, job_error_from_value(x)); break;
                            // The outputs are kept as raw JSON and not checked, so a job state
                            // with malformed outputs can still be read. job_outputs_from_value
                            // turns such a value into typed records.
                            default: r.outputs = x;
                          }
                          return {};
                        });
  if (!ok) return Err(ok.error());
  return r;
}

// A second step after job_state_from_value, for the value kept in outputs. It expects an array,
// and one bad entry fails the whole list.
std::expected<std::vector<EngineJobOutputV2>, std::string> job_outputs_from_value(const Value& v) {
  return read_list<EngineJobOutputV2>(
      v, [](const Value& e) -> std::expected<EngineJobOutputV2, std::string> {
        static constexpr std::array<std::string_view, 2> k = {"role", "path"};
        static constexpr std::array<bool, 2> req = {true, true};
        EngineJobOutputV2 r;
        // Unknown keys are refused here, although the job state around these entries tolerates
        // them.
        auto ok = walk_record(e, {"struct EngineJobOutputV2", k, req},
                              [&](std::size_t i, const Value& x) -> std::expected<void, std::string> {
                                if (i == 0) TRY_SET(r.role, read_output_role(x));
                                else TRY_SET(r.path, read_string(x));
                                return {};
                              });
        if (!ok) return Err(ok.error());
        return r;
      });
}

// --- recipe -----------------------------------------------------------------

namespace {

// Takes any two numbers. Order and limits of the range are checked by validate_time_range_json,
// which validate_recipe_json runs first.
std::expected<EngineTimeRangeV2, std::string> range_from_value(const Value& v) {
  static constexpr std::array<std::string_view, 2> k = {"startSec", "endSec"};
  static constexpr std::array<bool, 2> req = {true, true};
  EngineTimeRangeV2 r;
  auto ok = walk_record(v, {"struct EngineTimeRangeV2", k, req},
                        [&](std::size_t i, const Value& x) -> std::expected<void, std::string> {
                          if (i == 0) TRY_SET(r.start_sec, read_f64(x));
                          else TRY_SET(r.end_sec, read_f64(x));
                          return {};
                        });
  if (!ok) return Err(ok.error());
  return r;
}

// Writes the keys in the same order as the table in range_from_value.
json::Value write_range(const EngineTimeRangeV2& r) {
  json::Object o;
  o.push_back("startSec", json::Value::from_f64(r.start_sec));
  o.push_back("endSec", json::Value::from_f64(r.end_sec));
  return o;
}

}  // namespace

// Builds the typed recipe and checks structure and types only. Lengths, ranges and the digest
// format belong to validate_recipe_json, so calling this function directly accepts, for instance,
// an empty providerId.
std::expected<EngineRecipeV2, std::string> read_recipe_v2(const Value& v) {
  static constexpr std::array<std::string_view, 15> k = {
      "protocolVersion", "operation",         "providerId", "pluginVersion", "descriptorHash",
      "profileId",       "prompt",            "lyrics",     "inputs",        "targetDurationSec",
      "regions",         "common",            "advanced",   "adapters",      "seed"};
  // Required are positions 0 to 5 and 8, that is, the fields from protocolVersion to profileId
  // plus inputs. The other eight may be missing or null, and then stay unset.
  static constexpr std::array<bool, 15> req = {true,  true,  true,  true,  true,
                                               true,  false, false, true,  false,
                                               false, false, false, false, false};
  EngineRecipeV2 r;
  auto ok = walk_record(
      v, {"struct EngineRecipeV2", k, req},
      [&](std::size_t i, const Value& x) -> std::expected<void, std::string> {
        switch (i) {
          case 0:
            if (auto p = read_protocol_version(x); !p) return p;
            break;
          case 1: TRY_SET(r.operation, read_operation_id(x)); break;
          case 2: TRY_SET(r.provider_id, read_string(x)); break;
          case 3: TRY_SET(r.plugin_version, read_string(x)); break;
          case 4: TRY_SET(r.descriptor_hash, read_string(x)); break;
          case 5: TRY_SET(r.profile_id, read_string(x)); break;
          case 6: TRY_SET(r.prompt, read_string(x)); break;
          case 7: TRY_SET(r.lyrics, read_string(x)); break;
          case 8:
            // Each entry gets its own small walk. An input without a range leaves in.range unset,
            // which check_recipe_operation takes as no range requested.
            TRY_SET(r.inputs,
                    read_list<EngineRecipeInputV2>(
                        x, [](const Value& e) -> std::expected<EngineRecipeInputV2, std::string> {
                          static constexpr std::array<std::string_view, 3> ik = {
                              "role", "artifactId", "range"};
                          static constexpr std::array<bool, 3> ireq = {true, true, false};
                          EngineRecipeInputV2 in;
                          auto ok2 = walk_record(
                              e, {"struct EngineRecipeInputV2", ik, ireq},
                              [&](std::size_t j, const Value& y) -> std::expected<void, std::string> {
                                if (j == 0) TRY_SET(in.role, read_input_role(y));
                                else if (j == 1) TRY_SET(in.artifact_id, read_string(y));
                                else TRY_SET(in.range, range_from_value(y));
                                return {};
                              });
                          if (!ok2) return Err(ok2.error());
                          return in;
                        }));
            break;
          case 9: TRY_SET(r.target_duration_sec, read_f64(x)); break;
          case 10: TRY_SET(r.regions, read_list<EngineTimeRangeV2>(x, range_from_value)); break;
          // All four keys are optional, so an empty object is valid and sets r.common with nothing
          // in it. That differs from a missing common, and write_recipe_v2 preserves the
          // difference.
          case 11: {
            static constexpr std::array<std::string_view, 4> ck = {"negativePrompt", "bpm",
                                                                   "keyscale", "timeSignature"};
            static constexpr std::array<bool, 4> creq = {false, false, false, false};
            EngineRecipeCommonV2 c;
            auto ok2 = walk_record(
                x, {"struct EngineRecipeCommonV2", ck, creq},
                [&](std::size_t j, const Value& y) -> std::expected<void, std::string> {
                  switch (j) {
                    case 0: TRY_SET(c.negative_prompt, read_string(y)); break;
                    case 1: TRY_SET(c.bpm, read_f64(y)); break;
                    case 2: TRY_SET(c.keyscale, read_string(y)); break;
                    default: TRY_SET(c.time_signature, read_string(y));
                  }
                  return {};
                });
            if (!ok2) return Err(ok2.error());
            r.common = std::move(c);
            break;
          }
          case 12: {
            // There is no key table for this object, because control ids are defined by the
            // engine. Any key is accepted, and check_recipe_operation compares them with the
            // declared controls.
            if (!x.is_object()) return Err(json::invalid_type_of(x, "a map"));
            std::map<std::string, contract::AdvancedValue> m;
            for (const auto& e : x.as_object()) {
              auto a = contract::read_advanced_value(e.value);
              // The error here is a structured one, so only its message is passed on to fit the
              // string errors used in this code.
              if (!a) return Err(a.error().message);
              // Assignment through the index operator lets a later member with the same key
              // replace the earlier one, and the map keeps the entries sorted by key.
              m[e.key] = std::move(*a);
            }
            r.advanced = std::move(m);
            break;
          }
          case 13:
            // Both libraryId and scale are required for an adapter; there is no default scale.
            TRY_SET(r.adapters,
                    read_list<EngineRecipeAdapterV2>(
                        x, [](const Value& e) -> std::expected<EngineRecipeAdapterV2, std::string> {
                          static constexpr std::array<std::string_view, 2> ak = {"libraryId",
                                                                                 "scale"};
                          static constexpr std::array<bool, 2> areq = {true, true};
                          EngineRecipeAdapterV2 a;
                          auto ok2 = walk_record(
                              e, {"struct EngineRecipeAdapterV2", ak, areq},
                              [&](std::size_t j, const Value& y) -> std::expected<void, std::string> {
                                if (j == 0) TRY_SET(a.library_id, read_string(y));
                                else TRY_SET(a.scale, read_f64(y));
                                return {};
                              });
                          if (!ok2) return Err(ok2.error());
                          return a;
                        }));
            break;
          // The seed has to be a whole number, so 7.0 is read as 7 and 7.5 is an error.
          default: TRY_SET(r.seed, value_to_u32(x));
        }
        return {};
      });
  if (!ok) return Err(ok.error());
  return r;
}

// Writes the keys in the order of the table in read_recipe_v2, so the layout does not follow the
// JSON the recipe came from. Optional members that are unset are omitted rather than written as
// null.
json::Value write_recipe_v2(const EngineRecipeV2& r) {
  json::Object o;
  o.push_back("protocolVersion", 2);
  o.push_back("operation", std::string(wire_text(r.operation)));
  o.push_back("providerId", r.provider_id);
  o.push_back("pluginVersion", r.plugin_version);
  o.push_back("descriptorHash", r.descriptor_hash);
  o.push_back("profileId", r.profile_id);
  if (r.prompt) o.push_back("prompt", *r.prompt);
  if (r.lyrics) o.push_back("lyrics", *r.lyrics);
  // Written even when empty, because the reader requires the key.
  json::Array inputs;
  for (const auto& in : r.inputs) {
    json::Object io;
    io.push_back("role", std::string(wire_text(in.role)));
    io.push_back("artifactId", in.artifact_id);
    if (in.range) io.push_back("range", write_range(*in.range));
    inputs.emplace_back(std::move(io));
  }
  o.push_back("inputs", std::move(inputs));
  if (r.target_duration_sec)
    o.push_back("targetDurationSec", json::Value::from_f64(*r.target_duration_sec));
  // Tests whether the list was given, not whether it has entries, so an empty list is written as
  // an empty array.
  if (r.regions) {
    json::Array a;
    for (const auto& g : *r.regions) a.push_back(write_range(g));
    o.push_back("regions", std::move(a));
  }
  if (r.common) {
    // If common was given without any control set, this stays empty and is still written as an
    // object.
    json::Object c;
    if (r.common->negative_prompt) c.push_back("negativePrompt", *r.common->negative_prompt);
    if (r.common->bpm) c.push_back("bpm", json::Value::from_f64(*r.common->bpm));
    if (r.common->keyscale) c.push_back("keyscale", *r.common->keyscale);
    if (r.common->time_signature) c.push_back("timeSignature", *r.common->time_signature);
    o.push_back("common", std::move(c));
  }
  if (r.advanced) {
    json::Object a;
    // The map is walked in key order, so controls given as "b", "a" come out as "a", "b", and
    // recipes with the same controls produce the same order.
    for (const auto& [key, value] : *r.advanced)
      a.push_back(key, contract::write_advanced_value(value));
    o.push_back("advanced", std::move(a));
  }
  if (r.adapters) {
    json::Array a;
    for (const auto& ad : *r.adapters) {
      json::Object ao;
      ao.push_back("libraryId", ad.library_id);
      ao.push_back("scale", json::Value::from_f64(ad.scale));
      a.emplace_back(std::move(ao));
    }
    o.push_back("adapters", std::move(a));
  }
  // The cast widens the value for the JSON number and cannot change it. A seed of 0 is written,
  // since the test is for presence and not for a nonzero value.
  if (r.seed) o.push_back("seed", static_cast<std::uint64_t>(*r.seed));
  return o;
}

// Lists the controls that are set, in a fixed order, so that check_recipe_operation can compare
// them one by one with those the operation declares. A new common control needs a line here, or
// its use would go unnoticed by that check.
std::vector<EngineCommonControlV2> present_common_controls(const EngineRecipeCommonV2& c) {
  std::vector<EngineCommonControlV2> out;
  if (c.negative_prompt) out.push_back(EngineCommonControlV2::NegativePrompt);
  if (c.bpm) out.push_back(EngineCommonControlV2::Bpm);
  if (c.keyscale) out.push_back(EngineCommonControlV2::Keyscale);
  if (c.time_signature) out.push_back(EngineCommonControlV2::TimeSignature);
  return out;
}

}  // namespace vorel::engine_api
