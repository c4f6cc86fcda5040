/*
 * Checks the pairing code on three levels: free functions (codes, ranges, header and record
 * readers), the service driven through claim, approval, poll, refresh and revocation, and the TLS
 * key and certificate tied to it. The service tests share a fixture whose folder holds
 * devices.json and cert.der, and whose fake clock and random source are also handed to the
 * service, so time moves when a test moves it. A pairing runs in a fixed order: start a session,
 * claim with its code, decide, then poll with the claim's own nonce to collect tokens. Several
 * tests edit or replace devices.json between calls to provoke damage or a failed save.
 */
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "vorel/test_support/temp_dir.hpp"
#include "vorel/json/json.hpp"
#include "vorel/pair/channels.hpp"
#include "vorel/pair/codec.hpp"
#include "vorel/pair/lan_server.hpp"
#include "vorel/pair/records.hpp"
#include "vorel/pair/service.hpp"
#include "vorel/pair/tls_identity.hpp"
#include "vorel/storage/hash.hpp"
#include "vorel/storage/secret_store.hpp"

using namespace vorel;
using namespace vorel::pair;
namespace fs = std::filesystem;

namespace {

// Wall time and monotonic time are separate fields so a test can move one without the other.
// advance() moves both, as real time passing would; the idle test adds to wall alone.
struct FakeClock : PairClock {
  std::int64_t wall = 1'765'000'000'000;  // 2025-12-06
  std::int64_t mono = 0;
  std::int64_t now_unix_ms() override { return wall; }
  std::int64_t monotonic_ms() override { return mono; }
  void advance(std::int64_t ms) {
    wall += ms;
    mono += ms;
  }
};

// Deterministic bytes (xorshift), or one fixed byte.
struct CountingRandom : PairRandom {
  // The state must not be zero: xorshift maps zero to zero, so each byte after that would be zero
  // too.
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  // When set, this byte fills the whole output, for tests that need a known extreme such as 0xFF.
  // The state still steps on, one step per byte.
  std::optional<unsigned char> fixed;
  void fill(std::span<unsigned char> out) override {
    for (auto& b : out) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      // Bits 24 to 31 of the state become the byte; the cast drops the rest.
      b = fixed ? *fixed : static_cast<unsigned char>(state >> 24);
    }
  }
};

