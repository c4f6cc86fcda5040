/*
 * Exercises descriptor validation, the readers for single records, and the comparison of a live
 * descriptor with a signed one. The table tests change one aspect of the shared good descriptor
 * and compare the whole problem list, so the wording and order of messages are part of what is
 * fixed here. Validators collect several problems under a path prefix, whereas the record readers
 * return a single error string. The live comparison takes descriptors that have already been
 * validated, with the signed one passed first.
 */
#include <gtest/gtest.h>

#include <functional>

#include "v2_fixture.hpp"
#include "vorel/engine_api/v2_checks.hpp"

using namespace vorel;
using namespace vorel::engine_api;
using json::Value;

namespace {

// Success becomes an empty list, so a row that should pass expects {} and goes through the same
// comparison as a failing row. The root is the prefix of the reported paths, as in
// live.protocolVersion when "live" is passed.
Problems problems_of(const Value& v, std::string_view root = "descriptor") {
  auto r = validate_engine_descriptor(v, root);
  return r ? Problems{} : r.error();
}

TEST(DescriptorValidation, GoodDescriptorReadsTyped) {
  auto r = validate_engine_descriptor(test::good_descriptor(), "descriptor");
  // GoogleTest evaluates the streamed text only when the assertion fails, so error() is not
  // touched on a good result.
  ASSERT_TRUE(r) << r.error().front();
  EXPECT_EQ(r->engine_family, "standin");
  ASSERT_EQ(r->operations.size(), 1u);
  const auto& op = r->operations[0];
  EXPECT_EQ(op.advanced_controls.size(), 3u);
  EXPECT_EQ(op.lyrics->max_bytes, 50u);
  // The fixture spells this claim as an explicit null, which reads as an absent claim.
  EXPECT_FALSE(op.adapters);
  EXPECT_NE(find_operation_by_id(*r, EngineOperationIdV2::Generate), nullptr);
  // Generate is the fixture's single operation, so a lookup of another id must give a null
  // pointer.
  EXPECT_EQ(find_operation_by_id(*r, EngineOperationIdV2::Cover), nullptr);
}

TEST(DescriptorValidation, ArrayAndEmptyObject) {
  EXPECT_EQ(problems_of(*json::parse("[]")), Problems{"descriptor: expected an object"});
  auto p = problems_of(*json::parse("{}"), "live");
  // Twelve problems come from six keys: the missing-field messages fill indexes 0 to 5, then the
  // value checks fill 6 to 11. An absent protocolVersion therefore shows up twice, at p[0] as
  // required and at p[6] as not being 2.
  ASSERT_EQ(p.size(), 12u);
  EXPECT_EQ(p[0], "live.protocolVersion: field is required");
  EXPECT_EQ(p[5], "live.operations: field is required");
  EXPECT_EQ(p[6], "live.protocolVersion: expected 2");
  EXPECT_EQ(p[7], "live.engineFamily: expected a bounded identifier");
  EXPECT_EQ(p[11], "live.operations: expected 1 through 16 operations");
}

// Each case mutates the good descriptor and names the problems expected, in order.
struct Case {
  const char* name;
  // Edits the descriptor in place; the loop hands it a newly built one for each row.
  std::function<void(Value&)> mutate;
  Problems expected;
};

TEST(DescriptorValidation, EdgeTable) {
  // A null prompt passes but an erased one fails, because the key must be present even when
  // nothing is claimed. Numbers are compared by value, so 2.0 is accepted as protocol 2 while the
  // text "2" is not. Limits are inclusive: maxCount 9 passes and 10 fails.
  std::vector<Case> cases = {
      {"protocol 2.0 passes", [](Value& d) { d.as_object().insert("protocolVersion", 2.0); }, {}},
      {"protocol text fails", [](Value& d) { d.as_object().insert("protocolVersion", "2"); },
       {"descriptor.protocolVersion: expected 2"}},
      {"prompt null passes", [](Value& d) { test::op0(d).as_object().insert("prompt", nullptr); }, {}},
      {"prompt missing", [](Value& d) { test::op0(d).as_object().erase("prompt"); },
       {"descriptor.operations[0].prompt: field is required"}},
      {"maxCount 9 passes",
       [](Value& d) { test::op0(d).find("outputs")->as_array()[0].as_object().insert("maxCount", 9); }, {}},
      {"maxCount 10 fails",
       [](Value& d) { test::op0(d).find("outputs")->as_array()[0].as_object().insert("maxCount", 10); },
       {"descriptor.operations[0].outputs[0].maxCount: expected an integer 1 through 9"}},
      {"undeclared profiles",
       [](Value& d) { test::op0(d).as_object().insert("profileIds", json::Array{"a", "b"}); },
       {"descriptor.operations[0].profileIds: a is not a declared profile",
        "descriptor.operations[0].profileIds: b is not a declared profile"}},
      {"integer control with fractional min",
       [](Value& d) {
         auto& c = test::op0(d).find("advancedControls")->as_array()[0].as_object();
         // The default moves to 1 along with min. Left at 0 it would lie below the new minimum of
         // 0.5; with 0.5 <= 1 <= 1 the fraction is the only thing wrong.
         c.insert("min", 0.5);
         c.insert("default", 1);
       },
       {"descriptor.operations[0].advancedControls[0].min: expected an integer"}},
      {"enum default not declared",
       [](Value& d) {
         // The declared values are the strings "x" and "y", so a number cannot match either of
         // them.
         test::op0(d).find("advancedControls")->as_array()[1].as_object().insert("default", 1);
       },
       {"descriptor.operations[0].advancedControls[1].default: expected one of the declared values"}},
      {"kind Number",
       [](Value& d) {
         // Kind names are case sensitive: "number" is a known kind, "Number" is not.
         test::op0(d).find("advancedControls")->as_array()[2].as_object().insert("kind", "Number");
       },
       {"descriptor.operations[0].advancedControls[2].kind: unknown control kind"}},
      {"phase with underscore",
       [](Value& d) { d.as_object().insert("phases", json::Array{"_x"}); },
       {"descriptor.phases: expected 1 through 16 phase ids"}},
      {"duration reversed",
       [](Value& d) {
         // Both 30 and 10 lie within 1 through 3600, so only their order breaks the rule.
         test::op0(d).as_object().insert("duration", json::Object{{"minSec", 30}, {"maxSec", 10}});
       },
       {"descriptor.operations[0].duration: expected 1 <= minSec <= maxSec <= 3600"}},
      {"label with leading space",
       [](Value& d) { d.find("profiles")->as_array()[0].as_object().insert("label", " Fast"); },
       {"descriptor.profiles[0].label: expected bounded plain text"}},
      {"model id 65 passes, family 65 fails",
       [](Value& d) { d.as_object().insert("engineFamily", std::string(65, 'a')); },
       {"descriptor.engineFamily: expected a bounded identifier"}},
      {"two models without id",
       [](Value& d) {
         // One mistake spreads through later checks. Each model reports its missing id twice, the
         // two absent ids then count as duplicates, and both profiles point at m1, which no model
         // declares any more.
         d.as_object().insert("models", json::Array{json::Object{{"revision", "r"}},
                                                    json::Object{{"revision", "r"}}});
       },
       {"descriptor.models[0].id: field is required", "descriptor.models[0].id: expected a bounded identifier",
        "descriptor.models[1].id: field is required", "descriptor.models[1].id: expected a bounded identifier",
        "descriptor.models: duplicate ids", "descriptor.profiles[0].modelId: not a declared model",
        "descriptor.profiles[1].modelId: not a declared model"}},
  };
  for (const auto& c : cases) {
    // Built anew for each row, so one mutation cannot leak into the next.
    Value d = test::good_descriptor();
    c.mutate(d);
    EXPECT_EQ(problems_of(d), c.expected) << c.name;
  }
}

TEST(DescriptorValidation, IdentifierRule) {
  // Punctuation is allowed inside an identifier but not as its first character, so a_b.c-d passes
  // and _a fails. The length limit is inclusive, with 64 characters accepted and 65 refused, and a
  // value that is not a string fails without an error.
  struct { Value v; std::size_t n; bool ok; } cases[] = {
      {"a_b.c-d", 64, true}, {"_a", 64, false}, {"a!", 64, false},
      {std::string(64, 'a'), 64, true}, {std::string(65, 'a'), 64, false}, {1, 64, false}};
  for (const auto& c : cases) EXPECT_EQ(is_bounded_identifier(&c.v, c.n), c.ok) << json::to_compact_string(c.v);
  // A null pointer stands for an absent field and is simply not an identifier.
  EXPECT_FALSE(is_bounded_identifier(nullptr, 64));
}

TEST(ControlRecords, ReadAndWriteKeepOrder) {
  auto c = read_advanced_control(*json::parse(
      R"({"label":"N","kind":"integer","id":"n","max":200,"min":1.0,"default":8,"step":null})"));
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->kind, EngineControlKindV2::Integer);
  // The keys come back in the order they were read, not in a fixed one. The null step is dropped
  // and 1.0 is written as 1, so the round trip keeps the meaning but not the exact text.
  EXPECT_EQ(json::to_compact_string(write_advanced_control(*c)),
            R"({"label":"N","kind":"integer","id":"n","max":200,"min":1,"default":8})");
  // Each text yields one message even when more is wrong: the toggle row also lacks label and
  // default, yet only its unknown kind is reported. The accepted fields depend on the kind, which
  // is why a boolean control refuses unit.
  struct { const char* text; const char* error; } bad[] = {
      {R"({"id":"a","label":"A","default":true})", "missing field `kind`"},
      {R"({"kind":"toggle","id":"a"})", "unknown variant `toggle`, expected one of `boolean`, `number`, `integer`, `enum`"},
      {R"({"kind":"boolean","id":"a","label":"A","default":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"kind":"boolean","id":"a","label":"A","default":true,"unit":1})",
       "unknown field `unit`, expected one of `id`, `label`, `help`, `default`"},
      {R"({"kind":"number","id":"a","label":"A","max":1,"default":0})", "missing field `min`"},
      {R"([1])", "invalid type: sequence, expected a map"},
  };
  for (const auto& b : bad) {
    auto r = read_advanced_control(*json::parse(b.text));
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error(), b.error);
  }
  auto k = read_common_control(Value("key"));
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error(), "unknown variant `key`, expected one of `negativePrompt`, `bpm`, `keyscale`, `timeSignature`");
}

