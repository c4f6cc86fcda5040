/*
 * Checks how training records are read from JSON and written back, down to key order and the exact
 * error texts. Most tests start from one minimal job, change a member of the parsed value or of
 * the resulting view, and then read or write it again. Together they fix which members may be
 * absent or null, which number forms are accepted, and why numbers must be made finite before a
 * job is written. The start input of a training is checked in the same way, as an object and as an
 * array.
 */
#include "vorel/contract/training_records.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "vorel/json/codec.hpp"
#include "vorel/json/json.hpp"

namespace vorel::contract {
namespace {

// Parses JSON that a test expects to be valid. ASSERT_TRUE cannot be used in a function that
// returns a value, so bad text is recorded as a failure and a default Value is returned for the
// test to go on with.
json::Value parse_training_text(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : json::Value();
}

// The key order and number forms matter, since the first test expects the written view to equal
// this text byte for byte. The category is repeated on purpose, and the null acknowledgement must
// be written back as null.
const char* kMinimalJob =
    R"({"id":"j1","name":"N","trainingId":"tr-0123456789abcdef","version":3,"categories":["texture","texture"],)"
    R"("folder":{"trackCount":2,"totalDurationSec":12.5},"consent":{"publicUploadAcknowledgedAt":null,"rightsAttestedAt":5},)"
    R"("stages":[{"name":"scan","status":"queued","percent":0}],"artifacts":[],"status":"running","createdAt":1,"updatedAt":2})";

TEST(TrainingRecords, ViewWritesTwelveKeysWhenNothingOptionalIsSet) {
  auto view = read_training_job_view(parse_training_text(kMinimalJob).as_object());
  ASSERT_TRUE(view.has_value()) << view.error();
  EXPECT_EQ(json::to_compact_json(*view), kMinimalJob);
  // Reading keeps the repeated category; the list is not reduced to distinct values.
  EXPECT_EQ(view->categories.size(), 2u);
}

TEST(TrainingRecords, ViewWithEverySetHasSeventeenKeysInOrder) {
  auto view = *read_training_job_view(parse_training_text(kMinimalJob).as_object());
  // Five optional members join the twelve of the minimal job, which makes the seventeen keys
  // expected below.
  view.visibility = AdapterVisibility::Private;
  view.server_status = "pending";
  view.error = "e";
  view.advanced = TrainingAdvancedSettings{};
  view.profiles = TrainingProfiles{};
  (*view.profiles)[TrainingCategory::Groove] = {"low", 8, std::nullopt, std::nullopt};
  (*view.profiles)[TrainingCategory::Texture] = {"high", 16.5, "adamw", "bf16"};
  json::Value v = json::to_value(view);
  std::vector<std::string> keys;
  for (const auto& m : v.as_object()) keys.push_back(m.key);
  std::vector<std::string> want(std::begin(kTrainingJobViewKeys), std::end(kTrainingJobViewKeys));
  EXPECT_EQ(keys, want);
  // Texture comes first although groove was inserted first and sorts first by name. Inside a
  // profile an unset optimizer or precision is written as null, unlike the optional members of the
  // view, which are left out.
  EXPECT_EQ(json::to_compact_json(*view.profiles),
            R"({"texture":{"tier":"high","rank":16.5,"optimizer":"adamw","precision":"bf16"},)"
            R"("groove":{"tier":"low","rank":8,"optimizer":null,"precision":null}})");
  // A profile stored without optimizer and precision reads back as it was.
  auto back = read_training_job_view(v.as_object());
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, view);
  // Absent keys read the same as the nulls written above: both leave the optionals unset.
  auto bare = json::from_json_text<TrainingResolvedProfile>(R"({"tier":"t","rank":4})");
  ASSERT_TRUE(bare.has_value());
  EXPECT_FALSE(bare->optimizer.has_value());
}

TEST(TrainingRecords, StageNumbersAndOptionalFields) {
  TrainingStageRecord s{TrainingStageName::TrainGroove, TrainingStageStatus::Active, 50.0, {}, {}, {}, {}};
  EXPECT_EQ(json::to_compact_json(s), R"({"name":"train-groove","status":"active","percent":50})");
  s.percent = 12.5;
  EXPECT_EQ(json::to_compact_json(s), R"({"name":"train-groove","status":"active","percent":12.5})");
  // A percent that is not a number is written as null, but the reader below refuses null there.
  // Such a record could be written and then not be read back.
  s.percent = std::nan("");
  EXPECT_EQ(json::to_compact_json(s), R"({"name":"train-groove","status":"active","percent":null})");
  EXPECT_FALSE(json::from_json_text<TrainingStageRecord>(
                   R"({"name":"scan","status":"done","percent":null})")
                   .has_value());
  // A record may also come as an array in field order. Five values are enough for the seven
  // fields: the null leaves started_at unset and the trailing ones may be missing.
  auto positional = json::from_json_text<TrainingStageRecord>(R"(["scan","done",1,null,"d"])");
  ASSERT_TRUE(positional.has_value());
  EXPECT_EQ(positional->detail, "d");
  EXPECT_FALSE(positional->started_at.has_value());
}

TEST(TrainingRecords, NonFiniteNumbersAreMadeFiniteBeforeWriting) {
  auto view = *read_training_job_view(parse_training_text(kMinimalJob).as_object());
  view.stages[0].percent = std::numeric_limits<double>::infinity();
  view.folder.total_duration_sec = std::nan("");
  view.profiles = TrainingProfiles{{TrainingCategory::Texture, {"t", -std::numeric_limits<double>::infinity(), {}, {}}}};
  // Without this step the infinite percent would be written as null, which the stage reader
  // refuses. Percent and duration are checked to become 0; for the rank only the successful read
  // is checked.
  make_training_numbers_finite(view);
  json::Value v = json::to_value(view);
  auto back = read_training_job_view(v.as_object());
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->stages[0].percent, 0);
  EXPECT_EQ(back->folder.total_duration_sec, 0);
}

