/*
 * Reads JSON with a cursor over the caller's bytes, either step by step for code that fills its
 * own fields or into a Value tree through parse_value. A step that fails stores an error with line
 * and column and returns false, and its caller passes that straight up. Arrays and objects collect
 * their children on scratch stacks shared by all nesting levels and move them out when the
 * container closes. Only pointers into the text are kept, so the text must outlive the reader.
 */
#include "vorel/json/text_reader.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>

#include "number_format.hpp"
#include "vorel/json/utf8.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vorel::json {

namespace {

// Also the mark by which is_memory_limit_error tells this failure from the rest, so the message
// must keep starting with it.
constexpr std::string_view kMemoryLimitPrefix = "memory limit of ";
// What an allocator adds to a block, as a rough mean of its header and
// rounding to the size class.
constexpr std::size_t kBlockOverhead = 16;
// libstdc++ keeps up to 15 bytes of a string in the string itself.
constexpr std::size_t kInPlaceString = 15;

// The lowest bit of each byte, and below it the highest. Multiplying kOnes by a byte value repeats
// that byte eight times, so one operation tests eight characters.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// Subtracting 1 from a zero byte borrows into its top bit, and ~x drops bytes that had that bit
// set before. The borrow can also flag the byte above a zero one, so the result tells whether
// there is a zero byte, not where.
inline bool has_zero_byte(std::uint64_t x) {
  return ((x - kOnes) & ~x & kHighs) != 0;
}

// True when any of the 8 bytes is a quote, a backslash, a control byte or
// non-ASCII, i.e. when the string scanner must look at the bytes one by one.
inline bool needs_attention(std::uint64_t x) {
  if ((x & kHighs) != 0) return true;                        // non-ASCII
  if (((x - kOnes * 0x20) & ~x & kHighs) != 0) return true;  // byte below 0x20
  // XOR turns a byte equal to the wanted character into zero and leaves other bytes nonzero.
  return has_zero_byte(x ^ (kOnes * '"')) || has_zero_byte(x ^ (kOnes * '\\'));
}

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline std::uint32_t key_hash(std::string_view k) {
  // Length and up to 8 bytes from each end: enough to spread the keys of one
  // object, and far cheaper than hashing every byte.
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::size_t n = k.size();
  std::memcpy(&a, k.data(), n < 8 ? n : 8);
  if (n > 8) std::memcpy(&b, k.data() + n - 8, 8);
  // The length is mixed in because short keys are padded with zeros: "x" and "x" followed by a NUL
  // differ in n alone. The upper half is returned since multiplication carries differences upward.
  // A collision costs only time, as the full keys are compared afterwards.
  std::uint64_t h = (a * 0x9E3779B97F4A7C15ULL) ^ (b + n) * 0xC2B2AE3D27D4EB4FULL;
  return static_cast<std::uint32_t>(h >> 32);
}

// Members read with one key twice keep the first position and the last value.
void merge_repeated_keys(std::vector<Member>& ms) {
  const std::size_t n = ms.size();
  if (n < 2) return;
  std::size_t kept = 0;
  // For a few members, comparing each with those already kept needs no table.
  if (n <= 8) {
    for (std::size_t i = 0; i < n; ++i) {
      std::size_t j = 0;
      while (j < kept && ms[j].key != ms[i].key) ++j;
      if (j < kept) {
        ms[j].value = std::move(ms[i].value);
      } else {
        // Until a repeat is dropped kept equals i, and the test avoids moving a member onto
        // itself.
        if (kept != i) ms[kept] = std::move(ms[i]);
        ++kept;
      }
    }
    ms.resize(kept);
    return;
  }
  // The table size is a power of two, so masking replaces the modulo, and at least twice n, so a
  // probe always meets an empty slot and ends. Nine members get 32 slots; up to 128 members get at
  // most 256 and stay on the stack, and 129 need 512 from the heap.
  std::size_t cap = 16;
  while (cap < n * 2) cap *= 2;
  std::uint32_t small[256];
  std::vector<std::uint32_t> large;
  std::uint32_t* table = small;
  if (cap <= 256) {
    std::memset(small, 0, cap * sizeof(std::uint32_t));
  } else {
    large.assign(cap, 0);
    table = large.data();
  }
  // No repeat is the rule: only move members once one is found.
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t slot = key_hash(ms[i].key) & (cap - 1);
    bool merged = false;
    while (table[slot] != 0) {
      // Slots hold the position plus one, which leaves 0 free to mean empty.
      Member& k = ms[table[slot] - 1];
      if (k.key == ms[i].key) {
        k.value = std::move(ms[i].value);
        merged = true;
        break;
      }
      // Linear probing: on a different key in the slot, try the next one and wrap at the end.
      slot = (slot + 1) & (cap - 1);
    }
    if (merged) continue;
    if (kept != i) ms[kept] = std::move(ms[i]);
    table[slot] = static_cast<std::uint32_t>(++kept);
  }
  ms.resize(kept);
}

}  // namespace

