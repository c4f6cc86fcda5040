#pragma once

// How C++ types map to JSON: Codec<T> for the field types every record uses
// (bool, integers of each width, double, std::string, std::optional,
// std::vector, std::map keyed by text or enumeration, free JSON values),
// and the generic entry points that work for any of them and for records
// (record.hpp) and enumerations (enum_text.hpp):
//
//   Value v = to_value(x);                    // record becomes an object
//   std::string s = to_compact_json(x);       // wire bodies
//   std::string d = to_indented_json(x, 2);   // stored documents
//   auto r = from_json_text<T>(text);         // std::expected<T, Error>
//   auto r = from_value<T>(value);            // std::expected<T, Error>
//
// A type of its own gets a mapping by specialising Codec at global scope:
//
//   template <> struct vorel::json::Codec<MyType> {
//     static constexpr bool optional = false;  // true: has an absent state
//     static Value to_value(const MyType& v, unsigned flags);
//     static bool read_text(TextReader& r, MyType& out, unsigned flags);
//     static bool read_value(const Value& v, MyType& out, unsigned flags, Error& err);
//   };
//
// read_text reports failures through the reader (TextReader::fail...);
// read_value sets err.message (no position) and returns false.

#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "vorel/json/ecma.hpp"
#include "vorel/json/json.hpp"
#include "vorel/json/ordered_json.hpp"
#include "vorel/json/read_error.hpp"
#include "vorel/json/text_reader.hpp"
#include "vorel/json/value.hpp"

namespace vorel::json {

// Per-field rules, combined with |.
enum FieldFlags : unsigned {
  // An absent optional is written as null; without it the member is left out.
  kNullWhenAbsent = 1u << 0,
  // Doubles (also inside optionals, lists and maps) are written by the
  // ECMAScript number rule: 120.0 as 120, 120.5 as 120.5, NaN as null.
  kEcmaNumber = 1u << 1,
  // The field may be missing from the object and from the end of the array
  // form; it then keeps the value the record's default constructor gives.
  kMayBeLeftOff = 1u << 2,
  // A Value or Object field holding a library document value: numbers are
  // read as f64, and written as integers when whole and within 2^53 - 1.
  kOrderedJson = 1u << 3,
};

template <class T>
struct Codec;

template <class T>
concept HasCodec = requires(const T& v, unsigned f) {
  Codec<T>::to_value(v, f);
};

template <class T>
constexpr bool codec_optional() {
  if constexpr (requires { Codec<T>::optional; }) {
    return Codec<T>::optional;
  } else {
    return false;
  }
}

namespace detail {

struct IntRange {
  std::string_view name;
  std::int64_t min;
  std::uint64_t max;
};

// Checks a number against an integer field. On success `u` or `i` holds it
// (`negative` tells which); else `failure` holds the failure text.
bool check_integer(const ParsedNumber& n, const IntRange& range, bool& negative, std::uint64_t& u,
                   std::int64_t& i, std::string& failure);
bool read_integer_text(TextReader& r, const IntRange& range, bool& negative, std::uint64_t& u,
                       std::int64_t& i);
bool read_integer_value(const Value& v, const IntRange& range, bool& negative, std::uint64_t& u,
                        std::int64_t& i, Error& err);
ParsedNumber number_of(const Value& v);

// Consumes the closing bracket or brace of a container whose contents were
// read (`visited` true) or failed; a failure keeps the first error and gets
// the position after the container, as the readers have always reported it.
bool close_container(TextReader& r, bool visited, bool (TextReader::*end)());

}  // namespace detail

template <>
struct Codec<bool> {
  static Value to_value(bool v, unsigned) { return Value(v); }
  static bool read_text(TextReader& r, bool& out, unsigned);
  static bool read_value(const Value& v, bool& out, unsigned, Error& err);
};

template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool> &&
         !std::is_same_v<T, char>) struct Codec<T> {
  static constexpr std::string_view kNames[2][4] = {{"u8", "u16", "u32", "u64"},
                                                    {"i8", "i16", "i32", "i64"}};
  static constexpr detail::IntRange range{
      kNames[std::is_signed_v<T>][sizeof(T) == 1   ? 0
                                  : sizeof(T) == 2 ? 1
                                  : sizeof(T) == 4 ? 2
                                                   : 3],
      static_cast<std::int64_t>(std::numeric_limits<T>::min()),
      static_cast<std::uint64_t>(std::numeric_limits<T>::max())};

  static Value to_value(T v, unsigned) {
    if constexpr (std::is_signed_v<T>) {
      return Value::from_i64(static_cast<std::int64_t>(v));
    } else {
      return Value(static_cast<std::uint64_t>(v));
    }
  }
  static bool read_text(TextReader& r, T& out, unsigned) {
    bool negative;
    std::uint64_t u;
    std::int64_t i;
    if (!detail::read_integer_text(r, range, negative, u, i)) return false;
    out = negative ? static_cast<T>(i) : static_cast<T>(u);
    return true;
  }
  static bool read_value(const Value& v, T& out, unsigned, Error& err) {
    bool negative;
    std::uint64_t u;
    std::int64_t i;
    if (!detail::read_integer_value(v, range, negative, u, i, err)) return false;
    out = negative ? static_cast<T>(i) : static_cast<T>(u);
    return true;
  }
};

