// Text to number exactly as the page's script reads it with Number(...).

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "vorel/json/ecma.hpp"
#include "vorel/json/value.hpp"

namespace vorel::json {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// An unsigned integer of any length in radix 2, 8 or 16, correctly rounded
// (nearest, ties to even). Digits past the first ~120 significant bits only
// scale the value and feed a sticky bit, which is far below the 53 bits a
// double keeps, so rounding the 128-bit head gives the exact answer.
double parse_radix_integer(std::string_view digits, int radix, int bits_per_digit) {
  if (digits.empty()) return kNaN;
  unsigned __int128 head = 0;
  int head_bits = 0;
  int scale = 0;
  bool sticky = false;
  for (const char c : digits) {
    const int d = digit_value(c);
    if (d >= radix) return kNaN;
    if (head_bits < 120) {
      if (head != 0) {
        head_bits += bits_per_digit;
      } else if (d != 0) {
        head_bits = 32 - __builtin_clz(static_cast<unsigned>(d));
      }
      head = (head << bits_per_digit) | static_cast<unsigned>(d);
    } else {
      if (scale < 4096) scale += bits_per_digit;
      sticky = sticky || d != 0;
    }
  }
  if (sticky) head |= 1;
  return std::ldexp(static_cast<double>(head), scale);
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// A signed decimal: digits, optional fraction, optional exponent.
double parse_decimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
    if (s.empty()) return kNaN;
  }
  if (s == "Infinity") return negative ? -kInf : kInf;

  std::size_t i = 0;
  const std::size_t int_begin = i;
  while (i < s.size() && is_digit(s[i])) ++i;
  const std::string_view int_digits = s.substr(int_begin, i - int_begin);
  std::string_view frac_digits;
  if (i < s.size() && s[i] == '.') {
    const std::size_t frac_begin = ++i;
    while (i < s.size() && is_digit(s[i])) ++i;
    frac_digits = s.substr(frac_begin, i - frac_begin);
  }
  if (int_digits.empty() && frac_digits.empty()) return kNaN;
  bool exp_negative = false;
  std::string_view exp_digits;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      exp_negative = s[i] == '-';
      ++i;
    }
    const std::size_t exp_begin = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    exp_digits = s.substr(exp_begin, i - exp_begin);
    if (exp_digits.empty()) return kNaN;
  }
  if (i != s.size()) return kNaN;

  // "0" + integer + "." + fraction + "0e" + exponent: the guard zeros make
  // "5." and ".5" well-formed for the conversion.
  std::string text;
  text.reserve(int_digits.size() + frac_digits.size() + exp_digits.size() + 6);
  text.push_back('0');
  text.append(int_digits);
  text.push_back('.');
  text.append(frac_digits);
  text.append("0e");
  if (exp_negative) text.push_back('-');
  if (exp_digits.empty()) {
    text.push_back('0');
  } else {
    text.append(exp_digits);
  }

  double value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  (void)ptr;
  if (ec == std::errc::result_out_of_range) {
    // The conversion leaves the value alone when it leaves the double range;
    // decide which end by the decimal position of the first non-zero digit.
    std::int64_t position = 0;  // value is 0.ddd x 10^position
    const std::size_t first_int = int_digits.find_first_not_of('0');
    if (first_int != std::string_view::npos) {
      position = static_cast<std::int64_t>(int_digits.size() - first_int);
    } else {
      const std::size_t first_frac = frac_digits.find_first_not_of('0');
      if (first_frac == std::string_view::npos) {
        value = 0;
        return negative ? -value : value;
      }
      position = -static_cast<std::int64_t>(first_frac);
    }
    std::int64_t exponent = 0;
    for (const char c : exp_digits) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (c - '0');
    }
    position += exp_negative ? -exponent : exponent;
    value = position > 0 ? kInf : 0.0;
  }
  return negative ? -value : value;
}

}  // namespace

double js_string_to_number(std::string_view text) {
  const std::string_view s = js_trim(text);
  if (s.empty()) return 0.0;
  if (s.size() > 1 && s[0] == '0') {
    switch (s[1]) {
      case 'x':
      case 'X':
        return parse_radix_integer(s.substr(2), 16, 4);
      case 'o':
      case 'O':
        return parse_radix_integer(s.substr(2), 8, 3);
      case 'b':
      case 'B':
        return parse_radix_integer(s.substr(2), 2, 1);
      default:
        break;
    }
  }
  return parse_decimal(s);
}

double js_number_of_value(const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      return 0.0;
    case Kind::Bool:
      return v.as_bool() ? 1.0 : 0.0;
    case Kind::U64:
    case Kind::I64:
    case Kind::F64:
      return v.to_double();
    case Kind::String:
      return js_string_to_number(v.as_string());
    case Kind::Array:
      return js_string_to_number(js_string_of_value(v));
    case Kind::Object:
      return kNaN;
  }
  return kNaN;
}

}  // namespace vorel::json