std::string Error::text() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// The text is not copied. A max_memory of 0 turns into SIZE_MAX, so callers can leave the limit
// off without a separate flag.
TextReader::TextReader(std::string_view text, const ParseOptions& options)
    : begin_(text.data()),
      p_(text.data()),
      end_(text.data() + text.size()),
      remaining_depth_(options.max_depth + 1),
      keep_duplicate_keys_(options.keep_duplicate_keys),
      numbers_as_double_(options.numbers_as_double),
      max_memory_(options.max_memory == 0 ? SIZE_MAX : options.max_memory) {}

// A short string lies within the object that holds it and costs nothing extra. A longer one is
// charged its capacity, the closing NUL and the block overhead: capacity 30 costs 30 + 1 + 16 =
// 47.
bool TextReader::charge_string(const std::string& s) {
  return charge(s.capacity() > kInPlaceString ? s.capacity() + 1 + kBlockOverhead : 0);
}

bool TextReader::fail_memory() {
  return fail(std::string(kMemoryLimitPrefix) + std::to_string(max_memory_) + " bytes exceeded");
}

bool is_memory_limit_error(const Error& e) {
  return e.message.starts_with(kMemoryLimitPrefix);
}

Error TextReader::at(std::size_t index, std::string message) const {
  std::string_view before(begin_, index);
  std::size_t nl = before.rfind('\n');
  std::size_t start_of_line = nl == std::string_view::npos ? 0 : nl + 1;
  std::size_t line = 1;
  for (std::size_t i = 0; i < start_of_line; ++i) line += before[i] == '\n';
  return Error{std::move(message), line, index - start_of_line};
}

// For a byte that has been consumed: the position lies just past it, which makes its column count
// from 1.
bool TextReader::fail(std::string message) {
  err_ = at(index(), std::move(message));
  return false;
}

// For a byte that has only been looked at: adding 1 gives the column it would have once consumed,
// so both kinds of failure agree. At the end of the text there is no such byte, hence the cap.
bool TextReader::fail_peek(std::string message) {
  std::size_t len = static_cast<std::size_t>(end_ - begin_);
  err_ = at(std::min(index() + 1, len), std::move(message));
  return false;
}

// An error that already carries a line keeps its position; one built from a bare message gets the
// current one.
bool TextReader::fail_here(Error e) {
  if (e.line == 0) {
    err_ = at(index(), std::move(e.message));
  } else {
    err_ = std::move(e);
  }
  return false;
}

// Does the same for the stored error. Once it has a line, calling this again changes nothing.
void TextReader::fix_position() {
  if (err_.line == 0) err_ = at(index(), std::move(err_.message));
}

// To be called after the top-level value; only white space may follow it.
bool TextReader::end() {
  if (peek_ws() != -1) return fail_peek("trailing characters");
  return true;
}