// One change to the minimal job and its expected result; `value` is JSON text, so a string needs
// its own quotes.
struct ReadCase {
  const char* replace;  // key to replace in the minimal job
  const char* value;
  const char* error;    // nullptr: accepted
};

TEST(TrainingRecords, ViewReaderTable) {
  // The version must be written as an integer, so 3.0 fails although it is whole. A status may
  // also be an object with the variant as its key and null as its value. A stage has no
  // `cancelled` status, though a job has. Byte counts reach 2^64 - 1. The acknowledgement time may
  // be absent, but the attestation time may not, and an unknown key does not fail the read.
  const ReadCase cases[] = {
      {"version", "3.0", "invalid type: floating point `3.0`, expected u64"},
      {"version", "-1", "invalid value: integer `-1`, expected u64"},
      {"status", R"("Running")", "unknown variant `Running`, expected one of `running`, `interrupted`, `awaiting-upload`, `uploading`, `live`, `saved`, `failed`, `cancelled`"},
      {"status", R"({"running":null})", nullptr},
      {"stages", R"([{"name":"scan","status":"cancelled","percent":0}])", "unknown variant `cancelled`, expected one of `queued`, `active`, `done`, `failed`, `skipped`"},
      {"artifacts", R"([{"category":"groove","fileName":"a","bytes":18446744073709551615,"sha256":"x"}])", nullptr},
      {"consent", R"({"publicUploadAcknowledgedAt":null})", "missing field `rightsAttestedAt`"},
      {"consent", R"({"rightsAttestedAt":1})", nullptr},
      {"advanced", R"({"epochs":"10"})", "invalid type: string \"10\", expected f64"},
      {"advanced", R"({"epochs":null})", nullptr},
      {"claimToken", R"("secret")", nullptr},
  };
  for (const ReadCase& c : cases) {
    json::Value job = parse_training_text(kMinimalJob);
    // The job is parsed afresh for each case, so changes do not add up. Keys that the minimal job
    // lacks, such as `advanced`, are added.
    json::ordered_object_insert(job.as_object(), c.replace, parse_training_text(c.value));
    auto view = read_training_job_view(job.as_object());
    if (c.error == nullptr) {
      // The message is evaluated only when the check fails, so error() is not called on a view
      // that was read.
      EXPECT_TRUE(view.has_value()) << c.replace << " " << c.value << ": " << view.error();
    } else {
      // This has to be an ASSERT, because the next line calls error(), which needs a failed read.
      ASSERT_FALSE(view.has_value()) << c.replace << " " << c.value;
      EXPECT_EQ(view.error(), c.error) << c.replace << " " << c.value;
    }
  }
  json::Value missing = parse_training_text(kMinimalJob);
  json::Object without;
  for (const auto& m : missing.as_object())
    if (m.key != "folder") without.push_back(m.key, m.value);
  EXPECT_EQ(read_training_job_view(without).error(), "missing field `folder`");
}

TEST(TrainingRecords, StartInput) {
  // The closing brace is left off so that each case can append its own `advanced` member before
  // closing the object.
  const char* base =
      R"({"folderToken":"f","name":"n","trainingId":"t","version":1,"categories":["groove"],)"
      R"("publicUploadAcknowledged":false,"rightsAttested":true,"extra":1)";
  auto none = read_training_start_input(parse_training_text(std::string(base) + "}"));
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_FALSE(none->advanced.has_value());
  auto null_adv = read_training_start_input(parse_training_text(std::string(base) + R"(,"advanced":null})"));
  EXPECT_FALSE(null_adv->advanced.has_value());
  // An empty object differs from null or an absent key: the settings are present, with nothing set
  // in them.
  auto empty = read_training_start_input(parse_training_text(std::string(base) + R"(,"advanced":{}})"));
  ASSERT_TRUE(empty->advanced.has_value());
  EXPECT_EQ(json::to_compact_json(*empty->advanced), "{}");
  EXPECT_FALSE(read_training_start_input(parse_training_text(R"({"folderToken":"f","name":"n","trainingId":"t","version":1,"categories":[],"publicUploadAcknowledged":"true","rightsAttested":true})")).has_value());
  // Seven values are accepted for eight fields, because the last one, `advanced`, is optional. Two
  // values are too few, and the error names the full count of eight.
  auto positional = read_training_start_input(parse_training_text(R"(["f","n","t",2,["texture"],true,true])"));
  ASSERT_TRUE(positional.has_value()) << positional.error();
  EXPECT_EQ(positional->version, 2u);
  EXPECT_EQ(read_training_start_input(parse_training_text(R"(["f","n"])")).error(),
            "invalid length 2, expected struct TrainingStartInput with 8 elements");
}

}  // namespace
}  // namespace vorel::contract
