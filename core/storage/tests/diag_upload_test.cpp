/*
 * Checks the parts of a diagnostics upload without a network: which address is allowed, how the
 * body is compressed, how the server's answer is judged and which texts a failure shows. The last
 * test covers where the address comes from, with a map standing in for the environment. The
 * functions are called one by one on fixed inputs, so the tests share no state and need no order.
 */
#include "vorel/storage/diag_upload.hpp"

#include <gtest/gtest.h>

#include <zlib.h>

#include "vorel/json/json.hpp"
#include "vorel/storage/endpoints.hpp"

namespace vorel::storage {
namespace {

TEST(DiagAddress, HttpsOrLoopbackOnly) {
  struct Case {
    std::string url;
    bool ok;
  } cases[] = {
      {"https://diag.example/v1/diag.php", true},
      {"HTTPS://diag.example", true},
      {"http://127.0.0.1:8080/up", true},
      {"http://localhost/up", true},
      {"http://[::1]:9/x", true},
      {"http://LOCALHOST", true},
      {"http://10.1.2.3/up", false},
      {"http://127.0.0.1.evil.example/", false},
      {"http://localhost@evil.example/", false},
      {"http://127.0.0.1:80x/", false},
      {"ftp://127.0.0.1/", false},
      {"not a url", false},
      {"https://", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = check_diag_address(c.url);
    EXPECT_EQ(r.has_value(), c.ok) << c.url;
    if (!r) {
      EXPECT_EQ(r.error(), "diagnostics endpoint must be an https address");
    }
  }
}

TEST(DiagGzip, HeaderAndRoundTrip) {
  std::string text = R"({"a":"b"})";
  auto gz = gzip_compress(text);
  ASSERT_TRUE(gz);
  ASSERT_GE(gz->size(), 10u);
  EXPECT_EQ(static_cast<unsigned char>((*gz)[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>((*gz)[1]), 0x8b);
  // Method 8 is deflate.
  EXPECT_EQ((*gz)[2], 8);
  EXPECT_EQ((*gz)[3], 0);                          // no name, no comment
  EXPECT_EQ(gz->substr(4, 4), std::string(4, '\0'));  // time 0
  std::string out(64, '\0');
  z_stream z{};
  // 15 is the largest window, and adding 16 makes zlib accept only the gzip format.
  inflateInit2(&z, 15 + 16);
  z.next_in = reinterpret_cast<Bytef*>(gz->data());
  z.avail_in = static_cast<uInt>(gz->size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // Z_FINISH in a single call works because the 64 bytes of output are more than enough for the 9
  // of the text.
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  // avail_out is the space left unused: 64 - 55 leaves the 9 bytes written.
  out.resize(out.size() - z.avail_out);
  inflateEnd(&z);
  EXPECT_EQ(out, text);
}

// The ok and error fields follow JavaScript's rules. "false", [] and {} count as true, while 0,
// -0.0, "" and a missing ok do not; an error value turns to text as String() would do it, so 1e21
// gives "1e+21" and ["a",null,"b"] gives "a,,b". Success also needs ref to be a non-empty string.
// A status outside the 2xx range decides before the body is read, as 404 with valid JSON shows.
TEST(DiagAnswer, Table) {
  struct Case {
    int status;
    std::string body;
    std::string ref_or_error;
    bool ok;
  } cases[] = {
      {200, R"({"ok":true,"ref":"diag-abcdef"})", "diag-abcdef", true},
      {201, R"({"ok":1,"ref":"r"})", "r", true},
      {200, R"({"ok":"false","ref":"r"})", "r", true},
      {200, R"({"ok":[],"ref":"r"})", "r", true},
      {200, R"({"ok":{},"ref":"r"})", "r", true},
      {200, R"({"ok":0,"ref":"r"})", "upload rejected", false},
      {200, R"({"ok":-0.0,"ref":"r"})", "upload rejected", false},
      {200, R"({"ok":"","ref":"r"})", "upload rejected", false},
      {200, R"({"ref":"r"})", "upload rejected", false},
      {200, R"({"ok":true,"ref":""})", "upload rejected", false},
      {200, R"({"ok":true,"ref":7})", "upload rejected", false},
      {200, R"({"ok":false,"error":"quota"})", "quota", false},
      {200, R"({"error":42})", "42", false},
      {200, R"({"error":1e21})", "1e+21", false},
      {200, R"({"error":["a",null,"b"]})", "a,,b", false},
      {200, R"({"error":{"x":1}})", "[object Object]", false},
      {200, R"({"error":true})", "true", false},
      {200, R"({"error":null})", "upload rejected", false},
      {200, "[]", "upload response was not JSON: not an object", false},
      {200, "OK", "", false},
      {404, "{}", "upload failed: HTTP 404", false},
      {301, "", "upload failed: HTTP 301", false},
  };
  for (const auto& c : cases) {
    auto r = judge_diag_answer(static_cast<std::uint16_t>(c.status), c.body);
    ASSERT_EQ(r.has_value(), c.ok) << c.body;
    if (c.ok) EXPECT_EQ(*r, c.ref_or_error);
    else if (c.body == "OK") EXPECT_TRUE(r.error().text().starts_with("upload response was not JSON: "));
    else EXPECT_EQ(r.error().text(), c.ref_or_error) << c.body;
  }
}

TEST(DiagErrorText, FixedTexts) {
  EXPECT_EQ(DiagError::off().text(), "diagnostics are off \u2014 turn them on in Settings first");
  EXPECT_EQ(DiagError::of(DiagError::Kind::Bundle, "x").text(), "could not build the diagnostics bundle: x");
}

TEST(MakerEndpoints, Table) {
  auto settings = [](std::map<std::string, std::string> env) {
    EndpointSettings s;
    // The lambda holds its own copy of the map, because the parameter is gone once settings
    // returns.
    s.env = [env](std::string_view n) -> std::optional<std::string> {
      auto it = env.find(std::string(n));
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    return s;
  };
  // In an official build the address is built in, so the VOREL_DIAG_ENDPOINT set here has no
  // effect.
  auto official = settings({{"VOREL_OFFICIAL_BUILD", "true"}, {"VOREL_DIAG_ENDPOINT", "http://x"}});
  EXPECT_EQ(service_endpoint(official, MakerService::Diagnostics), official_api_root() + "/v1/diag.php");
  EXPECT_EQ(service_endpoint(official, MakerService::Trainings), official_api_root() + "/v1/trainings");
  EXPECT_TRUE(is_official_build(official));
  EXPECT_FALSE(is_unofficial_build(official));
  // Only the exact text "true" marks an official build; with "TRUE" and no endpoint set, no
  // service has an address.
  auto plain = settings({{"VOREL_OFFICIAL_BUILD", "TRUE"}});
  for (auto svc : {MakerService::Trainings, MakerService::Diagnostics, MakerService::ProcessorLab})
    EXPECT_EQ(service_endpoint(plain, svc), std::nullopt);
  EXPECT_EQ(service_endpoint_opt(plain, MakerService::Diagnostics).error().text(),
            "Diagnostics uploads are not available in this build.");
  EXPECT_EQ(service_endpoint_opt(plain, MakerService::ProcessorLab).error().text(),
            "The processor lab is not available in this build.");
  // An empty variable counts as unset, while a given address is passed on unchanged, with its
  // final slash.
  EXPECT_EQ(service_endpoint(settings({{"VOREL_DIAG_ENDPOINT", ""}}), MakerService::Diagnostics), std::nullopt);
  EXPECT_EQ(service_endpoint(settings({{"VOREL_DIAG_ENDPOINT", "https://h/p/"}}), MakerService::Diagnostics),
            "https://h/p/");
}

}  // namespace
}  // namespace vorel::storage