// The caller has consumed the first letter, hence "ull" for null. What follows the word is left to
// the next step: "nullx" passes here and is then refused as trailing characters.
bool TextReader::parse_ident(const char* rest) {
  for (; *rest != 0; ++rest) {
    if (p_ == end_) return fail("EOF while parsing a value");
    if (*p_++ != *rest) return fail("expected ident");
  }
  return true;
}

// The cursor must be on a minus sign or a digit. The grammar is checked here before any
// conversion, because from_chars would accept forms that JSON forbids, such as "01" or "1.". The
// result is U64, I64 for a negative number that fits, and F64 otherwise.
bool TextReader::parse_number(ParsedNumber& out) {
  const char* start = p_;
  bool negative = false;
  if (*p_ == '-') {
    negative = true;
    ++p_;
  }
  if (p_ == end_) return fail("EOF while parsing a value");
  std::uint64_t significand = 0;
  bool is_float = false;
  char c = *p_++;
  if (c == '0') {
    if (p_ < end_ && *p_ >= '0' && *p_ <= '9') return fail_peek("invalid number");
  } else if (c >= '1' && c <= '9') {
    significand = static_cast<std::uint64_t>(c - '0');
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
      auto digit = static_cast<std::uint64_t>(*p_ - '0');
      if (!is_float) {
        // Tested before multiplying, so nothing wraps. 18446744073709551615 still fits; with a
        // last digit of 6 the limit becomes 1844674407370955160, the significand exceeds it, and
        // the number is read as a float. The remaining digits are still scanned.
        if (significand > (UINT64_MAX - digit) / 10) {
          is_float = true;  // beyond 64 bits: read as a float
        } else {
          significand = significand * 10 + digit;
        }
      }
      ++p_;
    }
  } else {
    return fail("invalid number");
  }
  if (p_ < end_ && *p_ == '.') {
    is_float = true;
    ++p_;
    const char* digits = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    // A point needs at least one digit after it.
    if (p_ == digits) {
      if (p_ < end_) return fail_peek("invalid number");
      return fail_peek("EOF while parsing a value");
    }
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    is_float = true;
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_) return fail("EOF while parsing a value");
    char d = *p_++;
    if (d < '0' || d > '9') return fail("invalid number");
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
  }
  if (!is_float) {
    if (!negative) {
      out.kind = Kind::U64;
      out.u = significand;
      return true;
    }
    // Minus zero goes to the float below, as an integer would lose its sign, and so does anything
    // under -2^63. Subtracting from an unsigned 0 wraps to the right bit pattern even for 2^63,
    // which has no positive signed counterpart.
    if (significand != 0 && significand <= (std::uint64_t{1} << 63)) {
      out.kind = Kind::I64;
      out.i = static_cast<std::int64_t>(0 - significand);
      return true;
    }
    out.kind = Kind::F64;
    out.d = -static_cast<double>(significand);
    return true;
  }
  double d = 0.0;
  auto res = std::from_chars(start, p_, d);
  if (res.ec == std::errc::result_out_of_range) {
    // from_chars reports underflow as well; only overflow is a failure.
    std::string copy(start, p_);
    // strtod needs a terminated copy, and its result tells the two cases apart: 1e400 becomes
    // infinite and fails, while 1e-400 becomes 0 and is accepted.
    d = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(d)) return fail("number out of range");
  }
  out.kind = Kind::F64;
  out.d = d;
  return true;
}

bool TextReader::hex4(std::uint32_t& out) {
  if (end_ - p_ < 4) {
    // Jumping to the end makes the error point at the end of the text rather than at the escape.
    p_ = end_;
    return fail("EOF while parsing a string");
  }
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i) {
    int v = hex_value(*p_++);
    if (v < 0) return fail("invalid escape");
    n = (n << 4) | static_cast<std::uint32_t>(v);
  }
  out = n;
  return true;
}

