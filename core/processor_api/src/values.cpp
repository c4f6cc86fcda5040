/*
 * Converts capability and pitch class names, and maps processor results to JSON and back. A result
 * is written as a capability and value pair, and on reading the capability decides which type the
 * value is decoded into. The text readers first parse a complete JSON value and then use the same
 * checks as the value readers, so both routes accept the same input.
 */
#include "vorel/processor_api/values.hpp"

#include <cmath>

#include "vorel/json/read_error.hpp"
#include "vorel/json/text_reader.hpp"

namespace vorel::processor_api {

std::optional<ProcessorAnalysisCapability> processor_capability_from_name(std::string_view name) {
  return json::enum_from_text<ProcessorAnalysisCapability>(name);
}

std::string_view capability_name(ProcessorAnalysisCapability c) {
  return json::enum_text(c);
}

// Returns 0 through 11 in enum order, or 12 for an unknown name; callers must test for less than
// 12 before using it as a pitch class.
std::uint8_t parse_pitch_class_name(std::string_view name) {
  auto pc = json::enum_from_text<CanonicalKeyPitchClass>(name);
  return pc ? static_cast<std::uint8_t>(*pc) : 12;
}

// Appends to the caller's object instead of making a new one, which lets
// processor_result_view_to_value keep its view flat.
void append_result_members(json::Object& o, const ProcessorResultValue& v) {
  o.push_back("capability", json::Value(std::string(capability_name(v.capability()))));
  o.push_back("value", std::visit([](const auto& x) { return json::to_value(x); }, v.value));
}

namespace {

bool schema_version_of(const json::Value& v, std::uint8_t& out, json::Error& err) {
  if (!v.is_number()) {
    err.message = json::invalid_type_of(v, "an integer from 0 through 255");
    return false;
  }
  double d = v.to_double();
  // The range test has to precede the cast, because converting a double outside the target's range
  // is undefined. 1.0 is accepted as 1; 1.5 and 256 are refused, and out is left untouched then.
  if (std::isfinite(d) && d >= 0 && d <= 255 && std::floor(d) == d) {
    out = static_cast<std::uint8_t>(d);
    return true;
  }
  err.message = "expected an integer from 0 through 255, got " + json::js_number_to_string(d);
  return false;
}

}  // namespace

}  // namespace vorel::processor_api

namespace vorel::json {

using processor_api::BpmDetectionValueV1;
using processor_api::KeyDetectionValueV1;
using processor_api::ProcessorAnalysisCapability;
using processor_api::ProcessorResultValue;
using processor_api::SchemaVersion;

bool Codec<SchemaVersion>::read_text(TextReader& r, SchemaVersion& out, unsigned) {
  Value v;
  if (!r.parse_value(v)) return false;
  Error err;
  if (!processor_api::schema_version_of(v, out.value, err)) return r.fail(std::move(err.message));
  return true;
}

bool Codec<SchemaVersion>::read_value(const Value& v, SchemaVersion& out, unsigned, Error& err) {
  return processor_api::schema_version_of(v, out.value, err);
}

Value Codec<ProcessorResultValue>::to_value(const ProcessorResultValue& v, unsigned) {
  Object o;
  processor_api::append_result_members(o, v);
  return Value(std::move(o));
}

// Members are found by name, so their order does not matter, and other members at this level are
// ignored. out is assigned after the inner decode succeeds, so a failed read leaves it as it was.
bool Codec<ProcessorResultValue>::read_value(const Value& v, ProcessorResultValue& out, unsigned,
                                             Error& err) {
  if (!v.is_object()) {
    err.message = invalid_type_of(v, "struct ProcessorResultValue");
    return false;
  }
  const Value* cap = v.find("capability");
  if (cap == nullptr) {
    err.message = missing_field("capability");
    return false;
  }
  ProcessorAnalysisCapability c;
  if (!Codec<ProcessorAnalysisCapability>::read_value(*cap, c, 0, err)) return false;
  const Value* value = v.find("value");
  if (value == nullptr) {
    err.message = missing_field("value");
    return false;
  }
  if (c == ProcessorAnalysisCapability::BpmDetect) {
    BpmDetectionValueV1 b;
    if (!Codec<BpmDetectionValueV1>::read_value(*value, b, 0, err)) return false;
    out.value = std::move(b);
  } else {
    KeyDetectionValueV1 k;
    if (!Codec<KeyDetectionValueV1>::read_value(*value, k, 0, err)) return false;
    out.value = std::move(k);
  }
  return true;
}

// The text is parsed as a whole first because value may come before the capability that tells its
// type.
bool Codec<ProcessorResultValue>::read_text(TextReader& r, ProcessorResultValue& out, unsigned) {
  Value v;
  if (!r.parse_value(v)) return false;
  Error err;
  if (!read_value(v, out, 0, err)) return r.fail(std::move(err.message));
  return true;
}

}  // namespace vorel::json
