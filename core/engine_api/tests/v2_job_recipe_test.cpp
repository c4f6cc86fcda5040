/*
 * Covers what an engine reports about a job (state, outputs and output paths) and what a recipe
 * asks of an engine. Recipes pass through two stages: a shape check turns JSON into a typed recipe
 * without needing a descriptor, then the typed recipe is compared with what the descriptor
 * declares. The tables expect exact problem lists in order, with an empty list meaning success.
 * Rows for the second stage must therefore be well formed, or they would stop at the first.
 */
#include <gtest/gtest.h>

#include <functional>

#include "v2_fixture.hpp"
#include "vorel/engine_api/v2_checks.hpp"

using namespace vorel;
using namespace vorel::engine_api;
using json::Value;

namespace {

// With a null descriptor the state is checked by itself, and the phase is not compared with any
// declared list.
Problems state_problems(const char* text, const EngineDescriptorV2* d = nullptr) {
  auto r = validate_job_state_json(*json::parse(text), d);
  return r ? Problems{} : r.error();
}

TEST(JobStateCheck, Table) {
  auto d = *validate_signed_descriptor(test::good_descriptor());
  // The phase "mix" shows the effect of with_d: it fails against the fixture's load and render,
  // yet passes without a descriptor. The error rule looks at the key and not its value, so a
  // running job with a null error still counts as carrying one. Progress of 1.5 on a done job
  // breaks two rules and gives two problems, while -0.0 equals 0 and passes.
  struct { const char* text; bool with_d; Problems expected; } cases[] = {
      {R"({"protocolVersion":2,"jobId":"j","status":"running","progress":0.5,"phase":"render"})", true, {}},
      {R"({"protocolVersion":2,"jobId":"j","status":"done","progress":0.99,"outputs":[]})", false,
       {"job.progress: done requires 1"}},
      {R"({"protocolVersion":2,"jobId":"j","status":"done","progress":1.5})", false,
       {"job.progress: expected a finite value from 0 through 1", "job.progress: done requires 1"}},
      {R"({"protocolVersion":2,"jobId":"","status":"odd","progress":0})", false,
       {"job.jobId: expected a bounded id", "job.status: unknown status"}},
      {R"({"protocolVersion":2,"jobId":"j","status":"running","progress":0,"error":null})", false,
       {"job.error: only failed jobs carry an error"}},
      {R"({"protocolVersion":2,"jobId":"j","status":"error","progress":0})", false,
       {"job.error: expected an object for a failed job"}},
      {R"({"protocolVersion":2,"jobId":"j","status":"queued","progress":0,"outputs":[]})", false,
       {"job.outputs: only completed jobs carry outputs"}},
      {R"({"protocolVersion":2,"jobId":"j","status":"running","progress":0,"phase":"mix"})", true,
       {"job.phase: engine did not declare this phase"}},
      {R"({"protocolVersion":2,"jobId":"j","status":"running","progress":-0.0,"phase":"mix"})", false, {}},
      {R"({"protocolVersion":2,"jobId":"j","status":"running","progress":0,"extra":1})", false,
       {"job.extra: unknown field"}},
      {R"([1])", false, {"job: expected an object"}},
  };
  for (const auto& c : cases) EXPECT_EQ(state_problems(c.text, c.with_d ? &d : nullptr), c.expected) << c.text;
}

TEST(OutputsCheck, Table) {
  auto d = *validate_signed_descriptor(test::good_descriptor());
  const auto& op = d.operations[0];
  // The operation declares one mix and one preview output. A second mix is over the count, and its
  // path is still checked, so that row lists role and path problems together. Paths are compared
  // with case, so a.wav and A.wav are not duplicates.
  struct { const char* text; Problems expected; } cases[] = {
      {R"([{"role":"mix","path":"a/b.wav"}])", {}},
      {R"([])", {"outputs: expected 1 through 16 outputs"}},
      {R"([{"role":"mix","path":"a.wav"},{"role":"mix","path":"/x"}])",
       {"outputs[1].role: more mix outputs than declared", "outputs[1].path: output path is absolute",
        "outputs[1].path: output path has empty, dot, or parent segments"}},
      {R"([{"role":"vocals","path":"v.wav"}])", {"outputs[0].role: operation does not declare vocals outputs"}},
      {R"([{"role":"mix","path":"a.wav"},{"role":"preview","path":"a.wav"}])",
       {"outputs[1].path: duplicate output path"}},
      {R"([{"role":"mix","path":"a.wav"},{"role":"preview","path":"A.wav"}])", {}},
      {R"([{"role":"song","path":"a.wav"}])", {"outputs[0].role: unknown output role"}},
  };
  for (const auto& c : cases) {
    Value v = *json::parse(c.text);
    auto r = validate_job_outputs_json(&v, op);
    EXPECT_EQ(r ? Problems{} : r.error(), c.expected) << c.text;
  }
  // An absent list is reported just like an empty one.
  EXPECT_EQ(validate_job_outputs_json(nullptr, op).error(), Problems{"outputs: expected 1 through 16 outputs"});
}

TEST(OutputPathRules, Table) {
  // Rules are applied independently, so one path can break several. In "/x.wav" the leading slash
  // makes the path absolute and also leaves an empty first segment; in "a/../b" the middle segment
  // is a parent reference and also a name ending in a dot. The length limit is inclusive at 512.
  struct { std::string path; std::vector<std::string> expected; } cases[] = {
      {"a/b.wav", {}},
      {"", {"output path is empty"}},
      {"/x.wav", {"output path is absolute", "output path has empty, dot, or parent segments"}},
      {"a/../b", {"output path has empty, dot, or parent segments", "output path has a name ending in a dot or space"}},
      {"C:x", {"output path has a drive or stream separator"}},
      {"a\\b", {"output path uses backslashes"}},
      {"name.", {"output path has a name ending in a dot or space"}},
      {"a\tb", {"output path has control characters"}},
      {std::string(512, 'a'), {}},
      {std::string(513, 'a'), {"output path is too long"}},
  };
  for (const auto& c : cases) EXPECT_EQ(output_path_problems(c.path), c.expected) << c.path;
}

Value base_recipe() {
  // Sixty-four lower-case hex digits give the hash a valid shape; the upper-case variant is
  // refused in the table below.
  return *json::parse(R"({"protocolVersion":2,"operation":"music.generate","providerId":"p",
    "pluginVersion":"1.0.0","descriptorHash":")" + std::string(64, 'a') + R"(","profileId":"fast",
    "prompt":"hi","inputs":[]})");
}