// Called after the "u" has been consumed. A code unit outside the surrogate range is a character
// by itself; a high half must be followed at once by a second escape that holds a low half.
bool TextReader::parse_unicode_escape(std::string& out) {
  std::uint32_t n;
  if (!hex4(n)) return false;
  if (n >= 0xDC00 && n <= 0xDFFF) return fail("lone leading surrogate in hex escape");
  if (n < 0xD800 || n > 0xDBFF) {
    append_utf8(out, n);
    return true;
  }
  for (char expected : {'\\', 'u'}) {
    if (p_ == end_) return fail("EOF while parsing a string");
    if (*p_++ != expected) return fail("unexpected end of hex escape");
  }
  std::uint32_t n2;
  if (!hex4(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return fail("lone leading surrogate in hex escape");
  // Each half carries 10 bits. D83D and DE00 give 0x3D << 10 = 0xF400 and 0x200, together 0xF600,
  // plus 0x10000 = U+1F600.
  append_utf8(out, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  return true;
}

bool TextReader::parse_escape(std::string& out) {
  if (p_ == end_) return fail("EOF while parsing a string");
  switch (*p_++) {
    case '"':
      out.push_back('"');
      return true;
    case '\\':
      out.push_back('\\');
      return true;
    case '/':
      out.push_back('/');
      return true;
    case 'b':
      out.push_back('\b');
      return true;
    case 'f':
      out.push_back('\f');
      return true;
    case 'n':
      out.push_back('\n');
      return true;
    case 'r':
      out.push_back('\r');
      return true;
    case 't':
      out.push_back('\t');
      return true;
    case 'u':
      return parse_unicode_escape(out);
    default:
      return fail("invalid escape");
  }
}

// The opening quote must already be consumed. Text is appended to out, so callers pass an empty
// string. Ordinary bytes are copied in stretches: `run` marks the first byte not yet copied, and a
// closing quote or a backslash flushes what lies before it.
bool TextReader::parse_string(std::string& out) {
  const char* run = p_;
  bool bad_utf8 = false;
  for (;;) {
#if defined(__SSE2__)
    {
      const __m128i quote = _mm_set1_epi8('"');
      const __m128i backslash = _mm_set1_epi8('\\');
      const __m128i below = _mm_set1_epi8(0x1F);
      // Skips 16 bytes at a time while none is of interest; the bound keeps each load within the
      // text.
      while (end_ - p_ >= 16) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
        // Signed compare: bytes >= 0x80 are negative, so they count as
        // "below 0x20" too and stop the scan for UTF-8 checking.
        __m128i hit =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                         _mm_cmpgt_epi8(_mm_add_epi8(below, _mm_set1_epi8(1)), x));
        int mask = _mm_movemask_epi8(hit);
        if (mask != 0) {
          // The mask has one bit per byte, lowest first, so its trailing zeros count the bytes
          // before the first hit.
          p_ += __builtin_ctz(static_cast<unsigned>(mask));
          break;
        }
        p_ += 16;
      }
    }
#endif
    // Covers a tail shorter than 16 bytes, and all of the text where SSE2 is not available. After
    // a hit above it stops at once, because the byte found needs attention here as well.
    while (end_ - p_ >= 8) {
      std::uint64_t x;
      std::memcpy(&x, p_, 8);
      if (needs_attention(x)) break;
      p_ += 8;
    }
    if (p_ == end_) return fail("EOF while parsing a string");
    auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      out.append(run, static_cast<std::size_t>(p_ - run));
      ++p_;
      if (bad_utf8) return fail("invalid unicode code point");
      return true;
    }
    if (c == '\\') {
      out.append(run, static_cast<std::size_t>(p_ - run));
      ++p_;
      if (!parse_escape(out)) return false;
      // The next stretch starts after the escape, whose decoded character is already in out.
      run = p_;
    } else if (c < 0x20) {
      ++p_;
      return fail("control character (\\u0000-\\u001F) found while parsing a string");
    } else if (c >= 0x80) {
      int len = utf8_sequence_length(reinterpret_cast<const unsigned char*>(p_),
                                     reinterpret_cast<const unsigned char*>(end_));
      if (len == 0) {
        // Bad UTF-8 is remembered and reported only at the closing quote, so a control character
        // or a missing quote further on takes precedence.
        bad_utf8 = true;
        ++p_;
      } else {
        p_ += len;
      }
    } else {
      ++p_;
    }
  }
}

