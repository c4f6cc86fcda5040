/*
 * Parses and formats the texts of HTTP byte ranges, in which both ends are inclusive.
 * parse_byte_range weighs a requested range against the file size and yields the whole file, one
 * range or unsatisfiable, while parse_content_range accepts only the strict form that
 * content_range_text writes. The request side reads numbers leniently through parse_range_number,
 * the answer side strictly through written_number.
 */
#include "vorel/media/byte_range.hpp"

#include <algorithm>
#include <charconv>

#include "vorel/json/ascii.hpp"
#include "vorel/json/ecma.hpp"

namespace vorel::media {

namespace {

// True for empty text as well, which lets parse_byte_range accept a missing number on either side
// of the dash.
bool only_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A decimal number made of digits only, the whole text.
std::optional<std::uint64_t> written_number(std::string_view s) {
  if (s.empty() || !only_digits(s)) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::uint64_t> parse_range_number(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == '0') ++i;
  text.remove_prefix(i);
  // Empty text counts as zero just like "000", so callers that tell a missing number from zero
  // must test for it first.
  if (text.empty()) return 0;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

ByteRangeOutcome parse_byte_range(const std::optional<std::string>& range,
                                  std::uint64_t file_size) {
  using K = ByteRangeOutcome::Kind;
  const ByteRangeOutcome whole{K::Whole, 0, 0};
  const ByteRangeOutcome unsat{K::Unsatisfiable, 0, 0};
  if (!range) return whole;
  std::string_view t = json::js_trim(*range);
  auto eq = t.find('=');
  if (eq == std::string_view::npos) return whole;
  // Only ASCII letters lower-case to the letters of "bytes", so an ASCII
  // comparison decides it exactly as a Unicode one would.
  if (!json::ascii_iequals(json::js_trim(t.substr(0, eq)), "bytes")) return whole;
  std::string_view spec = json::js_trim(t.substr(eq + 1));
  // Several ranges are answered with the whole file.
  if (spec.find(',') != std::string_view::npos) return whole;
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return unsat;
  std::string_view a = spec.substr(0, dash), b = spec.substr(dash + 1);
  // A second dash lands in b, so "1-2-3" is refused here.
  if (!only_digits(a) || !only_digits(b)) return unsat;
  if (!a.empty()) {
    // Also keeps file_size - 1 below from wrapping.
    if (file_size == 0) return unsat;
    auto first = parse_range_number(a);
    if (!first || *first >= file_size) return unsat;
    if (b.empty()) return {K::Range, *first, file_size - 1};
    auto end = parse_range_number(b);
    // An end too large for 64 bits lies past the file's end, so it acts like an open end.
    if (!end) return {K::Range, *first, file_size - 1};
    if (*end < *first) return unsat;
    // With 1000 bytes, "bytes=900-2000" gives 900 to 999.
    return {K::Range, *first, std::min(*end, file_size - 1)};
  }
  if (file_size == 0 || b.empty()) return unsat;
  auto n = parse_range_number(b);
  std::uint64_t first = 0;
  // A suffix counts back from the end: "-200" of 1000 bytes starts at 800. One longer than the
  // file, or too large for 64 bits, starts at 0.
  if (n) {
    if (*n == 0) return unsat;
    first = *n <= file_size ? file_size - *n : 0;
  }
  return {K::Range, first, file_size - 1};
}

std::string content_range_text(const ByteSpan& span) {
  return "bytes " + std::to_string(span.first) + "-" + std::to_string(span.last) + "/" +
         std::to_string(span.total);
}

std::optional<ByteSpan> parse_content_range(std::string_view value) {
  constexpr std::string_view kUnit = "bytes ";
  if (!value.starts_with(kUnit)) return std::nullopt;
  value.remove_prefix(kUnit.size());
  const auto dash = value.find('-');
  const auto slash = value.find('/');
  // The slash must follow the dash, or the length slash - dash - 1 would wrap.
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
    return std::nullopt;
  auto first = written_number(value.substr(0, dash));
  auto last = written_number(value.substr(dash + 1, slash - dash - 1));
  auto total = written_number(value.substr(slash + 1));
  // Every span returned keeps first <= last < total, so its total is at least 1.
  if (!first || !last || !total || *first > *last || *last >= *total) return std::nullopt;
  return ByteSpan{*first, *last, *total};
}

// The last byte is included: the first 100 bytes are 0 and 99.
std::string range_request_text(std::uint64_t first, std::uint64_t last) {
  return "bytes=" + std::to_string(first) + "-" + std::to_string(last);
}

}  // namespace vorel::media
