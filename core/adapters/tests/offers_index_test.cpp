/*
 * Covers the text-parsing side of adapter downloads, curated offers and the trainings index, plus
 * the index client's cache. The parser tests build one valid JSON text with small helpers and
 * append or swap a fragment, so each case differs from an accepted baseline in a known place.
 * Content-Length parsing is compared with a real Node process, which must be on the path. The
 * client test replaces HTTP, signature check and clock, then walks one client through fresh,
 * expired, badly signed and lost copies in that order.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <fstream>

#include "adapters_test_hooks.hpp"
#include "vorel/adapters/download.hpp"
#include "vorel/adapters/offers.hpp"
#include "vorel/adapters/trainings_index.hpp"
#include "vorel/json/json.hpp"
#include "vorel/runtime/block_on.hpp"
#include "vorel/runtime/runtime.hpp"
#include "vorel/test_support/temp_dir.hpp"

namespace vorel::adapters {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// The text travels in an environment variable, so quotes and spaces need no shell escaping. If
// node cannot be started the result is empty, and the comparison fails instead of passing by
// accident.
std::string node_parse_int(const std::string& text) {
  ::setenv("VOREL_CL", text.c_str(), 1);
  FILE* p = ::popen("node -e \"const v=parseInt(process.env.VOREL_CL,10);"
                    "process.stdout.write(Number.isNaN(v)?'none':String(v))\"",
                    "r");
  std::string out;
  // A longer answer arrives in several pieces, which the loop joins.
  char buf[128];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  if (p) ::pclose(p);
  return out;
}

TEST(Downloads, ContentLengthMatchesNodeParseInt) {
  // parseInt skips leading white space, including the no-break space, and stops at the first
  // character that does not fit. So "42abc" is 42, "12.5" is 12, "1e3" is 1, and "0x10" is 0
  // because the radix is fixed at ten. A sign with no digit after it gives no number. "-5" does
  // parse here; refusing negative lengths is left to the download.
  for (std::string s : {"42", " 42 ", "+42", "42abc", "-0", "0", "", "+", "-", "abc", "-5", "12.5",
                        "\u00a042\u2028", "99999999999999999999", "0x10", "1e3"}) {
    auto ours = parse_content_length(s);
    std::string want = node_parse_int(s);
    // Formats as JavaScript would, which matters for the twenty nines: as a double they print as
    // 100000000000000000000. "-0" prints as 0 on both sides.
    std::string got = ours ? json::js_number_to_string(*ours) : "none";
    EXPECT_EQ(got, want) << "[" << s << "]";
  }
}

TEST(Downloads, FileNamesAndProgress) {
  EXPECT_EQ(offer_file_name("a/b/model.safetensors/"), "model.safetensors");
  EXPECT_EQ(offer_file_name("x/y/adapter_config.json//"), "adapter_config.json");
  // A backslash is an ordinary character in a name, so nothing is cut off here.
  EXPECT_EQ(offer_file_name("x\\adapter_config.json"), "x\\adapter_config.json");
  EXPECT_EQ(offer_file_name("/"), "");
  // One third is reported as the whole number 33. A total of zero, on the next line, gives 0 and
  // no division by zero.
  EXPECT_EQ(style_download_progress("s", 1, 3).percent, 33.0);
  EXPECT_EQ(style_download_progress("s", 5, 0).percent, 0.0);
}

// Builds an offer that passes every check, then appends patch at the end of the object, so patch
// must begin with a comma. A patch usually repeats a key from the base, and the tests rely on the
// parser taking the last value.
std::string offer_text(const std::string& id, const std::string& patch, const std::string& lane = "community") {
  const std::string rev(40, 'a');
  // The revision inside the URL is the same 40 characters as sourceRevision below. An offer whose
  // URL names another revision is refused.
  const std::string file = R"({"path":"m.safetensors","url":"https://hf.test/o/resolve/)" + rev +
                           R"(/m.safetensors","bytes":5,"sha256":")" + std::string(64, 'b') + R"("})";
  std::string base = R"({"id":")" + id + R"(","name":"n","maker":"m","description":"d","tags":["t"],"format":"safetensors","bytes":5,"sourceUrl":"https://hf.test/o","sourceRevision":")" +
                     rev + R"(","claimedLicense":"l","terms":"t","claimedBaseModel":"b","compatibility":"unverified","rights":"unknown","requiresRiskAcknowledgement":true,"installable":true,"lane":")" +
                     lane + R"(","download":{"files":[)" + file + "]}";
  return base + patch + "}";
}

TEST(Offers, EntryChecks) {
  struct Case {
    std::string patch;
    std::string want;  // empty: accepted
  };
  // A note may be left out but may be neither empty nor null. The row with 6 bytes disagrees with
  // the single file of 5. The http row keeps the right host and is still reported as a host error,
  // so the scheme is part of that check. The row with 1.5 sets both the file size and the total,
  // so the sums agree and only the number type is left to object to.
  const std::vector<Case> cases = {
      {"", ""},
      {R"(,"defaultScale":5)", ""},
      {R"(,"defaultScale":0)", "default scale"},
      {R"(,"defaultScale":null)", "default scale"},
      {R"(,"trigger":"")", "notes"},
      {R"(,"trigger":null)", "notes"},
      {R"(,"availabilityNote":"")", "notes"},
      {R"(,"requiresRiskAcknowledgement":false)", "risk acknowledgement flag"},
      {R"(,"lane":"experimental")", "lane"},
      {R"(,"sourceRevision":")" + std::string(40, 'A') + "\"", "source revision"},
      {R"(,"sourceRevision":")" + std::string(39, 'a') + "\"", "source revision"},
      {R"(,"bytes":6)", "bytes must equal the sum of download file bytes"},
      {R"(,"download":{"files":[]})", "installable without files"},
      {R"(,"download":{"files":[{"path":"m","url":"http://hf.test/o/resolve/)" + std::string(40, 'a') +
           R"(/m","bytes":5,"sha256":")" + std::string(64, 'b') + "\"}]}",
       "download file url host"},
      {R"(,"download":{"files":[{"path":"m","url":"https://hf.test/o/resolve/)" + std::string(40, 'c') +
           R"(/m","bytes":5,"sha256":")" + std::string(64, 'b') + "\"}]}",
       "download file revision pin"},
      {R"(,"download":{"files":[{"path":"m","url":"https://hf.test/o/resolve/)" + std::string(40, 'a') +
           R"(/m","bytes":1.5,"sha256":")" + std::string(64, 'b') + R"("}]},"bytes":1.5)",
       "invalid type: floating point `1.5`, expected u64"},
  };
  for (const auto& c : cases) {
    auto r = parse_curated_offers("[" + offer_text("o", c.patch) + "]", "[]", "hf.test");
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.patch << " " << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.patch;
      // The message carries the offer's id, so a bad entry can be found in a long list.
      EXPECT_EQ(r.error().text(), "Malformed curated style offer o: " + c.want) << c.patch;
    }
  }
  // With no id to name, the message says so in its place and gives the missing field as the
  // reason.
  EXPECT_EQ(parse_curated_offers(R"([{"name":"x"}])", "[]", "hf.test").error().text(),
            "Malformed curated style offer (missing id): id");
  // Within one lane a repeated id is an error, unlike the same id in two lanes further down.
  EXPECT_EQ(parse_curated_offers("[" + offer_text("a", "") + "," + offer_text("a", "") + "]", "[]", "hf.test")
                .error()
                .text(),
            "Curated community offer data repeats an id");
  EXPECT_EQ(parse_curated_offers("{}", "[]", "hf.test").error().text(), "Curated community offer data is not an array");
  // The JSON parser's own wording follows the colon, so only the fixed beginning is compared.
  EXPECT_TRUE(parse_curated_offers("[", "[]", "hf.test").error().text().starts_with(
      "Curated community offer data is not valid JSON: "));
  EXPECT_TRUE(parse_curated_offers("[]", "[", "hf.test").error().text().starts_with(
      "Curated experimental offer data is not valid JSON: "));
  // The same id in both lanes: accepted, the community one is found.
  auto both = parse_curated_offers("[" + offer_text("a", "") + "]", "[" + offer_text("a", "", "experimental") + "]",
                                   "hf.test");
  ASSERT_TRUE(both);
  ASSERT_EQ(both->size(), 2u);
  auto found = find_installable_offer(*both, "a");
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)->offer.lane, contract::AdapterOfferLane::Community);
  // No files and a total of 0 are accepted once the offer is marked as not installable. The same
  // empty list was refused above for an installable one.
  auto off = parse_curated_offers(
      "[" + offer_text("z", R"(,"installable":false,"bytes":0,"download":{"files":[]})") + "]", "[]", "hf.test");
  ASSERT_TRUE(off);
  EXPECT_EQ(find_installable_offer(*off, "z").error().text(),
            "This community style is not available for in-app installation");
  // The offer still appears in the views although it cannot be installed.
  EXPECT_EQ(curated_offer_views(*off).size(), 1u);
}

// A complete entry with patch added after the last member. Its own bytes is -5 while its files add
// up to 5, and it still parses, so the parser does not tie these two together.
std::string index_entry(const std::string& patch) {
  return R"({"id":"tr-0123456789abcdef","name":"n","version":1,"categories":["groove","texture"],"tags":[],"bytes":-5,"sha256":")" +
         std::string(64, 'a') +
         R"(","files":[{"name":"adapter_config.json","bytes":2,"sha256":")" + std::string(64, 'b') +
         R"(","url":"https://store.test/trainings/c"},{"name":"adapter_model.safetensors","bytes":3,"sha256":")" +
         std::string(64, 'c') +
         R"(","url":"https://store.test/trainings/m"}],"previewUrl":null,"createdAt":"c","updatedAt":"u","downloadCount":1,"minAppVersion":null,"originHash":")" +
         std::string(64, 'd') + "\"" + patch + "}";
}

// The head can be swapped to test schema and generatedAt without touching the entries.
std::string index_doc(const std::string& entries, const std::string& head = R"("generatedAt":"g","schema":1)") {
  return "{" + head + R"(,"trainings":[)" + entries + "]}";
}

TEST(TrainingsIndex, Parsing) {
  // Sets the storage address that file URLs are checked against. It must run before the first
  // parse, or the entries above would not match it.
  testing::set_test_trainings_storage("https://store.test");
  auto ok = parse_trainings_index(index_doc(index_entry("")));
  ASSERT_TRUE(ok) << ok.error();
  auto file = select_adapter_file(ok->trainings[0]);
  ASSERT_TRUE(file);
  // The model file is second in the list, so it is not chosen by position.
  EXPECT_EQ(file->url, "https://store.test/trainings/m");
  const std::string invalid = "trainings index entries are invalid";
  const std::string schema = "trainings index has an unknown schema";
  std::string four_bmp;  // one character outside the BMP: 2 UTF-16 units
  // 24 characters of four bytes each: 96 bytes, but 48 UTF-16 units, which is exactly the tag
  // limit.
  for (int i = 0; i < 24; ++i) four_bmp += "\xF0\x9F\x98\x80";
  // Tags are measured in UTF-16 units: 48 letters or 24 of the characters above fit, while 49
  // letters or 25 characters (50 units) do not. Whole numbers written as 1.0 or 2.0 are accepted,
  // but the text "1" is not. A generatedAt of the wrong type counts as a schema error, and a bad
  // entry makes the whole index invalid.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {index_doc(index_entry(""), R"("generatedAt":"g","schema":1.0)"), ""},
      {index_doc(index_entry(""), R"("generatedAt":"g","schema":2)"), schema},
      {index_doc(index_entry(""), R"("generatedAt":5,"schema":1)"), schema},
      {index_doc(index_entry(""), R"("generatedAt":"g","schema":"1")"), schema},
      {index_doc(index_entry(R"(,"categories":["Groove"])")), invalid},
      {index_doc(index_entry(R"(,"files":[])")), invalid},
      {index_doc(index_entry(R"(,"tags":[")" + std::string(48, 'x') + "\"]")), ""},
      {index_doc(index_entry(R"(,"tags":[")" + std::string(49, 'x') + "\"]")), invalid},
      {index_doc(index_entry(R"(,"tags":[")" + four_bmp + "\"]")), ""},
      {index_doc(index_entry(R"(,"tags":[")" + four_bmp + "\xF0\x9F\x98\x80\"]")), invalid},
      {index_doc(index_entry(R"(,"version":0)")), invalid},
      {index_doc(index_entry(R"(,"version":2.0)")), ""},
  };
  for (const auto& [text, want] : cases) {
    auto r = parse_trainings_index(text);
    if (want.empty()) {
      EXPECT_TRUE(r) << text << " " << r.error();
    } else {
      ASSERT_FALSE(r) << text;
      EXPECT_EQ(r.error(), want);
    }
  }
  // A missing previewUrl (not null) rejects the index; another host does too.
  std::string no_preview = index_entry("");
  // 18 is the length of the removed member including its comma, so the text stays valid JSON.
  no_preview.replace(no_preview.find(R"("previewUrl":null,)"), 18, "");
  EXPECT_EQ(parse_trainings_index(index_doc(no_preview)).error(), invalid);
  std::string other_host = index_entry("");
  // Only the model's URL changes and the config file keeps the right host, so one foreign URL is
  // enough to refuse the index.
  other_host.replace(other_host.find("https://store.test/trainings/m"), 30, "https://evil.test/trainings/mm");
  EXPECT_EQ(parse_trainings_index(index_doc(other_host)).error(), invalid);
  // The 4 MiB boundary.
  std::string doc = index_doc("");
  // JSON allows trailing spaces, so the padding changes the size and nothing else. One space more,
  // and the size check answers.
  std::string at_limit = doc + std::string(4194304 - doc.size(), ' ');
  EXPECT_TRUE(parse_trainings_index(at_limit));
  EXPECT_EQ(parse_trainings_index(at_limit + " ").error(), "trainings index is oversized");
}

struct FakeIndexHttp final : TrainingsIndexHttp {
  std::map<std::string, std::expected<std::string, std::string>> answers;
  // Atomic because requests run on the runtime's executor while the test thread reads the count.
  std::atomic<int> calls{0};
  asio::awaitable<std::expected<std::string, std::string>> get_bytes(std::string url) override {
    // Counted before the lookup, so a request that ends in a 404 counts as well.
    ++calls;
    // Answers are keyed by the last part of the URL, so the tests need not know the path the
    // client builds.
    auto it = answers.find(url.substr(url.rfind('/') + 1));
    if (it == answers.end()) co_return std::unexpected(std::string("HTTP 404 for the trainings index"));
    co_return it->second;
  }
};

TEST(TrainingsIndex, FetchCachesAndFallsBack) {
  testing::set_test_trainings_storage("https://store.test");
  test_support::TempDir dir("vorel-index");
  runtime::Runtime rt;
  auto http = std::make_shared<FakeIndexHttp>();
  const std::string body = index_doc(index_entry(""));
  http->answers["index.json"] = body;
  // The verifier below accepts only "good", so the client has to strip the line break before it
  // checks.
  http->answers["index.json.sig"] = std::string("good\n");
  // Held by shared pointer because the client keeps the clock function. The test can then move
  // time forward after the client is built.
  auto now = std::make_shared<std::int64_t>(1000);
  auto client = new_trainings_index_client(
      dir.path(), "https://idx.test", "install", http,
      [](std::string_view, std::string_view sig) { return sig == "good"; }, [now] { return *now; });
  auto fetch = [&](bool force) { return *runtime::block_on(rt, fetch_trainings_index(rt, client, force)); };

  // Two calls at once send one pair.
  auto a = asio::co_spawn(rt.executor(), fetch_trainings_index(rt, client, false), asio::use_future);
  auto b = asio::co_spawn(rt.executor(), fetch_trainings_index(rt, client, false), asio::use_future);
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra && rb);
  // One request for the index and one for its signature. The second caller shares the result of
  // the first.
  EXPECT_EQ(http->calls.load(), 2);
  EXPECT_FALSE(ra->from_cache);
  EXPECT_TRUE(fs::exists(trainings_index_cache_dir(dir.path()) / "index.json.sig"));
  *now += 899999;
  // At 899999 after the first fetch the copy still counts as fresh and nothing is sent. One step
  // later, at 900000, it has expired and a new pair goes out.
  EXPECT_TRUE(fetch(false));
  EXPECT_EQ(http->calls.load(), 2);
  *now += 1;
  EXPECT_TRUE(fetch(false));
  EXPECT_EQ(http->calls.load(), 4);
  // A bad signature falls back to the verified copy on disk.
  http->answers["index.json.sig"] = std::string("bad");
  // The clock has not moved since the last fetch, so without force the fresh copy would answer and
  // the bad signature would go unnoticed.
  auto cached = fetch(true);
  ASSERT_TRUE(cached);
  EXPECT_TRUE(cached->from_cache);
  // Without a usable copy: unreachable, with the network failure as cause.
  fs::remove(trainings_index_cache_dir(dir.path()) / "index.json");
  // The signature file is still there, but it is of no use without the index it belongs to.
  auto gone = fetch(true);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "the community trainings index is unreachable");
  // The text names the outcome for the user, while cause keeps the reason the network attempt
  // failed and not the missing cache file.
  EXPECT_EQ(gone.error().cause, "trainings index signature verification failed");
}

}  // namespace
}  // namespace vorel::adapters