// The caller starts with `first` true and passes the same flag each time. With `more` true the
// cursor is on the first byte of the element; with it false the cursor is still on the closing
// bracket, which the caller must consume.
bool TextReader::next_element(bool& first, bool& more) {
  int c = peek_ws();
  if (c == ']') {
    more = false;
    return true;
  }
  if (first) {
    if (c == -1) return fail_peek("EOF while parsing a list");
    first = false;
  } else if (c == ',') {
    ++p_;
    c = peek_ws();
  } else if (c == -1) {
    return fail_peek("EOF while parsing a list");
  } else {
    return fail_peek("expected `,` or `]`");
  }
  // Only reachable straight after a comma, as in "[1,]"; an empty list has returned above.
  if (c == ']') return fail_peek("trailing comma");
  if (c == -1) return fail_peek("EOF while parsing a value");
  more = true;
  return true;
}

// For callers that know the list should be over. A comma is looked past, so that "[1,]" and
// "[1,2]" get different messages.
bool TextReader::end_seq() {
  int c = peek_ws();
  if (c == ']') {
    ++p_;
    return true;
  }
  if (c == ',') {
    ++p_;
    if (peek_ws() == ']') return fail_peek("trailing comma");
    return fail_peek("trailing characters");
  }
  if (c == -1) return fail_peek("EOF while parsing a list");
  return fail_peek("trailing characters");
}

// Follows the protocol of next_element, with the closing brace left unread when `more` is false.
// The key is cleared first, so one buffer can serve the whole object; the colon is left to
// object_colon.
bool TextReader::next_key(bool& first, bool& more, std::string& key) {
  int c = peek_ws();
  if (c == '}') {
    more = false;
    return true;
  }
  if (first) {
    if (c == -1) return fail_peek("EOF while parsing an object");
    first = false;
  } else if (c == ',') {
    ++p_;
    c = peek_ws();
  } else if (c == -1) {
    return fail_peek("EOF while parsing an object");
  } else {
    return fail_peek("expected `,` or `}`");
  }
  if (c == '"') {
    ++p_;
    key.clear();
    more = true;
    return parse_string(key);
  }
  if (c == '}') return fail_peek("trailing comma");
  if (c == -1) return fail_peek("EOF while parsing a value");
  return fail_peek("key must be a string");
}

bool TextReader::object_colon() {
  int c = peek_ws();
  if (c == ':') {
    ++p_;
    return true;
  }
  if (c == -1) return fail_peek("EOF while parsing an object");
  return fail_peek("expected `:`");
}

bool TextReader::end_map() {
  int c = peek_ws();
  if (c == '}') {
    ++p_;
    return true;
  }
  // Unlike end_seq, this does not look past the comma.
  if (c == ',') return fail_peek("trailing comma");
  if (c == -1) return fail_peek("EOF while parsing an object");
  return fail_peek("trailing characters");
}