template <>
struct Codec<double> {
  static Value to_value(double v, unsigned flags) {
    return (flags & kEcmaNumber) != 0 ? js_number_to_json(v) : Value::from_f64(v);
  }
  static bool read_text(TextReader& r, double& out, unsigned);
  static bool read_value(const Value& v, double& out, unsigned, Error& err);
};

template <>
struct Codec<std::string> {
  static Value to_value(const std::string& v, unsigned) { return Value(v); }
  static bool read_text(TextReader& r, std::string& out, unsigned);
  static bool read_value(const Value& v, std::string& out, unsigned, Error& err);
};

// A free JSON value, copied as it stands (or as a library document value
// with kOrderedJson).
template <>
struct Codec<Value> {
  static Value to_value(const Value& v, unsigned flags) {
    return (flags & kOrderedJson) != 0 ? ordered_json_for_record(v) : v;
  }
  static bool read_text(TextReader& r, Value& out, unsigned flags);
  static bool read_value(const Value& v, Value& out, unsigned flags, Error& err);
};

// A free JSON object ("a map").
template <>
struct Codec<Object> {
  static Value to_value(const Object& v, unsigned flags) {
    return (flags & kOrderedJson) != 0 ? ordered_json_for_record(Value(v)) : Value(v);
  }
  static bool read_text(TextReader& r, Object& out, unsigned flags);
  static bool read_value(const Value& v, Object& out, unsigned flags, Error& err);
};

template <class T>
struct Codec<std::optional<T>> {
  static constexpr bool optional = true;
  static Value to_value(const std::optional<T>& v, unsigned flags) {
    return v ? Codec<T>::to_value(*v, flags) : Value();
  }
  static bool read_text(TextReader& r, std::optional<T>& out, unsigned flags) {
    if (r.peek_ws() == 'n') {
      r.bump();
      if (!r.parse_ident("ull")) return false;
      out.reset();
      return true;
    }
    T v{};
    if (!Codec<T>::read_text(r, v, flags)) return false;
    out = std::move(v);
    return true;
  }
  static bool read_value(const Value& v, std::optional<T>& out, unsigned flags, Error& err) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    T t{};
    if (!Codec<T>::read_value(v, t, flags, err)) return false;
    out = std::move(t);
    return true;
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static Value to_value(const std::vector<T>& v, unsigned flags) {
    Array a;
    a.reserve(v.size());
    for (const T& e : v) a.push_back(Codec<T>::to_value(e, flags));
    return Value(std::move(a));
  }
  static bool read_text(TextReader& r, std::vector<T>& out, unsigned flags) {
    int c = r.peek_ws();
    if (c == -1) return r.fail_peek("EOF while parsing a value");
    if (c != '[') return r.fail_invalid_type("a sequence");
    if (!r.enter()) return false;
    r.bump();
    bool ok = visit(r, out, flags);
    r.leave();
    return detail::close_container(r, ok, &TextReader::end_seq);
  }
  static bool read_value(const Value& v, std::vector<T>& out, unsigned flags, Error& err) {
    if (!v.is_array()) {
      err.message = invalid_type_of(v, "a sequence");
      return false;
    }
    out.clear();
    out.reserve(v.as_array().size());
    for (const Value& e : v.as_array()) {
      T t{};
      if (!Codec<T>::read_value(e, t, flags, err)) return false;
      out.push_back(std::move(t));
    }
    return true;
  }

