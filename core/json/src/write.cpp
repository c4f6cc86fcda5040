#include <array>
#include <charconv>
#include <cstring>

#include "number_format.hpp"
#include "vorel/json/ecma.hpp"
#include "vorel/json/json.hpp"

namespace vorel::json {

namespace {

// For each byte: 0 when it is written as it stands, else the letter after
// the backslash ('u' for the \u00XX form).
constexpr auto kEscape = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

void newline_indent(std::string& out, std::size_t spaces) {
  out.push_back('\n');
  out.append(spaces, ' ');
}

void append_u64(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void append_i64(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

// Record form of a scalar: integers as integers, floats as "3.0" / "1e+16".
void write_record_scalar(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      out.append("null");
      break;
    case Kind::Bool:
      out.append(v.as_bool() ? "true" : "false");
      break;
    case Kind::U64:
      append_u64(out, v.as_u64());
      break;
    case Kind::I64:
      append_i64(out, v.as_i64());
      break;
    case Kind::F64:
      detail::append_record_float(out, v.as_f64());
      break;
    case Kind::String:
      write_string(out, v.as_string());
      break;
    default:
      break;
  }
}

// ECMAScript form of a scalar: every number goes through a double.
void write_ecma_scalar(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::U64:
      if (v.as_u64() <= (std::uint64_t{1} << 53)) {
        append_u64(out, v.as_u64());
      } else {
        append_js_number(out, static_cast<double>(v.as_u64()));
      }
      break;
    case Kind::I64:
      if (v.as_i64() >= -(std::int64_t{1} << 53)) {
        append_i64(out, v.as_i64());
      } else {
        append_js_number(out, static_cast<double>(v.as_i64()));
      }
      break;
    case Kind::F64:
      append_js_number(out, v.as_f64());
      break;
    default:
      write_record_scalar(out, v);
      break;
  }
}

// Bytes the ECMAScript layout needs, counting strings without escapes and
// numbers at their longest: reserving this once spares the repeated copies
// of a buffer that doubles its way up to a many-megabyte document.
std::size_t estimate_size(const Value& v, std::size_t width, std::size_t depth) {
  switch (v.kind()) {
    case Kind::String:
      return v.as_string().size() + 2;
    case Kind::Array: {
      std::size_t n = 2;
      for (const Value& e : v.as_array()) {
        n += 2 + width * (depth + 1) + estimate_size(e, width, depth + 1);
      }
      return n + 1 + width * depth;
    }
    case Kind::Object: {
      std::size_t n = 2;
      for (const Member& m : v.as_object()) {
        n += 6 + m.key.size() + width * (depth + 1) + estimate_size(m.value, width, depth + 1);
      }
      return n + 1 + width * depth;
    }
    case Kind::Null:
    case Kind::Bool:
      return 5;
    default:
      return 24;
  }
}

}  // namespace

void write_string(std::string& out, std::string_view s) {
  out.push_back('"');
  const char* p = s.data();
  const char* end = p + s.size();
  const char* run = p;
  while (p < end) {
    char e = kEscape[static_cast<unsigned char>(*p)];
    if (e == 0) {
      ++p;
      continue;
    }
    out.append(run, static_cast<std::size_t>(p - run));
    out.push_back('\\');
    out.push_back(e);
    if (e == 'u') {
      static constexpr char kHex[] = "0123456789abcdef";
      auto c = static_cast<unsigned char>(*p);
      out.append("00");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
    run = ++p;
  }
  out.append(run, static_cast<std::size_t>(end - run));
  out.push_back('"');
}

namespace {

using ScalarWriter = void (*)(std::string&, const Value&);

template <ScalarWriter Scalar>
void write_nested(std::string& out, const Value& v, bool breaks, unsigned unit, unsigned depth);

// The layout shared by the record and the script writers: with `breaks`,
// each member goes on a line of its own indented by `unit` spaces a level,
// and ": " follows a key; an empty object stays "{}".
template <ScalarWriter Scalar>
void write_object(std::string& out, const Object& o, bool breaks, unsigned unit, unsigned depth) {
  if (o.empty()) {
    out.append("{}");
    return;
  }
  out.push_back('{');
  bool first = true;
  for (const Member& m : o) {
    if (!first) out.push_back(',');
    first = false;
    if (breaks) newline_indent(out, std::size_t{unit} * (depth + 1));
    write_string(out, m.key);
    out.append(breaks ? ": " : ":");
    write_nested<Scalar>(out, m.value, breaks, unit, depth + 1);
  }
  if (breaks) newline_indent(out, std::size_t{unit} * depth);
  out.push_back('}');
}

// As write_object, for any value; `Scalar` writes what is neither an array
// nor an object.
template <ScalarWriter Scalar>
void write_nested(std::string& out, const Value& v, bool breaks, unsigned unit, unsigned depth) {
  switch (v.kind()) {
    case Kind::Array: {
      const Array& a = v.as_array();
      if (a.empty()) {
        out.append("[]");
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const Value& e : a) {
        if (!first) out.push_back(',');
        first = false;
        if (breaks) newline_indent(out, std::size_t{unit} * (depth + 1));
        write_nested<Scalar>(out, e, breaks, unit, depth + 1);
      }
      if (breaks) newline_indent(out, std::size_t{unit} * depth);
      out.push_back(']');
      break;
    }
    case Kind::Object:
      write_object<Scalar>(out, v.as_object(), breaks, unit, depth);
      break;
    default:
      Scalar(out, v);
  }
}

}  // namespace

void write_compact(std::string& out, const Value& v) {
  write_nested<write_record_scalar>(out, v, false, 0, 0);
}

// The record layout breaks lines at every width, 0 included.
void write_indented(std::string& out, const Value& v, unsigned unit, unsigned depth) {
  write_nested<write_record_scalar>(out, v, true, unit, depth);
}

std::string to_compact_string(const Value& v) {
  std::string out;
  if (v.is_array() || v.is_object()) out.reserve(estimate_size(v, 0, 0));
  write_compact(out, v);
  return out;
}

std::string to_indented_string(const Value& v, unsigned unit) {
  std::string out;
  if (v.is_array() || v.is_object()) out.reserve(estimate_size(v, unit, 0));
  write_indented(out, v, unit, 0);
  return out;
}

// The script layout is compact at width 0.
void json_stringify_object(std::string& out, const Object& o, unsigned width, unsigned depth) {
  write_object<write_ecma_scalar>(out, o, width != 0, width, depth);
}

void json_stringify_value(std::string& out, const Value& v, unsigned width, unsigned depth) {
  write_nested<write_ecma_scalar>(out, v, width != 0, width, depth);
}

std::string json_to_indented_string(const Value& v, unsigned width) {
  std::string out;
  if (v.is_array() || v.is_object()) out.reserve(estimate_size(v, width, 0));
  json_stringify_value(out, v, width, 0);
  return out;
}

bool json_values_equal(const Value& a, const Value& b) {
  return a == b;
}

}  // namespace vorel::json