// The first byte that is not white space decides the kind. Containers recurse through parse_array
// and parse_object, where enter can refuse to go deeper. After a failure out may hold a partly
// read value.
bool TextReader::parse_value(Value& out) {
  int c = peek_ws();
  switch (c) {
    case -1:
      return fail_peek("EOF while parsing a value");
    case 'n':
      ++p_;
      if (!parse_ident("ull")) return false;
      out = Value();
      return true;
    case 't':
      ++p_;
      if (!parse_ident("rue")) return false;
      out = Value(true);
      return true;
    case 'f':
      ++p_;
      if (!parse_ident("alse")) return false;
      out = Value(false);
      return true;
    case '"':
      ++p_;
      // The string is put in place first and then filled, which saves a move.
      out = Value(std::string());
      return parse_string(out.as_string()) && charge_string(out.as_string());
    case '[':
      return parse_array(out);
    case '{':
      return parse_object(out);
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      ParsedNumber n;
      if (!parse_number(n)) return false;
      if (numbers_as_double_) {
        // The integer kinds are converted as well, so the caller gets a single number kind, with
        // integers beyond 2^53 possibly rounded.
        out = Value::from_f64(n.kind == Kind::U64   ? static_cast<double>(n.u)
                              : n.kind == Kind::I64 ? static_cast<double>(n.i)
                                                    : n.d);
      } else if (n.kind == Kind::U64) {
        out = Value(n.u);
      } else if (n.kind == Kind::I64) {
        out = Value::from_i64(n.i);
      } else {
        out = Value::from_f64(n.d);
      }
      return true;
    }
    default:
      return fail_peek("expected value");
  }
}

bool TextReader::parse_array(Value& out) {
  if (!enter()) return false;
  ++p_;
  // Elements of this array lie from base upward. Nested arrays work above them and cut the stack
  // back to their own base, so on success values_ ends as it began.
  const std::size_t base = values_.size();
  bool first = true;
  for (;;) {
    bool more;
    if (!next_element(first, more)) return false;
    if (!more) break;
    // A scalar is read in place; a container is read aside, since reading
    // it grows the scratch vectors under any reference into them.
    if (*p_ == '[' || *p_ == '{') {
      Value v;
      if (!parse_value(v)) return false;
      values_.push_back(std::move(v));
      if (!charge(0)) return false;
    } else {
      values_.emplace_back();
      if (!charge(0) || !parse_value(values_.back())) return false;
    }
  }
  ++p_;  // ']'
  leave();
  const std::size_t n = values_.size() - base;
  // Charged before the final block is allocated, so a refusal comes first. An empty array costs
  // nothing here.
  if (n > 0 && !charge(n * sizeof(Value) + kBlockOverhead)) return false;
  Array arr(std::make_move_iterator(values_.begin() + static_cast<std::ptrdiff_t>(base)),
            std::make_move_iterator(values_.end()));
  // Drops the moved-from elements but keeps the capacity for the next array.
  values_.resize(base);
  out = Value(std::move(arr));
  return true;
}

bool TextReader::parse_object(Value& out) {
  if (!enter()) return false;
  ++p_;
  const std::size_t base = members_.size();
  bool first = true;
  for (;;) {
    bool more;
    // The member is addressed by index because reading a nested object may reallocate members_ and
    // leave a reference dangling.
    const std::size_t at = members_.size();
    // The slot is added before it is known whether a key follows, so that the key can be read
    // straight into it; at the closing brace it is taken off again.
    members_.emplace_back();
    if (!next_key(first, more, members_[at].key)) return false;
    if (!more) {
      members_.pop_back();
      break;
    }
    if (!charge_string(members_[at].key)) return false;
    if (!object_colon()) return false;
    int c = peek_ws();
    if (c == '[' || c == '{') {
      Value v;
      if (!parse_value(v)) return false;
      members_[at].value = std::move(v);
    } else if (!parse_value(members_[at].value)) {
      return false;
    }
  }
  ++p_;  // '}'
  leave();
  const std::size_t n = members_.size() - base;
  if (n > 0 && !charge(n * sizeof(Member) + kBlockOverhead)) return false;
  Object obj;
  std::vector<Member>& ms = obj.members();
  ms.assign(std::make_move_iterator(members_.begin() + static_cast<std::ptrdiff_t>(base)),
            std::make_move_iterator(members_.end()));
  members_.resize(base);
  // Runs after the charge, so repeated members count toward the memory limit even when merged
  // away.
  if (!keep_duplicate_keys_) merge_repeated_keys(ms);
  out = Value(std::move(obj));
  return true;
}