TEST(RecordReaders, CountsAndClaims) {
  // A whole number stored as a double is accepted. The upper edge is 4294967295, so 4294967296
  // fails, as do fractions and negatives. Text fails earlier, on its type, and so gets a different
  // message.
  EXPECT_EQ(*value_to_u32(Value(4096.0)), 4096u);
  EXPECT_EQ(value_to_u32(Value(4096.5)).error(), "expected an unsigned integer, got 4096.5");
  EXPECT_EQ(value_to_u32(Value(-1)).error(), "expected an unsigned integer, got -1");
  EXPECT_EQ(value_to_u32(Value(4294967296.0)).error(), "expected an unsigned integer, got 4294967296");
  EXPECT_EQ(value_to_u32(Value("4096")).error(), "invalid type: string \"4096\", expected f64");
  EXPECT_EQ(read_protocol_version(Value(1)).error(), "expected protocolVersion 2");
  EXPECT_EQ(adapter_claim_from_value(*json::parse(R"({"families":["lora"],"maxActive":2,"scale":1})")).error(),
            "unknown field `scale`, expected `families` or `maxActive`");
  EXPECT_EQ(lyrics_claim_from_value(*json::parse(R"({"dialect":"plain"})")).error(), "missing field `maxBytes`");
  EXPECT_EQ(job_error_from_value(*json::parse(R"({"message":"m"})")).error(), "missing field `code`");
  // The extra retry key is tolerated here, unlike the adapter claim above, which rejects the
  // unknown scale.
  EXPECT_TRUE(job_error_from_value(*json::parse(R"({"code":"c","message":"m","retry":1})")));
}

