#pragma once

// The pull reader under parse() and the record readers. It reads JSON text
// one token at a time and names each failure exactly as the record formats
// require ("expected `,` or `]` at line 1 column 7"): a failure is raised at
// the byte just consumed (error) or at the byte about to be read (peek_error).
//
// Record codecs drive it directly; everything returns false on failure and
// leaves the failure in error().

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vorel/json/json.hpp"
#include "vorel/json/value.hpp"

namespace vorel::json {

// A number as read from text, in the form the text gives it.
struct ParsedNumber {
  Kind kind = Kind::U64;  // U64, I64 or F64
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0.0;
};

class TextReader {
 public:
  explicit TextReader(std::string_view text, const ParseOptions& options = {});

  // Skips white space and returns the next byte without consuming it, or -1
  // at the end of the text.
  int peek_ws() {
    while (p_ < end_ && is_ws(*p_)) ++p_;
    return p_ < end_ ? static_cast<unsigned char>(*p_) : -1;
  }
  void bump() { ++p_; }
  std::size_t index() const { return static_cast<std::size_t>(p_ - begin_); }

  // Failure at the byte just consumed / at the next byte. Both record it as
  // error() and return false.
  bool fail(std::string message);
  bool fail_peek(std::string message);
  // Records a failure without a position (from a codec) at the current place.
  bool fail_here(Error e);
  // Records a failure whose position the enclosing record, list or map
  // fixes when it closes (missing field, unknown field, invalid length).
  bool fail_custom(std::string message) {
    err_ = Error{std::move(message), 0, 0};
    return false;
  }
  // Gives a failure recorded without a position the current place.
  void fix_position();
  const Error& error() const { return err_; }
  Error take_error() { return std::move(err_); }
  void set_error(Error e) { err_ = std::move(e); }

  // Read numbers of whole values as f64 (ordered documents).
  bool numbers_as_double() const { return numbers_as_double_; }
  void set_numbers_as_double(bool on) { numbers_as_double_ = on; }

  // Whole values.
  bool parse_value(Value& out);
  bool ignore_value();
  // Only white space may follow the top value.
  bool end();

  // Pieces.
  bool parse_ident(const char* rest);    // after the first letter
  bool parse_number(ParsedNumber& out);  // at '-' or a digit
  bool parse_string(std::string& out);   // after the opening quote
  // Reads the value at the cursor only to name it in an "invalid type"
  // failure ("invalid type: string \"x\", expected u8").
  bool fail_invalid_type(std::string_view expected);
  // Counts one more open array or object ("recursion limit exceeded").
  bool enter() {
    if (--remaining_depth_ == 0) return fail_peek("recursion limit exceeded");
    return true;
  }
  void leave() { ++remaining_depth_; }

  // The sequence protocol: after '[' was consumed, next_element() tells
  // whether another element follows (true with `more`), and end_seq()
  // consumes the closing bracket.
  bool next_element(bool& first, bool& more);
  bool end_seq();
  // The map protocol: after '{', next_key() reads the next key when there is
  // one, object_colon() the colon, end_map() the closing brace.
  bool next_key(bool& first, bool& more, std::string& key);
  bool object_colon();
  bool end_map();

 private:
  static bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
  bool parse_escape(std::string& out);
  bool parse_unicode_escape(std::string& out);
  bool hex4(std::uint32_t& out);
  bool parse_array(Value& out);
  bool parse_object(Value& out);
  Error at(std::size_t index, std::string message) const;
  // The memory estimate: `bytes` more for the finished value, checked with
  // the scratch vectors as they stand. False (a failure) over the bound.
  bool charge(std::size_t bytes) {
    tree_bytes_ += bytes;
    if (tree_bytes_ + values_.size() * sizeof(Value) + members_.size() * sizeof(Member) <=
        max_memory_) {
      return true;
    }
    return fail_memory();
  }
  // A string's text once it outgrew the in-place buffer.
  bool charge_string(const std::string& s);
  bool fail_memory();

  const char* begin_;
  const char* p_;
  const char* end_;
  std::size_t remaining_depth_;
  bool keep_duplicate_keys_;
  bool numbers_as_double_;
  std::size_t max_memory_;      // SIZE_MAX: no bound
  std::size_t tree_bytes_ = 0;  // estimate of what the finished containers and strings hold
  Error err_;
  // Elements and members of the containers being read, moved into exactly
  // sized vectors when each container closes.
  std::vector<Value> values_;
  std::vector<Member> members_;
};

// What a reader calls a value it refused: "integer `256`", "floating point
// `1.5`", "string \"x\"", "boolean `true`", "null", "sequence", "map".
std::string describe_found(const Value& v);
std::string describe_found(const ParsedNumber& n);
std::string describe_found_string(std::string_view s);

}  // namespace vorel::json
