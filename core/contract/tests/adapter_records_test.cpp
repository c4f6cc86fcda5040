/*
 * Checks how adapter records are read from JSON and written back: installed library items,
 * downloadable offers, import details and download progress. Inputs are built by appending keys to
 * a shared fragment, parsed, and handed to a reader that yields a record or an error string. The
 * cases fix which loose forms are accepted, such as lists in place of objects, and which error is
 * reported first when several apply. Writing then has to give one plain form whatever form was
 * read.
 */
#include "vorel/contract/adapter_records.hpp"

#include <gtest/gtest.h>

#include "vorel/json/codec.hpp"
#include "vorel/json/json.hpp"

namespace vorel::contract {
namespace {

// Dereferences the parse result unchecked, so the text passed in must be well-formed JSON.
json::Value parse(std::string_view text) { return *json::parse(text); }

// Left without its closing brace so that each case can append its own keys and close the object.
// The negative importedAt shows that times are signed, and the file is given as a list read by
// position.
const std::string kItem =
    R"({"id":"peft-x","format":"peft","sha256":"s","bytes":3,"importedAt":-1,"files":[["n","h",1024]])";

TEST(AdapterRecords, LibraryItemReading) {
  // An error of "x" means the read must fail with whatever text; other non-empty errors must match
  // exactly.
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  // The origin may be null or a one-key map holding null or {}, but not a map holding 1, nor the
  // capitalised name. The acknowledgedAt of 9223372036854775808 is one above the largest signed
  // 64-bit value. For bytes, both 12.0 and -1 are refused: a whole number written with a fraction
  // does not count as an integer.
  const std::vector<Case> cases = {
      {kItem + R"(,"displayName":"d","acknowledgedAt":2,"note":1})", ""},
      {kItem + R"(,"displayName":"d","acknowledgedAt":2,"origin":null})", ""},
      {kItem + R"(,"displayName":"d","acknowledgedAt":2,"origin":{"yours":null}})", ""},
      {kItem + R"(,"displayName":"d","acknowledgedAt":2,"origin":{"yours":{}}})", ""},
      {kItem + R"(,"displayName":"d","acknowledgedAt":2,"origin":{"yours":1}})", "x"},
      {kItem + R"(,"displayName":"d","acknowledgedAt":2,"origin":"Yours"})", "x"},
      {kItem + R"(,"displayName":"d"})", "missing field `acknowledgedAt`"},
      {kItem + R"(,"acknowledgedAt":2})", "missing field `displayName`"},
      {kItem + R"(,"displayName":"d","acknowledgedAt":9223372036854775808})", "x"},
      {R"({"format":"peft"})", "missing field `id`"},
      {R"({"id":"a","format":{"peft":{}},"sha256":"s","bytes":3,"importedAt":1,"files":[],"displayName":"d","acknowledgedAt":2})", "x"},
      {R"({"id":"a","format":"peft","sha256":"s","bytes":12.0,"importedAt":1,"files":[],"displayName":"d","acknowledgedAt":2})", "x"},
      {R"({"id":"a","format":"peft","sha256":"s","bytes":-1,"importedAt":1,"files":[],"displayName":"d","acknowledgedAt":2})", "x"},
      {R"({"id":"a","format":"peft","sha256":"s","bytes":1,"importedAt":1,"files":[["n","h"]],"displayName":"d","acknowledgedAt":2})",
       "invalid length 2, expected struct ImportedAdapterFile with 3 elements"},
  };
  for (const auto& c : cases) {
    auto r = read_imported_adapter_record(parse(c.text));
    if (c.error.empty()) {
      // The streamed message is evaluated just when the check fails, so error() is not called on a
      // result that holds a record.
      EXPECT_TRUE(r) << c.text << " " << r.error();
    } else {
      // Must be an ASSERT: error() below may be called only if the read failed.
      ASSERT_FALSE(r) << c.text;
      if (c.error != "x") {
        EXPECT_EQ(r.error(), c.error);
      }
    }
  }
  // The file read by position from ["n","h",1024] is written back with named keys, and the origin
  // key disappears once it is reset.
  auto r = read_imported_adapter_record(parse(kItem + R"(,"displayName":"d","acknowledgedAt":2,"origin":{"yours":{}}})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->details.origin, AdapterOrigin::Yours);
  EXPECT_EQ(r->files[0].bytes, 1024u);
  // Written with 8 keys when no provenance is set.
  r->details.origin.reset();
  EXPECT_EQ(json::to_compact_string(imported_adapter_record_to_value(*r)),
            R"({"id":"peft-x","format":"peft","sha256":"s","bytes":3,"importedAt":-1,"files":[{"name":"n","sha256":"h","bytes":1024}],"displayName":"d","acknowledgedAt":2})");
}

TEST(AdapterRecords, OfferReadingAndWriting) {
  // Has no braces, so each case can add its download and wrap the whole. The format uses the map
  // form {"peft":{}}, which the library item reader above refuses but the offer reader takes.
  const std::string base =
      R"("id":"o","name":"n","maker":"m","description":"d","tags":[],"format":{"peft":{}},"bytes":1,"sourceUrl":"u","sourceRevision":"r","claimedLicense":"l","terms":"t","claimedBaseModel":"b","compatibility":"unverified","rights":"unknown","requiresRiskAcknowledgement":true,"installable":true,"lane":"community")";
  // The nested lists stand for records read by position: the outer one is the download, the next
  // its files, and the inner one a single file. The unknown notes key is ignored.
  auto ok = read_downloadable_offer(parse("{" + base + R"(,"download":[[["p","u",1,"h"]]],"defaultScale":1,"notes":1})"));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->offer.format, ImportedAdapterFormat::Peft);
  EXPECT_EQ(ok->offer.default_scale, 1.0);
  EXPECT_EQ(ok->download.files.size(), 1u);
  // The offer is written without its download, and the format read as a map comes out as the plain
  // string "peft".
  EXPECT_EQ(json::to_compact_string(json::to_value(ok->offer)),
            R"({"id":"o","name":"n","maker":"m","description":"d","tags":[],"format":"peft","bytes":1,"sourceUrl":"u","sourceRevision":"r","claimedLicense":"l","terms":"t","claimedBaseModel":"b","compatibility":"unverified","rights":"unknown","requiresRiskAcknowledgement":true,"installable":true,"defaultScale":1,"lane":"community"})");
  EXPECT_EQ(read_downloadable_offer(parse("{" + base + "}")).error(), "missing field `download`");
  EXPECT_EQ(read_downloadable_offer(parse("{" + base + R"(,"download":{}})")).error(), "missing field `files`");
  EXPECT_FALSE(read_downloadable_offer(parse("{" + base + R"(,"download":[]})")));
  // A bad download is reported before a bad set-aside value.
  auto both = read_downloadable_offer(parse(R"({"rights":"open","download":{"files":[{"path":"p"}]}})"));
  EXPECT_EQ(both.error(), "missing field `url`");
  // With a valid download the reader gets as far as the rights value, and reports its unknown name
  // although id and other fields are missing too.
  auto rights = read_downloadable_offer(parse(R"({"rights":"open","download":{"files":[]}})"));
  EXPECT_NE(rights.error().find("`commercial-claim`, `research-only`, `unknown`"), std::string::npos);
  EXPECT_FALSE(read_downloadable_offer(parse("[1]")));
}

TEST(AdapterRecords, ImportDetailsAndViews) {
  EXPECT_EQ(read_adapter_import_details(parse("{}")).error(), "missing field `displayName`");
  // The list form may stop early: ["n"] supplies the display name and leaves the rest unset, while
  // [] lacks that required first element.
  EXPECT_TRUE(read_adapter_import_details(parse(R"(["n"])")));
  EXPECT_FALSE(read_adapter_import_details(parse("[]")));
  EXPECT_FALSE(read_adapter_import_details(parse(R"({"displayName":"n","trainingVersion":3.0})")));
  StylesDownloadProgress p{"tr", 1, 2, 50};
  EXPECT_EQ(json::to_compact_json(p), R"({"id":"tr","received":1,"total":2,"percent":50})");
}

}  // namespace
}  // namespace vorel::contract