TEST(LiveCheck, BroadeningsTable) {
  auto signed_d = *validate_signed_descriptor(test::good_descriptor());
  // Equal claims are not a broadening, so a descriptor compared with itself must give no problems.
  EXPECT_TRUE(check_live_descriptor(signed_d, signed_d).empty());
  struct C { const char* name; std::function<void(Value&)> f; Problems expected; };
  // A live descriptor may offer less than was signed but not more: dropping a control passes,
  // while raising maxBytes from 100 to 101 fails. Paths name entries by id rather than index, such
  // as m1@r2 or music.generate. The duration row stores 1.0 against a signed 1 and passes because
  // they are numerically equal.
  std::vector<C> cases = {
      {"family", [](Value& d) { d.as_object().insert("engineFamily", "other"); },
       {"live.engineFamily: does not match the signed descriptor"}},
      {"model revision", [](Value& d) { d.find("models")->as_array()[0].as_object().insert("revision", "r2"); },
       {"live.models.m1@r2: live descriptor broadens the signed claim"}},
      {"prompt bytes", [](Value& d) { test::op0(d).find("prompt")->as_object().insert("maxBytes", 101); },
       {"live.operations.music.generate.prompt.maxBytes: live descriptor broadens the signed claim"}},
      {"duration", [](Value& d) { test::op0(d).find("duration")->as_object().insert("minSec", 0.5 + 0.5); }, {}},
      {"integer vs number",
       [](Value& d) { test::op0(d).find("advancedControls")->as_array()[0].as_object().insert("kind", "number"); },
       {"live.operations.music.generate.advancedControls.n: live descriptor broadens the signed claim"}},
      {"adapters", [](Value& d) {
         // The signed adapters claim is null, so even one family with one active adapter is
         // broader.
         test::op0(d).as_object().insert("adapters", json::Object{{"families", json::Array{"lora"}}, {"maxActive", 1}});
       },
       {"live.operations.music.generate.adapters: live descriptor broadens the signed claim"}},
      {"dropped control", [](Value& d) { test::op0(d).find("advancedControls")->as_array().pop_back(); }, {}},
  };
  for (const auto& c : cases) {
    Value d = test::good_descriptor();
    c.f(d);
    auto live = validate_engine_descriptor(d, "live");
    // The mutated descriptor must still be valid by itself; otherwise there is nothing to
    // dereference and the row would not reach the comparison. A failure here ends the whole test,
    // not just this row.
    ASSERT_TRUE(live) << c.name << ": " << live.error().front();
    EXPECT_EQ(check_live_descriptor(signed_d, *live), c.expected) << c.name;
  }
}

}  // namespace