 private:
  static bool visit(TextReader& r, std::vector<T>& out, unsigned flags) {
    out.clear();
    bool first = true;
    for (;;) {
      bool more;
      if (!r.next_element(first, more)) return false;
      if (!more) return true;
      T t{};
      if (!Codec<T>::read_text(r, t, flags)) return false;
      out.push_back(std::move(t));
    }
  }
};

// How a map key is spelled; enumerations add theirs (enum_text.hpp).
template <class K>
struct MapKey;

template <>
struct MapKey<std::string> {
  static std::string text(const std::string& k) { return k; }
  static bool parse(std::string_view s, std::string& out, std::string&) {
    out = s;
    return true;
  }
};

// Members follow the map's ascending key order.
template <class K, class T>
struct Codec<std::map<K, T>> {
  static Value to_value(const std::map<K, T>& m, unsigned flags) {
    Object o;
    o.reserve(m.size());
    for (const auto& [k, v] : m) o.push_back(MapKey<K>::text(k), Codec<T>::to_value(v, flags));
    return Value(std::move(o));
  }
  static bool read_text(TextReader& r, std::map<K, T>& out, unsigned flags) {
    int c = r.peek_ws();
    if (c == -1) return r.fail_peek("EOF while parsing a value");
    if (c != '{') return r.fail_invalid_type("a map");
    if (!r.enter()) return false;
    r.bump();
    bool ok = visit(r, out, flags);
    r.leave();
    return detail::close_container(r, ok, &TextReader::end_map);
  }
  static bool read_value(const Value& v, std::map<K, T>& out, unsigned flags, Error& err) {
    if (!v.is_object()) {
      err.message = invalid_type_of(v, "a map");
      return false;
    }
    out.clear();
    for (const Member& m : v.as_object()) {
      K key{};
      if (!MapKey<K>::parse(m.key, key, err.message)) return false;
      T t{};
      if (!Codec<T>::read_value(m.value, t, flags, err)) return false;
      out.insert_or_assign(std::move(key), std::move(t));
    }
    return true;
  }

 private:
  static bool visit(TextReader& r, std::map<K, T>& out, unsigned flags) {
    out.clear();
    bool first = true;
    std::string text;
    for (;;) {
      bool more;
      if (!r.next_key(first, more, text)) return false;
      if (!more) return true;
      K key{};
      std::string failure;
      if (!MapKey<K>::parse(text, key, failure)) return r.fail(std::move(failure));
      if (!r.object_colon()) return false;
      T t{};
      if (!Codec<T>::read_text(r, t, flags)) return false;
      out.insert_or_assign(std::move(key), std::move(t));
    }
  }
};

// Generic entry points.

template <HasCodec T>
Value to_value(const T& v) {
  return Codec<T>::to_value(v, 0);
}

template <HasCodec T>
std::string to_compact_json(const T& v) {
  return to_compact_string(Codec<T>::to_value(v, 0));
}

template <HasCodec T>
std::string to_indented_json(const T& v, unsigned unit = 2) {
  return to_indented_string(Codec<T>::to_value(v, 0), unit);
}

// One member for writers that build an object by hand: inserted into `o`
// (an existing key keeps its place), or appended to compact text after a
// comma unless it is the first.
template <HasCodec T>
void insert_field(Object& o, std::string_view key, const T& v, unsigned flags = 0) {
  o.insert(std::string(key), Codec<T>::to_value(v, flags));
}

template <HasCodec T>
void write_field(std::string& out, bool first, std::string_view key, const T& v,
                 unsigned flags = 0) {
  if (!first) out.push_back(',');
  write_string(out, key);
  out.push_back(':');
  write_compact(out, Codec<T>::to_value(v, flags));
}

template <HasCodec T>
std::expected<T, Error> from_json_text(std::string_view text) {
  TextReader r(text);
  T out{};
  if (!Codec<T>::read_text(r, out, 0)) {
    r.fix_position();
    return std::unexpected(r.take_error());
  }
  if (!r.end()) return std::unexpected(r.take_error());
  return out;
}

template <HasCodec T>
std::expected<T, Error> from_value(const Value& v) {
  T out{};
  Error err;
  if (!Codec<T>::read_value(v, out, 0, err)) return std::unexpected(std::move(err));
  return out;
}

}  // namespace vorel::json