TEST(RecipeShape, Table) {
  struct C { const char* name; std::function<void(Value&)> f; Problems expected; };
  // Unlike a descriptor's prompt claim, a recipe prompt may be left out but may not be null. A
  // missing inputs list is an error even though an empty one is fine. The seed edge is 4294967295,
  // the largest uint32, with one more refused.
  std::vector<C> cases = {
      {"base", [](Value&) {}, {}},
      {"protocol 2.0", [](Value& r) { r.as_object().insert("protocolVersion", 2.0); }, {}},
      {"protocol text", [](Value& r) { r.as_object().insert("protocolVersion", "2"); },
       {"recipe.protocolVersion: expected 2"}},
      {"no inputs", [](Value& r) { r.as_object().erase("inputs"); }, {"recipe.inputs: expected at most 4 inputs"}},
      {"prompt null", [](Value& r) { r.as_object().insert("prompt", nullptr); },
       {"recipe.prompt: expected a bounded string"}},
      {"upper hash", [](Value& r) { r.as_object().insert("descriptorHash", std::string(64, 'A')); },
       {"recipe.descriptorHash: expected a sha256 hex digest"}},
      {"range equal", [](Value& r) {
         // The start must be strictly below the end, so 5 to 5 fails. The unknown key x is
         // reported before the range.
         r.as_object().insert("regions", json::Array{json::Object{{"startSec", 5}, {"endSec", 5}, {"x", 1}}});
       },
       {"recipe.regions[0].x: unknown field", "recipe.regions[0]: expected finite startSec < endSec within +-3600"}},
      {"negative range ok", [](Value& r) {
         // Times may be negative as long as they stay within 3600 either way.
         r.as_object().insert("regions", json::Array{json::Object{{"startSec", -10}, {"endSec", 0}}});
       }, {}},
      {"advanced empty key", [](Value& r) { r.as_object().insert("advanced", json::Object{{"", nullptr}}); },
       {"recipe.advanced: control ids must be bounded strings"}},
      {"advanced null", [](Value& r) { r.as_object().insert("advanced", json::Object{{"a", nullptr}}); },
       {"recipe.advanced.a: expected a boolean, finite number, or bounded string"}},
      {"seed max", [](Value& r) { r.as_object().insert("seed", 4294967295ull); }, {}},
      {"seed over", [](Value& r) { r.as_object().insert("seed", 4294967296ull); }, {"recipe.seed: expected a uint32"}},
      {"seed fraction", [](Value& r) { r.as_object().insert("seed", 1.5); }, {"recipe.seed: expected a uint32"}},
      {"adapter without scale", [](Value& r) {
         // A missing scale gets the range message and not a separate one for a required field.
         r.as_object().insert("adapters", json::Array{json::Object{{"libraryId", "l"}}});
       }, {"recipe.adapters[0].scale: expected -100 through 100"}},
  };
  for (const auto& c : cases) {
    Value r = base_recipe();
    c.f(r);
    auto out = validate_recipe_json(r);
    EXPECT_EQ(out ? Problems{} : out.error(), c.expected) << c.name;
  }
}