// An in-memory secret store whose map tests read and edit directly, to plant a key or to see that
// none was written.
struct MemoryStore : storage::SecretStore {
  std::map<std::string, std::string> v;
  // Makes get() alone fail, as a locked store would. is_available() still says true and the other
  // calls go on working, so the failure first shows on a read.
  bool fail = false;
  bool is_available() override { return true; }
  std::expected<std::optional<std::string>, storage::SecretStoreError> get(std::string_view n) override {
    if (fail) return std::unexpected(storage::SecretStoreError::unavailable("locked"));
    auto it = v.find(std::string(n));
    // A missing name is a success holding an empty optional, not an error, so a caller can tell
    // "nothing stored yet" from "cannot read".
    if (it == v.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  std::expected<void, storage::SecretStoreError> set(std::string_view n, std::string_view x) override {
    v[std::string(n)] = std::string(x);
    return {};
  }
  std::expected<void, storage::SecretStoreError> delete_secret(std::string_view n) override {
    v.erase(std::string(n));
    return {};
  }
  std::expected<bool, storage::SecretStoreError> has(std::string_view n) override {
    return v.count(std::string(n)) > 0;
  }
};

// Binary mode keeps the bytes exact, which the certificate comparison needs. A file that cannot be
// opened reads as an empty string.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Replaces the whole file. The folders are made first because some tests plant a document before
// the service has been opened. The stream is a temporary, so it is flushed and closed before the
// function returns and the next call sees all the bytes.
void write_all(const fs::path& p, std::string_view s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

// A private IPv4 address that the peer rule admits, used both as this computer's address in a
// session and as the claiming phone's address.
const auto kLan = boost::asio::ip::make_address("192.168.1.20");

// GoogleTest builds a new fixture for each test, so folder, clock and random state start afresh
// every time. The service and nonce() draw from the same random source: an added draw in either
// shifts the values that follow, so tests compare values with each other and do not spell them
// out.
struct PairServiceTest : ::testing::Test {
  test_support::TempDir dir{"vorel-pair"};
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<CountingRandom> random = std::make_shared<CountingRandom>();
  fs::path folder() { return dir.path() / "pairing"; }
  std::shared_ptr<PairService> open() {
    // The spaces around the name are deliberate: the round-trip test expects them trimmed. The ü
    // and the inner space make the URI test exercise percent-encoding.
    auto s = open_pair_service(folder(), "  Büro PC  ", clock, random);
    EXPECT_TRUE(s.has_value());
    return *s;
  }
  // 16 random bytes, which are 128 bits, become 22 base64url characters without padding, since 22
  // is the first count whose 6-bit groups cover them.
  std::string nonce() {
    std::string b(16, '\0');
    random->fill(std::span<unsigned char>(reinterpret_cast<unsigned char*>(b.data()), 16));
    return base64url_nopad(b);
  }
  // Each call draws a new nonce, so two requests for the same code still differ. A test that polls
  // later has to keep the request, because the nonce is needed again.
  ClaimRequest claim_for(const std::string& code, std::string name = "Pixel") {
    return ClaimRequest{1, nonce(), code, std::move(name), Platform::Android, "1.2.3"};
  }
  // Opens a session, claims, approves, collects: the tokens.
  PairTokens pair(PairService& s) {
    auto v = s.start_pairing_session("FP", {kLan}, 47600);
    auto req = claim_for(v->code);
    auto t = s.claim_pairing(req, kLan);
    EXPECT_TRUE(t.has_value());
    EXPECT_TRUE(s.decide_pairing(t->pairing_id, true).has_value());
    // The poll carries the nonce of the claim itself; with another one the answer would be Expired
    // and no tokens would come back.
    auto st = s.claim_status(t->pairing_id, req.nonce);
    EXPECT_EQ(st.kind, ClaimStatus::Kind::Approved);
    return st.tokens;
  }
};

}  // namespace

TEST(PairCodec, SasMatchesItsDefinition) {
  // SHA-256("vorel-pair/1" || "a" || "b" || "c" || "d" || "e"), first 4 bytes mod 10^6.
  storage::Sha256 h;
  // The prefix and the five parts run together with no separator, so one literal gives the same
  // hash input as five separate updates.
  h.update("vorel-pair/1abcde");
  auto d = h.finish();
  // The first four digest bytes are read big-endian, d[0] being the most significant.
  std::uint32_t v = (d[0] << 24) | (d[1] << 16) | (d[2] << 8) | d[3];
  char want[8];
  // Two groups of three digits, padded with zeros. For v = 4000012345 the remainder is 12345,
  // printed as "012 345". The second group can use v % 1000 directly because 1000 divides 1000000.
  // Seven characters and the terminator fill the buffer exactly.
  std::snprintf(want, sizeof want, "%03u %03u", (v % 1000000) / 1000, v % 1000);
  EXPECT_EQ(pairing_sas("a", "b", "c", "d", "e"), want);
  auto s = pairing_sas("", "", "", "", "");
  ASSERT_EQ(s.size(), 7u);
  EXPECT_EQ(s[3], ' ');
  EXPECT_NE(pairing_sas("a", "b", "c", "d", "e"), pairing_sas("a", "B", "c", "d", "e"));
}

// 22 characters carry 132 bits, four more than 16 bytes need, and those four must be zero. A final
// 'A' (0) passes and a final 'B' (1) does not, so one value cannot be written in several ways.
TEST(PairCodec, Base64urlNonceRule) {
  EXPECT_TRUE(decode_base64url_exact(base64url_nopad(std::string(16, 'x')), 16));
  EXPECT_FALSE(decode_base64url_exact("AAAAAAAAAAAAAAAAAAAAAA==", 16));  // padded
  EXPECT_FALSE(decode_base64url_exact("AAAAAAAAAAAAAAAAAAAAAB", 16));    // leftover bits
  EXPECT_FALSE(decode_base64url_exact("AAAAAAAAAAAAAAAAAAAA+A", 16));    // other alphabet
  EXPECT_TRUE(decode_base64url_exact("AAAAAAAAAAAAAAAAAAAAAA", 16));
  EXPECT_TRUE(decode_base64_std("AAEC"));
  EXPECT_FALSE(decode_base64_std("AAF="));  // non-canonical leftover bits
  // Three characters carry 18 bits: two bytes and two spare bits. 'A' leaves the spare bits zero,
  // while the 'F' (binary 000101) above sets one of them and is refused.
  EXPECT_EQ(*decode_base64_std("AAA="), std::string(2, '\0'));
}

TEST(PairCodec, PeerRule) {
  struct Case {
    const char* a;
    bool loopback_off, loopback_on;
  } cases[] = {
      {"192.168.1.10", true, true}, {"10.0.0.5", true, true},    {"172.31.0.1", true, true},
      {"169.254.3.4", true, true},  {"fd00::1", true, true},     {"fe80::1", true, true},
      {"172.15.0.1", false, false}, {"172.32.0.1", false, false}, {"8.8.8.8", false, false},
      {"0.0.0.0", false, false},    {"::", false, false},         {"127.0.0.1", false, true},
      {"::1", false, true},         {"::ffff:192.168.1.10", true, true},
      {"198.51.100.7", false, false},
  };
  for (auto& c : cases) {
    auto a = boost::asio::ip::make_address(c.a);
    EXPECT_EQ(peer_admitted(a, false), c.loopback_off) << c.a;
    EXPECT_EQ(peer_admitted(a, true), c.loopback_on) << c.a;
  }
  EXPECT_EQ(canonical_address(boost::asio::ip::make_address("::ffff:192.168.1.20")).to_string(),
            "192.168.1.20");
}

TEST(PairCodec, Rfc3339) {
  EXPECT_EQ(rfc3339_millis(1740820502417), "2025-03-01T09:15:02.417Z");
  // A time too large to be written as a date gives the epoch text instead of an error, so a caller
  // cannot tell it from a real zero.
  EXPECT_EQ(rfc3339_millis(INT64_MAX), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(parse_rfc3339_ms("2025-03-01T09:15:02.417Z"), 1740820502417);
  EXPECT_FALSE(parse_rfc3339_ms("yesterday"));
}

// Three outcomes are kept apart. A header that is absent, malformed, in another unit or listing
// several ranges gives Whole, as if none were sent. A well-formed range with no byte inside the
// length gives Unsatisfiable. Otherwise the result is a Span with both ends included: with length
// 1000, "bytes=-200" starts at 1000 - 200 = 800 and ends at 999, and "bytes=500-2000" is cut to
// 500-999.
TEST(LanRules, ByteRanges) {
  using K = RangeRequest::Kind;
  struct Case {
    std::optional<std::string_view> h;
    std::uint64_t len;
    K kind;
    std::uint64_t first, last;
  } cases[] = {
      {std::nullopt, 1000, K::Whole, 0, 0},  {"bytes=0-", 1000, K::Span, 0, 999},
      {"bytes=500-2000", 1000, K::Span, 500, 999}, {"bytes=-200", 1000, K::Span, 800, 999},
      {"bytes=-5000", 1000, K::Span, 0, 999}, {"bytes=1000-", 1000, K::Unsatisfiable, 0, 0},
      {"bytes=1000-1001", 1000, K::Unsatisfiable, 0, 0}, {"bytes=-0", 1000, K::Unsatisfiable, 0, 0},
      {"bytes=-", 1000, K::Whole, 0, 0},      {"bytes=5-4", 1000, K::Whole, 0, 0},
      {"bytes=a-9", 1000, K::Whole, 0, 0},    {"bytes=+1-9", 1000, K::Whole, 0, 0},
      {"bytes=1 2-9", 1000, K::Whole, 0, 0},  {"items=0-9", 1000, K::Whole, 0, 0},
      {"bytes=0-1,5-9", 1000, K::Whole, 0, 0}, {"BYTES = 0-9", 1000, K::Span, 0, 9},
      {"bytes=0-", 0, K::Unsatisfiable, 0, 0}, {"bytes=-5", 0, K::Unsatisfiable, 0, 0},
  };
  for (auto& c : cases) {
    auto r = parse_byte_range(c.h, c.len);
    EXPECT_EQ(r.kind, c.kind) << (c.h ? *c.h : "none");
    // The zeros in the other rows are fillers, so the bounds are compared for Span alone.
    if (c.kind == K::Span) {
      EXPECT_EQ(r.first, c.first) << *c.h;
      EXPECT_EQ(r.last, c.last) << *c.h;
    }
  }
}

// The scheme name is matched in either case and must be followed by spaces, not a tab; spaces
// after the token are dropped, and an empty or non-ASCII token is refused. Content types match on
// the media type, ignoring case and parameters.
TEST(LanRules, BearerContentTypeAndKeys) {
  EXPECT_EQ(extract_bearer_token("bearer abc"), "abc");
  EXPECT_EQ(extract_bearer_token("BEARER   abc  "), "abc");
  for (std::string_view bad : {"Bearer", "Bearer   ", "Bearer\tabc", "Basic abc", " Bearer abc",
                               "Bearer ab\xC3\xA9"})
    EXPECT_FALSE(extract_bearer_token(bad)) << bad;
  EXPECT_FALSE(extract_bearer_token(std::nullopt));
  EXPECT_TRUE(is_json_content_type("Application/JSON ; charset=latin1"));
  EXPECT_FALSE(is_json_content_type("application/jsonx"));
  EXPECT_FALSE(is_json_content_type(std::nullopt));
  EXPECT_FALSE(is_json_content_type("application/json\xFF"));
  // Only the lower-case form with hyphens passes. Upper case, braces or missing hyphens are
  // refused even though they spell the same UUID, so one key has one spelling.
  EXPECT_TRUE(is_idempotency_key("0f8fad5b-d9cb-469f-a165-70867728950e"));
  EXPECT_FALSE(is_idempotency_key("0F8FAD5B-D9CB-469F-A165-70867728950E"));
  EXPECT_FALSE(is_idempotency_key("{0f8fad5b-d9cb-469f-a165-70867728950e}"));
  EXPECT_FALSE(is_idempotency_key("0f8fad5bd9cb469fa16570867728950e"));
}

// Names match exactly, case included: "Library:list" falls to Other while "library:list" is a
// phone verb. An event needs both a true first argument and a name on the event list; a verb name
// does not count as an event.
TEST(LanRules, AllowLists) {
  EXPECT_EQ(phone_verb_class("library:list"), PhoneVerbClass::Phone);
  EXPECT_EQ(phone_verb_class("window:close"), PhoneVerbClass::Native);
  EXPECT_EQ(phone_verb_class("plugins:install"), PhoneVerbClass::Desktop);
  EXPECT_EQ(phone_verb_class("pair:open"), PhoneVerbClass::Other);
  EXPECT_EQ(phone_verb_class("Library:list"), PhoneVerbClass::Other);
  EXPECT_TRUE(phone_event_allowed(true, "queue:snapshot"));
  EXPECT_FALSE(phone_event_allowed(false, "queue:snapshot"));
  EXPECT_FALSE(phone_event_allowed(true, "pair:claim"));
  EXPECT_FALSE(phone_event_allowed(true, "library:list"));
}

TEST(PairRecords, ClaimAndRefreshReaders) {
  // An unknown member such as "x" is ignored in the object form, so a phone may send more than the
  // reader knows.
  EXPECT_TRUE(read_claim_request(
      R"({"v":1,"nonce":"n","code":"c","deviceName":"d","platform":"ios","appVersion":"1","x":2})"));
  // The array form gives the same fields by position, and white space after the value is accepted.
  // Other trailing text is not, as the "x" case below shows.
  EXPECT_TRUE(read_claim_request(R"([1,"n","c","d","android","1"])" "\r\n  "));
  for (std::string_view bad :
       {R"({"v":1,"nonce":"n","code":"c","deviceName":"d","platform":"windows","appVersion":"1"})",
        R"({"v":1,"v":1,"nonce":"n","code":"c","deviceName":"d","platform":"ios","appVersion":"1"})",
        R"({"v":256,"nonce":"n","code":"c","deviceName":"d","platform":"ios","appVersion":"1"})",
        R"({"nonce":"n","code":"c","deviceName":"d","platform":"ios","appVersion":"1"})",
        R"([1,"c","n","d","ios","1"] x)", R"(["n",1,"c","d","ios","1"])", ""})
    EXPECT_FALSE(read_claim_request(bad)) << bad;
  EXPECT_TRUE(read_refresh_request(R"(["d","t"])"));
  EXPECT_FALSE(read_refresh_request(R"({"deviceId":"d"})"));
}

// Follows the document from its creation, through a pairing, to a load and save of a file that
// holds a member the reader does not know.
TEST_F(PairServiceTest, NewDocumentAndRoundTrip) {
  auto s = open();
  auto text = read_all(folder() / "devices.json");
  auto v = json::parse(text);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->find("version")->as_u64(), 1u);
  EXPECT_EQ(v->find("coreId")->as_string().size(), 22u);
  EXPECT_EQ(v->find("coreName")->as_string(), "Büro PC");
  EXPECT_EQ(text.back(), '\n');
  struct stat sb {};
  ::stat((folder() / "devices.json").c_str(), &sb);
  // Read and write for the owner and nothing for group or others, because the file holds the
  // hashes of refresh tokens.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  // A paired row keeps unknown members and writes null previous hashes.
  pair(*s);
  auto doc = json::parse(read_all(folder() / "devices.json"));
  auto row = doc->find("devices")->as_array()[0];
  EXPECT_TRUE(row.find("prevRefreshHash")->is_null());
  // An absent member is a null pointer, which differs from a member holding null: revokedAt is
  // left out of the stored row until it applies, while prevRefreshHash is written as null.
  EXPECT_EQ(row.find("revokedAt"), nullptr);
  std::string edited = read_all(folder() / "devices.json");
  // The last '}' closes the root object, so the new member lands at the top level, beside
  // "devices".
  edited.insert(edited.rfind('}'), ",\"later\":[1]");
  write_all(folder() / "devices.json", edited);
  auto loaded = load_devices_doc(folder() / "devices.json");
  ASSERT_TRUE(loaded && *loaded);
  ASSERT_TRUE(save_devices_doc(folder() / "devices.json", **loaded));
  // The text inserted above has no space after the colon. Finding one proves that the file was
  // written again and the member survived, not that the edited file was left as it was.
  EXPECT_NE(read_all(folder() / "devices.json").find("\"later\": ["), std::string::npos);
}

// A document of a newer version is an error and stays in place, since another build can still read
// it. A damaged one does not stop the service: it is set aside under a new name and opening
// succeeds.
TEST_F(PairServiceTest, DamagedAndUnsupportedDocuments) {
  auto path = folder() / "devices.json";
  write_all(path, R"({"version":2,"coreId":"x","coreName":"y","devices":[]})");
  auto r = open_pair_service(folder(), "n", clock, random);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "devices file version 2 is not supported by this build");
  EXPECT_TRUE(fs::exists(path));
  int corrupt = 0;
  // A version given as the string "1" counts as damage, not as an unsupported version, and so does
  // one incomplete device row in an otherwise good document.
  for (std::string_view bad : {R"({"version":"1","coreId":"x","coreName":"y","devices":[]})",
                               "", "[]", "\xFF\xFE",
                               R"({"version":1,"coreId":"x","coreName":"y","devices":[{"deviceId":"d"}]})"}) {
    write_all(path, bad);
    auto s = open_pair_service(folder(), "n", clock, random);
    ASSERT_TRUE(s) << bad;
    ++corrupt;
    int n = 0;
    // The fake clock stands still through the loop, so a name built from the time alone would
    // repeat and overwrite an earlier copy. The count must grow by one each round.
    for (auto& e : fs::directory_iterator(folder()))
      if (e.path().filename().string().starts_with("devices.json.corrupt-")) ++n;
    EXPECT_EQ(n, corrupt) << "every damaged file is kept beside the earlier ones";
  }
}

// A sparse devices.json of 2 GiB is refused by its size and left alone, as
// an unreadable file is: nothing is read, nothing allocated for it.
TEST_F(PairServiceTest, DocumentAboveTheCapIsAnErrorAndStays) {
  auto path = folder() / "devices.json";
  write_all(path, "");
  // truncate() lengthens the file without writing data. The cast comes before the shift because 2
  // << 30 is 2147483648, one more than a 32-bit int can hold.
  ASSERT_EQ(::truncate(path.c_str(), off_t(2) << 30), 0);
  auto loaded = load_devices_doc(path);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().text(),
            "document is larger than " + std::to_string(kDevicesDocCap) + " bytes");
  struct stat sb {};
  ASSERT_EQ(::stat(path.c_str(), &sb), 0);
  // The unchanged size shows that the file was neither replaced nor emptied.
  EXPECT_EQ(sb.st_size, off_t(2) << 30);
}

