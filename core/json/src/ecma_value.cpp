// The script's ToString of JSON values and the typed keys derived from it.

#include <optional>
#include <string>

#include "vorel/json/ecma.hpp"
#include "vorel/json/value.hpp"

namespace vorel::json {

namespace {

void append_string_of_value(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      out.append("null");
      return;
    case Kind::Bool:
      out.append(v.as_bool() ? "true" : "false");
      return;
    case Kind::U64:
    case Kind::I64:
    case Kind::F64:
      append_js_number(out, v.to_double());
      return;
    case Kind::String:
      out.append(v.as_string());
      return;
    case Kind::Array: {
      // Array.prototype.join: null (and undefined) elements are empty.
      bool first = true;
      for (const Value& element : v.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        if (!element.is_null()) append_string_of_value(out, element);
      }
      return;
    }
    case Kind::Object:
      out.append("[object Object]");
      return;
  }
}

// Keys of values that no identifier can equal start with a NUL byte.
std::string marked_key(std::string_view name) {
  std::string key(1, '\0');
  key.append(name);
  return key;
}

}  // namespace

std::string js_string_of_value(const Value& v) {
  std::string out;
  append_string_of_value(out, v);
  return out;
}

std::string js_string_of_optional_value(const std::optional<Value>& v) {
  return v ? js_string_of_value(*v) : std::string("undefined");
}

std::string js_value_key(const std::optional<Value>& v) {
  if (!v) return marked_key("undefined");
  switch (v->kind()) {
    case Kind::Bool:
      return v->as_bool() ? "true" : "false";
    case Kind::U64:
    case Kind::I64:
    case Kind::F64:
      return js_number_to_string(v->to_double());
    case Kind::String:
      return v->as_string();
    case Kind::Null:
    case Kind::Array:
    case Kind::Object:
      break;
  }
  return marked_key("object");
}

}  // namespace vorel::json
