/*
 * Checks the safetensors validator at two levels: tables of bare header texts with a claimed data
 * length, and whole files built byte by byte on disk. An empty optional means the input is
 * accepted; otherwise the exact message must match. The key-order rules behind those messages are
 * tested on their own and then against a real Node process. The last test measures how many bytes
 * the process reads while a 4 GiB sparse file is validated.
 */
#include "vorel/adapters/safetensors.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "vorel/json/json.hpp"
#include "vorel/test_support/temp_dir.hpp"

namespace vorel::adapters {
namespace {

std::string le64_bytes(std::uint64_t n) {
  std::string s(8, '\0');
  // Lowest byte first, whatever the host's byte order: 258 becomes 02 01 followed by six zero
  // bytes.
  for (int i = 0; i < 8; ++i) s[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return s;
}

std::optional<std::string> check_file(const std::string& bytes) {
  test_support::TempDir dir("vorel-st");
  auto path = dir / "x.safetensors";
  // The unnamed stream is destroyed at the end of this statement, so the bytes are flushed and the
  // file closed before the validator opens it.
  std::ofstream(path, std::ios::binary) << bytes;
  return validate_safetensors_file(path);
}

// Lays out length prefix, header, then `data` zero bytes. The prefix counts header bytes only, not
// itself or the data.
std::string file_of(const std::string& header, std::size_t data) {
  return le64_bytes(header.size()) + header + std::string(data, '\0');
}

TEST(Safetensors, HeaderTable) {
  struct Case {
    std::string header;
    // Only the length of the data section; the header check gets no tensor bytes.
    std::uint64_t data;
    std::optional<std::string> want;
  };
  // Two F32 values of 4 bytes fill offsets 0 to 8 exactly, so this header passes with 8 data
  // bytes.
  const std::string one = R"({"t":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})";
  // Many rows pin which message wins. Offset 9007199254740992 (2^53) is malformed, while -1 is
  // well formed but outside the file. The F64 shape has an element count far beyond 64 bits and
  // must still be reported as a size mismatch. An empty tensor at 5 overlaps one spanning 0 to 10,
  // but at 10, on the boundary between two tensors, it is accepted.
  const std::vector<Case> cases = {
      {one, 8, std::nullopt},
      {one + "   \n", 8, std::nullopt},
      {one + std::string(3, '\0'), 8, "safetensors header is not valid JSON"},
      {"{}", 0, "safetensors header is not a JSON object"},
      {"[1]", 0, "safetensors header is not a JSON object"},
      {R"({"__metadata__":{}})", 0, "safetensors header describes no tensors"},
      {R"({"__metadata__":[],"t":1})", 0, "safetensors __metadata__ is malformed"},
      {R"({"__metadata__":{"a":1}})", 0, "safetensors __metadata__ values must be strings"},
      {R"({"t":1})", 0, "tensor 't' is not an object"},
      {R"({"t":{"dtype":"F32","shape":[2]}})", 8, "tensor 't' does not have exactly dtype/shape/data_offsets"},
      {R"({"t":{"dtype":"f32","shape":[2],"data_offsets":[0,8]}})", 8, "tensor 't' has an unsupported dtype"},
      {R"({"t":{"dtype":"U16","shape":[2],"data_offsets":[0,4]}})", 4, "tensor 't' has an unsupported dtype"},
      {R"({"t":{"dtype":"U8","shape":[1,1,1,1,1,1,1,1,1],"data_offsets":[0,1]}})", 1, "tensor 't' has a malformed shape"},
      {R"({"t":{"dtype":"U8","shape":[2.0],"data_offsets":[0,2]}})", 2, "tensor 't' has a malformed shape"},
      {R"({"t":{"dtype":"U8","shape":[-0],"data_offsets":[0,0]}})", 0, "tensor 't' has a malformed shape"},
      {R"({"t":{"dtype":"U8","shape":[-1],"data_offsets":[0,0]}})", 0, "tensor 't' has a malformed shape"},
      {R"({"t":{"dtype":"U8","shape":[],"data_offsets":[0,1]}})", 1, std::nullopt},
      {R"({"t":{"dtype":"U8","shape":[1],"data_offsets":[0,9007199254740992]}})", 1, "tensor 't' has malformed data_offsets"},
      {R"({"t":{"dtype":"U8","shape":[5],"data_offsets":[-1,4]}})", 4, "tensor 't' has data_offsets outside the file"},
      {R"({"t":{"dtype":"U8","shape":[0],"data_offsets":[5,4]}})", 5, "tensor 't' has data_offsets outside the file"},
      {R"({"t":{"dtype":"U8","shape":[2],"data_offsets":[0,2]}})", 1, "tensor 't' has data_offsets outside the file"},
      {R"({"t":{"dtype":"F32","shape":[2],"data_offsets":[0,9]}})", 9, "tensor 't' byte range does not match its dtype and shape"},
      {R"({"t":{"dtype":"F64","shape":[9007199254740991,9007199254740991,9007199254740991],"data_offsets":[0,8]}})", 8,
       "tensor 't' byte range does not match its dtype and shape"},
      {R"({"a":{"dtype":"U8","shape":[10],"data_offsets":[0,10]},"b":{"dtype":"U8","shape":[0],"data_offsets":[5,5]}})", 10,
       "safetensors tensors overlap"},
      {R"({"a":{"dtype":"U8","shape":[10],"data_offsets":[0,10]},"b":{"dtype":"U8","shape":[0],"data_offsets":[10,10]},"c":{"dtype":"U8","shape":[10],"data_offsets":[10,20]}})",
       20, std::nullopt},
      {R"({"a":{"dtype":"U8","shape":[4],"data_offsets":[4,8]}})", 8, "safetensors tensors leave a hole in the data"},
      {R"({"a":{"dtype":"U8","shape":[4],"data_offsets":[0,4]}})", 5, "safetensors data has bytes no tensor claims"},
      // A repeat keeps the first place and the last value: bytes 0..4 become a hole.
      {R"({"a":{"dtype":"U8","shape":[4],"data_offsets":[0,4]},"a":{"dtype":"U8","shape":[4],"data_offsets":[4,8]}})", 8,
       "safetensors tensors leave a hole in the data"},
      // Array-index keys come first, in numeric order: "2" is reported.
      {R"({"b":1,"10":2,"2":3})", 0, "tensor '2' is not an object"},
      {R"({"t":{"dtype":"U8","shape":[1],"data_offsets":[0,1]},"x":"\ud800"})", 1, "safetensors header is not valid JSON"},
      {std::string(128, '[') + std::string(128, ']'), 0, "safetensors header is not valid JSON"},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_safetensors_header(c.header, c.data), c.want) << c.header;
}

TEST(Safetensors, FileTable) {
  const std::string one = R"({"t":{"dtype":"U8","shape":[0],"data_offsets":[0,0]}})";
  EXPECT_EQ(check_file(""), "file is missing or too small to be safetensors");
  // Eight bytes hold a complete length prefix but no header, so they are still too small.
  EXPECT_EQ(check_file(std::string(8, 'a')), "file is missing or too small to be safetensors");
  // Read as a length, these first eight bytes would be enormous; the expected message shows that
  // the container signature is tested before the length bounds.
  EXPECT_EQ(check_file("PK\x03\x04" + std::string(20, 'z')), "file is a pickle/zip container, not safetensors");
  EXPECT_EQ(check_file("\x80\x02" + std::string(20, 'z')), "file is a pickle/zip container, not safetensors");
  EXPECT_EQ(check_file(le64_bytes(1) + "xxxx"), "safetensors header length is out of bounds");
  // The largest 64-bit length: adding the 8 prefix bytes would wrap round to 7, so the bound has
  // to hold for the length by itself.
  EXPECT_EQ(check_file(le64_bytes(~0ULL) + "xxxx"), "safetensors header length is out of bounds");
  EXPECT_EQ(check_file(le64_bytes(1048577) + "xxxx"), "safetensors header length is out of bounds");
  // 100 is within the length bounds, but only two bytes follow the prefix, which gives a different
  // message from the rows above.
  EXPECT_EQ(check_file(le64_bytes(100) + "{}"), "safetensors header exceeds the file");
  EXPECT_EQ(check_file(file_of(one, 0)), std::nullopt);
  // The three bytes of the UTF-8 byte order mark count towards the header length, hence the + 3.
  EXPECT_EQ(check_file(le64_bytes(one.size() + 3) + "\xEF\xBB\xBF" + one), std::nullopt);
  EXPECT_EQ(check_file(file_of("{\"\xFF\":1}", 0)), "safetensors header is not valid UTF-8");
  // ED A0 80 would encode the surrogate U+D800, which UTF-8 forbids even though the bytes have the
  // shape of a three-byte sequence.
  EXPECT_EQ(check_file(file_of("{\"\xED\xA0\x80\":1}", 0)), "safetensors header is not valid UTF-8");
  // A header of exactly 1 MiB of padding is read.
  std::string big = one + std::string(1048576 - one.size(), ' ');
  EXPECT_EQ(check_file(file_of(big, 0)), std::nullopt);
  EXPECT_EQ(validate_safetensors_file("/nonexistent/x"), "file is missing or unreadable");
}

TEST(Safetensors, ObjectEntriesAndLabels) {
  EXPECT_TRUE(is_js_array_index("0"));
  EXPECT_TRUE(is_js_array_index("4294967294"));
  // An index must be in its canonical decimal spelling and at most 4294967294 (2^32 - 2), so a
  // leading zero, a sign, a fraction or a space makes it an ordinary key.
  for (const char* k : {"07", "-1", "1.0", " 7", "4294967295", "", "12345678901"})
    EXPECT_FALSE(is_js_array_index(k)) << k;
  // The parser has to keep both "b" members so that js_object_entries does the merging: four
  // members become three entries, and "b" ends with the value 4.
  auto v = json::parse(R"({"b":1,"10":2,"2":3,"b":4})", {.keep_duplicate_keys = true});
  ASSERT_TRUE(v);
  auto e = js_object_entries(v->as_object().members());
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].key, "2");
  EXPECT_EQ(e[1].key, "10");
  EXPECT_EQ(e[2].key, "b");
  EXPECT_EQ(e[2].value, json::Value(4));
  // 61 characters plus the three dots make a label of 64.
  EXPECT_EQ(tensor_label(std::string(300, 'a')), std::string(61, 'a') + "...");
  // The two-byte é gives one question mark and the four-byte emoji gives two, matching their
  // UTF-16 lengths; the apostrophe is replaced as well.
  EXPECT_EQ(tensor_label("caf\xC3\xA9 it's \xF0\x9F\x98\x80"), "caf? it?s ??");
}

}  // namespace
}  // namespace vorel::adapters

