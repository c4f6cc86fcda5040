/*
 * Reads numbers off the front of text that may have units or junk after them, and turns sizes into
 * short text with at most one decimal.
 */
#include "vorel/hardware/js.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "vorel/json/utf8.hpp"

namespace vorel::hardware {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

double read_double(const std::string& text) {
  // strtod gives infinity for a run too long for the range, as the script does.
  return std::strtod(text.c_str(), nullptr);
}

}  // namespace

// Skips Unicode white space, takes one sign and then digits, and ignores the rest: "-12abc" gives
// -12 and "1.5" gives 1. With no digit there the result is nullopt; a huge run gives infinity, so
// callers test for it.
std::optional<double> parse_int_prefix(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    json::Utf8Char c = json::decode_utf8(text, i);
    if (!c.valid || !json::is_unicode_white_space(c.cp)) break;
    i += c.size;
  }
  if (i >= text.size()) return std::nullopt;
  bool negative = false;
  if (text[i] == '+' || text[i] == '-') {
    negative = text[i] == '-';
    ++i;
    if (i >= text.size()) return std::nullopt;
  }
  std::size_t start = i;
  while (i < text.size() && is_digit(text[i])) ++i;
  if (i == start) return std::nullopt;
  double v = read_double(std::string(text.substr(start, i - start)));
  return negative ? -v : v;
}

// Accepts no sign or leading space. ".5" reads as 0.5 and "1.5.2" as 1.5, while "." alone has no
// digit and gives nullopt.
std::optional<double> parse_decimal_prefix(std::string_view text) {
  std::size_t i = 0;
  bool point = false, digit = false;
  while (i < text.size()) {
    if (is_digit(text[i])) {
      digit = true;
    } else if (text[i] == '.' && !point) {
      point = true;
    } else {
      break;
    }
    ++i;
  }
  if (!digit) return std::nullopt;
  return read_double(std::string(text.substr(0, i)));
}

std::string to_fixed1(double x) {
  if (x >= 0 && x < 1e15) {
    const double q = 4 * x;
    // An odd 4x means x ends in .25 or .75, the only doubles exactly halfway between two
    // one-decimal results. These go up: 0.25 gives floor(2.5) + 1 = 3, so "0.3", where printf may
    // choose "0.2".
    if (q == std::floor(q) && std::fmod(q, 2.0) != 0) {
      const auto n = static_cast<std::uint64_t>(std::floor(10 * x)) + 1;
      return std::to_string(n / 10) + "." + std::to_string(n % 10);
    }
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", x);
  return buf;
}

std::string vram_gb_text(std::uint64_t mb) {
  std::string t = to_fixed1(static_cast<double>(mb) / 1024.0);
  if (t.size() >= 2 && t.compare(t.size() - 2, 2, ".0") == 0) t.resize(t.size() - 2);
  return t + " GB";
}

}  // namespace vorel::hardware
