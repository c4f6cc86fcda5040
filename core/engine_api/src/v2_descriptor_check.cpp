/*
 * Validates a parsed JSON engine descriptor and, when nothing is wrong, turns it into the typed
 * EngineDescriptorV2. Problems are appended to one shared list as text prefixed with the JSON
 * path, so a caller sees many faults from a single pass instead of only the first. The order of
 * the walk matters: model ids are collected before the profiles that refer to them, and profile
 * ids before the operations that refer to those. The typed conversion runs last and only on an
 * empty problem list. The check for unknown field names also serves the job state and job output
 * checks.
 */
#include <algorithm>
#include <array>
#include <cmath>

#include "vorel/engine_api/v2_checks.hpp"
#include "vorel/json/ecma.hpp"
#include "vorel/json/json.hpp"

namespace vorel::engine_api {

namespace {

using json::Value;

std::string cat(std::string_view a, std::string_view b) {
  std::string s(a);
  s += b;
  return s;
}
// Indexes are zero-based, so index 3 under descriptor.models becomes descriptor.models[3].
std::string at(std::string_view path, std::size_t i) {
  return std::string(path) + "[" + std::to_string(i) + "]";
}

// A null pointer means the field is absent and yields false. The range helpers build on this, so
// callers can pass the result of find() straight in, and a missing field fails like an
// out-of-range one.
bool is_finite_number(const Value* v) { return v && v->is_number() && std::isfinite(v->to_double()); }
// Tests the value and not its spelling: 3.0 counts as whole, 3.5 does not. The finite test has to
// come first, because infinity equals its own floor.
bool is_whole(const Value* v) {
  return is_finite_number(v) && v->to_double() == std::floor(v->to_double());
}
// Both bounds are inclusive: for the 0 to 8 range of maxRanges, 0 and 8 pass while 9 and 7.5 fail.
bool whole_in(const Value* v, double lo, double hi) {
  return is_whole(v) && v->to_double() >= lo && v->to_double() <= hi;
}
bool finite_in(const Value* v, double lo, double hi) {
  return is_finite_number(v) && v->to_double() >= lo && v->to_double() <= hi;
}

bool is_control_char_free(std::string_view s) {
  // The bytes are read as unsigned so that UTF-8 bytes from 0x80 up pass; where char is signed
  // they would be negative and fall under 0x20.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

// Accepts 1 through n bytes, so text in a multi-byte script reaches the limit with fewer
// characters. Text with whitespace at either end is rejected rather than trimmed, which keeps an
// accepted value identical to what was sent.
bool is_bounded_plain_text(const Value* v, std::size_t n) {
  if (!v || !v->is_string()) return false;
  const auto& s = v->as_string();
  if (s.empty() || s.size() > n) return false;
  if (json::js_trim(s).size() != s.size()) return false;
  return is_control_char_free(s);
}

// Turns a field of any JSON type into a comparable string. A missing field is passed on as nullopt
// and gets a key too, so two entries that both lack an id count as duplicates of each other.
// Callers pass objects only.
std::string key_of(const Value& entry, std::string_view field) {
  const Value* f = entry.find(field);
  return json::js_value_key(f ? std::optional<Value>(*f) : std::nullopt);
}

// Declared ids: text keys of `field` of every object entry of a list.
std::vector<std::string> declared_keys(const Value* list, std::string_view field) {
  std::vector<std::string> out;
  // A missing or non-array list gives no ids instead of an error. The section that owns the list
  // reports that, and lookups against the empty result then fail.
  if (!list || !list->is_array()) return out;
  for (const auto& e : list->as_array())
    if (e.is_object()) out.push_back(key_of(e, field));
  return out;
}

// Entries that are not objects are skipped by declared_keys, so they neither clash with others nor
// hide a clash between them.
void unique_ids(const Value& list, std::string_view field, std::string_view path, Problems& out) {
  check_duplicate_ids(declared_keys(&list, field), path, out);
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Matching is exact and case-sensitive. Absent and non-string values give false, so the caller's
// single message covers missing, mistyped and unknown values.
template <std::size_t N>
bool is_one_of(const Value* v, const std::array<std::string_view, N>& set) {
  if (!v || !v->is_string()) return false;
  for (auto s : set)
    if (s == v->as_string()) return true;
  return false;
}

// An operation id must come from this list and may not repeat within a descriptor, so an accepted
// descriptor has at most seven operations, below the array limit of 16.
constexpr std::array<std::string_view, 7> kOps = {"music.generate", "music.cover",
                                                  "music.extend",   "music.inpaint",
                                                  "music.complete", "music.add-layer",
                                                  "music.extract-layer"};
constexpr std::array<std::string_view, 7> kOutputRoles = {
    "mix", "vocals", "accompaniment", "layer", "residual", "preview", "metadata"};

// A list of 1..max strings each in `set` (or any identifier when set empty), no repeats.
template <std::size_t N>
bool unique_from_set(const Value* v, std::size_t min, std::size_t max,
                     const std::array<std::string_view, N>& set) {
  // The lower bound is the caller's: commonControls passes 0 and accepts an empty array, while
  // formats passes 1 and does not.
  if (!v || !v->is_array()) return false;
  const auto& a = v->as_array();
  if (a.size() < min || a.size() > max) return false;
  for (const auto& e : a)
    if (!is_one_of(&e, set)) return false;
  return !has_duplicates(a);
}

// Repeats are not looked for here. The callers for phases and adapter families test for them
// afterwards, once this has shown the value to be an array.
bool bounded_identifiers(const Value* v, std::size_t min, std::size_t max, std::size_t len) {
  if (!v || !v->is_array()) return false;
  const auto& a = v->as_array();
  if (a.size() < min || a.size() > max) return false;
  for (const auto& e : a)
    if (!is_bounded_identifier(&e, len)) return false;
  return true;
}

// The kind is settled before the other fields because it selects the allowed names and the rules
// for default. With an unknown kind the function stops after one message, since there is no rule
// set to apply.
void check_control(const Value& c, const std::string& q, Problems& out) {
  if (!c.is_object()) {
    out.push_back(q + ": expected an object");
    return;
  }
  static constexpr std::array<std::string_view, 4> kinds = {"boolean", "number", "integer", "enum"};
  const Value* kind = c.find("kind");
  if (!is_one_of(kind, kinds)) {
    out.push_back(q + ".kind: unknown control kind");
    return;
  }
  if (!is_bounded_identifier(c.find("id"), 64)) out.push_back(q + ".id: expected a bounded identifier");
  if (!is_bounded_plain_text(c.find("label"), 128))
    out.push_back(q + ".label: expected bounded plain text");
  // help may be left out, but once the key is present its value must be valid text; null does not
  // count as absent.
  if (c.find("help") && !is_bounded_plain_text(c.find("help"), 512))
    out.push_back(q + ".help: expected bounded plain text");
  const auto& k = kind->as_string();
  const auto& o = c.as_object();
  if (k == "boolean") {
    static constexpr std::array<std::string_view, 5> f = {"id", "label", "help", "kind", "default"};
    check_unknown_fields(o, f, q, out);
    const Value* d = c.find("default");
    if (!d || !d->is_bool()) out.push_back(q + ".default: expected a boolean");
  } else if (k == "enum") {
    static constexpr std::array<std::string_view, 6> f = {"id",     "label",  "help",
                                                          "kind",   "values", "default"};
    check_unknown_fields(o, f, q, out);
    const Value* values = c.find("values");
    // The tests run left to right, and the size limit comes before has_duplicates so that its
    // pairwise comparison sees at most 16 values, or 120 pairs.
    bool ok = values && values->is_array() && !values->as_array().empty() &&
              values->as_array().size() <= 16 && !has_duplicates(values->as_array());
    if (ok)
      for (const auto& e : values->as_array())
        if (!is_bounded_identifier(&e, 128)) ok = false;
    if (!ok) {
      out.push_back(q + ".values: expected 1 through 16 unique values");
      // Without a valid list there is nothing to compare the default with, so the values problem
      // stands alone.
      return;
    }
    const Value* d = c.find("default");
    bool found = false;
    // Comparing whole JSON values also covers a default of the wrong type, which matches none of
    // the identifiers. A missing default ends with the same message.
    if (d)
      for (const auto& e : values->as_array())
        if (e == *d) found = true;
    if (!found) out.push_back(q + ".default: expected one of the declared values");
  } else {
    static constexpr std::array<std::string_view, 8> f = {"id",  "label", "help",    "kind",
                                                          "min", "max",   "default", "step"};
    check_unknown_fields(o, f, q, out);
    const Value* mn = c.find("min");
    const Value* mx = c.find("max");
    // finite_in rejects absent values, so the dereferences after it are reached only with two
    // numbers. Equal bounds are refused: min 0 with max 0 fails, min 0 with max 1 passes.
    if (!finite_in(mn, -1e6, 1e6) || !finite_in(mx, -1e6, 1e6) ||
        !(mn->to_double() < mx->to_double())) {
      out.push_back(q + ": expected finite min < max within +-1000000");
      return;
    }
    double lo = mn->to_double(), hi = mx->to_double();
    if (!finite_in(c.find("default"), lo, hi))
      out.push_back(q + ".default: expected a value between min and max");
    // A step may equal the full span but not exceed it: with min 2 and max 10, a step of 8 passes
    // and 8.5 does not. Leaving step out is allowed.
    if (c.find("step") && !finite_in(c.find("step"), 0.000001, hi - lo))
      out.push_back(q + ".step: expected a positive step no larger than the range");
    if (k == "integer") {
      // Integer controls obey the numeric rules above plus this one. Absent fields are skipped,
      // because a missing default has already been reported and step is optional.
      for (std::string_view name : {"min", "max", "default", "step"}) {
        const Value* x = c.find(name);
        if (x && !is_whole(x)) out.push_back(q + "." + std::string(name) + ": expected an integer");
      }
    }
  }
}

// Checks one entry of the operations array and appends to out, so problems from several operations
// add up. Only a non-object entry ends the check early; otherwise a fault in one section does not
// silence the next. declared_profiles must hold the keys gathered from the same descriptor's
// profiles.
void validate_engine_operation(const Value& v, const std::string& p,
                               const std::vector<std::string>& declared_profiles, Problems& out) {
  if (!v.is_object()) {
    out.push_back(p + ": expected an object");
    return;
  }
  static constexpr std::array<std::string_view, 12> names = {
      "id",      "inputs",         "prompt",           "lyrics",     "duration", "outputs",
      "commonControls", "advancedControls", "profileIds", "adapters", "seed",     "cancellation"};
  const auto& o = v.as_object();
  check_unknown_fields(o, names, p, out);
  // All twelve keys must be present, so an operation without a prompt says null rather than
  // leaving the key out. The nullable sections below stay silent on an absent key because this
  // call has already reported it.
  check_required_fields(o, names, p, out);
  if (!is_one_of(v.find("id"), kOps)) out.push_back(p + ".id: unknown operation id");

  // inputs
  const Value* inputs = v.find("inputs");
  // An empty array is valid here, unlike for outputs. Since role has two possible values and may
  // not repeat, an accepted list holds at most two entries.
  if (inputs && inputs->is_array() && inputs->as_array().size() <= 4) {
    const auto& a = inputs->as_array();
    for (std::size_t i = 0; i < a.size(); ++i) {
      std::string ip = at(p + ".inputs", i);
      const Value& e = a[i];
      if (!e.is_object()) {
        out.push_back(ip + ": expected an object");
        // Moving on instead of returning keeps the index in step, so paths for later entries still
        // point at the right element.
        continue;
      }
      static constexpr std::array<std::string_view, 5> f = {"role", "required", "formats",
                                                            "maxDurationSec", "maxRanges"};
      check_unknown_fields(e.as_object(), f, ip, out);
      check_required_fields(e.as_object(), f, ip, out);
      static constexpr std::array<std::string_view, 2> roles = {"source", "reference"};
      if (!is_one_of(e.find("role"), roles)) out.push_back(ip + ".role: unknown input role");
      if (!e.find("required") || !e.find("required")->is_bool())
        out.push_back(ip + ".required: expected a boolean");
      static constexpr std::array<std::string_view, 3> fmts = {"wav", "flac", "mp3"};
      if (!unique_from_set(e.find("formats"), 1, 3, fmts))
        out.push_back(ip + ".formats: expected unique formats from the closed set");
      // Seconds may be fractional, so 1.5 passes, while maxRanges below must be whole.
      if (!finite_in(e.find("maxDurationSec"), 1, 3600))
        out.push_back(ip + ".maxDurationSec: expected 1 through 3600");
      if (!whole_in(e.find("maxRanges"), 0, 8))
        out.push_back(ip + ".maxRanges: expected an integer 0 through 8");
    }
    unique_ids(*inputs, "role", p + ".inputs", out);
  } else {
    out.push_back(p + ".inputs: expected at most 4 inputs");
  }

  // prompt, lyrics, duration
  if (const Value* pr = v.find("prompt"); pr && !pr->is_null()) {
    if (!pr->is_object()) {
      out.push_back(p + ".prompt: expected null or an object");
    } else {
      static constexpr std::array<std::string_view, 2> f = {"required", "maxBytes"};
      check_unknown_fields(pr->as_object(), f, p + ".prompt", out);
      check_required_fields(pr->as_object(), f, p + ".prompt", out);
      if (!pr->find("required") || !pr->find("required")->is_bool())
        out.push_back(p + ".prompt.required: expected a boolean");
      if (!whole_in(pr->find("maxBytes"), 1, 16384))
        out.push_back(p + ".prompt.maxBytes: expected 1 through 16384");
    }
  }
  if (const Value* ly = v.find("lyrics"); ly && !ly->is_null()) {
    if (!ly->is_object()) {
      out.push_back(p + ".lyrics: expected null or an object");
    } else {
      static constexpr std::array<std::string_view, 2> f = {"dialect", "maxBytes"};
      check_unknown_fields(ly->as_object(), f, p + ".lyrics", out);
      check_required_fields(ly->as_object(), f, p + ".lyrics", out);
      static constexpr std::array<std::string_view, 2> d = {"plain", "ace-structured"};
      if (!is_one_of(ly->find("dialect"), d)) out.push_back(p + ".lyrics.dialect: unknown lyrics dialect");
      if (!whole_in(ly->find("maxBytes"), 1, 32768))
        out.push_back(p + ".lyrics.maxBytes: expected 1 through 32768");
    }
  }
  if (const Value* du = v.find("duration"); du && !du->is_null()) {
    if (!du->is_object()) {
      out.push_back(p + ".duration: expected null or an object");
    } else {
      static constexpr std::array<std::string_view, 2> f = {"minSec", "maxSec"};
      check_unknown_fields(du->as_object(), f, p + ".duration", out);
      check_required_fields(du->as_object(), f, p + ".duration", out);
      const Value* mn = du->find("minSec");
      const Value* mx = du->find("maxSec");
      // The null tests come first so that the comparisons do not dereference an absent bound.
      // Equal bounds are valid, giving a fixed length such as 30 to 30, whereas a numeric control
      // needs min below max.
      if (!is_finite_number(mn) || !is_finite_number(mx) || mn->to_double() < 1 ||
          mn->to_double() > mx->to_double() || mx->to_double() > 3600)
        out.push_back(p + ".duration: expected 1 <= minSec <= maxSec <= 3600");
    }
  }

  // outputs
  const Value* outputs = v.find("outputs");
  if (outputs && outputs->is_array() && !outputs->as_array().empty() &&
      outputs->as_array().size() <= 8) {
    const auto& a = outputs->as_array();
    for (std::size_t i = 0; i < a.size(); ++i) {
      std::string op = at(p + ".outputs", i);
      const Value& e = a[i];
      if (!e.is_object()) {
        out.push_back(op + ": expected an object");
        continue;
      }
      static constexpr std::array<std::string_view, 2> f = {"role", "maxCount"};
      check_unknown_fields(e.as_object(), f, op, out);
      check_required_fields(e.as_object(), f, op, out);
      if (!is_one_of(e.find("role"), kOutputRoles)) out.push_back(op + ".role: unknown output role");
      if (!whole_in(e.find("maxCount"), 1, 9))
        out.push_back(op + ".maxCount: expected an integer 1 through 9");
    }
    unique_ids(*outputs, "role", p + ".outputs", out);
  } else {
    out.push_back(p + ".outputs: expected 1 through 8 outputs");
  }

  static constexpr std::array<std::string_view, 4> common = {"negativePrompt", "bpm", "keyscale",
                                                             "timeSignature"};
  if (!unique_from_set(v.find("commonControls"), 0, 4, common))
    out.push_back(p + ".commonControls: expected unique controls from the closed set");

  const Value* adv = v.find("advancedControls");
  if (adv && adv->is_array() && adv->as_array().size() <= 32) {
    const auto& a = adv->as_array();
    for (std::size_t i = 0; i < a.size(); ++i) check_control(a[i], at(p + ".advancedControls", i), out);
    // Control ids share one namespace whatever their kind, so a boolean and an enum with the same
    // id clash.
    unique_ids(*adv, "id", p + ".advancedControls", out);
  } else {
    out.push_back(p + ".advancedControls: expected at most 32 controls");
  }

  const Value* pids = v.find("profileIds");
  bool pids_ok = pids && pids->is_array() && !pids->as_array().empty() &&
                 pids->as_array().size() <= 32;
  // Element types are checked before the texts are read below, so as_string is called on strings
  // only.
  if (pids_ok)
    for (const auto& e : pids->as_array())
      if (!e.is_string()) pids_ok = false;
  if (!pids_ok) {
    out.push_back(p + ".profileIds: expected 1 through 32 profile ids");
  } else {
    std::vector<std::string> ids;
    for (const auto& e : pids->as_array()) ids.push_back(e.as_string());
    check_duplicate_ids(ids, p + ".profileIds", out);
    // Raw strings are compared with keys made by js_value_key, so a match depends on the key of a
    // string being its own text. An undeclared id listed twice gives one duplicate message and two
    // undeclared ones.
    for (const auto& id : ids)
      if (!contains(declared_profiles, id))
        out.push_back(p + ".profileIds: " + id + " is not a declared profile");
  }

  if (const Value* ad = v.find("adapters"); ad && !ad->is_null()) {
    if (!ad->is_object()) {
      out.push_back(p + ".adapters: expected null or an object");
    } else {
      static constexpr std::array<std::string_view, 2> f = {"families", "maxActive"};
      check_unknown_fields(ad->as_object(), f, p + ".adapters", out);
      check_required_fields(ad->as_object(), f, p + ".adapters", out);
      const Value* fam = ad->find("families");
      // The order matters: has_duplicates reads fam only after bounded_identifiers has confirmed a
      // non-null array.
      if (!bounded_identifiers(fam, 1, 8, 64) || has_duplicates(fam->as_array()))
        out.push_back(p + ".adapters.families: expected 1 through 8 unique family ids");
      if (!whole_in(ad->find("maxActive"), 1, 4))
        out.push_back(p + ".adapters.maxActive: expected an integer 1 through 4");
    }
  }
  static constexpr std::array<std::string_view, 2> seeds = {"none", "uint32"};
  if (!is_one_of(v.find("seed"), seeds)) out.push_back(p + ".seed: unknown seed mode");
  if (!v.find("cancellation") || !v.find("cancellation")->is_bool())
    out.push_back(p + ".cancellation: expected a boolean");
}

}  // namespace

// Reports each extra key by name. The descriptor checks often pass the same table to
// check_required_fields, and adding a field to such a table then both permits and demands it.
void check_unknown_fields(const json::Object& o, std::span<const std::string_view> allowed,
                          std::string_view path, Problems& out) {
  for (const auto& m : o)
    if (std::find(allowed.begin(), allowed.end(), m.key) == allowed.end())
      out.push_back(std::string(path) + "." + m.key + ": unknown field");
}

// Tests presence only. A key holding null satisfies it, and type and range rules are left to the
// caller.
void check_required_fields(const json::Object& o, std::span<const std::string_view> required,
                           std::string_view path, Problems& out) {
  for (auto name : required)
    if (!o.contains(name)) out.push_back(std::string(path) + "." + std::string(name) + ": field is required");
}

// Adds at most one message however many ids clash, because the message names the list and not the
// entry. Lists of zero or one id pass without a comparison.
void check_duplicate_ids(const std::vector<std::string>& ids, std::string_view path,
                         Problems& out) {
  for (std::size_t i = 1; i < ids.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (ids[i] == ids[j]) {
        out.push_back(cat(path, ": duplicate ids"));
        return;
      }
}

// Compares JSON values pairwise, so the cost grows with the square of the length. The callers here
// check the length first.
bool has_duplicates(const std::vector<json::Value>& values) {
  for (std::size_t i = 1; i < values.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (json::json_values_equal(values[i], values[j])) return true;
  return false;
}

// Requires 1 through n ASCII characters, the first a letter or digit: v1.2-beta passes, .cache and
// -x do not. The explicit ranges keep the result independent of the C locale, which std::isalnum
// would consult.
bool is_bounded_identifier(const json::Value* v, std::size_t n) {
  if (!v || !v->is_string()) return false;
  const auto& s = v->as_string();
  if (s.empty() || s.size() > n) return false;
  auto alnum = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (!alnum(s[0])) return false;
  // substr(1) is valid even for a one-character string: the empty case was refused above, and a
  // position equal to the size gives an empty tail.
  for (unsigned char c : s.substr(1))
    if (!alnum(c) && c != '-' && c != '.' && c != '_') return false;
  return true;
}

// root is the label that starts each problem path, which lets a caller tell one descriptor's
// messages from another's. The result holds either the typed descriptor or a non-empty problem
// list.
std::expected<EngineDescriptorV2, Problems> validate_engine_descriptor(const json::Value& v,
                                                                       std::string_view root) {
  Problems out;
  const std::string r(root);
  if (!v.is_object()) return std::unexpected(Problems{r + ": expected an object"});
  static constexpr std::array<std::string_view, 6> names = {"protocolVersion", "engineFamily",
                                                            "models",          "profiles",
                                                            "phases",          "operations"};
  check_unknown_fields(v.as_object(), names, r, out);
  check_required_fields(v.as_object(), names, r, out);
  const Value* pv = v.find("protocolVersion");
  // The value must be a number equal to 2: a JSON 2.0 passes, the string "2" does not.
  if (!pv || !pv->is_number() || pv->to_double() != 2.0) out.push_back(r + ".protocolVersion: expected 2");
  if (!is_bounded_identifier(v.find("engineFamily"), 64))
    out.push_back(r + ".engineFamily: expected a bounded identifier");

  const Value* models = v.find("models");
  if (models && models->is_array() && !models->as_array().empty() &&
      models->as_array().size() <= 64) {
    const auto& a = models->as_array();
    for (std::size_t i = 0; i < a.size(); ++i) {
      std::string mp = at(r + ".models", i);
      if (!a[i].is_object()) {
        out.push_back(mp + ": expected an object");
        continue;
      }
      static constexpr std::array<std::string_view, 2> f = {"id", "revision"};
      check_unknown_fields(a[i].as_object(), f, mp, out);
      check_required_fields(a[i].as_object(), f, mp, out);
      if (!is_bounded_identifier(a[i].find("id"), 128)) out.push_back(mp + ".id: expected a bounded identifier");
      if (!is_bounded_identifier(a[i].find("revision"), 128))
        out.push_back(mp + ".revision: expected a bounded identifier");
    }
    unique_ids(*models, "id", r + ".models", out);
  } else {
    out.push_back(r + ".models: expected 1 through 64 models");
  }
  // Collected outside the branch above so that profiles are still resolved when the models array
  // broke a rule. With 65 models the length is reported but references still match; with no array
  // at all, each profile object also gets a modelId problem.
  auto model_ids = declared_keys(models, "id");

  const Value* profiles = v.find("profiles");
  if (profiles && profiles->is_array() && !profiles->as_array().empty() &&
      profiles->as_array().size() <= 32) {
    const auto& a = profiles->as_array();
    for (std::size_t i = 0; i < a.size(); ++i) {
      std::string pp = at(r + ".profiles", i);
      if (!a[i].is_object()) {
        out.push_back(pp + ": expected an object");
        continue;
      }
      static constexpr std::array<std::string_view, 3> f = {"id", "label", "modelId"};
      check_unknown_fields(a[i].as_object(), f, pp, out);
      check_required_fields(a[i].as_object(), f, pp, out);
      if (!is_bounded_identifier(a[i].find("id"), 64)) out.push_back(pp + ".id: expected a bounded identifier");
      if (!is_bounded_plain_text(a[i].find("label"), 128))
        out.push_back(pp + ".label: expected bounded plain text");
      // A missing modelId goes through key_of as well, so the lookup needs no separate null test.
      if (!contains(model_ids, key_of(a[i], "modelId")))
        out.push_back(pp + ".modelId: not a declared model");
    }
    unique_ids(*profiles, "id", r + ".profiles", out);
  } else {
    out.push_back(r + ".profiles: expected 1 through 32 profiles");
  }
  auto profile_ids = declared_keys(profiles, "id");

  const Value* phases = v.find("phases");
  if (!bounded_identifiers(phases, 1, 16, 64)) {
    out.push_back(r + ".phases: expected 1 through 16 phase ids");
  } else if (has_duplicates(phases->as_array())) {
    out.push_back(r + ".phases: duplicate ids");
  }

  const Value* ops = v.find("operations");
  if (ops && ops->is_array() && !ops->as_array().empty() && ops->as_array().size() <= 16) {
    const auto& a = ops->as_array();
    for (std::size_t i = 0; i < a.size(); ++i)
      validate_engine_operation(a[i], at(r + ".operations", i), profile_ids, out);
    unique_ids(*ops, "id", r + ".operations", out);
  } else {
    out.push_back(r + ".operations: expected 1 through 16 operations");
  }

  // Conversion is attempted only when no problem was found. If it still fails, its error text is
  // wrapped as a single problem under the root path, so callers handle one error form.
  if (!out.empty()) return std::unexpected(std::move(out));
  auto typed = descriptor_from_value(v);
  if (!typed) return std::unexpected(Problems{r + ": " + typed.error()});
  return std::move(*typed);
}

// Fixes the label, giving paths such as descriptor.profiles[0].id.
std::expected<EngineDescriptorV2, Problems> validate_signed_descriptor(const json::Value& v) {
  return validate_engine_descriptor(v, "descriptor");
}

}  // namespace vorel::engine_api