namespace vorel::adapters {
namespace {

std::string node_keys(const std::string& text) {
  ::setenv("VOREL_JSON", text.c_str(), 1);
  // The JSON travels in the environment, which the child inherits, so its quotes never pass
  // through the shell. If node cannot run, the output stays empty and the caller's comparison
  // fails.
  FILE* p = ::popen("node -e \"process.stdout.write(JSON.stringify(Object.keys(JSON.parse(process.env.VOREL_JSON))))\"", "r");
  std::string out;
  char buf[256];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  if (p) ::pclose(p);
  return out;
}

TEST(Safetensors, ObjectEntriesMatchNodeKeyOrder) {
  for (std::string text : {R"({"b":1,"10":2,"2":3,"b":4})", R"({"4294967294":1,"4294967295":2,"07":3,"0":4,"1.0":5})",
                           R"({"x":1,"y":2,"x":3,"12":4,"3":5,"12":6})", R"({"-1":1," 7":2,"7":3})"}) {
    auto v = json::parse(text, {.keep_duplicate_keys = true});
    ASSERT_TRUE(v);
    json::Array keys;
    // For the third text the keys come out as 3, 12, x, y: indices in numeric order, then the
    // other keys by first appearance.
    for (const auto& m : js_object_entries(v->as_object().members())) keys.push_back(json::Value(m.key));
    EXPECT_EQ(json::to_compact_string(json::Value(std::move(keys))), node_keys(text)) << text;
  }
}

TEST(Safetensors, SparseFileReadsOnlyTheHeader) {
  test_support::TempDir dir("vorel-st");
  const auto path = dir / "big.safetensors";
  const std::uint64_t size = 4ULL << 30;
  std::string header = R"({"t":{"dtype":"U8","shape":[)";
  // Pad the header so the data length fits the tensor exactly.
  std::string tail = R"(],"data_offsets":[0,)";
  // The header's length depends on the digits of the data length, which depends on the header's
  // length. Two fixed ten-character number fields break that circle.
  std::string guess = header + "0000000000" + tail + "0000000000]}}";
  const std::uint64_t n = guess.size();
  // With a 71-byte header this is 4294967296 - 8 - 71 = 4294967217, which has exactly ten digits.
  const std::uint64_t data = size - 8 - n;
  std::string digits = std::to_string(data);
  // Any padding is spaces because JSON does not allow leading zeros in a number.
  digits = std::string(10 - digits.size(), ' ') + digits;
  std::string text = header + digits + tail + digits + "]}}";
  // `data` was computed from `n`, so a header of another length would no longer match the file
  // size.
  ASSERT_EQ(text.size(), n);
  {
    // The enclosing block closes the stream, so everything is written before the file is resized.
    std::ofstream out(path, std::ios::binary);
    std::string len(8, '\0');
    for (int i = 0; i < 8; ++i) len[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
    out << len << text;
  }
  // Extends the file without writing the data section; the added range reads as zeros.
  std::filesystem::resize_file(path, size);
  // rchar counts the bytes this process has obtained through read calls, cached or not, so the
  // difference between two samples shows what the validator asked for.
  auto rchar = [] {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value)
      if (key == "rchar:") return value;
    return std::uint64_t{0};
  };
  const std::uint64_t before = rchar();
  EXPECT_EQ(validate_safetensors_file(path), std::nullopt);
  const std::uint64_t read = rchar() - before;
  // The limit is 8 + 71 + 4096 = 4175 bytes, so reading even a small part of the 4 GiB data
  // section fails the test.
  EXPECT_LE(read, 8 + n + 4096);  // the /proc/self/io read itself counts a little
}

}  // namespace
}  // namespace vorel::adapters
