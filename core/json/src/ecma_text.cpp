// Measuring, trimming, cutting and cleaning text the way the page's script
// does: lengths count UTF-16 code units, cuts fall on character boundaries.

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <string>
#include <string_view>

#include "vorel/json/ecma.hpp"
#include "vorel/json/utf8.hpp"

namespace vorel::json {

namespace {

// Start of the character that ends at `end` (exclusive), walking back over
// continuation bytes, then checking that a well-formed character really spans
// them; otherwise the last byte is a character of its own.
std::size_t previous_char_start(std::string_view s, std::size_t end) {
  std::size_t start = end - 1;
  std::size_t steps = 0;
  while (start > 0 && steps < 3 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
    --start;
    ++steps;
  }
  if (start + 1 != end) {
    const auto c = decode_utf8_with_surrogates(s, start);
    if (!c.valid || start + c.size != end) return end - 1;
  }
  return start;
}

bool is_invisible(char32_t c) {
  return c <= 0x08 || (c >= 0x0B && c <= 0x1F) || (c >= 0x7F && c <= 0x9F) ||
         (c >= 0x200B && c <= 0x200D) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

bool is_slug_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

std::string_view js_trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    const std::size_t start = previous_char_start(s, end);
    if (!is_ecma_white_space(decode_utf8_with_surrogates(s, start).cp)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view js_trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const auto c = decode_utf8_with_surrogates(s, begin);
    if (!is_ecma_white_space(c.cp)) break;
    begin += c.size;
  }
  return js_trim_end(s.substr(begin));
}

std::size_t js_string_length(std::string_view s) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = decode_utf8_with_surrogates(s, i);
    units += utf16_units(c.cp);
    i += c.size;
  }
  return units;
}

std::string_view js_truncate(std::string_view s, std::size_t n) {
  std::size_t units = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = decode_utf8_with_surrogates(s, i);
    units += utf16_units(c.cp);
    if (units > n) break;
    i += c.size;
  }
  return s.substr(0, i);
}

std::string js_slice_utf16(std::string_view s, std::size_t n) {
  const std::size_t total = js_string_length(s);
  if (n >= total) return std::string(s);
  std::size_t skip = total - n;
  std::size_t i = 0;
  std::string out;
  while (skip > 0) {
    const auto c = decode_utf8_with_surrogates(s, i);
    const std::size_t units = utf16_units(c.cp);
    i += c.size;
    if (units > skip) {
      // The cut falls between the two halves of a pair: the low half that
      // remains has no partner and decodes as the replacement character.
      append_utf8(out, 0xFFFD);
      break;
    }
    skip -= units;
  }
  out.append(s.substr(i));
  return out;
}

std::string js_collapse_whitespace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_run = false;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = decode_utf8_with_surrogates(s, i);
    if (is_ecma_white_space(c.cp)) {
      if (!in_run) out.push_back(' ');
      in_run = true;
    } else {
      out.append(s.substr(i, c.size));
      in_run = false;
    }
    i += c.size;
  }
  return out;
}

std::string strip_invisible_chars(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto c = decode_utf8_with_surrogates(s, i);
    if (!(c.valid && is_invisible(c.cp))) out.append(s.substr(i, c.size));
    i += c.size;
  }
  return out;
}

std::string clean_prompt_text(std::string_view s, std::size_t n) {
  const std::string cleaned = strip_invisible_chars(js_collapse_whitespace(s));
  return std::string(js_truncate(js_trim(cleaned), n));
}

std::string encode_uri_component(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto b = static_cast<unsigned char>(ch);
    const bool keep = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                      std::string_view("-_.!~*'()").find(ch) != std::string_view::npos;
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0x0F]);
    }
  }
  return out;
}

bool is_valid_slug(std::string_view s) {
  if (s.size() < 3 || s.size() > 40 || !is_slug_char(s.front())) return false;
  for (const char c : s.substr(1)) {
    if (!is_slug_char(c) && c != '-') return false;
  }
  return true;
}

std::string js_to_lower_case(std::string_view s) {
  bool ascii = true;
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  std::string lower;
  if (ascii) {
    lower.assign(s);
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
  }
  // Root locale, final sigma in context: a few non-ASCII letters lower-case
  // to ASCII ones (KELVIN SIGN to "k", the dotted capital I to "i" and a
  // combining dot).
  icu::UnicodeString wide =
      icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())));
  wide.toLower(icu::Locale::getRoot());
  wide.toUTF8String(lower);
  return lower;
}

std::string style_slug(std::string_view name, std::string_view key) {
  const std::string lower = js_to_lower_case(name);

  std::string slug;
  bool pending_dash = false;
  for (const char c : lower) {
    if (is_slug_char(c)) {
      if (pending_dash && !slug.empty()) slug.push_back('-');
      pending_dash = false;
      slug.push_back(c);
    } else {
      pending_dash = true;
    }
  }
  if (slug.size() > 40) slug.resize(40);
  if (slug.empty()) slug = "style";
  slug.push_back('-');
  slug.append(js_truncate(key, 8));
  return slug;
}

}  // namespace vorel::json
