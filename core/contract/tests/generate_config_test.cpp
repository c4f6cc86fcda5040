/*
 * Checks how a generation config is read from JSON and written back. Most cases go through one
 * path: the text is parsed, read strictly and written again, or turned into an error string, so
 * good and bad input are compared alike. Further cases cover the lenient reader, which sets bad
 * entries aside instead of failing, and the helpers for splitting entries, reading advanced values
 * and ordering keys. The last test places a config inside another record to show that the same
 * rules hold when nested.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorel/contract/generate_config.hpp"
#include "vorel/json/json.hpp"
#include "vorel/json/record.hpp"

namespace {

using vorel::contract::GenerateConfig;
namespace json = vorel::json;
namespace contract = vorel::contract;

// Keeps repeated keys so that an object with bpm twice reaches the config reader, which is what
// refuses it. If parsing fails, the test is marked failed and a default value is returned, so the
// empty result is never dereferenced.
json::Value parse(std::string_view text) {
  json::ParseOptions o;
  o.keep_duplicate_keys = true;
  auto v = json::parse(text, o);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

std::string write(const GenerateConfig& c) {
  return json::to_compact_string(contract::write_generate_config(c));
}

// Reading then writing: the written text, or the failure message.
std::string round_trip(std::string_view text) {
  auto c = contract::read_generate_config(parse(text));
  if (!c) return "error: " + c.error().message;
  return write(*c);
}

TEST(GenerateConfig, ReadsAndWritesInFieldOrder) {
  struct Case {
    const char* input;
    const char* output;
  };
  // A null field counts as absent and is not written, but an empty advanced object is kept. The
  // largest lmSeed is 4294967295, which is 2^32 - 1. Whole values written as fractions are
  // accepted, so 7.0 becomes 7 and -0.0 becomes 0. A solver may also be a one-key map holding
  // null, and is written back as a plain string.
  const Case cases[] = {
      {R"({"bpm":120,"solver":"sde","lmSeed":42})", R"({"bpm":120,"solver":"sde","lmSeed":42})"},
      {R"({"lmSeed":42,"solver":"sde","bpm":120.5})",
       R"({"bpm":120.5,"solver":"sde","lmSeed":42})"},
      {R"({"bpm":null})", "{}"},
      {"{}", "{}"},
      {R"({"lmSeed":4294967295})", R"({"lmSeed":4294967295})"},
      {R"({"lmSeed":7.0})", R"({"lmSeed":7})"},
      {R"({"lmSeed":-0.0})", R"({"lmSeed":0})"},
      {R"({"steps":30.0,"guidance":-2})", R"({"steps":30,"guidance":-2})"},
      {R"({"solver":{"dpm3m":null}})", R"({"solver":"dpm3m"})"},
      // advanced is written in byte order of its keys, values keep their kind
      {R"({"advanced":{"mode":"fast","cfg":1.5,"on":true,"One":"1"}})",
       R"({"advanced":{"One":"1","cfg":1.5,"mode":"fast","on":true}})"},
      {R"({"advanced":{}})", R"({"advanced":{}})"},
      {R"({"advanced":null})", "{}"},
      // unknown keys keep their order after the named fields, numbers normalised
      {R"({"foo":[1,2.0],"bpm":90,"key":"C","scale":"minor"})",
       R"({"bpm":90,"foo":[1,2],"key":"C","scale":"minor"})"},
      {R"({"negativePrompt":"n","keyscale":"C major","temperature":0.8,"rewritePrompt":false,)"
       R"("autoLyrics":true,"lmModel":"l","synthModel":"s","timeSignature":"4/4","shift":3,)"
       R"("adapter":"a","adapterScale":0.5})",
       R"({"negativePrompt":"n","keyscale":"C major","temperature":0.8,"rewritePrompt":false,)"
       R"("autoLyrics":true,"lmModel":"l","synthModel":"s","timeSignature":"4/4","shift":3,)"
       R"("adapter":"a","adapterScale":0.5})"},
  };
  for (const Case& c : cases) EXPECT_EQ(round_trip(c.input), c.output) << c.input;
}

TEST(GenerateConfig, RefusesWithTheRecordReadersTexts) {
  struct Case {
    const char* input;
    const char* message;
  };
  // An lmSeed must first be a number, so "7" fails with the f64 text. It must then be whole and
  // within 32 bits unsigned, so 1.5, -1 and 4294967296 fail with the second text. Advanced values
  // may be booleans, numbers or strings; null and lists match none of these.
  const Case cases[] = {
      {"[1]", "invalid type: sequence, expected struct GenerateConfig"},
      {R"("x")", "invalid type: string \"x\", expected struct GenerateConfig"},
      {R"({"bpm":"120"})", "invalid type: string \"120\", expected f64"},
      {R"({"keyscale":5})", "invalid type: integer `5`, expected a string"},
      {R"({"rewritePrompt":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"lmSeed":4294967296})", "expected an unsigned integer, got 4294967296"},
      {R"({"lmSeed":1.5})", "expected an unsigned integer, got 1.5"},
      {R"({"lmSeed":-1})", "expected an unsigned integer, got -1"},
      {R"({"lmSeed":1e21})", "expected an unsigned integer, got 1000000000000000000000"},
      {R"({"lmSeed":"7"})", "invalid type: string \"7\", expected f64"},
      {R"({"solver":"Euler"})",
       "unknown variant `Euler`, expected one of `euler`, `sde`, `dpm3m`, `stork4`"},
      {R"({"solver":1})", "invalid type: integer `1`, expected string or map"},
      {R"({"solver":{}})", "invalid value: map, expected map with a single key"},
      {R"({"solver":{"sde":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"advanced":{"x":null}})",
       "data did not match any variant of untagged enum AdvancedValue"},
      {R"({"advanced":{"x":[1]}})",
       "data did not match any variant of untagged enum AdvancedValue"},
      {R"({"advanced":[1]})", "invalid type: sequence, expected a map"},
      {R"({"bpm":1,"bpm":2})", "duplicate field `bpm`"},
  };
  // The prefix keeps a config that was read by mistake from matching, since a written config
  // starts with a brace.
  for (const Case& c : cases) EXPECT_EQ(round_trip(c.input), std::string("error: ") + c.message);
}

TEST(GenerateConfig, LenientReadMovesBadEntriesAmongOtherKeys) {
  // Here bpm does not fit its field and x is unknown. The named field steps is written first, then
  // x, then the set-aside bpm with its original value, although bpm came first in the input.
  auto c = contract::read_generate_config_lenient(parse(R"({"bpm":"fast","steps":8,"x":1})"));
  ASSERT_TRUE(c.has_value());
  EXPECT_FALSE(c->bpm.has_value());
  EXPECT_EQ(c->steps, 8.0);
  EXPECT_EQ(write(*c), R"({"steps":8,"x":1,"bpm":"fast"})");

  // A good config reads as the strict reader reads it.
  auto good = contract::read_generate_config_lenient(parse(R"({"bpm":90})"));
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(good->bpm, 90.0);

  // Leniency covers single entries; a value that is not an object still fails.
  EXPECT_FALSE(contract::read_generate_config_lenient(parse("[1]")).has_value());
  EXPECT_FALSE(contract::read_generate_config_lenient(parse("null")).has_value());
}

TEST(GenerateConfig, SplitKeepsOrderOnBothSides) {
  auto v = parse(R"({"a":1,"bpm":"x","steps":2,"solver":"bad"})");
  // Unknown keys such as a go to the good side, since no field refuses them; bpm and solver fail
  // their own field's reader.
  auto [ok, bad] = contract::split_config_entries(v.as_object().members());
  EXPECT_EQ(json::to_compact_string(json::Value(ok)), R"({"a":1,"steps":2})");
  EXPECT_EQ(json::to_compact_string(json::Value(bad)), R"({"bpm":"x","solver":"bad"})");
}

TEST(GenerateConfig, AdvancedValuesKeepTheirKind) {
  auto b = contract::read_advanced_value(json::Value(true));
  // Integers come back as double, so -3 is read as -3.0, while the string "1" below stays a
  // string.
  auto n = contract::read_advanced_value(json::Value(-3));
  auto t = contract::read_advanced_value(json::Value("1"));
  // Stops the test before the dereferences below if one of the reads failed.
  ASSERT_TRUE(b && n && t);
  EXPECT_EQ(std::get<bool>(*b), true);
  EXPECT_EQ(std::get<double>(*n), -3.0);
  EXPECT_EQ(std::get<std::string>(*t), "1");
}

TEST(GenerateConfig, OrderKnownKeys) {
  // The first list gives the wanted order and the second the known keys. Here label and id come
  // first as asked, extra is dropped because it is not known, and help and default follow in their
  // own order.
  EXPECT_EQ(
      contract::order_known_keys({"label", "id", "extra"}, {"id", "label", "help", "default"}),
      (std::vector<std::string>{"label", "id", "help", "default"}));
  // With no wanted order the known keys keep theirs.
  EXPECT_EQ(contract::order_known_keys({}, {"id", "label"}),
            (std::vector<std::string>{"id", "label"}));
}

// Other modules' records hold the config as a field.
struct Holder {
  std::optional<GenerateConfig> config;
};
// The codec finds this function by argument-dependent lookup through Holder, so it has to stay in
// the same namespace as Holder.
constexpr auto json_record(std::type_identity<Holder>) {
  return json::record<Holder>("Holder", json::field("config", &Holder::config));
}

TEST(GenerateConfig, NestsInRecords) {
  // The nested config follows the same rules as a top-level one: bpm moves ahead of advanced, the
  // advanced keys are sorted and 60.0 is written as 60.
  auto h = json::from_json_text<Holder>(R"({"config":{"advanced":{"b":1,"a":false},"bpm":60.0}})");
  ASSERT_TRUE(h.has_value()) << h.error().text();
  EXPECT_EQ(json::to_compact_json(*h), R"({"config":{"bpm":60,"advanced":{"a":false,"b":1}}})");
  auto bad = json::from_json_text<Holder>(R"({"config":{"bpm":"x"}})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().text().find("invalid type: string \"x\", expected f64"), std::string::npos);
}

}  // namespace