TEST(RecipeShape, WriterKeepsRequiredKeysOnly) {
  Value min = base_recipe();
  // Without a prompt the writer must omit the key and not write null, which the shape check would
  // refuse. The empty inputs list is still written because it is required.
  min.as_object().erase("prompt");
  auto typed = validate_recipe_json(min);
  ASSERT_TRUE(typed);
  EXPECT_EQ(json::to_compact_string(write_recipe_v2(*typed)),
            R"({"protocolVersion":2,"operation":"music.generate","providerId":"p","pluginVersion":"1.0.0","descriptorHash":")" +
                std::string(64, 'a') + R"(","profileId":"fast","inputs":[]})");
}

TEST(RecipeShape, ExactSizeBoundary) {
  Value r = base_recipe();
  // The empty object is inserted before measuring, so base already counts the "advanced" key and
  // its braces.
  r.as_object().insert("advanced", json::Object{});
  std::size_t base = json::to_compact_string(r).size();
  // Fill with advanced entries of 128-byte values until the text is exactly 49152 bytes.
  json::Object adv;
  std::size_t size = base;
  int i = 0;
  // An entry costs at most 138 bytes here: a comma, a quoted key of up to six bytes, a colon and a
  // 130-byte quoted value. The margin of 150 thus stops the loop before it can overshoot. Starting
  // from a base of 234 bytes, it ends after k354 with size 49113.
  while (size + 150 < 49152) {
    std::string key = "k" + std::to_string(i++);
    adv.push_back(key, std::string(128, 'v'));
    r.as_object().insert("advanced", adv);
    size = json::to_compact_string(r).size();
  }
  // The final entry's own overhead, ,"z":"" with its comma, is seven bytes. With size at 49113
  // that leaves 49152 - 49113 - 7 = 32 filler characters.
  std::size_t rest = 49152 - size - 7;  // ,"kZ":"" adds 8 bytes minus the one for the comma
  adv.push_back("z", std::string(rest, 'w'));
  r.as_object().insert("advanced", adv);
  ASSERT_EQ(json::to_compact_string(r).size(), 49152u);
  EXPECT_TRUE(validate_recipe_json(r));
  adv.members().back().value.as_string() += "w";
  // The longer value has to be inserted again for r to carry it; this is the single byte that
  // takes the text to 49153.
  r.as_object().insert("advanced", adv);
  auto over = validate_recipe_json(r);
  ASSERT_FALSE(over);
  // The size problem is read from the end of the list.
  EXPECT_EQ(over.error().back(), "recipe: recipe exceeds 49152 bytes");
}

