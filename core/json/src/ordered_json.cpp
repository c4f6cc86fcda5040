/*
 * Handles JSON whose numbers are all doubles, as a script sees them, and converts to and from
 * values that also hold integers. Parsing asks for doubles directly, ordered_json_from_value does
 * the same to a value built elsewhere, and ordered_json_for_record turns whole doubles back into
 * integers. Lookup, insertion and writing forward to the general JSON code.
 */
#include "vorel/json/ordered_json.hpp"

#include <cmath>

namespace vorel::json {

std::expected<Value, Error> parse_ordered_json(std::string_view text) {
  return parse(text, ParseOptions{.numbers_as_double = true});
}

const Value* ordered_json_get(const Value& v, std::string_view key) {
  return v.find(key);
}

const Value* ordered_object_get(const Object& o, std::string_view key) {
  return o.find(key);
}

void ordered_object_insert(Object& o, std::string_view key, Value value) {
  o.insert(std::string(key), std::move(value));
}

std::string ordered_json_to_text(const Value& v, bool indented, unsigned width) {
  std::string out;
  write_ordered_json_text(out, v, indented, width, 0);
  return out;
}

void write_ordered_json_text(std::string& out, const Value& v, bool indented, unsigned width,
                             unsigned depth) {
  // Without indentation the caller's width is ignored and 0 is passed.
  json_stringify_value(out, v, indented ? width : 0, depth);
}

Value ordered_json_for_record(const Value& v) {
  switch (v.kind()) {
    case Kind::F64: {
      double d = v.as_f64();
      constexpr double kMaxSafe = 9007199254740991.0;
      // 3.0 becomes 3, and 2.5 stays a float. NaN fails the first test and infinity the second, so
      // the cast sees only values that fit; -0.0 loses its sign.
      if (std::trunc(d) == d && std::fabs(d) <= kMaxSafe) {
        return Value::from_i64(static_cast<std::int64_t>(d));
      }
      return v;
    }
    case Kind::Array: {
      Array a;
      a.reserve(v.as_array().size());
      for (const Value& e : v.as_array()) a.push_back(ordered_json_for_record(e));
      return Value(std::move(a));
    }
    case Kind::Object: {
      Object o;
      o.reserve(v.as_object().size());
      for (const Member& m : v.as_object()) o.push_back(m.key, ordered_json_for_record(m.value));
      return Value(std::move(o));
    }
    default:
      return v;
  }
}

Value ordered_json_from_value(const Value& v) {
  switch (v.kind()) {
    case Kind::U64:
    case Kind::I64:
      // An integer beyond 2^53 may be rounded here.
      return Value::from_f64(v.to_double());
    case Kind::Array: {
      Array a;
      a.reserve(v.as_array().size());
      for (const Value& e : v.as_array()) a.push_back(ordered_json_from_value(e));
      return Value(std::move(a));
    }
    case Kind::Object: {
      Object o;
      o.reserve(v.as_object().size());
      for (const Member& m : v.as_object()) o.insert(m.key, ordered_json_from_value(m.value));
      return Value(std::move(o));
    }
    default:
      return v;
  }
}

}  // namespace vorel::json
