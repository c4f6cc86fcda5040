/*
 * Checks a processor's array of analysis results and converts it to typed values. The rules run on
 * the raw JSON first and append messages, each starting with the path of the faulty member, to one
 * shared list. A value is decoded to its C++ type once its own checks have added nothing. The
 * outcome is all or nothing: a single message anywhere discards the values already decoded.
 */
#include "vorel/processor_api/validate.hpp"

#include <cmath>
#include <initializer_list>
#include <optional>
#include <set>
#include <string_view>

#include "vorel/json/codec.hpp"
#include "vorel/json/ecma.hpp"

namespace vorel::processor_api {

namespace {

using Messages = std::vector<std::string>;

// Returned by reference in place of an absent member, so it has to live longer than the calls; a
// temporary would dangle.
const json::Value kNull;

// The reference points into o or at kNull, so it must not be used after o is gone.
const json::Value& member_or_null(const json::Object& o, std::string_view name) {
  const json::Value* v = o.find(name);
  return v != nullptr ? *v : kNull;
}

// Keeps an absent member (nullopt) distinct from one that is present with the value null.
std::optional<json::Value> member_opt(const json::Object& o, std::string_view name) {
  const json::Value* v = o.find(name);
  if (v == nullptr) return std::nullopt;
  return *v;
}

// Lists unknown fields in the order of the object, then missing ones in the order of names. A
// missing field is usually reported twice, since the check for its value also fails: without bpm,
// both "field is required" and "expected a finite value" appear.
void check_exact_fields(const json::Object& o, const std::string& path,
                        std::initializer_list<std::string_view> names, Messages& out) {
  for (const json::Member& m : o) {
    bool allowed = false;
    for (std::string_view n : names) allowed = allowed || n == m.key;
    if (!allowed) out.push_back(path + "." + m.key + ": unknown field");
  }
  for (std::string_view n : names) {
    if (!o.contains(n)) out.push_back(path + "." + std::string(n) + ": field is required");
  }
}

// Stricter than the SchemaVersion type, which can hold 0 through 255: results are accepted with
// version 1 alone.
void check_schema_version(const json::Object& o, const std::string& path, Messages& out) {
  const json::Value* v = o.find("schemaVersion");
  if (v == nullptr || !v->is_number() || v->to_double() != 1.0) {
    out.push_back(path + ".schemaVersion: expected 1");
  }
}

void check_bpm(const json::Object& o, const std::string& path, Messages& out) {
  const json::Value* v = o.find("bpm");
  if (v != nullptr && v->is_number()) {
    double d = v->to_double();
    if (std::isfinite(d) && d >= 1 && d <= 1000) return;
  }
  out.push_back(path + ".bpm: expected a finite value from 1 through 1000");
}

// Null is a valid answer meaning no confidence is given, but the member itself must be there.
void check_confidence(const json::Object& o, const std::string& path, Messages& out) {
  const json::Value* v = o.find("confidence");
  if (v != nullptr) {
    if (v->is_null()) return;
    if (v->is_number()) {
      double d = v->to_double();
      if (std::isfinite(d) && !(d < 0) && d <= 1) return;
    }
  }
  out.push_back(path + ".confidence: expected null or a finite value from 0 through 1");
}

void check_pitch_class(const json::Object& o, const std::string& path, Messages& out) {
  const json::Value* v = o.find("pitchClass");
  // 12 is what parse_pitch_class_name returns for an unknown name; real pitch classes are 0
  // through 11.
  if (v != nullptr && v->is_string() && parse_pitch_class_name(v->as_string()) < 12) return;
  out.push_back(path + ".pitchClass: expected a canonical sharp pitch class");
}

void check_mode(const json::Object& o, const std::string& path, Messages& out) {
  const json::Value* v = o.find("mode");
  if (v != nullptr && v->is_string() && (v->as_string() == "major" || v->as_string() == "minor")) {
    return;
  }
  out.push_back(path + ".mode: expected major or minor");
}

// Identity of a tempo result for finding duplicates. Confidence is left out, so the same bpm with
// another confidence still counts as a repeat.
std::string bpm_key(const json::Object& o) {
  return json::js_value_key(member_opt(o, "bpm"));
}

// Pitch class and mode together form the identity, so C major and C minor can stand side by side.
std::string key_key(const json::Object& o) {
  return json::js_value_key(member_opt(o, "pitchClass")) + ":" +
         json::js_value_key(member_opt(o, "mode"));
}

// Shared walk over the alternatives of both result kinds; check validates one element and key_of
// gives its identity. An absent list is an error, an empty one is fine.
template <class ElementCheck, class KeyOf>
void validate_alternatives(const json::Value* value, const std::string& path,
                           const std::string& primary_key, ElementCheck check, KeyOf key_of,
                           Messages& out) {
  if (value == nullptr || !value->is_array() || value->as_array().size() > kMaxAlternatives) {
    out.push_back(path + ": expected an array of at most " + std::to_string(kMaxAlternatives) +
                  " alternatives");
    return;
  }
  // Seeded with the main result, so an alternative that repeats it is caught like a repeat among
  // the alternatives. With a main bpm of 120, a first alternative of 120 is already a duplicate.
  std::set<std::string> seen{primary_key};
  const json::Array& a = value->as_array();
  for (std::size_t j = 0; j < a.size(); ++j) {
    std::string p = path + "[" + std::to_string(j) + "]";
    check(a[j], p, out);
    // Elements that failed check are compared too, so one may get both kinds of message. A
    // non-object has no members to build a key from and is skipped.
    if (a[j].is_object()) {
      if (!seen.insert(key_of(a[j].as_object())).second) {
        out.push_back(p + ": duplicate primary or alternative result");
      }
    }
  }
}

void validate_bpm_alternative(const json::Value& v, const std::string& path, Messages& out) {
  if (!v.is_object()) {
    out.push_back(path + ": expected an object");
    return;
  }
  const json::Object& o = v.as_object();
  check_exact_fields(o, path, {"bpm", "confidence"}, out);
  check_bpm(o, path, out);
  check_confidence(o, path, out);
}

void validate_key_alternative(const json::Value& v, const std::string& path, Messages& out) {
  if (!v.is_object()) {
    out.push_back(path + ": expected an object");
    return;
  }
  const json::Object& o = v.as_object();
  check_exact_fields(o, path, {"pitchClass", "mode", "confidence"}, out);
  check_pitch_class(o, path, out);
  check_mode(o, path, out);
  check_confidence(o, path, out);
}

// Last step after the checks on the raw JSON. Decoding can still refuse the value, and its message
// then joins the list under the same path.
template <class T>
std::optional<ProcessorResultValue> read_typed(const json::Value& v, const std::string& path,
                                               Messages& out) {
  auto typed = json::from_value<T>(v);
  if (!typed) {
    out.push_back(path + ": " + typed.error().message);
    return std::nullopt;
  }
  return ProcessorResultValue{std::move(*typed)};
}

std::optional<ProcessorResultValue> validate_bpm_detection_value(const json::Value& v,
                                                                 const std::string& path,
                                                                 Messages& out) {
  if (!v.is_object()) {
    out.push_back(path + ": expected an object");
    return std::nullopt;
  }
  const json::Object& o = v.as_object();
  // The list is shared with the other results, so its growth is measured rather than its
  // emptiness: a fault in results[0] must not keep results[1] from being decoded.
  std::size_t before = out.size();
  check_exact_fields(o, path, {"schemaVersion", "bpm", "confidence", "alternatives"}, out);
  check_schema_version(o, path, out);
  check_bpm(o, path, out);
  check_confidence(o, path, out);
  validate_alternatives(o.find("alternatives"), path + ".alternatives", bpm_key(o),
                        validate_bpm_alternative, bpm_key, out);
  if (out.size() != before) return std::nullopt;
  return read_typed<BpmDetectionValueV1>(v, path, out);
}

std::optional<ProcessorResultValue> validate_key_detection_value(const json::Value& v,
                                                                 const std::string& path,
                                                                 Messages& out) {
  if (!v.is_object()) {
    out.push_back(path + ": expected an object");
    return std::nullopt;
  }
  const json::Object& o = v.as_object();
  // Marks where this value's own messages begin, so that the test below ignores those of earlier
  // results.
  std::size_t before = out.size();
  check_exact_fields(o, path, {"schemaVersion", "pitchClass", "mode", "confidence", "alternatives"},
                     out);
  check_schema_version(o, path, out);
  check_pitch_class(o, path, out);
  check_mode(o, path, out);
  check_confidence(o, path, out);
  validate_alternatives(o.find("alternatives"), path + ".alternatives", key_key(o),
                        validate_key_alternative, key_key, out);
  if (out.size() != before) return std::nullopt;
  return read_typed<KeyDetectionValueV1>(v, path, out);
}

}  // namespace

// Returns the typed values in input order, or the messages of all results together. A wrong
// container or count ends the check at once, because there are no sensible elements to describe.
std::expected<std::vector<ProcessorResultValue>, std::vector<std::string>>
validate_processor_results(const json::Value& results) {
  if (!results.is_array() || results.as_array().empty() ||
      results.as_array().size() > kMaxAnalysisResults) {
    return std::unexpected(Messages{"results: expected 1 through " +
                                    std::to_string(kMaxAnalysisResults) + " analysis results"});
  }
  Messages messages;
  std::vector<ProcessorResultValue> values;
  std::set<ProcessorAnalysisCapability> seen;
  const json::Array& a = results.as_array();
  for (std::size_t i = 0; i < a.size(); ++i) {
    std::string path = "results[" + std::to_string(i) + "]";
    if (!a[i].is_object()) {
      messages.push_back(path + ": expected an object");
      continue;
    }
    const json::Object& o = a[i].as_object();
    check_exact_fields(o, path, {"capability", "value"}, messages);
    const json::Value* cap = o.find("capability");
    std::optional<ProcessorAnalysisCapability> c;
    if (cap != nullptr && cap->is_string()) c = processor_capability_from_name(cap->as_string());
    // Without a known capability there is no rule set to apply to the value, so it goes unchecked.
    if (!c) {
      messages.push_back(path + ".capability: unsupported analysis capability");
      continue;
    }
    // The repeat is reported, yet its value is still checked below so that its own faults show up
    // in the same answer. A capability counts as seen even if its first value proves invalid.
    if (!seen.insert(*c).second) {
      messages.push_back(path + ".capability: duplicate analysis capability");
    }
    // An absent value is passed on as null, so "expected an object" follows the "field is
    // required" message.
    const json::Value& value = member_or_null(o, "value");
    // Whatever is not BpmDetect goes to the key check, so a capability added to the enum needs its
    // own case here.
    std::optional<ProcessorResultValue> typed =
        *c == ProcessorAnalysisCapability::BpmDetect
            ? validate_bpm_detection_value(value, path + ".value", messages)
            : validate_key_detection_value(value, path + ".value", messages);
    if (typed) values.push_back(std::move(*typed));
  }
  if (!messages.empty()) return std::unexpected(std::move(messages));
  return values;
}

// Puts "; " between entries: {"a", "b"} gives "a; b", a single entry stays as it is and an empty
// list gives an empty text.
std::string join_problems(const std::vector<std::string>& problems) {
  std::string out;
  for (std::size_t i = 0; i < problems.size(); ++i) {
    if (i > 0) out += "; ";
    out += problems[i];
  }
  return out;
}

}  // namespace vorel::processor_api