TEST(RecipeOperation, Table) {
  auto d = *validate_signed_descriptor(test::good_descriptor());
  struct C { const char* name; std::function<void(Value&)> f; Problems expected; };
  // Each row breaks one declared limit by a small step: prompt 101 against 100, lyrics 51 against
  // 50, duration 61 against 60. For control n, 0.5 lies within 0 through 1 but is not whole, while
  // 2 is whole but out of range, which keeps the two messages apart. An undeclared operation is
  // reported alone, since there are no claims to compare with.
  std::vector<C> cases = {
      {"fits", [](Value&) {}, {}},
      {"profile", [](Value& r) { r.as_object().insert("profileId", "x"); }, {"recipe.profileId: not declared for music.generate"}},
      {"operation", [](Value& r) { r.as_object().insert("operation", "music.cover"); },
       {"recipe.operation: engine does not declare music.cover"}},
      {"prompt long", [](Value& r) { r.as_object().insert("prompt", std::string(101, 'p')); },
       {"recipe.prompt: exceeds the declared limit"}},
      {"lyrics long", [](Value& r) { r.as_object().insert("lyrics", std::string(51, 'l')); },
       {"recipe.lyrics: exceeds the declared limit"}},
      {"duration", [](Value& r) { r.as_object().insert("targetDurationSec", 61); },
       {"recipe.targetDurationSec: outside the declared range"}},
      {"source input", [](Value& r) {
         r.as_object().insert("inputs", json::Array{json::Object{{"role", "source"}, {"artifactId", "a"}}});
       }, {"recipe.inputs[0].role: operation does not accept source"}},
      {"integer fraction", [](Value& r) { r.as_object().insert("advanced", json::Object{{"n", 0.5}}); },
       {"recipe.advanced.n: expected an integer"}},
      {"integer range", [](Value& r) { r.as_object().insert("advanced", json::Object{{"n", 2}}); },
       {"recipe.advanced.n: expected 0 through 1"}},
      {"unknown control", [](Value& r) { r.as_object().insert("advanced", json::Object{{"q", true}}); },
       {"recipe.advanced.q: engine does not declare this control"}},
      {"common", [](Value& r) { r.as_object().insert("common", json::Object{{"keyscale", "C major"}}); },
       {"recipe.common.keyscale: engine does not honor this control"}},
      {"adapters", [](Value& r) {
         // The scale is supplied so the shape check passes and the missing adapter claim is what
         // fails.
         r.as_object().insert("adapters", json::Array{json::Object{{"libraryId", "l"}, {"scale", 1}}});
       }, {"recipe.adapters: operation takes no adapters"}},
      {"regions", [](Value& r) {
         // The fixture makes no claim about regions, which counts as a limit of zero.
         r.as_object().insert("regions", json::Array{json::Object{{"startSec", 0}, {"endSec", 1}}});
       }, {"recipe.regions: operation accepts at most 0 regions"}},
  };
  for (const auto& c : cases) {
    Value r = base_recipe();
    c.f(r);
    auto typed = validate_recipe_json(r);
    // The second stage needs a typed recipe, so a row that fails the shape check ends the test
    // here with its first problem.
    ASSERT_TRUE(typed) << c.name << ": " << typed.error().front();
    EXPECT_EQ(check_recipe_operation(*typed, d), c.expected) << c.name;
  }
}

}  // namespace
