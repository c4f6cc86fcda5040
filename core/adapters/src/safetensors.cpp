/*
 * Checks that a file is a well-formed safetensors container by reading only its length prefix and
 * JSON header, not the tensor data. The checks narrow step by step: file size, header length,
 * encoding, JSON, each tensor's entry, and finally whether the tensors' byte ranges cover the data
 * section exactly once. The validators return no value when all is well and otherwise the text of
 * the first fault. Object members are visited in the order a JavaScript engine would list them,
 * which settles which fault is found first.
 */
#include "vorel/adapters/safetensors.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <span>
#include <unordered_map>
#include <utility>

#include "vorel/json/json.hpp"
#include "vorel/json/utf8.hpp"

namespace vorel::adapters {

namespace {

struct Dtype {
  std::string_view name;
  unsigned bytes;
};
// Element sizes in bytes. A type missing from this table is refused, because its byte range could
// not be checked against its shape.
constexpr std::array<Dtype, 12> kDtypes = {{{"F64", 8},
                                           {"F32", 4},
                                           {"F16", 2},
                                           {"BF16", 2},
                                           {"I64", 8},
                                           {"I32", 4},
                                           {"I16", 2},
                                           {"I8", 1},
                                           {"U8", 1},
                                           {"BOOL", 1},
                                           {"F8_E4M3", 1},
                                           {"F8_E5M2", 1}}};

// Fills out completely or fails. Short reads are continued, an interrupted call is repeated, and
// reaching the end of the file early is a failure.
bool pread_exact(int fd, char* out, std::size_t n, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t got = ::pread(fd, out + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

// An integer value within [lo, hi] (both within the safe range).
bool safe_integer(const json::Value& v, std::int64_t lo, std::int64_t hi, std::int64_t& out) {
  if (v.kind() == json::Kind::U64) {
    // Compared while still unsigned, so a value above the signed range cannot turn negative in the
    // cast. This needs hi to be zero or more.
    if (v.as_u64() > static_cast<std::uint64_t>(hi)) return false;
    out = static_cast<std::int64_t>(v.as_u64());
    return out >= lo;
  }
  if (v.kind() == json::Kind::I64) {
    out = v.as_i64();
    return out >= lo && out <= hi;
  }
  // Any other kind of value is refused, including numbers the parser did not store as an integer.
  return false;
}

// The ending has to begin with the closing quote, since the opening one is added here.
std::string tensor_fault(std::string_view name, std::string_view ending) {
  return "tensor '" + tensor_label(name) + std::string(ending);
}

// A half-open range of bytes, counted from the start of the data section and not of the file.
struct Range {
  std::uint64_t begin;
  std::uint64_t end;
};

// Checks one tensor entry and, only on success, stores its byte range in out.
std::optional<std::string> check_tensor(const std::string& name, const json::Value& v,
                                        std::uint64_t data_length, Range& out) {
  if (!v.is_object()) return tensor_fault(name, "' is not an object");
  auto entries = detail::js_object_entry_refs(v.as_object().members());
  const json::Value* dtype = nullptr;
  const json::Value* shape = nullptr;
  const json::Value* offsets = nullptr;
  for (const json::Member* m : entries) {
    if (m->key == "dtype") dtype = &m->value;
    if (m->key == "shape") shape = &m->value;
    if (m->key == "data_offsets") offsets = &m->value;
  }
  // Counted after repeated keys are merged. Three members with all three names found means there
  // is no room for an unknown one.
  if (entries.size() != 3 || !dtype || !shape || !offsets)
    return tensor_fault(name, "' does not have exactly dtype/shape/data_offsets");
  unsigned element = 0;
  if (dtype->is_string()) {
    for (const Dtype& d : kDtypes)
      if (d.name == dtype->as_string()) element = d.bytes;
  }
  // Zero is no valid element size, so it stands for a dtype that is not a string or not in the
  // table.
  if (element == 0) return tensor_fault(name, "' has an unsupported dtype");
  // This bound also keeps dim_count inside the fixed array filled below.
  if (!shape->is_array() || shape->as_array().size() > kMaxTensorDims)
    return tensor_fault(name, "' has a malformed shape");
  std::array<std::uint64_t, kMaxTensorDims> dim_values{};
  std::size_t dim_count = 0;
  for (const json::Value& d : shape->as_array()) {
    std::int64_t n = 0;
    if (!safe_integer(d, 0, static_cast<std::int64_t>(kMaxSafeInteger), n))
      return tensor_fault(name, "' has a malformed shape");
    dim_values[dim_count++] = static_cast<std::uint64_t>(n);
  }
  const std::span<const std::uint64_t> dims(dim_values.data(), dim_count);
  std::int64_t b = 0, e = 0;
  const auto safe = static_cast<std::int64_t>(kMaxSafeInteger);
  if (!offsets->is_array() || offsets->as_array().size() != 2 ||
      !safe_integer(offsets->as_array()[0], -safe, safe, b) ||
      !safe_integer(offsets->as_array()[1], -safe, safe, e))
    return tensor_fault(name, "' has malformed data_offsets");
  // After this, e - b cannot be negative and both casts to unsigned keep their value.
  if (b < 0 || e < b || static_cast<std::uint64_t>(e) > data_length)
    return tensor_fault(name, "' has data_offsets outside the file");
  // The product in 128 bits; one that does not fit counts as unequal.
  unsigned __int128 count = element;
  bool overflow = false;
  // Zeros are looked for first because a single one makes the product 0, however large the other
  // dimensions are; otherwise [huge, huge, 0] could be taken for an overflow.
  bool zero = false;
  for (std::uint64_t d : dims) {
    if (d == 0) zero = true;
  }
  if (zero) {
    count = 0;
  } else {
    for (std::uint64_t d : dims) {
      // Dividing the maximum by the running product shows whether the next step would wrap, before
      // it is done.
      if (count != 0 && d > (~static_cast<unsigned __int128>(0)) / count) {
        overflow = true;
        break;
      }
      count *= d;
    }
  }
  if (overflow || count != static_cast<unsigned __int128>(e - b))
    return tensor_fault(name, "' byte range does not match its dtype and shape");
  out = Range{static_cast<std::uint64_t>(b), static_cast<std::uint64_t>(e)};
  return std::nullopt;
}

}  // namespace

// True for the decimal text of 0 to 4294967294 without leading zeros: "0" and "10" qualify, "01"
// and "4294967295" do not. At most ten digits are read, so the sum cannot overflow.
bool is_js_array_index(std::string_view key) {
  if (key.empty() || key.size() > 10) return false;
  if (key.size() > 1 && key[0] == '0') return false;
  std::uint64_t n = 0;
  for (char c : key) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n <= 4294967294ULL;
}

std::vector<json::Member> js_object_entries(const std::vector<json::Member>& entries) {
  std::vector<json::Member> out;
  for (const json::Member* m : detail::js_object_entry_refs(entries)) out.push_back(*m);
  return out;
}

namespace detail {

// Gives the members as a JavaScript object would list them: the keys b, 10, 2, b come out as 2,
// 10, b, with b holding its last value. The pointers refer into entries, which must outlive the
// result and stay unchanged.
std::vector<const json::Member*> js_object_entry_refs(const std::vector<json::Member>& entries) {
  // A repeat keeps the first position and takes the last value.
  std::vector<const json::Member*> merged;
  merged.reserve(entries.size());
  std::unordered_map<std::string_view, std::size_t> position;
  position.reserve(entries.size());
  bool any_index = false;
  for (const json::Member& m : entries) {
    // Maps a key to its place in merged. The places hold good only until the reordering below, by
    // which time all repeats are merged.
    auto [it, fresh] = position.try_emplace(m.key, merged.size());
    if (fresh) {
      merged.push_back(&m);
      any_index = any_index || is_js_array_index(m.key);
    } else {
      merged[it->second] = &m;
    }
  }
  if (!any_index) return merged;
  // Array-index keys first, in numeric order; the rest keep their order.
  std::stable_partition(merged.begin(), merged.end(),
                        [](const json::Member* m) { return is_js_array_index(m->key); });
  auto end = std::find_if(merged.begin(), merged.end(),
                          [](const json::Member* m) { return !is_js_array_index(m->key); });
  // Index keys have no leading zeros, so shorter means smaller and equal lengths compare as text:
  // 9 comes before 10 without parsing either.
  std::stable_sort(merged.begin(), end, [](const json::Member* a, const json::Member* b) {
    return a->key.size() != b->key.size() ? a->key.size() < b->key.size() : a->key < b->key;
  });
  return merged;
}

}  // namespace detail

// Makes a tensor name fit for a one-line message. Anything but printable ASCII becomes a question
// mark, one per UTF-16 unit, and so does the apostrophe, which would otherwise look like the end
// of the quoted name.
std::string tensor_label(std::string_view name) {
  std::string out;
  std::size_t units = 0;
  std::size_t i = 0;
  while (i < name.size() && units < 256) {
    auto c = json::decode_utf8(name, i);
    i += c.size;
    std::size_t n = json::utf16_units(c.cp);
    for (std::size_t k = 0; k < n && units < 256; ++k, ++units) {
      bool plain = n == 1 && c.cp >= 0x20 && c.cp <= 0x7E && c.cp != 0x27;
      out.push_back(plain ? static_cast<char>(c.cp) : '?');
    }
  }
  // A label of 70 characters keeps its first 61 and gains three dots, making 64.
  if (out.size() > 64) out = out.substr(0, 61) + "...";
  return out;
}

std::optional<std::string> validate_safetensors_header(std::string_view header,
                                                       std::uint64_t data_length) {
  json::ParseOptions options;
  // Repeats must survive parsing so that js_object_entry_refs can merge them by its own rule.
  options.keep_duplicate_keys = true;
  options.max_depth = 127;
  auto parsed = json::parse(header, options);
  if (!parsed) return std::string("safetensors header is not valid JSON");
  if (!parsed->is_object() || parsed->as_object().empty())
    return std::string("safetensors header is not a JSON object");
  std::vector<Range> ranges;
  const auto entries = detail::js_object_entry_refs(parsed->as_object().members());
  ranges.reserve(entries.size());
  for (const json::Member* m : entries) {
    if (m->key == "__metadata__") {
      if (!m->value.is_object()) return std::string("safetensors __metadata__ is malformed");
      for (const json::Member& meta : m->value.as_object())
        if (!meta.value.is_string())
          return std::string("safetensors __metadata__ values must be strings");
      // Metadata claims no bytes, so a header holding nothing else is refused below for describing
      // no tensors.
      continue;
    }
    Range r{};
    if (auto fault = check_tensor(m->key, m->value, data_length, r)) return fault;
    ranges.push_back(r);
  }
  if (ranges.empty()) return std::string("safetensors header describes no tensors");
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) {
    // The end breaks ties so that an empty range comes before a filled one at the same start.
    // [4,4] then [4,8] passes; the other way round, the empty one would look like an overlap.
    return a.begin != b.begin ? a.begin < b.begin : a.end < b.end;
  });
  std::uint64_t position = 0;
  // Each range must begin where the previous one ended. With [0,8] and [12,16], position is 8 when
  // 12 arrives, which is a hole.
  for (const Range& r : ranges) {
    if (r.begin < position) return std::string("safetensors tensors overlap");
    if (r.begin > position) return std::string("safetensors tensors leave a hole in the data");
    position = r.end;
  }
  if (position != data_length) return std::string("safetensors data has bytes no tensor claims");
  return std::nullopt;
}

// Leaves the descriptor open and its position unmoved, so the caller can go on to read the same
// file.
std::optional<std::string> validate_safetensors_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::string("file is missing or unreadable");
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size <= 8) return std::string("file is missing or too small to be safetensors");
  unsigned char head[8];
  if (!pread_exact(fd, reinterpret_cast<char*>(head), 8, 0))
    return std::string("file has no safetensors header");
  std::uint64_t n = 0;
  // The length prefix is little-endian, so the last byte is taken first as the highest: 10 00 00
  // 00 00 00 00 00 in hex gives 16.
  for (int i = 7; i >= 0; --i) n = (n << 8) | head[i];
  // Checked before the addition and the allocation below, so neither works with an unbounded
  // number. The smallest JSON object takes 2 bytes.
  if (n < 2 || n > kSafetensorsMaxHeaderBytes) {
    // The signature is looked at only once the length is out of bounds, since a valid header of
    // 128 bytes also starts with 0x80.
    if (head[0] == 0x80 || (head[0] == 0x50 && head[1] == 0x4B))
      return std::string("file is a pickle/zip container, not safetensors");
    return std::string("safetensors header length is out of bounds");
  }
  if (8 + n > size) return std::string("safetensors header exceeds the file");
  std::string header(static_cast<std::size_t>(n), '\0');
  if (!pread_exact(fd, header.data(), header.size(), 8))
    return std::string("safetensors header is truncated");
  if (!json::is_valid_utf8(header)) return std::string("safetensors header is not valid UTF-8");
  std::string_view text = header;
  // Dropping a byte order mark shortens only the parsed text. The data length still subtracts all
  // n header bytes: a 100-byte file with n = 16 leaves 76.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return validate_safetensors_header(text, size - 8 - n);
}

std::optional<std::string> validate_safetensors_file(const std::filesystem::path& path) {
  // O_NONBLOCK: a pipe is not waited on; its size of 0 then refuses it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::string("file is missing or unreadable");
  auto out = validate_safetensors_fd(fd);
  ::close(fd);
  return out;
}

}  // namespace vorel::adapters
