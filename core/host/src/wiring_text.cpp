/*
 * Turns JSON values into text for callers that expect JavaScript-like string conversion, walking
 * nested arrays by recursion.
 */
#include "vorel/host/wiring_text.hpp"

#include "vorel/json/ecma.hpp"
#include "vorel/json/json.hpp"

namespace vorel::host {

namespace {
void stringify_into(std::string& out, const json::Value& v) {
  if (v.is_string()) {
    out += v.as_string();
  } else if (v.is_array()) {
    bool first = true;
    // Inner arrays add no brackets, so [1,["a",2]] becomes 1,a,2 and an empty array adds nothing.
    for (const auto& e : v.as_array()) {
      if (!first) out += ',';
      first = false;
      stringify_into(out, e);
    }
  } else if (v.is_object()) {
    out += "[object Object]";
  } else {
    json::write_compact(out, v);
  }
}
}  // namespace

std::string js_stringify_value(const json::Value& v) {
  std::string out;
  stringify_into(out, v);
  return out;
}

std::string js_string_of_arg(const json::Value& v) {
  return json::js_string_of_value(v);
}

// An absent argument gives an empty text, while a null that is present goes through the
// conversion.
std::string js_string_of_optional_arg(const std::optional<json::Value>& v) {
  return v ? json::js_string_of_value(*v) : std::string();
}

}  // namespace vorel::host