TEST_F(PairServiceTest, ClaimChecksAndLimits) {
  auto s = open();
  ClaimRequest r = claim_for("AAAAAAAAAAAAAAAAAAAAAA");
  // With no session open, a well-formed code is answered as invalid, not as expired.
  EXPECT_TRUE(s->claim_pairing(r, kLan).error().is_code(PairErrorCode::PairCodeInvalid));
  // The public address is left out of the URI, so the private one is the address found there. A
  // list with nothing but a public address, tried below, opens no session.
  auto v = s->start_pairing_session("FP", {boost::asio::ip::make_address("8.8.8.8"), kLan}, 47600);
  ASSERT_TRUE(v);
  EXPECT_NE(v->uri.find("&a=192.168.1.20&p=47600&fp=FP&c=" + v->code), std::string::npos);
  // ü is the UTF-8 bytes C3 BC, each percent-encoded, and the space becomes %20, not '+'.
  EXPECT_NE(v->uri.find("&n=B%C3%BCro%20PC&"), std::string::npos);
  EXPECT_FALSE(s->start_pairing_session("FP", {boost::asio::ip::make_address("8.8.8.8")}, 1));
  auto bad_v = claim_for(v->code);
  bad_v.v = 2;
  EXPECT_TRUE(s->claim_pairing(bad_v, kLan).error().is_code(PairErrorCode::ApiVersionUnsupported));
  struct Case {
    std::string name, app, nonce;
    std::string want;
  } cases[] = {
      {std::string(65, 'a'), "1", "", "invalid pairing request: deviceName"},
      {"a\tb", "1", "", "invalid pairing request: deviceName"},
      {"ok", std::string(33, '1'), "", "invalid pairing request: appVersion"},
      {"ok", "1", "AAAAAAAAAAAAAAAAAAAAAA==", "invalid pairing request: nonce"},
  };
  // The lengths sit one past their limits: 65 for the name, where 64 passes further down, and 33
  // for the app version. An empty nonce in the table means that the generated, valid one is kept.
  for (auto& c : cases) {
    auto req = claim_for(v->code, c.name);
    req.app_version = c.app;
    if (!c.nonce.empty()) req.nonce = c.nonce;
    auto addr = boost::asio::ip::make_address("10.0.0." + std::to_string(&c - cases + 1));
    EXPECT_EQ(s->claim_pairing(req, addr).error().text(), c.want);
  }
  // Five per address per minute; the sixth is refused and not recorded.
  auto other = boost::asio::ip::make_address("10.1.1.1");
  for (int i = 0; i < 5; ++i)
    EXPECT_TRUE(s->claim_pairing(claim_for("BBBBBBBBBBBBBBBBBBBBBA"), other).error().is_code(PairErrorCode::PairCodeInvalid));
  // The code is right this time; the limit still wins, so a correct guess gains nothing once the
  // address has used up its attempts.
  EXPECT_TRUE(s->claim_pairing(claim_for(v->code), other).error().is_code(PairErrorCode::PairRateLimited));
  clock->advance(60'000);
  v = s->start_pairing_session("FP", {kLan}, 47600);  // carries the count (9 so far)
  auto ok = s->claim_pairing(claim_for(v->code, std::string(64, 'x')), other);
  EXPECT_TRUE(ok) << "64 characters pass, and the address may claim again after a minute";
  // The claim just accepted used up the code, so the same code from another address is now
  // invalid.
  EXPECT_TRUE(s->claim_pairing(claim_for(v->code), kLan).error().is_code(PairErrorCode::PairCodeInvalid));
  // The count stood at 9; the accepted claim and the repeat make 11, and these nine make 20. A
  // different address each time keeps the per-address limit out of it, so the next refusal can
  // come from the session's limit alone.
  for (int i = 0; i < 9; ++i)
    (void)s->claim_pairing(claim_for("x"), boost::asio::ip::make_address("10.2.0." + std::to_string(i)));
  EXPECT_TRUE(s->claim_pairing(claim_for(v->code), boost::asio::ip::make_address("10.3.0.1"))
                  .error().is_code(PairErrorCode::PairRateLimited)) << "21st attempt of one session";
  s->close_pairing_session();
  v = s->start_pairing_session("FP", {kLan}, 47600);
  // A session's code is already expired at exactly 120 s. The answer is PairExpired and not
  // PairRateLimited, although the count had run out before the close.
  clock->advance(120'000);
  EXPECT_TRUE(s->claim_pairing(claim_for(v->code), kLan).error().is_code(PairErrorCode::PairExpired));
}

TEST_F(PairServiceTest, DecisionAndPolling) {
  auto s = open();
  auto v = s->start_pairing_session("FP", {kLan}, 47600);
  auto req = claim_for(v->code);
  auto t = s->claim_pairing(req, kLan);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->sas, pairing_sas(s->core_id(), "FP", v->code, req.nonce, req.device_name));
  // A wrong nonce gets the same answer as a claim that is gone, so the pairing id alone reveals
  // nothing about the claim's state.
  EXPECT_EQ(s->claim_status(t->pairing_id, "other").kind, ClaimStatus::Kind::Expired);
  ASSERT_TRUE(s->decide_pairing(t->pairing_id, false));
  EXPECT_EQ(s->claim_status(t->pairing_id, req.nonce).kind, ClaimStatus::Kind::Denied);
  // A decision is final: once denied, the claim is no longer pending and cannot be approved.
  EXPECT_EQ(s->decide_pairing(t->pairing_id, true).error().text(), "no such pending claim");
  // The denial stays readable for a while so that the phone can learn of it; at 60 s the claim
  // reads as Expired.
  clock->advance(60'000);
  EXPECT_EQ(s->claim_status(t->pairing_id, req.nonce).kind, ClaimStatus::Kind::Expired);
  // Approval after 60 s: expired and gone.
  v = s->start_pairing_session("FP", {kLan}, 47600);
  auto t2 = s->claim_pairing(claim_for(v->code), kLan);
  clock->advance(60'001);
  // The first late decision reports the expiry and drops the claim, which is why the same call
  // repeated below finds nothing.
  EXPECT_TRUE(s->decide_pairing(t2->pairing_id, true).error().is_code(PairErrorCode::PairExpired));
  EXPECT_EQ(s->decide_pairing(t2->pairing_id, true).error().text(), "no such pending claim");
  // close drops approved-but-uncollected claims.
  v = s->start_pairing_session("FP", {kLan}, 47600);
  auto r3 = claim_for(v->code);
  auto t3 = s->claim_pairing(r3, kLan);
  ASSERT_TRUE(s->decide_pairing(t3->pairing_id, true));
  s->close_pairing_session();
  EXPECT_EQ(s->claim_status(t3->pairing_id, r3.nonce).kind, ClaimStatus::Kind::Expired);
}

TEST_F(PairServiceTest, TokensRefreshReuseIdle) {
  auto s = open();
  // Subscribed before anything happens, so the notice of the later revocation is waiting in this
  // queue.
  auto notes = s->pair_events_subscribe();
  auto tok = pair(*s);
  EXPECT_EQ(tok.refresh_token.size(), 64u);
  EXPECT_TRUE(s->authenticate_access_token(tok.access_token));
  // An access token lives 900000 ms: it is good at 899999 and expired one millisecond later.
  clock->advance(899'999);
  EXPECT_TRUE(s->authenticate_access_token(tok.access_token));
  clock->advance(1);
  EXPECT_TRUE(s->authenticate_access_token(tok.access_token).error().is_code(PairErrorCode::TokenExpired));
  auto issued = s->refresh_device_tokens({tok.device_id, tok.refresh_token}, kLan);
  ASSERT_TRUE(issued);
  clock->advance(10'000);
  auto again = s->refresh_device_tokens({tok.device_id, tok.refresh_token}, kLan);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->access_token, issued->access_token) << "a retry within the grace";
  // Using the new refresh token ends the grace for the pair before it: the access token issued
  // just 10 s earlier stops working at once.
  auto next = s->refresh_device_tokens({tok.device_id, issued->refresh_token}, kLan);
  ASSERT_TRUE(next);
  EXPECT_TRUE(s->authenticate_access_token(issued->access_token).error().is_code(PairErrorCode::TokenExpired));
  clock->advance(30'000);
  // The token was already exchanged 30 s ago, beyond the grace, so its return means that two
  // parties hold it. The device is revoked with the reason Reuse instead of the request merely
  // being refused.
  EXPECT_TRUE(s->refresh_device_tokens({tok.device_id, issued->refresh_token}, kLan)
                  .error().is_code(PairErrorCode::DeviceRevoked));
  EXPECT_EQ(*s->list_devices()[0].revoke_reason, RevokeReason::Reuse);
  bool theft = false;
  // Drains the queue without blocking, since pairing and refreshing may have queued other items
  // before the one sought.
  while (auto n = notes.try_recv())
    if (n->kind == NoticeSubscriber::Item::Kind::Notice &&
        n->notice.kind == PairNotice::Kind::TheftSuspected)
      theft = true;
  EXPECT_TRUE(theft);
  // A device already revoked counts as no device, so its first reason is not overwritten.
  EXPECT_EQ(s->revoke_device(tok.device_id, RevokeReason::User).error().text(), "no such device");
  EXPECT_TRUE(s->refresh_device_tokens({"unknown", "x"}, kLan).error().is_code(PairErrorCode::DeviceRevoked));
  // Idle: exactly 30 days still refreshes; more is revoked as idle.
  auto t2 = pair(*s);
  // Wall time alone moves, which shows that idleness is judged by the wall clock. The successful
  // refresh restarts the period, so the second step counts from there and not from the pairing.
  clock->wall += kIdleMs;
  auto ok = s->refresh_device_tokens({t2.device_id, t2.refresh_token}, kLan);
  ASSERT_TRUE(ok) << ok.error().text();
  clock->wall += kIdleMs + 1;
  EXPECT_FALSE(s->refresh_device_tokens({t2.device_id, ok->refresh_token}, kLan));
  // Revoked rows stay in the list: the device lost to reuse is still at index 0, and this one
  // follows it.
  EXPECT_EQ(*s->list_devices()[1].revoke_reason, RevokeReason::Idle);
  EXPECT_TRUE(s->revoke_all_devices());
}

TEST_F(PairServiceTest, RefreshWhoseSaveFailsChangesNothing) {
  auto s = open();
  auto tok = pair(*s);
  auto before = s->list_devices();
  // A file cannot be renamed over a directory, so this makes the save fail without depending on
  // permissions, which would not stop a test run as root.
  fs::remove(folder() / "devices.json");
  fs::create_directory(folder() / "devices.json");  // the rename over it fails
  EXPECT_FALSE(s->refresh_device_tokens({tok.device_id, tok.refresh_token}, kLan));
  // Rows are compared through their serialized text, which covers each field that is saved. The
  // version and the empty names are fillers, the same on both sides.
  auto text = [](std::vector<DeviceRow> rows) {
    return devices_doc_text(DevicesDoc{1, "", "", std::move(rows), {}});
  };
  EXPECT_EQ(text(s->list_devices()), text(before));
  // The old access token still works, so the tokens in memory were not exchanged ahead of the
  // failed save.
  EXPECT_TRUE(s->authenticate_access_token(tok.access_token));
}

TEST_F(PairServiceTest, TlsIdentityLifecycle) {
  MemoryStore store;
  auto s = open();
  auto first = ensure_pair_tls_identity(*s, store);
  ASSERT_TRUE(first) << first.error().text();
  // 43 characters are what 32 bytes take in base64url without padding, the size of a SHA-256
  // digest.
  EXPECT_EQ(first->fingerprint.size(), 43u);
  EXPECT_TRUE(fs::exists(folder() / "cert.der"));
  // This token is the witness for the steps that follow: it must still authenticate after the
  // certificate is remade, because phones are cut off when the key changes, not when the
  // certificate does.
  auto tok = pair(*s);
  auto second = ensure_pair_tls_identity(*s, store);
  EXPECT_EQ(second->fingerprint, first->fingerprint);
  EXPECT_EQ(second->certificate, first->certificate);
  // A missing or damaged cert.der is made again for the same key.
  fs::remove(folder() / "cert.der");
  EXPECT_EQ(ensure_pair_tls_identity(*s, store)->fingerprint, first->fingerprint);
  write_all(folder() / "cert.der", read_all(folder() / "cert.der") + "junk");
  auto third = ensure_pair_tls_identity(*s, store);
  EXPECT_EQ(third->fingerprint, first->fingerprint);
  // The bytes on disk match the certificate returned, so the damaged file was replaced and not
  // just ignored.
  EXPECT_EQ(read_all(folder() / "cert.der"), third->certificate);
  EXPECT_TRUE(s->authenticate_access_token(tok.access_token)) << "nobody revoked";
  // A key wrapped in white space is used as it is.
  store.v[std::string(kTlsKeySecret)] = "  " + store.v[std::string(kTlsKeySecret)] + "\n";
  EXPECT_EQ(ensure_pair_tls_identity(*s, store)->fingerprint, first->fingerprint);
  // An Ed25519 key is replaced, and every device is revoked "cert".
  store.v[std::string(kTlsKeySecret)] =
      "MC4CAQAwBQYDK2VwBCIEIBRo3L3aQCWaP2yIq1ciwxLsZkv1UZrG6NVW9FR3Kzrf";
  auto fresh = ensure_pair_tls_identity(*s, store);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->fingerprint, first->fingerprint);
  EXPECT_EQ(*s->list_devices()[0].revoke_reason, RevokeReason::Cert);
  // A failed revocation stores no key: the next start tries again.
  auto t2 = pair(*s);
  store.v.clear();
  fs::remove(folder() / "devices.json");
  fs::create_directory(folder() / "devices.json");
  // With the store cleared, a new key is needed, but the revocation cannot be saved. The empty
  // store afterwards shows the order: revoke and save first, store the key last. Storing it first
  // would make the next start find a good key and skip the revocation.
  EXPECT_FALSE(ensure_pair_tls_identity(*s, store));
  EXPECT_TRUE(store.v.empty());
  store.fail = true;
  EXPECT_EQ(ensure_pair_tls_identity(*s, store).error().text(),
            "pairing is unavailable: the secret store cannot be used (locked)");
}

// The rows fit one rule: start at midnight of the day before, end at midnight of today's date ten
// years on, with either day capped at 28. For 2026-01-01 the day before is 31 December, capped to
// 28, and the end is 2036-01-01. For 29 February the cap avoids a date that 2038 does not have.
TEST(PairCertificate, DatesAndSerial) {
  struct Case {
    std::int64_t now;
    const char* nb;
    const char* na;
  } cases[] = {
      {1797378300000, "20261214000000Z", "20361215000000Z"},  // 2026-12-15T23:45Z
      {1711879200000, "20240328000000Z", "20340328000000Z"},  // 2024-03-31T10:00Z
      {1835438400000, "20280228000000Z", "20380228000000Z"},  // 2028-02-29T12:00Z
      {1767227400000, "20251228000000Z", "20360101000000Z"},  // 2026-01-01T00:30Z
  };
  MemoryStore store;
  FakeClock clock;
  CountingRandom random;
  // The folder is a temporary that ends with this statement; the loop below uses just the private
  // key held in memory.
  auto id = load_pair_tls_identity(test_support::TempDir{"vorel-pair-cert"}.path(), store, clock, random);
  ASSERT_TRUE(id);
  for (auto& c : cases) {
    clock.wall = c.now;
    // All bits set is the hardest case for the serial: its top bit has to be cleared, giving 0x7F,
    // or DER would need an extra leading zero byte and the length would be 17.
    random.fixed = 0xFF;
    auto der = make_pair_certificate(id->identity.private_key, clock, random);
    ASSERT_TRUE(der);
    // d2i_X509 moves the pointer it is given past what it read, so it gets a copy of its own.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der->data());
    X509* x = d2i_X509(nullptr, &p, long(der->size()));
    ASSERT_NE(x, nullptr);
    auto gen = [](const ASN1_TIME* t) {
      // X.509 writes dates before 2050 with a two-digit year. Converting them gives the four-digit
      // form used in the table, as a new object that has to be freed here.
      ASN1_GENERALIZEDTIME* g = ASN1_TIME_to_generalizedtime(t, nullptr);
      std::string s(reinterpret_cast<const char*>(g->data), std::size_t(g->length));
      ASN1_GENERALIZEDTIME_free(g);
      return s;
    };
    EXPECT_EQ(gen(X509_get0_notBefore(x)), c.nb);
    EXPECT_EQ(gen(X509_get0_notAfter(x)), c.na);
    // The get0 calls lend pointers into the certificate, so it is freed after the last check.
    const ASN1_INTEGER* serial = X509_get0_serialNumber(x);
    ASSERT_EQ(serial->length, 16);
    EXPECT_EQ(serial->data[0], 0x7F);
    EXPECT_EQ(serial->data[15], 0xFF);
    X509_free(x);
  }
}

TEST_F(PairServiceTest, DesktopVerbArgumentsAndViews) {
  auto s = open();
  pair(*s);
  auto views = device_views(s->list_devices());
  auto& o = views.as_array()[0].as_object();
  std::vector<std::string> keys;
  for (auto& [k, v] : o) keys.push_back(k);
  // Comparing vectors checks the order as well as the names. revokedAt and revokeReason appear
  // here for a device that is not revoked, unlike in the stored row, so the desktop sees the same
  // keys each time.
  EXPECT_EQ(keys, (std::vector<std::string>{"deviceId", "name", "platform", "appVersion",
                                            "createdAt", "lastSeenAt", "lastAddr", "revokedAt",
                                            "revokeReason"}));
  auto [topic, payload] = forward_pair_notice(*s, PairNotice{PairNotice::Kind::Revoked, {}, {}, {}, {}, {}, "d"});
  EXPECT_EQ(topic, "pair:notice");
  // The empty members of the notice are left out of the payload; they are not sent as null.
  EXPECT_EQ(json::to_compact_string(payload), R"({"kind":"revoked","deviceId":"d"})");
}
