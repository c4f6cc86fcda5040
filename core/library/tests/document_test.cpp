// library.json as text: which texts are library documents, how track
// records read and write, and that the stored form is byte for byte what
// JSON.stringify(value, null, 1) writes (node is the reference).

#include <gtest/gtest.h>

#include <cstdio>

#include "library_support.hpp"
#include "vorel/library/document.hpp"

namespace vorel::library {
namespace {

using testing::read_file;
using testing::write_file;

// Returns the text as node parses it and writes it again with an indent of one. The text travels
// through a file, so quotes and control characters in it never meet the shell.
// process.stdout.write adds no newline, which keeps the result comparable byte for byte.
std::string node_restringify(const std::string& text) {
  vorel::test_support::TempDir dir("vorel-node");
  write_file(dir / "in.json", text);
  const std::string cmd =
      "node -e \"const fs=require('fs');process.stdout.write(JSON.stringify(JSON.parse("
      "fs.readFileSync(process.argv[1],'utf8')),null,1))\" '" +
      (dir / "in.json").string() + "' > '" + (dir / "out.json").string() + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return read_file(dir / "out.json");
}

// The parse result has two layers: an error means that an entry could not be read, an empty
// optional that the text is no library document. Either one fails the test here, and the empty
// document returned then lets the test go on without touching a missing value.
TrackLibraryDocument must_parse(std::string_view text) {
  auto r = parse_library_document(text);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
  EXPECT_TRUE(r && r->has_value());
  return r && *r ? std::move(**r) : TrackLibraryDocument{};
}

// A readable track without optional members; tests put it beside other entries to show that those
// alone decide the outcome.
constexpr std::string_view kMinimalTrack =
    R"({"id":"t1","createdAt":1,"updatedAt":2,"name":"n","prompt":"p","filePath":"f","format":"wav","rating":0,"tags":[]})";

// These texts give a success holding an empty optional, not an error. They cover wrong or missing
// version and tracks members, JSON that breaks off, and a leading byte order mark; a single byte
// that is not UTF-8 is enough, even inside a member nobody reads.
TEST(LibraryDocument, TextsThatAreNoLibraryDocumentAreSetAside) {
  const std::string cases[] = {"[]",
                               "{\"version\":2,\"tracks\":[]}",
                               "{\"version\":\"1\",\"tracks\":[]}",
                               "{\"tracks\":[]}",
                               "{\"version\":1}",
                               "{\"version\":1,\"tracks\":{}}",
                               "{\"version\":1,\"tracks\":[",
                               "not json",
                               std::string("{\"version\":1,\"tracks\":[],\"x\":\"\xff\"}"),
                               "\xEF\xBB\xBF{\"version\":1,\"tracks\":[]}"};
  for (const std::string& text : cases) {
    auto r = parse_library_document(text);
    ASSERT_TRUE(r.has_value()) << text;
    EXPECT_FALSE(r->has_value()) << text;
  }
  // 1.0 and 1e0 are the number 1.
  EXPECT_TRUE(must_parse(R"({"version":1e0,"tracks":[]})").tracks.empty());
}

// Here the document itself has the right shape but one entry in a list does not, which is an error
// and not an empty optional.
TEST(LibraryDocument, UnreadableEntriesAreRefusedWithTheirKind) {
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {R"({"version":1,"tracks":[{"createdAt":1,"updatedAt":2,"name":"n","prompt":"p","filePath":"f","format":"wav","rating":0,"tags":[]}]})",
       "library document has an unsupported shape: track: missing field `id` at line 1 column 104"},
      {R"({"version":1,"tracks":[)" + std::string(kMinimalTrack) + ",3]}",
       "library document has an unsupported shape: track: invalid type: integer `3`, expected "
       "struct TrackRecord at line 1 column 1"},
      {R"({"version":1,"tracks":[3],"prompts":[{"id":"a"}]})",
       "library document has an unsupported shape: prompt: missing field `text` at line 1 column "
       "10"},
  };
  // The column counts within the entry's own text, not the document: the first track is 104
  // characters long and its missing id is noticed at the closing brace. In the last case the track
  // 3 is bad as well, yet the prompt is reported, so prompts are read before tracks.
  for (const Case& c : cases) {
    auto r = parse_library_document(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().text(), c.message);
  }
}

// Reads one untidy record and compares the whole written form, to pin down what is kept,
// normalised or dropped.
TEST(LibraryDocument, TrackRecordsKeepWhatTheyDoNotKnow) {
  auto doc = must_parse(
      R"({"version":1,"tracks":[{"zeta":{"b":1,"a":[1.50,{"y":0,"x":1}]},"tags":["x","x",""],"rating":3.0,)"
      R"("format":"wav","filePath":"f","prompt":"p","name":"one","name":"two","updatedAt":2,"createdAt":1.5e3,)"
      R"("id":"t","lyrics":null,"config":null,"folderId":"gone","Rating":7,"audio":5}],"extra":1})");
  ASSERT_EQ(doc.tracks.size(), 1u);
  const TrackRecord& t = doc.tracks[0];
  // Of two members with the same name the later one counts.
  EXPECT_EQ(t.name, "two");
  // Exponent form is accepted for a time: 1.5e3 is read as 1500 and written that way.
  EXPECT_EQ(t.created_at, 1500);
  EXPECT_FALSE(t.lyrics.has_value());
  EXPECT_FALSE(t.folder_id.has_value());  // names no folder
  // Known members come out in a fixed order whatever order they were read in, and unknown ones
  // follow in the order they came: zeta, then Rating, which differs from rating by case. Nested
  // members keep their order and repeated tags stay. Optionals read as null, the folderId without
  // a folder and the document's own "extra" are not written.
  EXPECT_EQ(library_document_to_json(doc),
            "{\n \"version\": 1,\n \"tracks\": [\n  {\n   \"id\": \"t\",\n   \"createdAt\": 1500,\n"
            "   \"updatedAt\": 2,\n   \"name\": \"two\",\n   \"prompt\": \"p\",\n   \"audio\": 5,\n"
            "   \"filePath\": \"f\",\n   \"format\": \"wav\",\n   \"rating\": 3,\n   \"tags\": [\n"
            "    \"x\",\n    \"x\",\n    \"\"\n   ],\n   \"zeta\": {\n    \"b\": 1,\n    \"a\": [\n"
            "     1.5,\n     {\n      \"y\": 0,\n      \"x\": 1\n     }\n    ]\n   },\n"
            "   \"Rating\": 7\n  }\n ],\n \"folders\": [],\n \"prompts\": []\n}");
}

TEST(LibraryDocument, RequiredMembersAndKinds) {
  // Ends with a comma, so each tail below supplies the last members and the closing brace. A null
  // is refused for tags, although it reads as absent for an optional such as lyrics.
  const std::string head =
      R"({"id":"t1","createdAt":1,"updatedAt":2,"name":"n","prompt":"p","filePath":"f","format":"wav",)";
  const std::pair<std::string, std::string> cases[] = {
      {R"("rating":0})", "missing field `tags`"},
      {R"("rating":0,"tags":null})", "invalid type: null, expected a sequence"},
      {R"("rating":0,"tags":[1]})", "invalid type: integer `1`, expected a string"},
      {R"("rating":"1","tags":[]})", "invalid type: string \"1\", expected f64"},
  };
  for (const auto& [tail, fault] : cases) {
    auto r = parse_library_document(R"({"version":1,"tracks":[)" + head + tail + "]}");
    ASSERT_FALSE(r.has_value()) << tail;
    // Looks for the fault inside the message, since other text stands around it.
    EXPECT_NE(r.error().text().find(fault), std::string::npos) << r.error().text();
  }
}

// All three lists are written even when empty, each as [] on one line, as JSON.stringify does with
// an indent.
TEST(LibraryDocument, EmptyLibraryText) {
  EXPECT_EQ(library_document_to_json(TrackLibraryDocument{}),
            "{\n \"version\": 1,\n \"tracks\": [],\n \"folders\": [],\n \"prompts\": []\n}");
}

// Gathers values that writers tend to format differently: very large and small numbers, -0,
// control characters, line separators and emoji. 9007199254740993 is 2^53 + 1, which no double
// holds; node reads it as 9007199254740992, so our writer must give that too.
TEST(LibraryDocument, StoredFormEqualsNodeIndentedForm) {
  const std::string text =
      R"({"version":1,"tracks":[)"
      R"({"x-first":{"deep":{"b":[1e21,1e-7,-0,5e-324,9007199254740993]},"a":null},"id":"a","createdAt":1700000000123,"updatedAt":1.7e12,)"
      R"("name":"\u001f\u2028\u2029 😀 é \"q\" \\ \n\t\b\f\r\u007f","prompt":"","lyrics":null,"requestedDurationSec":null,"durationSec":12.5,)"
      R"("audio":{"containerBytes":88244,"codec":"pcm","nested":{"z":1,"y":[]}},"filePath":"/t/a/audio.wav","format":"wav",)"
      R"("preset":null,"seed":-42,"config":{"thinking":true,"obj":{"k":{}},"n":0.1},"rating":-1,"tags":["a","😀"],)"
      R"("coverPath":"c","folderId":"f1","tail":[[],{}]},)" +
      std::string(kMinimalTrack) +
      R"(],"folders":[{"id":"f1","name":"Rock","createdAt":5,"sortOrder":0}],)"
      R"("prompts":[{"id":"p","text":"Lo-fi","firstUsedAt":1,"lastUsedAt":2,"useCount":2.5,"starred":true}]})";
  const std::string ours = library_document_to_json(must_parse(text));
  // Node gets our output, not the source text, because our writer also reorders members and drops
  // null optionals. Only the formatting is under comparison here.
  EXPECT_EQ(ours, node_restringify(ours));
  EXPECT_NE(ours.find("\"x-first\""), std::string::npos);
  EXPECT_EQ(ours.find("\"lyrics\""), std::string::npos);   // optionals stored as null are gone
  EXPECT_NE(ours.find("\"a\": null"), std::string::npos);  // a null kept in an extra member
  EXPECT_NE(ours.find("\\u001f"), std::string::npos);
  // Reading the stored form back gives the same text.
  EXPECT_EQ(library_document_to_json(must_parse(ours)), ours);
}

}  // namespace
}  // namespace vorel::library
