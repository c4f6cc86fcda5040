// Library ids, default titles, folder rules and the view conversions: pure
// functions, checked against their tables and, for text rules, against node.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <random>

#include "vorel/test_support/temp_dir.hpp"

#include "vorel/json/json.hpp"
#include "vorel/json/ordered_json.hpp"
#include "vorel/library/folders.hpp"
#include "vorel/library/ids.hpp"
#include "vorel/library/store.hpp"
#include "vorel/library/views.hpp"

namespace vorel::library {
namespace {

// Calls the library's pure functions with literal inputs and compares whole results, down to error
// texts and compact JSON. The folder tests build up state as they go: a list made by one call is
// renamed, reordered or emptied by the next, so their lines cannot be reordered freely. The view
// tests refill one record and convert it again after each change. One test leaves the process: it
// writes ids to a temporary file and lets a node script judge them, so it needs node and the
// source folder.
TEST(LibraryIds, TimePartAndRandomPart) {
  const std::string zeros(16, '\0');
  // Ten characters of five bits hold the time modulo 2^50. 1234.7 is cut to 1234 = 1*1024 + 6*32 +
  // 18, and digit 18 is j because i is skipped, giving 16j. -1 wraps to all ones, 2^50 + 5 leaves
  // 5, and NaN and infinity count as 0.
  struct Case {
    double t;
    std::string time_part;
  } cases[] = {
      {0, "0000000000"},       {1700000000000.0, "01hf7yat00"},        {1234.7, "000000016j"},
      {-1, "zzzzzzzzzz"},      {1125899906842624.0 + 5, "0000000005"}, {std::nan(""), "0000000000"},
      {INFINITY, "0000000000"}};
  for (const Case& c : cases) {
    EXPECT_EQ(new_library_id(c.t, zeros).substr(0, 10), c.time_part) << c.t;
  }
  std::string seq;
  for (int i = 0; i < 16; ++i) seq.push_back(static_cast<char>(i));
  EXPECT_EQ(new_library_id(0, seq).substr(10), "0123456789abcdef");
  // Only the low five bits of a random byte choose its character: 0x20 and 0x40 give 0, while 0xff
  // and 0x1f both give 31, the z.
  EXPECT_EQ(new_library_id(0, std::string("\x20\xff\x1f\x40", 4)).substr(10, 4), "0zz0");
  // Three bytes fill characters 10 to 12; the missing thirteen are padded with 0, so the id keeps
  // its 26 characters.
  EXPECT_EQ(new_library_id(0, "abc").substr(13), std::string(13, '0'));
  EXPECT_TRUE(is_valid_library_id(new_library_id(system_now_ms(), library_random_bytes(16))));
}

TEST(LibraryIds, TimePartAgreesWithNpmUlid) {
  vorel::test_support::TempDir dir("vorel-ulid");
  std::ofstream out(dir / "ids.txt");
  // The fixed seed repeats the same 500 times in every run; the random parts still differ.
  std::mt19937_64 gen(7);
  for (int i = 0; i < 500; ++i) {
    const double t = static_cast<double>(gen() >> 16);  // below 2^48
    out << static_cast<std::uint64_t>(t) << ' ' << new_library_id(t, library_random_bytes(16))
        << '\n';
  }
  // Flushes the file before node opens it; otherwise the script could read a shortened list.
  out.close();
  const std::string script = std::string(VOREL_SOURCE_DIR) + "/testing/library/ulid_check.js";
  const std::string cmd = "node '" + script + "' '" + (dir / "ids.txt").string() + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

TEST(LibraryIds, Validity) {
  const std::string good = "01hf7yat000123456789abcdef";
  EXPECT_TRUE(is_valid_library_id(good));
  // In turn: 25 characters, 27 characters, upper case, then the four letters the alphabet leaves
  // out (i, l, o, u).
  for (const std::string& bad :
       std::vector<std::string>{good.substr(1), good + "0", "01HF7yat000123456789abcdef",
                                "01hf7yat000123456789abcdei", "01hf7yat000123456789abcdel",
                                "01hf7yat000123456789abcdeo", "01hf7yat000123456789abcdeu"}) {
    EXPECT_FALSE(is_valid_library_id(bad)) << bad;
  }
}

TEST(LibraryErrors, DisplayAndCodes) {
  EXPECT_EQ(unknown_track_error("").text(), "unknown track ");
  const auto denied = storage::io_error_from_errno(EACCES);
  const LibraryError storage_error = storage_unavailable_error(denied);
  EXPECT_EQ(storage_error.text(), "track storage is unavailable");
  // The wrapper hides the errno it was made from: the name is lost here, while from_io below keeps
  // EACCES.
  EXPECT_EQ(io_error_code_name(storage_error), "unknown");
  EXPECT_EQ(caused_error("track could not be deleted safely", storage_error).text(),
            "track could not be deleted safely");
  EXPECT_EQ(io_error_code_name(LibraryError::from_io(denied)), "EACCES");
  EXPECT_EQ(LibraryError::from_io(denied).text(), denied.text());
  // A real errno without an entry in the name table also reads as unknown.
  EXPECT_EQ(errno_name(storage::io_error_from_errno(EPIPE)), "unknown");
  EXPECT_EQ(LibraryError::unsupported("track: x").text(),
            "library document has an unsupported shape: track: x");
}

TEST(DefaultTrackTitle, Rules) {
  const std::string a47(47, 'a');
  EXPECT_EQ(default_track_title("  first line  \nsecond", std::nullopt), "first line");
  EXPECT_EQ(default_track_title(" \t", std::nullopt), "Untitled");
  EXPECT_EQ(default_track_title("", 3), "Untitled \u2014 3");
  EXPECT_EQ(default_track_title(std::string(48, 'b'), std::nullopt), std::string(48, 'b'));
  // 49 units are over the limit of 48, so 47 are kept to leave room for the ellipsis. The 47th is
  // a space, which is trimmed, and 46 letters remain.
  EXPECT_EQ(default_track_title(std::string(46, 'c') + " xx", std::nullopt),
            std::string(46, 'c') + "\u2026");
  // 24 astral characters are 48 units: kept; 25 are cut on a character edge.
  std::string astral;
  for (int i = 0; i < 25; ++i) astral += "\U0001F600";
  EXPECT_EQ(default_track_title(astral.substr(0, 24 * 4), std::nullopt), astral.substr(0, 24 * 4));
  // 47 units would end in the middle of the 24th character, so the cut falls back to 23 whole
  // ones.
  EXPECT_EQ(default_track_title(astral, std::nullopt), astral.substr(0, 23 * 4) + "\u2026");
  EXPECT_EQ(default_track_title("\xEF\xBB\xBF\xE3\x80\x80song\xE3\x80\x80", 1.5),
            "song \u2014 1.5");
}

// Takes the sort order before the creation time, the reverse of the record's own field order, so
// that most calls can leave the time out.
FolderRecord folder(std::string id, std::string name, double sort, double created = 0,
                    std::optional<std::string> parent = std::nullopt) {
  return FolderRecord{std::move(id), std::move(name), created, sort, std::move(parent)};
}

TEST(Folders, NameRules) {
  // The limit counts UTF-16 units: 40 of these characters are exactly 80 units, 41 are 82.
  std::string astral40, astral41;
  for (int i = 0; i < 40; ++i) astral40 += "\U0001F600";
  astral41 = astral40 + "\U0001F600";
  EXPECT_TRUE(check_folder_name(astral40));
  EXPECT_EQ(check_folder_name(astral41).error().text(),
            "folder name must be 80 characters or fewer");
  EXPECT_EQ(check_folder_name(" \t").error().text(), "folder name is required");
  EXPECT_EQ(check_new_folder_name("  ALL Tracks ").error().text(),
            "\"ALL Tracks\" is reserved by the Library");
  // Inner spaces are not collapsed, so two spaces make a different name from the reserved one.
  EXPECT_TRUE(check_new_folder_name("all  tracks"));
  std::vector<FolderRecord> folders;
  ASSERT_TRUE(create_folder(folders, "  Rock  ", "f1", 10));
  EXPECT_EQ(folders[0].name, "Rock");
  // Names clash regardless of case, and the message quotes the spelling asked for, not the stored
  // one.
  EXPECT_EQ(create_folder(folders, "ROCK", "f2", 11).error().text(),
            "a folder named \"ROCK\" already exists");
  // Final sigma: the same name once lower-cased.
  ASSERT_TRUE(create_folder(folders, "ΟΔΟΣ", "f3", 12));
  EXPECT_FALSE(create_folder(folders, "οδος", "f4", 13));
  // A folder does not clash with itself, so a change of case alone is allowed and reported as a
  // change.
  auto renamed = rename_folder(folders, "f1", "rock");
  ASSERT_TRUE(renamed);
  EXPECT_TRUE(renamed->second);
  // After trimming, this is the name already stored: success, but with false for no change.
  EXPECT_FALSE(rename_folder(folders, "f1", " rock ")->second);
  EXPECT_EQ(rename_folder(folders, "zz", "x").error().text(), "unknown folder zz");
}

TEST(Folders, OrderCreateRemoveAndFiling) {
  std::vector<FolderRecord> folders;
  ASSERT_EQ(create_folder(folders, "a", "f0", 1)->sort_order, 0);
  ASSERT_EQ(create_folder(folders, "b", "f1", 2)->sort_order, 1);
  std::vector<TrackRecord> tracks(2);
  tracks[0].folder_id = "f0";
  ASSERT_TRUE(remove_folder(folders, tracks, "f0", 99));
  EXPECT_FALSE(tracks[0].folder_id.has_value());
  EXPECT_EQ(tracks[0].updated_at, 99);
  // The next order is the highest in use plus one, not the folder count: f1 still holds 1, so c
  // gets 2.
  EXPECT_EQ(create_folder(folders, "c", "f2", 3)->sort_order, 2);

  // Nothing fits above the maximum, so the list is first renumbered in its sorted order: y (4)
  // becomes 0, x becomes 1, and the new folder takes 2.
  std::vector<FolderRecord> full{folder("x", "x", kMaxSortOrder), folder("y", "y", 4)};
  EXPECT_EQ(create_folder(full, "z", "z", 1)->sort_order, 2);
  EXPECT_EQ(full[0].sort_order, 1);
  EXPECT_EQ(full[1].sort_order, 0);

  // With equal sort orders the names decide without regard to case; by bytes, C would come before
  // b.
  EXPECT_LT(folder_order(folder("1", "b", 0), folder("2", "C", 0)), 0);
  EXPECT_LT(folder_order(folder("1", "B", 0, 1), folder("2", "b", 0, 2)), 0);

  TrackRecord t;
  EXPECT_FALSE(*file_track_into_folder(folders, t, std::nullopt, 5));
  EXPECT_EQ(file_track_into_folder(folders, t, "nope", 5).error().text(), "unknown folder nope");
  EXPECT_TRUE(*file_track_into_folder(folders, t, "f1", 5));
  // Filing into the same folder again is no change, so the time stays 5 and not 6.
  EXPECT_FALSE(*file_track_into_folder(folders, t, "f1", 6));
  EXPECT_EQ(t.updated_at, 5);
  EXPECT_TRUE(*file_track_into_folder(folders, t, "", 7));
  EXPECT_FALSE(t.folder_id.has_value());
}

TEST(Folders, TolerantReader) {
  auto stored = json::parse(R"([
    {"id":"a","name":"A","createdAt":1,"sortOrder":5,"parentId":"b"},
    {"id":"b","name":"B","createdAt":1,"sortOrder":2,"parentId":"a"},
    {"id":"c","name":"C","createdAt":1,"sortOrder":1.5},
    {"id":"d","name":"D","createdAt":1,"sortOrder":-1},
    {"id":"e","name":"E","sortOrder":1},
    {"id":" ","name":"E","createdAt":1,"sortOrder":1},
    {"id":"a","name":"dup","createdAt":1,"sortOrder":1},
    {"id":"f","name":"  ","createdAt":1,"sortOrder":1},
    {"id":" g ","name":"G","createdAt":1,"sortOrder":0,"parentId":"  "},
    {"id":"h","name":"H","createdAt":1,"sortOrder":9,"parentId":"h"},
    3, {}
  ])");
  ASSERT_TRUE(stored);
  // Only a, b, g and h survive. A fractional or negative order, a missing time, a blank id or
  // name, a repeated id and entries without the needed fields are each dropped without failing the
  // rest. The id of g is trimmed and its blank parent counts as none.
  auto folders = read_folder_records(&*stored);
  ASSERT_EQ(folders.size(), 4u);
  EXPECT_EQ(folders[0].id, "g");
  EXPECT_FALSE(folders[0].parent_id);
  EXPECT_EQ(folders[1].id, "b");
  EXPECT_EQ(folders[1].parent_id, "a");
  EXPECT_EQ(folders[2].id, "a");
  EXPECT_FALSE(folders[2].parent_id);  // the cycle is broken at its first folder
  EXPECT_EQ(folders[3].id, "h");
  EXPECT_FALSE(folders[3].parent_id);
  // The stored orders 0, 2, 5 and 9 are closed up to 0, 1, 2 and 3.
  for (std::size_t i = 0; i < folders.size(); ++i) EXPECT_EQ(folders[i].sort_order, double(i));
}

TEST(LibraryViews, ConversionsAndKeys) {
  TrackRecord r;
  r.id = "t";
  // Beyond the 64-bit range, so the view must stop at the largest integer instead of overflowing
  // in the cast.
  r.created_at = 1.5e20;
  r.rating = 3.7;
  r.tags = {};
  r.audio = json::Value(json::Object{{"containerBytes", 1.0}});  // not WavFacts: dropped
  r.config = json::Value(7.0);                                   // not an object: dropped
  r.extra.insert("loudnessLufs", json::Value(-14.0));
  // A level that is not a number is left out of the view, while the loudness beside it is kept.
  r.extra.insert("truePeakDbtp", json::Value("x"));
  r.duration_sec = 120.0;
  auto v = library_track_from_record(r);
  EXPECT_EQ(v.created_at, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(v.rating, 3);
  EXPECT_EQ(
      json::to_compact_string(serialize_library_track(v)),
      R"({"id":"t","name":"","prompt":"","createdAt":9223372036854775807,"rating":3,"format":"","tags":[],"durationSec":120,"loudnessLufs":-14})");
  // Ratings are cut toward zero and held to eight signed bits: 3.7 gave 3, and -300 stops at -128.
  r.rating = -300;
  EXPECT_EQ(library_track_from_record(r).rating, -128);
  // The last use 2.9 is cut to 2 and the negative count is raised to 0; the first use, 1, is not
  // shown.
  PromptRecord p{"p", "x", 1, 2.9, -2, true};
  EXPECT_EQ(json::to_compact_string(serialize_library_prompt(library_prompt_from_record(p))),
            R"({"id":"p","text":"x","lastUsedAt":2,"useCount":0,"starred":true})");
  // Settings that read as the settings record are shown in its own form;
  // settings that do not read are left out.
  auto stored = json::parse_ordered_json(R"({"zz":1,"steps":8.0,"bpm":120})");
  r.config = *stored;
  auto expected = contract::read_generate_config(*json::parse(R"({"zz":1,"steps":8,"bpm":120})"));
  ASSERT_TRUE(expected);
  EXPECT_EQ(json::to_compact_string(
                *serialize_library_track(library_track_from_record(r)).find("config")),
            json::to_compact_string(contract::write_generate_config(*expected)));
  r.config = *json::parse_ordered_json(R"({"bpm":"fast"})");
  EXPECT_FALSE(library_track_from_record(r).config.has_value());
  // Negative zero must be written as plain 0.
  FolderRecord f{"f", "F", 3, -0.0, std::string()};
  EXPECT_EQ(json::to_compact_string(serialize_library_folder(library_folder_from_record(f))),
            R"({"id":"f","name":"F","createdAt":3,"sortOrder":0})");
}

}  // namespace
}  // namespace vorel::library