// Skips by parsing in full, so an ignored value must still be well-formed and is charged like a
// kept one.
bool TextReader::ignore_value() {
  Value discarded;
  return parse_value(discarded);
}

// Reads a scalar to the end before reporting, so the position falls after it and a malformed
// scalar gives its own error instead. Arrays and objects are only named, not read.
bool TextReader::fail_invalid_type(std::string_view expected) {
  int c = peek_ws();
  std::string found;
  switch (c) {
    case 'n':
      ++p_;
      if (!parse_ident("ull")) return false;
      found = "null";
      break;
    case 't':
      ++p_;
      if (!parse_ident("rue")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      ++p_;
      if (!parse_ident("alse")) return false;
      found = "boolean `false`";
      break;
    case '"': {
      ++p_;
      std::string s;
      if (!parse_string(s)) return false;
      found = describe_found_string(s);
      break;
    }
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        ParsedNumber n;
        if (!parse_number(n)) return false;
        found = describe_found(n);
        break;
      }
      return fail_peek("expected value");
  }
  std::string message = "invalid type: ";
  message += found;
  message += ", expected ";
  message += expected;
  return fail(std::move(message));
}

std::string describe_found(const ParsedNumber& n) {
  std::string out;
  switch (n.kind) {
    case Kind::U64:
      out = "integer `" + std::to_string(n.u) + "`";
      break;
    case Kind::I64:
      out = "integer `" + std::to_string(n.i) + "`";
      break;
    default:
      out = "floating point `";
      // Keeps a float distinct from an integer in the message: 3.0 is named `3.0`, not `3`.
      detail::append_record_float(out, n.d, false);
      out.push_back('`');
      break;
  }
  return out;
}

std::string describe_found(const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::U64:
      // Goes through ParsedNumber so that a number is worded the same whether it comes from text
      // or from a built value.
      return describe_found(ParsedNumber{Kind::U64, v.as_u64(), 0, 0.0});
    case Kind::I64:
      return describe_found(ParsedNumber{Kind::I64, 0, v.as_i64(), 0.0});
    case Kind::F64:
      return describe_found(ParsedNumber{Kind::F64, 0, 0, v.as_f64()});
    case Kind::String:
      return describe_found_string(v.as_string());
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
  }
  return "value";
}

std::string describe_found_string(std::string_view s) {
  // Quoted with the escapes of a debug rendering: \" \\ \n \r \t \0 and
  // \u{..} for other control and invisible characters.
  std::string out = "string \"";
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  auto hex = [&](std::uint32_t cp) {
    char buf[16];
    auto r = std::to_chars(buf, buf + sizeof buf, cp, 16);
    out += "\\u{";
    out.append(buf, static_cast<std::size_t>(r.ptr - buf));
    out += "}";
  };
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case 0:
          out += "\\0";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            hex(c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++p;
      continue;
    }
    int len = utf8_sequence_length(p, end);
    if (len == 0) {
      // U+FFFD in UTF-8 stands in for a byte that starts no valid sequence, and scanning resumes
      // at the next byte.
      out += "\xEF\xBF\xBD";
      ++p;
      continue;
    }
    const std::uint32_t cp = utf8_code_point(p, len);
    // ASCII was handled above, so the first test covers the control characters U+0080 to U+009F.
    // The others take up space in the text without showing, such as U+00AD and the direction
    // marks, and would make two strings in a message look alike.
    bool invisible = cp < 0xA0 || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) ||
                     (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064) ||
                     cp == 0xFEFF;
    if (invisible) {
      hex(cp);
    } else {
      out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(len));
    }
    p += len;
  }
  out += "\"";
  return out;
}

std::expected<Value, Error> parse(std::string_view text, const ParseOptions& options) {
  TextReader reader(text, options);
  Value v;
  // The order matters: end runs only after a value was read, so it cannot replace that step's
  // error with one about trailing characters.
  if (!reader.parse_value(v) || !reader.end()) return std::unexpected(reader.take_error());
  return v;
}

}  // namespace vorel::json
