/*
 * Writes doubles as decimal text in two layouts, the record one and ECMAScript's, and uses the
 * second to decide whether a double becomes an integer or a float value. Both layouts send whole
 * numbers below 2^53 down a short path and otherwise share shortest_digits; they differ in where
 * they switch to an exponent. js_normalize_json carries the value conversion through arrays and
 * objects, recursing by way of the map helpers.
 */
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "number_format.hpp"
#include "vorel/json/ecma.hpp"
#include "vorel/json/value.hpp"

namespace vorel::json {
namespace detail {

// For 1234.5 the text is "1.2345e+03", which gives digits 12345, k = 5 and n = 3 + 1 = 4, read as
// 0.12345 * 10^4. A shortest double has at most 17 digits, so both buffers are large enough.
ShortestDigits shortest_digits(double m) {
  ShortestDigits d;
  char buf[40];
  // Scientific form of the shortest round-trip text: "d.ddde+XX".
  auto res = std::to_chars(buf, buf + sizeof buf, m, std::chars_format::scientific);
  const char* p = buf;
  const char* end = res.ptr;
  int k = 0;
  while (p < end && *p != 'e') {
    if (*p != '.') d.digits[k++] = *p;
    ++p;
  }
  int exp = 0;
  if (p < end) {
    ++p;  // 'e'
    bool neg = *p == '-';
    // from_chars does not accept a leading plus, so the sign is stepped over by hand.
    if (*p == '-' || *p == '+') ++p;
    std::from_chars(p, end, exp);
    if (neg) exp = -exp;
  }
  while (k > 1 && d.digits[k - 1] == '0') --k;
  d.k = k;
  d.n = exp + 1;
  return d;
}

namespace {

void append_exponent(std::string& out, int e, bool plus) {
  out.push_back('e');
  if (e < 0) {
    out.push_back('-');
    e = -e;
  } else if (plus) {
    out.push_back('+');
  }
  char buf[8];
  auto r = std::to_chars(buf, buf + sizeof buf, e);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

// Whole doubles below 2^53 print as their integer digits in both layouts;
// this skips the digit search for the most common numbers.
bool small_whole(double m, std::uint64_t& out) {
  // Comparing first keeps the cast in range, since converting a double too large for 64 bits is
  // undefined. m must not be negative; the callers pass a fabs result.
  if (m < 9007199254740992.0) {
    auto i = static_cast<std::uint64_t>(m);
    if (static_cast<double>(i) == m) {
      out = i;
      return true;
    }
  }
  return false;
}

void append_u64(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

}  // namespace

void append_record_float(std::string& out, double x, bool exponent_plus) {
  if (!std::isfinite(x)) {
    out.append("null");
    return;
  }
  // signbit rather than x < 0, so that negative zero keeps its sign.
  if (std::signbit(x)) out.push_back('-');
  double m = std::fabs(x);
  if (m == 0.0) {
    out.append("0.0");
    return;
  }
  std::uint64_t whole;
  if (m < 1e16 && small_whole(m, whole)) {
    append_u64(out, whole);
    out.append(".0");
    return;
  }
  ShortestDigits d = shortest_digits(m);
  const int k = d.k;
  const int n = d.n;
  // Whole numbers past the short path: 9007199254740992 has k = n = 16 and prints in full, while
  // 1e16 has n = 17 and takes an exponent.
  if (n >= k && n <= 16) {
    out.append(d.digits, k);
    out.append(static_cast<std::size_t>(n - k), '0');
    out.append(".0");
  } else if (n > 0 && n <= 16) {
    // 1234.5 has n = 4, so four digits go before the point and one after.
    out.append(d.digits, n);
    out.push_back('.');
    out.append(d.digits + n, k - n);
  } else if (n > -5 && n <= 0) {
    // 0.00001 has n = -4 and gets four zeros after the point; 0.000001 has n = -5 and becomes
    // 1e-6.
    out.append("0.");
    out.append(static_cast<std::size_t>(-n), '0');
    out.append(d.digits, k);
  } else {
    out.push_back(d.digits[0]);
    if (k > 1) {
      out.push_back('.');
      out.append(d.digits + 1, k - 1);
    }
    // One digit now stands before the point, hence n - 1: 1.5e20 has n = 21 and exponent 20.
    append_exponent(out, n - 1, exponent_plus);
  }
}

}  // namespace detail

void append_js_number(std::string& out, double x) {
  if (std::isnan(x)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(x)) {
    out.append(x < 0 ? "-Infinity" : "Infinity");
    return;
  }
  // Negative zero compares equal as well and prints without a sign, unlike in the record layout.
  if (x == 0.0) {
    out.push_back('0');
    return;
  }
  if (x < 0) out.push_back('-');
  double m = std::fabs(x);
  std::uint64_t whole;
  if (detail::small_whole(m, whole)) {
    detail::append_u64(out, whole);
    return;
  }
  detail::ShortestDigits d = detail::shortest_digits(m);
  const int k = d.k;
  const int n = d.n;
  // 1e20 has n = 21 and prints as 1 with 20 zeros; 1e21 has n = 22 and prints as 1e+21.
  if (k <= n && n <= 21) {
    out.append(d.digits, k);
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out.append(d.digits, n);
    out.push_back('.');
    out.append(d.digits + n, k - n);
  } else if (-6 < n && n <= 0) {
    // The plain form reaches one place further than in the record layout: 0.000001 (n = -5) stays
    // plain, 1e-7 (n = -6) does not.
    out.append("0.");
    out.append(static_cast<std::size_t>(-n), '0');
    out.append(d.digits, k);
  } else {
    out.push_back(d.digits[0]);
    if (k > 1) {
      out.push_back('.');
      out.append(d.digits + 1, k - 1);
    }
    detail::append_exponent(out, n - 1, true);
  }
}

std::string js_number_to_string(double x) {
  std::string out;
  append_js_number(out, x);
  return out;
}

// NaN and the infinities become null, as in JSON.stringify.
std::string js_number_to_json_text(double x) {
  if (!std::isfinite(x)) return "null";
  return js_number_to_string(x);
}

Value js_number_to_json(double x) {
  if (!std::isfinite(x)) return Value();
  if (std::trunc(x) != x) return Value::from_f64(x);
  // Zero of either sign becomes the unsigned 0.
  if (x == 0.0) return Value(std::uint64_t{0});
  // A whole value is an integer exactly when its ECMAScript text is plain
  // digits that fit 64 bits. Up to 1e21 the text is plain, and it is the
  // shortest digits padded with zeros, which need not be the exact value
  // (2^63 prints as ...808 exactly but its text ends in 000).
  std::string t = js_number_to_string(x);
  const char* b = t.data();
  const char* e = b + t.size();
  if (t.find_first_of(".e") != std::string::npos) return Value::from_f64(x);
  // -2^63 has the text -9223372036854776000, which is below the signed minimum, so it stays a
  // float; +2^63 fits the unsigned branch below.
  if (x < 0) {
    std::int64_t i;
    auto r = std::from_chars(b, e, i);
    if (r.ec == std::errc() && r.ptr == e) return Value::from_i64(i);
    return Value::from_f64(x);
  }
  std::uint64_t u;
  auto r = std::from_chars(b, e, u);
  if (r.ec == std::errc() && r.ptr == e) return Value(u);
  return Value::from_f64(x);
}

// Integers pass through a double too, so 9007199254740993, which no double can hold, does not come
// back as itself.
Value js_normalize_json(const Value& v) {
  switch (v.kind()) {
    case Kind::U64:
    case Kind::I64:
    case Kind::F64:
      return js_number_to_json(v.to_double());
    case Kind::Array: {
      Array out;
      out.reserve(v.as_array().size());
      for (const Value& e : v.as_array()) out.push_back(js_normalize_json(e));
      return Value(std::move(out));
    }
    case Kind::Object:
      return Value(js_normalize_json_map(v.as_object()));
    default:
      return v;
  }
}

Object js_normalize_json_map(const Object& o) {
  return js_normalize_map_entries(o.members());
}

Object js_normalize_map_entries(const std::vector<Member>& entries) {
  Object out;
  out.reserve(entries.size());
  for (const Member& m : entries) out.insert(m.key, js_normalize_json(m.value));
  return out;
}

// Digits come out lowest first and are reversed at the end: 36 gives "10". The do-while lets 0
// produce "0", and the largest 64-bit value needs 13 digits, within the buffer.
std::string to_base36(std::uint64_t n) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  char buf[16];
  int i = 0;
  do {
    buf[i++] = kDigits[n % 36];
    n /= 36;
  } while (n > 0);
  std::string out;
  out.reserve(i);
  while (i > 0) out.push_back(buf[--i]);
  return out;
}

}  // namespace vorel::json
