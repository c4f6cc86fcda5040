#pragma once

// Byte ranges of a file as HTTP names them: how the media answers read a
// Range header, and the range texts that they and the window's media proxy
// write and read, so that both sides of the proxy read a range one way.
// Pure functions; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorel::media {

struct ByteRangeOutcome {
  enum class Kind { Whole, Range, Unsatisfiable };
  Kind kind = Kind::Whole;
  std::uint64_t first = 0;  // Range: inclusive, first <= last < file size
  std::uint64_t last = 0;
  bool operator==(const ByteRangeOutcome&) const = default;
};

// Digits only; leading zeros skipped; nothing on overflow.
std::optional<std::uint64_t> parse_range_number(std::string_view text);
ByteRangeOutcome parse_byte_range(const std::optional<std::string>& range, std::uint64_t file_size);

// One byte span of a file: first and last inclusive, total the file's size.
struct ByteSpan {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t total = 0;
  bool operator==(const ByteSpan&) const = default;
};

// The Content-Range value "bytes <first>-<last>/<total>".
std::string content_range_text(const ByteSpan& span);
// A Content-Range value of that form with first <= last < total; nothing
// for any other ("*", an unknown total, spaces inside, signs).
std::optional<ByteSpan> parse_content_range(std::string_view value);
// The Range value "bytes=<first>-<last>" that asks for exactly those bytes.
std::string range_request_text(std::uint64_t first, std::uint64_t last);

}  // namespace vorel::media
