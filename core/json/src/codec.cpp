/*
 * Turns JSON numbers, booleans, strings and free-form values into C++ values from two sources:
 * text at the cursor of a TextReader, or a Value already in memory. The text readers look at the
 * first byte without consuming it, so a wrong kind can still be named in the failure, and then
 * hand over to the reader's parse methods. Integers from both sources meet in check_integer, which
 * keeps their ranges and messages alike. Text failures stay in the reader, while value failures
 * put only a message in err.
 */
#include "vorel/json/codec.hpp"

namespace vorel::json {
namespace detail {

// Writes u or i, as negative tells, only on success. Each kind needs one bound, because I64 holds
// negative integers and U64 the rest. With a range of 0 to 255, 256 fails max and -1 fails min,
// both as invalid values, while 1.5 is an invalid type.
bool check_integer(const ParsedNumber& n, const IntRange& range, bool& negative, std::uint64_t& u,
                   std::int64_t& i, std::string& failure) {
  switch (n.kind) {
    case Kind::U64:
      if (n.u <= range.max) {
        negative = false;
        u = n.u;
        return true;
      }
      break;
    case Kind::I64:
      if (n.i >= range.min) {
        negative = true;
        i = n.i;
        return true;
      }
      break;
    default:
      failure = invalid_type(describe_found(n), range.name);
      return false;
  }
  failure = invalid_value(describe_found(n), range.name);
  return false;
}

bool read_integer_text(TextReader& r, const IntRange& range, bool& negative, std::uint64_t& u,
                       std::int64_t& i) {
  int c = r.peek_ws();
  if (c == -1) return r.fail_peek("EOF while parsing a value");
  if (c != '-' && (c < '0' || c > '9')) return r.fail_invalid_type(range.name);
  ParsedNumber n;
  if (!r.parse_number(n)) return false;
  std::string failure;
  // The number is already consumed here, so fail places a range failure at its last byte, not at
  // the one after it.
  if (!check_integer(n, range, negative, u, i, failure)) return r.fail(std::move(failure));
  return true;
}

// Precondition: v is a number. Only the field that matches the kind is filled; the others stay 0.
ParsedNumber number_of(const Value& v) {
  ParsedNumber n;
  n.kind = v.kind();
  if (n.kind == Kind::U64) n.u = v.as_u64();
  if (n.kind == Kind::I64) n.i = v.as_i64();
  if (n.kind == Kind::F64) n.d = v.as_f64();
  return n;
}

bool read_integer_value(const Value& v, const IntRange& range, bool& negative, std::uint64_t& u,
                        std::int64_t& i, Error& err) {
  if (!v.is_number()) {
    err.message = invalid_type_of(v, range.name);
    return false;
  }
  return check_integer(number_of(v), range, negative, u, i, err.message);
}

bool close_container(TextReader& r, bool visited, bool (TextReader::*end)()) {
  if (visited) return (r.*end)();
  // Closing may record a failure of its own, so the first one is set aside and put back. The
  // position is fixed last, so a failure without one gets the place reached after closing.
  Error first = r.take_error();
  (r.*end)();
  r.set_error(std::move(first));
  r.fix_position();
  return false;
}

}  // namespace detail

bool Codec<bool>::read_text(TextReader& r, bool& out, unsigned) {
  int c = r.peek_ws();
  if (c == 't') {
    r.bump();
    // Set before the rest of the word is checked, so out may have changed even when the read
    // fails.
    out = true;
    return r.parse_ident("rue");
  }
  if (c == 'f') {
    r.bump();
    out = false;
    return r.parse_ident("alse");
  }
  if (c == -1) return r.fail_peek("EOF while parsing a value");
  return r.fail_invalid_type("a boolean");
}

bool Codec<bool>::read_value(const Value& v, bool& out, unsigned, Error& err) {
  if (!v.is_bool()) {
    err.message = invalid_type_of(v, "a boolean");
    return false;
  }
  out = v.as_bool();
  return true;
}

bool Codec<double>::read_text(TextReader& r, double& out, unsigned) {
  int c = r.peek_ws();
  if (c == -1) return r.fail_peek("EOF while parsing a value");
  if (c != '-' && (c < '0' || c > '9')) return r.fail_invalid_type("f64");
  ParsedNumber n;
  if (!r.parse_number(n)) return false;
  // Integers are accepted too: 3 gives 3.0, and those beyond 2^53 may be rounded.
  out = n.kind == Kind::U64   ? static_cast<double>(n.u)
        : n.kind == Kind::I64 ? static_cast<double>(n.i)
                              : n.d;
  return true;
}

bool Codec<double>::read_value(const Value& v, double& out, unsigned, Error& err) {
  if (!v.is_number()) {
    err.message = invalid_type_of(v, "f64");
    return false;
  }
  out = v.to_double();
  return true;
}

bool Codec<std::string>::read_text(TextReader& r, std::string& out, unsigned) {
  int c = r.peek_ws();
  if (c == -1) return r.fail_peek("EOF while parsing a value");
  if (c != '"') return r.fail_invalid_type("a string");
  r.bump();
  out.clear();
  return r.parse_string(out);
}

bool Codec<std::string>::read_value(const Value& v, std::string& out, unsigned, Error& err) {
  if (!v.is_string()) {
    err.message = invalid_type_of(v, "a string");
    return false;
  }
  out = v.as_string();
  return true;
}

bool Codec<Value>::read_text(TextReader& r, Value& out, unsigned flags) {
  bool before = r.numbers_as_double();
  // An outer reader's setting stays on even when flags lacks kOrderedJson. The old setting is
  // restored below on failure as well.
  r.set_numbers_as_double(before || (flags & kOrderedJson) != 0);
  bool ok = r.parse_value(out);
  r.set_numbers_as_double(before);
  return ok;
}

bool Codec<Value>::read_value(const Value& v, Value& out, unsigned flags, Error&) {
  out = (flags & kOrderedJson) != 0 ? ordered_json_from_value(v) : v;
  return true;
}

bool Codec<Object>::read_text(TextReader& r, Object& out, unsigned flags) {
  int c = r.peek_ws();
  if (c == -1) return r.fail_peek("EOF while parsing a value");
  if (c != '{') return r.fail_invalid_type("a map");
  Value v;
  if (!Codec<Value>::read_text(r, v, flags)) return false;
  // The brace was only peeked at, so parse_value read it and v must hold an object here.
  out = std::move(v.as_object());
  return true;
}

bool Codec<Object>::read_value(const Value& v, Object& out, unsigned flags, Error& err) {
  if (!v.is_object()) {
    err.message = invalid_type_of(v, "a map");
    return false;
  }
  // v is const, so the members are moved out of a copy.
  Value copy = (flags & kOrderedJson) != 0 ? ordered_json_from_value(v) : v;
  out = std::move(copy.as_object());
  return true;
}

}  // namespace vorel::json
