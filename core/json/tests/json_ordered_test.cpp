/*
 * Checks the ordered JSON functions, where numbers are held as doubles and printed the way
 * JavaScript prints them, while members keep their places. The first tests parse, edit and print
 * plain documents. The next takes records through such documents in both directions, using the two
 * record types declared here. The last merges a record's members into an existing object without
 * disturbing members that the record does not own.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <optional>
#include <string>

#include "vorel/json/ordered_record.hpp"
#include "vorel/json/record.hpp"

namespace ordrecs {

struct Audio {
  std::uint32_t channels = 0;
  double duration_sec = 0;
  std::optional<std::string> note;
};
constexpr auto json_record(std::type_identity<Audio>) {
  using namespace vorel::json;
  return record<Audio>("Audio", field("channels", &Audio::channels),
                       field("durationSec", &Audio::duration_sec), field("note", &Audio::note));
}

// Has two free-form parts: config holds a value of any shape, and extra collects the members that
// match no declared field.
struct Track {
  std::string id;
  double created_at = 0;
  std::optional<vorel::json::Value> config;
  vorel::json::Object extra;
};
constexpr auto json_record(std::type_identity<Track>) {
  using namespace vorel::json;
  // kOrderedJson on the free parts turns whole doubles into integers on decoding, so steps prints
  // as 8 later, while the plain double createdAt prints with ".0".
  return record<Track>("Track", field("id", &Track::id), field("createdAt", &Track::created_at),
                       field("config", &Track::config, kOrderedJson))
      .keep_unknown_keys(&Track::extra, kOrderedJson);
}

}  // namespace ordrecs

namespace vorel::json {
namespace {

TEST(OrderedJson, ReadAndWriteBack) {
  // For a repeated key the last value wins but the first position stays: b becomes 3 and still
  // comes before a.
  auto v = parse_ordered_json(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(v);
  EXPECT_EQ(ordered_json_to_text(*v, false, 0), R"({"b":3,"a":2})");
  EXPECT_EQ(ordered_json_get(*v, "b")->kind(), Kind::F64);

  // 9007199254740993 is 2^53 + 1, which no double holds, so it becomes its even neighbour. -0
  // prints as 0, yet the stored value keeps its sign.
  auto big = parse_ordered_json("[9007199254740993, -0, 1.50, 100, 1e21, 1e-7]");
  ASSERT_TRUE(big);
  EXPECT_EQ(ordered_json_to_text(*big, false, 0), "[9007199254740992,0,1.5,100,1e+21,1e-7]");
  EXPECT_TRUE(std::signbit(big->as_array()[1].as_f64()));

  EXPECT_EQ(parse_ordered_json("1e400").error().text(), "number out of range at line 1 column 5");
  // A leading byte order mark is not skipped; it fails as an unexpected character.
  EXPECT_EQ(parse_ordered_json("\xEF\xBB\xBF[]").error().message, "expected value");
  EXPECT_EQ(parse_ordered_json("[1]x").error().message, "trailing characters");
  EXPECT_TRUE(parse_ordered_json("[1]  \n"));
  // The nesting limit lies between these two cases: 127 open arrays are read, 128 are refused.
  EXPECT_TRUE(parse_ordered_json(std::string(127, '[') + std::string(127, ']')));
  EXPECT_EQ(parse_ordered_json(std::string(128, '[') + std::string(128, ']')).error().message,
            "recursion limit exceeded");
}

TEST(OrderedJson, IndentedFormAndLookups) {
  Object doc;
  ordered_object_insert(doc, "version", Value::from_f64(1));
  ordered_object_insert(doc, "tracks", Array{});
  EXPECT_EQ(ordered_json_to_text(Value(doc), true, 1), "{\n \"version\": 1,\n \"tracks\": []\n}");
  // Inserting an existing key replaces its value in place, so version stays first.
  ordered_object_insert(doc, "version", Value::from_f64(2));
  ordered_object_insert(doc, "z", "\x1F\x7F\xC3\xA9");
  // Of these characters only the control character 0x1F is escaped; 0x7F and the two bytes of é
  // pass through raw.
  EXPECT_EQ(ordered_json_to_text(Value(doc), false, 0),
            "{\"version\":2,\"tracks\":[],\"z\":\"\\u001f\x7F\xC3\xA9\"}");
  EXPECT_EQ(ordered_object_get(doc, "tracks")->kind(), Kind::Array);
  // Looking up a key in something that is not an object gives null instead of failing.
  EXPECT_EQ(ordered_json_get(Value(Array{}), "x"), nullptr);
  EXPECT_EQ(ordered_json_get(Value("s"), "x"), nullptr);
  EXPECT_EQ(ordered_json_to_text(Value::from_f64(std::nan("")), true, 1), "null");
}

TEST(OrderedJson, RecordsThroughDocumentValues) {
  auto v = parse_ordered_json(
      R"({"id":"t1","createdAt":1700000000000,"config":{"steps":8,"cfg":2.5},"x":{"n":3}})");
  ASSERT_TRUE(v);
  auto t = decode_record_from_ordered_json<ordrecs::Track>(*v);
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(t->created_at, 1700000000000.0);
  // Foreign members and free values come back with whole numbers as integers.
  EXPECT_EQ(
      to_compact_json(*t),
      R"({"id":"t1","createdAt":1700000000000.0,"config":{"steps":8,"cfg":2.5},"x":{"n":3}})");
  // Encoding makes the numbers doubles again, so the printed text equals that of the first
  // document.
  auto back = encode_record_as_ordered_json(*t);
  ASSERT_TRUE(back);
  EXPECT_EQ(ordered_json_to_text(*back, false, 0), ordered_json_to_text(*v, false, 0));

  auto bad = parse_ordered_json(R"({"channels":2.5,"durationSec":1})");
  // The message carries a position although the input is a value: column 15 is the last character
  // of 2.5.
  auto e = decode_record_from_ordered_json<ordrecs::Audio>(*bad);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(),
            "invalid type: floating point `2.5`, expected u32 at line 1 column 15");

  ordrecs::Audio a{2, 3.0, std::nullopt};
  auto av = encode_record_as_ordered_json(a);
  ASSERT_TRUE(av);
  // The whole number 3.0 stays a double and prints as 3, and the empty note is left out.
  EXPECT_EQ(av->as_object().members()[1].value.kind(), Kind::F64);
  EXPECT_EQ(ordered_json_to_text(*av, false, 0), R"({"channels":2,"durationSec":3})");
}

TEST(OrderedRecord, MergeKeepsForeignMembersInPlace) {
  static constexpr std::array<std::string_view, 3> kOwned = {"id", "trackId", "lastError"};
  Object base{{"note", "keep"}, {"id", "old"}, {"lastError", "x"}, {"stems", Array{1}}};
  Object record{{"id", "new"}, {"trackId", "t"}};
  // Owned members follow the record: id is replaced in place, lastError goes because the record
  // lacks it, and trackId is appended. The foreign note and stems stay as they were.
  ASSERT_TRUE(merge_owned_members(base, Value(record), kOwned));
  EXPECT_EQ(to_compact_string(Value(base)),
            R"({"note":"keep","id":"new","stems":[1],"trackId":"t"})");
  auto fail = merge_owned_members(base, Value(Array{}), kOwned);
  ASSERT_FALSE(fail);
  EXPECT_EQ(fail.error().text(), "Ordered<T>: T must serialize to a JSON object");
  EXPECT_EQ(fail.error().text().size(), 45u);

  // None of these members is in kOwned, yet all are added: the list decides what is removed from
  // the base, not what the record may bring.
  auto merged = ordered_record_to_value(Object{}, ordrecs::Audio{1, 2.5, "n"}, kOwned);
  ASSERT_TRUE(merged);
  EXPECT_EQ(to_compact_string(Value(*merged)), R"({"channels":1,"durationSec":2.5,"note":"n"})");
}

}  // namespace
}  // namespace vorel::json
