/*
 * Tests the trust library from base64 up to the catalog cache and the install identifier. Small
 * helpers build the inputs: hex to bytes, bytes to base64, a raw key to PEM, and files in a
 * temporary folder. Several tests run the openssl command to make keys and signatures, so the
 * verifier is checked against another implementation and the command must be installed. The
 * network path of load_signed_catalog is not exercised here. Tests that replace the trusted key
 * must clear it again, because the override is shared by the whole process.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "vorel/json/json.hpp"
#include "vorel/test_support/temp_dir.hpp"
#include "vorel/trust/b64.hpp"
#include "vorel/trust/catalog.hpp"
#include "vorel/trust/install_id.hpp"
#include "vorel/trust/keys.hpp"
#include "vorel/trust/signature.hpp"
#include "vorel_trust_test_key.hpp"

namespace vorel::trust {
namespace {

namespace fs = std::filesystem;

// Reads two digits at a time, so "af82" gives the bytes AF and 82. An odd last digit is ignored,
// and std::stoi throws on text that is not hex.
std::string unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// An encoder written apart from the decoders under test: full groups of three bytes first, then
// one or two left-over bytes with "==" or "=".
std::string b64(std::string_view bytes) {
  static constexpr char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
    out += {a[n >> 18], a[(n >> 12) & 63], a[(n >> 6) & 63], a[n & 63]};
  }
  if (bytes.size() - i == 1) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    out += {a[n >> 18], a[(n >> 12) & 63], '=', '='};
  } else if (bytes.size() - i == 2) {
    unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += {a[n >> 18], a[(n >> 12) & 63], a[(n >> 6) & 63], '='};
  }
  return out;
}

// Puts the 12 header bytes that parse_ed25519_public_pem expects before the raw key. The 44 bytes
// become 60 base64 characters on one line.
std::string pem_of_raw(std::string_view raw_hex) {
  return "-----BEGIN PUBLIC KEY-----\n" + b64(unhex("302a300506032b6570032100") + unhex(raw_hex)) +
         "\n-----END PUBLIC KEY-----\n";
}

// Returns what the command printed to standard output. The exit status is dropped and a failed
// start gives an empty string, so callers have to judge by the output.
std::string sh(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// A missing file reads as an empty string, which the size checks in the tests then catch.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces any earlier content. The stream closes on return, so a command started next sees all
// the bytes.
void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

TEST(Base64, TolerantTable) {
  // The length is given because the value holds a zero byte. FB FF 00 encodes to "+/8A", so the
  // first two symbols are the ones that differ between the alphabets.
  const std::string value("\xfb\xff\x00hello", 8);
  const std::string std_form = b64(value);  // "+/8AaGVsbG8="
  std::string url_form = std_form;
  for (char& c : url_form) c = c == '+' ? '-' : c == '/' ? '_' : c;
  EXPECT_EQ(base64_decode_standard(std_form), value);
  EXPECT_EQ(base64_decode_standard(url_form), value);
  // Line breaks and a space are skipped and the final "=" is missing, yet the value comes out
  // whole.
  EXPECT_EQ(base64_decode_standard("+/8A\naGV s\r\nbG8"), value);
  // The joined text is "YWI=Y2Q=", so the second half lies behind the first "=".
  EXPECT_EQ(base64_decode_standard(b64("ab") + b64("cd")), "ab");  // stops at the first "="
  std::string sig(64, '\x5a');
  auto s = b64(sig);
  // 64 bytes are 21 groups of three and one byte over: 22 groups of four symbols, the last ending
  // in "==".
  ASSERT_EQ(s.size(), 88u);
  EXPECT_EQ(base64_decode_standard(s), sig);
  // Without its padding the text has 86 symbols, or 516 bits: 64 bytes and 4 dropped bits.
  EXPECT_EQ(base64_decode_standard(s.substr(0, 86)), sig);
  EXPECT_EQ(base64_decode_standard(s + "trailing junk"), sig);
}

TEST(Base64, StrictFaults) {
  EXPECT_EQ(*base64_decode_strict("aGk="), "hi");
  // These fail in turn by length, by a URL-alphabet symbol, by unused bits and by a "=" in the
  // second place.
  EXPECT_FALSE(base64_decode_strict("aGk").has_value());
  EXPECT_FALSE(base64_decode_strict("aG-=").has_value());
  EXPECT_FALSE(base64_decode_strict("aGl=").has_value());  // stray bits
  EXPECT_FALSE(base64_decode_strict("a=Gk").has_value());
  EXPECT_EQ(strip_all_whitespace("a b\tc\u00a0d\u3000e"), "abcde");
}

TEST(PublicKeyPem, Table) {
  const std::string good = pem_of_raw("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // The BEGIN line and its line feed take 27 characters; the 60 after them are the base64 body.
  auto body = good.substr(27, 60);
  struct Case {
    std::string pem;
    std::string error;  // empty: reads; "NotEd25519" for that kind
  };
  // Breaks the body across two lines with an indent and leaves out the last line feed, which the
  // parser must accept.
  std::string split = "-----BEGIN PUBLIC KEY-----\n" + body.substr(0, 20) + "\n  " + body.substr(20) +
                      "\n-----END PUBLIC KEY-----";
  // An EC P-256 key from the openssl command.
  std::string ec = sh("openssl ecparam -name prime256v1 -genkey 2>/dev/null | openssl ec -pubout 2>/dev/null");
  // The "hello" body is valid base64 whose first byte is not that of the key header, which
  // separates "not a DER public key" from NotEd25519. The 59-character body fails on its length
  // alone.
  const Case cases[] = {
      {good, ""},
      {"junk before\n" + good + "junk after", ""},
      {split, ""},
      {"-----BEGIN PUBLIC KEY-----\n" + body, "unterminated PUBLIC KEY PEM block"},
      {"-----END PUBLIC KEY-----\n", "no PUBLIC KEY PEM block"},
      {ec, "NotEd25519"},
      {"-----BEGIN PUBLIC KEY-----\n" + b64("hello") + "\n-----END PUBLIC KEY-----",
       "PEM body is not a DER public key"},
      {"-----BEGIN PUBLIC KEY-----\n" + body.substr(0, 59) + "\n-----END PUBLIC KEY-----",
       "PEM body is not base64: "},
  };
  for (const auto& c : cases) {
    auto r = parse_ed25519_public_pem(c.pem);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.pem << (r ? "" : r.error().text());
    } else if (c.error == "NotEd25519") {
      // Without a working openssl command ec is empty, and the kind check below fails, as the
      // parser then reports a missing block.
      ASSERT_FALSE(r.has_value()) << c.pem;
      EXPECT_EQ(r.error().kind, PublicKeyError::Kind::NotEd25519);
    } else {
      ASSERT_FALSE(r.has_value()) << c.pem;
      // Only the start is compared, because the strict decoder adds its own detail after "PEM body
      // is not base64: ".
      EXPECT_EQ(r.error().text().substr(0, c.error.size()), c.error);
    }
  }
}

// Published test vectors with messages of zero, one and two bytes, each also tried with a changed
// message, a wrong length and a changed scalar.
TEST(Ed25519, Rfc8032Vectors) {
  struct Vector {
    const char* pk;
    const char* msg;
    const char* sig;
  };
  const Vector v[] = {
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const auto& t : v) {
    auto key = parse_ed25519_public_pem(pem_of_raw(t.pk));
    ASSERT_TRUE(key.has_value()) << t.pk;
    auto msg = unhex(t.msg);
    auto sig = unhex(t.sig);
    EXPECT_TRUE(verify_ed25519(*key, msg, sig)) << t.pk;
    EXPECT_FALSE(verify_ed25519(*key, msg + "x", sig));
    // 63 and 65 bytes are turned away by the length check before libsodium is called.
    EXPECT_FALSE(verify_ed25519(*key, msg, sig.substr(0, 63)));
    EXPECT_FALSE(verify_ed25519(*key, msg, sig + "x"));
    // S + L: the same point equation, a non-canonical scalar.
    std::string s_plus_l = sig;
    static const unsigned char L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                        0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                        0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
    // S is the second half of the signature and is little-endian like L, so the sum runs upward
    // from byte 32 with a carry. S is below L and the top byte of L is 0x10, so the last carry is
    // zero and the sum fits in 32 bytes.
    unsigned carry = 0;
    for (int i = 0; i < 32; ++i) {
      unsigned x = static_cast<unsigned char>(s_plus_l[32 + i]) + L[i] + carry;
      s_plus_l[32 + i] = static_cast<char>(x & 0xFF);
      carry = x >> 8;
    }
    EXPECT_FALSE(verify_ed25519(*key, msg, s_plus_l));
  }
}

TEST(Ed25519, OpensslSignsWeVerify) {
  test_support::TempDir dir;
  ASSERT_EQ(std::system(("openssl genpkey -algorithm ed25519 -out " + (dir / "k.pem").string() +
                         " 2>/dev/null && openssl pkey -in " + (dir / "k.pem").string() + " -pubout -out " +
                         (dir / "pub.pem").string())
                            .c_str()),
            0);
  // A short message and one of 100000 bytes.
  for (std::string msg : {std::string("catalog bytes\n"), std::string(100000, 'q')}) {
    write_file(dir / "m", msg);
    std::system(("openssl pkeyutl -sign -rawin -inkey " + (dir / "k.pem").string() + " -in " +
                 (dir / "m").string() + " -out " + (dir / "s").string())
                    .c_str());
    auto sig = read_file(dir / "s");
    // The exit status of the signing command is not looked at; a missing or short signature file
    // stops the test here.
    ASSERT_EQ(sig.size(), 64u);
    auto pem = read_file(dir / "pub.pem");
    // The added space and line feed have to be trimmed before decoding.
    EXPECT_TRUE(verify_ed25519_signature(msg, " " + b64(sig) + "\n", pem));
    if (!msg.empty()) {
      auto flipped = msg;
      // Changes one bit and keeps the length: the c of "catalog" becomes b.
      flipped[0] ^= 1;
      EXPECT_FALSE(verify_ed25519_signature(flipped, b64(sig), pem));
    }
  }
}

// Small-order public keys (orders 1, 2, 4, 8) and the forged signature
// R = identity, S = 0, which OpenSSL 3.0 accepts under the identity key.
TEST(Ed25519, SmallOrderKeysRefused) {
  const char* keys[] = {
      "0100000000000000000000000000000000000000000000000000000000000000",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0000000000000000000000000000000000000000000000000000000000000080",
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
  };
  // One byte 01 and 63 zero bytes give the full 64, so the length check cannot be what refuses it.
  // The refusal comes from the point check when the key is parsed.
  std::string forged = unhex("01") + std::string(63, '\0');
  for (const char* k : keys) {
    EXPECT_FALSE(verify_ed25519_signature("any message", b64(forged), pem_of_raw(k))) << k;
  }
  // The same forgery passes OpenSSL's verification.
  test_support::TempDir dir;
  write_file(dir / "pub.pem", pem_of_raw(keys[0]));
  write_file(dir / "m", "any message");
  write_file(dir / "s", forged);
  auto out = sh("openssl pkeyutl -verify -pubin -inkey " + (dir / "pub.pem").string() + " -rawin -in " +
                (dir / "m").string() + " -sigfile " + (dir / "s").string() + " 2>&1");
  // A control: it shows that the forged signature really passes a verifier that accepts such keys,
  // so the refusals above mean something.
  EXPECT_NE(out.find("Signature Verified Successfully"), std::string::npos) << out;
}

TEST(Signature, BuiltinKeyIsTheOnlyAnchorUnlessTheHookIsUsed) {
  auto builtin = trusted_public_key_pem();
  // 27 characters for the BEGIN line, 61 for the body and 25 for the END line, line feeds
  // included.
  EXPECT_EQ(builtin.size(), 113u);
  EXPECT_TRUE(parse_ed25519_public_pem(builtin).has_value());
  test_support::TempDir dir;
  std::system(("openssl genpkey -algorithm ed25519 -out " + (dir / "k.pem").string() +
               " 2>/dev/null && openssl pkey -in " + (dir / "k.pem").string() + " -pubout -out " +
               (dir / "pub.pem").string())
                  .c_str());
  write_file(dir / "m", "doc");
  std::system(("openssl pkeyutl -sign -rawin -inkey " + (dir / "k.pem").string() + " -in " +
               (dir / "m").string() + " -out " + (dir / "s").string())
                  .c_str());
  auto sig = b64(read_file(dir / "s"));
  // The same signature is tried before, during and after the override, so only the key can account
  // for the different answers.
  EXPECT_FALSE(verify_with_builtin_key("doc", sig));
  // Inside vorel::trust this name finds the hook's own testing namespace, not the one of
  // GoogleTest.
  testing::set_test_catalog_public_key(read_file(dir / "pub.pem"));
  EXPECT_TRUE(verify_with_builtin_key("doc", sig));
  // Has to be cleared, or later tests in this process would go on trusting the temporary key.
  detail::set_trusted_key_override(std::nullopt);
  EXPECT_FALSE(verify_with_builtin_key("doc", sig));
}

TEST(CatalogDocument, VerifyOrderAndTexts) {
  test_support::TempDir dir;
  std::system(("openssl genpkey -algorithm ed25519 -out " + (dir / "k.pem").string() +
               " 2>/dev/null && openssl pkey -in " + (dir / "k.pem").string() + " -pubout -out " +
               (dir / "pub.pem").string())
                  .c_str());
  // Overwrites the files m and s on each call and returns the signature as base64, so the results
  // stay usable after the next call.
  auto sign = [&](const std::string& body) {
    write_file(dir / "m", body);
    std::system(("openssl pkeyutl -sign -rawin -inkey " + (dir / "k.pem").string() + " -in " +
                 (dir / "m").string() + " -out " + (dir / "s").string())
                    .c_str());
    return b64(read_file(dir / "s"));
  };
  CatalogClient client;
  client.public_key = read_file(dir / "pub.pem");
  client.validator = [](const json::Value& v) { return sdk::validate_public_catalog(v); };
  const std::string good = R"({"schemaVersion":1,"generatedAt":"2026-01-01T00:00:00Z","plugins":[]})";
  auto ok = verify_catalog_document(client, good, sign(good) + "\n", "test");
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  // The extra space leaves the JSON valid, so only the signature check can refuse this body.
  auto bad_sig = verify_catalog_document(client, good + " ", sign(good), "test");
  EXPECT_EQ(bad_sig.error().text(), "catalog signature verification failed");
  // The broken bodies from here on are signed correctly; otherwise the signature error would come
  // first and hide the error under test.
  std::string not_json = "{nope";
  EXPECT_EQ(verify_catalog_document(client, not_json, sign(not_json), "t").error().text(),
            "catalog is not valid JSON");
  std::string invalid = R"({"schemaVersion":2,"plugins":7})";
  auto v = verify_catalog_document(client, invalid, sign(invalid), "t");
  ASSERT_FALSE(v.has_value());
  // rfind with position 0 tests for a prefix. The wording after it belongs to the validator and is
  // not fixed here.
  EXPECT_EQ(v.error().text().rfind("catalog failed validation: ", 0), 0u) << v.error().text();
  // The separator appears only when at least two issues were reported.
  EXPECT_NE(v.error().text().find("; "), std::string::npos) << v.error().text();
}

TEST(CatalogCache, WriteThenReadAndMissingPieces) {
  test_support::TempDir dir;
  // Two levels that do not exist yet, so the write has to create both.
  auto cache = dir / "a" / "b";
  ASSERT_TRUE(write_cached_catalog(cache, CatalogVersion::v2, "body", "sig\n").has_value());
  EXPECT_EQ(read_file(cache / "catalog-v2.json"), "body");
  auto r = read_cached_catalog(cache, CatalogVersion::v2);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->signature, "sig\n");
  // A body without its signature must read as no cached pair at all.
  fs::remove(cache / "catalog-v2.json.sig");
  EXPECT_FALSE(read_cached_catalog(cache, CatalogVersion::v2).has_value());
  // A regular file stands where the folder should be, so creating the folder fails and the error
  // has to come back.
  write_file(dir / "file", "x");
  EXPECT_FALSE(write_cached_catalog(dir / "file", CatalogVersion::v2, "b", "s").has_value());
}

TEST(CatalogCache, MissingFolderAndWritersAtOnce) {
  // The folder does not exist yet, and several loads write it at once: every
  // write succeeds, each file left is one writer's whole text, and no
  // temporary file stays.
  test_support::TempDir dir;
  auto cache = dir / "fresh" / "cache";
  constexpr int kWriters = 4;
  constexpr int kRounds = 20;
  // Sized before the threads start, and each thread touches only its own slot, so no lock is
  // needed. A writer stops at its first failure.
  std::vector<std::string> failures(kWriters);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      std::string body = "body-" + std::to_string(w);
      for (int i = 0; i < kRounds && failures[w].empty(); ++i) {
        auto r = write_cached_catalog(cache, CatalogVersion::v2, body, body + ".sig");
        if (!r) failures[w] = r.error().text();
      }
    });
  }
  // The failures may be read only after all writers have ended.
  for (auto& t : writers) t.join();
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(failures[w], "") << "writer " << w;
  auto r = read_cached_catalog(cache, CatalogVersion::v2);
  ASSERT_TRUE(r.has_value());
  // "body-0" has 6 characters and its signature text 10. The two files are checked separately
  // because they are replaced one after the other, so the last body and the last signature may
  // come from different writers.
  EXPECT_TRUE(r->body.size() == 6 && r->body.rfind("body-", 0) == 0) << r->body;
  EXPECT_TRUE(r->signature.size() == 10 && r->signature.ends_with(".sig")) << r->signature;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(cache)) names.push_back(e.path().filename().string());
  // Directory order is unspecified, so the names are sorted before the comparison. A left-over
  // temporary file would show up as an extra name.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"catalog-v2.json", "catalog-v2.json.sig"}));
}

TEST(InstallId, FileForms) {
  test_support::TempDir dir;
  auto path = dir / "install-id";
  struct Case {
    std::string content;
    std::string expect;  // empty: a new UUID
  };
  // 64 characters are the longest accepted text and 65 the first refused. An inner space and a
  // letter outside ASCII are refused too.
  const Case cases[] = {
      {"abc\r\n", "abc"},
      {"  abc  ", "abc"},
      {std::string(64, 'a'), std::string(64, 'a')},
      {std::string(65, 'a'), ""},
      {"two words", ""},
      {"caf\xc3\xa9", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    write_file(path, c.content);
    // A new source for each case, since one that already holds an identifier would not read the
    // file again.
    InstallIdSource src(path);
    auto id = src.load_or_create();
    ASSERT_TRUE(id.has_value());
    if (!c.expect.empty()) {
      EXPECT_EQ(*id, c.expect);
    } else {
      ASSERT_EQ(id->size(), 36u) << c.content;
      // In the 8-4-4-4-12 layout, index 14 is the version digit and index 19 the variant digit,
      // which is 8, 9, a or b.
      EXPECT_EQ((*id)[14], '4');
      EXPECT_NE(std::string("89ab").find((*id)[19]), std::string::npos);
      EXPECT_EQ(read_file(path), *id + "\n");
    }
    // With the file gone, the same answer can only come from the source's memory.
    fs::remove(path);
    EXPECT_EQ(*src.load_or_create(), *id);  // cached
  }
  // The parent folder is missing and load_or_create does not create it, so the write fails and the
  // error names the path.
  InstallIdSource missing(dir / "nope" / "install-id");
  auto e = missing.load_or_create();
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().text().rfind("could not write the install id to " + (dir / "nope" / "install-id").string(), 0), 0u);
}

}  // namespace
}  // namespace vorel::trust
