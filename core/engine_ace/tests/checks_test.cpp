// The pure parts of the ACE-Step driver: stage bodies and answers, /props,
// resolution, comparison pairs, evidence and the probe's clip and form.

#include <gtest/gtest.h>

#include <cmath>

#include "vorel/engine_ace/actions_probe.hpp"
#include "vorel/engine_ace/evidence.hpp"
#include "vorel/engine_ace/props.hpp"
#include "vorel/engine_ace/protocol.hpp"
#include "vorel/engine_ace/request.hpp"
#include "vorel/json/json.hpp"
#include "vorel/sidecar/transport.hpp"
#include "vorel/storage/hash.hpp"

using namespace vorel;
using namespace vorel::engine_ace;
using contract::GenerateRequest;
using json::Value;

namespace {

// Both results are dereferenced at once, so the text must be valid JSON and a readable request.
GenerateRequest req(const char* text) { return *contract::read_generate_request(*json::parse(text)); }
// Tests compare this text exactly, so key order and number formatting are part of what they pin
// down.
std::string compact(const Value& v) {
  std::string out;
  json::json_stringify_value(out, v, 0);
  return out;
}

// Builds a mono 16-bit WAV at 8,000 Hz with a 44-byte header and two bytes per frame. wav(100) has
// 200 data bytes and is 244 bytes long.
std::string wav(std::uint32_t frames) {
  std::string out = "RIFF";
  auto u32 = [&](std::uint32_t v) {
    // Writes the low byte first, as RIFF requires: 8000 is 0x1F40 and comes out as 40 1F 00 00.
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  auto u16 = [&](std::uint16_t v) {
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>(v >> 8);
  };
  // The RIFF size leaves out its own field and the tag before it: 44 header bytes minus 8 gives
  // 36, plus the data. For 100 frames that is 236.
  u32(36 + frames * 2);
  out += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(1);
  u32(8000);
  u32(16000);
  u16(2);
  u16(16);
  out += "data";
  u32(frames * 2);
  out += std::string(frames * 2, '\x01');
  return out;
}

// Names no default model or adapter, which lets the tests see how defaults are chosen.
// ParseFailures edits this text by searching for exact fragments, so a change of spelling or
// spacing here must be made there too.
const char* kProps = R"({"version":"1.5","models":{"lm":["lm-a","lm-b"],"dit":["acestep-base-turbo","acestep-sft"],
  "embedding":["e"],"vae":["v"]},"adapters":[],"default":{"lm_temperature":0.85,"solver":"euler",
  "timesignature":"","use_cot_caption":true,"adapter_scale":1},
  "presets":{"turbo":{"inference_steps":8,"guidance_scale":1,"shift":3},"sft":{"inference_steps":50,"guidance_scale":1,"shift":1}}})";

AceServerProps props() { return *parse_ace_props(*json::parse(kProps)); }

// Hands out the queued values in order and removes them. Calling front() on an empty vector is
// undefined, so a test must queue a value for each draw, at most two per resolve.
class Seeds final : public SeedSource {
 public:
  std::vector<double> values;
  double next_seed() override {
    double v = values.front();
    values.erase(values.begin());
    return v;
  }
};

}  // namespace

// Pins down which request fields reach the stage body, in what order and in what form. Absent
// lyrics become "[Instrumental]" when autoLyrics is off, and lyrics with content keep their outer
// spaces. With autoLyrics on, blank lyrics leave the key out. Duration 0, steps 0, bpm -1 and a
// blank model name are dropped, yet shift 0 is kept. Other strings are trimmed, as " s " to "s",
// and the preset does not appear.
TEST(StageBody, KeysAndNumbers) {
  struct {
    const char* request;
    const char* body;
  } cases[] = {
      {R"({"prompt":"p","durationSec":30.5,"preset":"x"})",
       R"({"caption":"p","lm_mode":"generate","lyrics":"[Instrumental]","duration":30.5})"},
      {R"({"prompt":"p","durationSec":30,"preset":"x","lyrics":"  la la ","config":{"autoLyrics":true}})",
       R"({"caption":"p","lm_mode":"generate","lyrics":"  la la ","duration":30})"},
      {R"({"prompt":"p","durationSec":0,"preset":"x","lyrics":" \n","config":{"autoLyrics":true,"guidance":1.0,"lmModel":"  ","steps":0,"shift":0,"bpm":-1}})",
       R"({"caption":"p","lm_mode":"generate","guidance_scale":1,"shift":0})"},
      {R"({"prompt":"p","durationSec":10,"seed":5,"preset":"x","config":{"lmSeed":7,"steps":8,"negativePrompt":" no ","keyscale":"C","timeSignature":" 3 ","solver":"euler","temperature":0.5,"rewritePrompt":false,"lmModel":"lm","synthModel":" s ","adapter":"a","adapterScale":1}})",
       R"({"caption":"p","lm_mode":"generate","lyrics":"[Instrumental]","seed":5,"lm_seed":7,"duration":10,"inference_steps":8,"lm_negative_prompt":"no","keyscale":"C","timesignature":"3","solver":"euler","lm_temperature":0.5,"use_cot_caption":false,"lm_model":"lm","synth_model":"s","adapter":"a","adapter_scale":1})"},
  };
  for (const auto& c : cases) EXPECT_EQ(compact(build_ace_stage_body(req(c.request))), c.body) << c.request;
}

// An LM answer may be one object or an array of objects, and each entry needs non-empty
// audio_codes: one bad entry, such as the trailing 1, refuses the whole answer. An empty array and
// an array of five are refused too.
TEST(LmOutput, Check) {
  // One character more than 128 × 1,024. The padding case below uses 160 × 1,024 + 1 in an
  // unrelated field, so a text with short codes can still be refused for its size.
  std::string big_codes(131'073, 'a');
  struct {
    std::string text;
    bool ok;
  } cases[] = {
      {R"([{"audio_codes":"x"}])", true},
      {R"({"audio_codes":"x","bpm":1})", true},
      {R"([{"audio_codes":"x"},{"audio_codes":"x"},{"audio_codes":"x"},{"audio_codes":"x"},{"audio_codes":"x"}])", false},
      {R"([])", false},
      {R"([{"audio_codes":""}])", false},
      {R"([{"codes":"x"}])", false},
      {R"([{"audio_codes":"x"},1])", false},
      {"not json", false},
      {R"({"audio_codes":")" + big_codes + R"("})", false},
      {R"({"audio_codes":"x","pad":")" + std::string(163'841, 'p') + R"("})", false},
  };
  // Prints just the first 80 characters on failure, since two of the texts are over 100,000
  // characters long.
  for (const auto& c : cases) EXPECT_EQ(check_ace_lm_output(c.text), c.ok) << c.text.substr(0, 80);
}

// Keys already in an LM item keep their place and take the new value, so seed changes from 1 to 9
// where it stands, and further settings are appended. The empty synthModel adds no key.
TEST(SynthBody, OverridesKeepPlacesAndAppend) {
  auto r = req(R"({"prompt":"p","durationSec":10,"seed":9,"preset":"x","config":{"steps":12,"guidance":1.0,"solver":"sde","synthModel":"","adapterScale":0.5}})");
  // The second element is a bare 7: it is expected to become an object made of the overrides
  // alone, not to fail the call.
  auto items = build_ace_synth_body(R"([{"output_format":"mp3","seed":1,"audio_codes":"c"},7])", &r, "wav32");
  ASSERT_TRUE(items);
  EXPECT_EQ(compact(Value(*items)),
            R"([{"output_format":"wav32","seed":9,"audio_codes":"c","inference_steps":12,"guidance_scale":1,"solver":"sde","adapter_scale":0.5},)"
            R"({"seed":9,"inference_steps":12,"guidance_scale":1,"solver":"sde","adapter_scale":0.5,"output_format":"wav32"}])");
  // Text that does not parse gives an engine_error instead of an empty list.
  auto bad = build_ace_synth_body("{nope", &r, "wav32");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, "engine_error");
}

// An id that is not a string is turned into its JSON text, so 42 becomes "42" and an array its
// compact form. Empty, null and absent ids, and an answer that is not an object, yield no_job_id.
TEST(JobId, Forms) {
  struct {
    const char* answer;
    std::optional<std::string> id;
  } cases[] = {{R"({"id":"a b&c/é"})", "a b&c/é"}, {R"({"id":42})", "42"}, {R"({"id":-3})", "-3"},
               {R"({"id":1.5})", "1.5"},           {R"({"id":true})", "true"}, {R"({"id":[1,"x"]})", R"([1,"x"])"},
               {R"({"id":""})", std::nullopt},     {R"({"id":null})", std::nullopt}, {R"({})", std::nullopt},
               {R"([1])", std::nullopt}};
  for (const auto& c : cases) {
    auto id = parse_ace_job_id(*json::parse(c.answer));
    if (c.id) {
      // The "?" fallback turns an unexpected error into a plain mismatch instead of reading a
      // value that is not there.
      EXPECT_EQ(id.value_or("?"), *c.id) << c.answer;
    } else {
      ASSERT_FALSE(id) << c.answer;
      EXPECT_EQ(id.error(), (AceEngineError{"no_job_id", "response carried no job id"}));
    }
  }
}

// The expected offset is where the WAV bytes begin. In the first case that is the 20-byte boundary
// plus 29: 2 for the line break, 23 for the header and 4 for the blank line, so 49. The third case
// skips a part with no header separator and a text part: 3 × 20 + 14 + 32 + 30 = 136. A bare WAV
// without boundaries is found at 0, and bare line feeds work like CRLF pairs.
TEST(SynthAnswer, FindsTheAudioPart) {
  const std::string w = wav(100);
  const std::string b = "--ace-batch-boundary";
  struct {
    std::string answer;
    std::optional<std::size_t> offset;
    const char* code;
  } cases[] = {
      {b + "\r\nContent-Type: Audio/WAV\r\n\r\n" + w + "\r\n" + b + "--\r\n", b.size() + 29, nullptr},
      {b + "\ncontent-type: audio/x-wav\n\n" + w, b.size() + 28, nullptr},
      {b + "\r\nno separator" + b + "\r\nContent-Type: text/plain\r\n\r\nxx" + b + "\r\nContent-Type: audio/wave\r\n\r\n" + w,
       3 * b.size() + 14 + 32 + 30, nullptr},
      {w, 0, nullptr},
      {"", std::nullopt, "no_audio"},
      {b + "\r\nContent-Type: text/plain\r\n\r\nnothing\r\n" + b + "--", std::nullopt, "no_audio"},
      {b + "\r\nContent-Type: audio/wav\r\n\r\n" + w.substr(0, 120), std::nullopt, "bad_wav"},
      {b + "\r\nContent-Type: audio/wav\r\n\r\nRIFX", std::nullopt, "bad_wav"},
  };
  for (const auto& c : cases) {
    auto a = parse_ace_synth_answer(c.answer);
    if (c.offset) {
      ASSERT_TRUE(a) << a.error().message;
      EXPECT_EQ(a->offset, *c.offset);
      // The length must equal the WAV alone, so the line break and closing boundary after it in
      // the first case do not count as audio.
      EXPECT_EQ(a->length, w.size());
      EXPECT_EQ(a->facts.frames, 100u);
    } else {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error().code, c.code);
    }
  }
  // A WAV of 244 bytes cut to 120 must name the container fault in its message, not merely carry
  // the bad_wav code.
  auto truncated = parse_ace_synth_answer(b + "\r\nContent-Type: audio/wav\r\n\r\n" + w.substr(0, 120));
  EXPECT_TRUE(truncated.error().message.starts_with("truncated_container: ")) << truncated.error().message;
  EXPECT_EQ(parse_ace_synth_answer("").error().message, "no audio/wav part in the /synth response");
}

// Matching ignores case. Words such as "error" and "done" are not terminal, so poll_ace_job_status
// keeps polling when it reads them.
TEST(TerminalStatus, Words) {
  EXPECT_TRUE(is_ace_terminal_status("Failed"));
  EXPECT_TRUE(is_ace_terminal_status("CANCELLED"));
  EXPECT_FALSE(is_ace_terminal_status("error"));
  EXPECT_FALSE(is_ace_terminal_status("done"));
}

TEST(Props, AnswerChecks) {
  auto answer = [](std::uint16_t status, std::string ctype, std::optional<std::string> len, std::string body) {
    sidecar::SidecarResponse r;
    r.status = status;
    // An empty type means that the header is not sent at all, which covers an answer without a
    // content type.
    if (!ctype.empty()) r.headers.emplace_back("Content-Type", ctype);
    if (len) r.headers.emplace_back("content-length", *len);
    r.body = std::move(body);
    return fetch_ace_props(r);
  };
  EXPECT_EQ(answer(503, "application/json", {}, kProps).error(), "engine /props returned HTTP 503");
  // A 204 status with a body is accepted, so success is not limited to 200.
  EXPECT_TRUE(answer(204, "application/json", {}, kProps));
  EXPECT_EQ(answer(200, "text/html", {}, kProps).error(), "engine /props did not return JSON");
  EXPECT_EQ(answer(200, "", {}, kProps).error(), "engine /props did not return JSON");
  // The declared length may equal 262,144 exactly, and a leading zero does not matter. One more
  // byte is refused, and a malformed or empty length gives the same "too large" error.
  EXPECT_TRUE(answer(200, "Application/JSON; charset=utf-8", "0262144", kProps));
  EXPECT_EQ(answer(200, "application/json", "262145", kProps).error(), "engine /props response is too large");
  EXPECT_EQ(answer(200, "application/json", "12a", kProps).error(), "engine /props response is too large");
  EXPECT_EQ(answer(200, "application/json", "", kProps).error(), "engine /props response is too large");
  // No length is declared here, so the size of the body itself has to trigger the refusal.
  EXPECT_EQ(answer(200, "application/json", {}, std::string(kProps) + std::string(262'144, ' ')).error(),
            "engine /props response is too large");
  EXPECT_EQ(answer(200, "application/json", {}, "\xff").error(), "engine /props response is not valid UTF-8");
  // A UTF-8 byte order mark before the JSON is tolerated, whereas text after the closing brace is
  // not.
  EXPECT_TRUE(answer(200, "application/json", {}, "\xEF\xBB\xBF" + std::string(kProps)));
  EXPECT_EQ(answer(200, "application/json", {}, "{} x").error(), "engine /props response is not valid JSON");
}

// Each case changes one fragment of kProps and expects the error text for that change, or "ok".
TEST(Props, ParseFailures) {
  auto with = [](const std::string& from, const std::string& to) {
    std::string t = kProps;
    // EXPECT is used because the ASSERT macros need a function returning void, and this lambda
    // returns a string. A fragment that is not found would make replace throw.
    auto at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    t.replace(at, from.size(), to);
    auto r = parse_ace_props(*json::parse(t));
    return r ? std::string("ok") : r.error();
  };
  std::string many = "[";
  // Produces m0 to m64, which is 65 distinct names, so the list is refused for its length and not
  // for duplicates.
  for (int i = 0; i < 65; ++i) many += (i ? ",\"m" : "\"m") + std::to_string(i) + "\"";
  many += "]";
  // Replacing the adapters text with itself shows that the unedited sample parses. Cases that
  // search for "lm_temperature" put a new key in front of it. A null lm_model is refused as
  // invalid, not treated as absent.
  struct {
    std::string from, to, want;
  } cases[] = {
      {R"("lm":["lm-a","lm-b"])", R"("lm":[])", "models.lm is invalid"},
      {R"("lm":["lm-a","lm-b"])", R"("lm":)" + many, "models.lm is invalid"},
      {R"("lm":["lm-a","lm-b"])", R"("lm":[" lm-a"])", "models.lm[0] is invalid"},
      {R"("lm":["lm-a","lm-b"])", R"("lm":["lm-a","lm-a"])", "models.lm has duplicates"},
      {R"("adapters":[])", R"("adapters":[])", "ok"},
      {R"("lm_temperature")", R"("lm_model":null,"lm_temperature")", "default.lm_model is invalid"},
      {R"("lm_temperature")", R"("lm_model":"lm-z","lm_temperature")", "default.lm_model is not installed"},
      {R"("lm_temperature")", R"("adapter":"ad","lm_temperature")", "default.adapter is not installed"},
      {R"("timesignature":"")", R"("timesignature":"5")", "default.timesignature is invalid"},
      {R"("inference_steps":8,)", R"("inference_steps":8.5,)", "presets.turbo.inference_steps is invalid"},
      {R"("solver":"euler")", R"("solver":"rk4")", "default.solver is invalid"},
      {R"("version":"1.5")", R"("version":"")", "version is invalid"},
      {R"("models":{)", R"("modelz":{)", "models is not an object"},
  };
  for (const auto& c : cases) EXPECT_EQ(with(c.from, c.to), c.want) << c.to;
  auto p = props();
  // With no default given, the first listed LM model is expected, and the synthesis default is the
  // first dit entry.
  EXPECT_EQ(p.default_lm_model, "lm-a");
  EXPECT_EQ(p.default_synth_model, "acestep-base-turbo");
  EXPECT_EQ(parse_ace_props(Value(1)).error(), "engine props is not an object");
}

// Shows which profiles are offered for a given set of props. Each variation changes a single field
// of a copy, so a lost profile can be traced to that field.
TEST(Props, Profiles) {
  auto ids = [](AceServerProps p) {
    std::vector<std::string> out;
    for (const auto& v : ace_profiles_from_props(p)) out.push_back(v.id);
    return out;
  };
  auto p = props();
  EXPECT_EQ(ids(p), (std::vector<std::string>{"turbo-validated", "turbo-expert", "sft-experiment"}));
  auto xl = p;
  // With just an XL turbo model installed, neither the plain turbo profiles nor the SFT one may
  // appear.
  xl.synth_models = {"acestep-xl-turbo"};
  EXPECT_EQ(ids(xl), (std::vector<std::string>{"xl-turbo-experiment"}));
  auto shifted = p;
  // A turbo preset shift of 2.9 instead of 3 removes both turbo profiles, while the SFT profile
  // stays.
  shifted.turbo->shift = 2.9;
  EXPECT_EQ(ids(shifted), (std::vector<std::string>{"sft-experiment"}));
  auto sde = p;
  // A server whose default solver is not euler is offered no profile at all.
  sde.solver = contract::EngineSolver::Sde;
  EXPECT_TRUE(ids(sde).empty());
  // Names are split into tokens at separators and compared without regard to case. "turbonet"
  // contains turbo but is one longer token, so it does not match.
  EXPECT_TRUE(has_name_token("ACE_Turbo.XL", "turbo"));
  EXPECT_TRUE(has_name_token("ACE_Turbo.XL", "xl"));
  EXPECT_FALSE(has_name_token("turbonet", "turbo"));
  EXPECT_TRUE(has_name_token("turbonet-turbo", "turbo"));
}

// Resolves the smallest usable request and compares the whole output, which makes each filled-in
// default visible. The prompt loses its spaces, and lyrics made of line breaks disappear.
TEST(Resolve, DefaultsAndDraws) {
  Seeds seeds;
  // The first value must end up as seed and the second as lmSeed, which fixes the order of the
  // draws.
  seeds.values = {11, 22};
  auto r = resolve_ace_request(req(R"({"prompt":" p ","durationSec":30,"preset":"turbo-validated","lyrics":"\n\n"})"),
                               props(), seeds);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(compact(contract::write_generate_request(*r)),
            R"({"prompt":"p","durationSec":30,"seed":11,"preset":"turbo-validated","config":{"steps":8,"guidance":1,"solver":"euler","temperature":0.85,"rewritePrompt":true,"autoLyrics":false,"lmModel":"lm-a","synthModel":"acestep-base-turbo","shift":3,"adapterScale":1,"lmSeed":22}})");
  // The check returns an error text or nothing, so false means that the resolved request is
  // accepted.
  EXPECT_FALSE(check_ace_request_canonical(contract::write_generate_request(*r)));
}

// Resolving stops at the first broken rule, so a request here breaks just the rule whose message
// it expects. Durations 3 and 241 lie one outside the range of 4 to 240, and a locked step count
// shows as the range 8 to 8.
TEST(Resolve, Refusals) {
  struct {
    const char* request;
    const char* error;
  } cases[] = {
      {R"({"prompt":"p","durationSec":30,"preset":"turbo-validated","config":{"shift":2.5}})", "Turbo / 8 shift is locked to 3"},
      {R"({"prompt":"p","durationSec":30,"preset":"turbo-validated","config":{"solver":"sde"}})", "Turbo / 8 solver is locked to euler"},
      {R"({"prompt":"p","durationSec":30,"preset":"turbo-validated","config":{"steps":12}})", "Turbo / 8 steps must be 8\u20138"},
      {R"({"prompt":"p","durationSec":30,"preset":"turbo-expert","config":{"steps":21}})", "Turbo experiment steps must be 1\u201320"},
      {R"({"prompt":"p","durationSec":30,"preset":"sft-experiment","config":{"guidance":7.5}})", "SFT / 50 experiment guidance must be 1\u20137"},
      {R"({"prompt":"p","durationSec":30,"preset":"xl-turbo-experiment"})", "engine profile xl-turbo-experiment is unavailable"},
      {R"({"prompt":"p","durationSec":30,"preset":"turbo-validated","config":{"synthModel":"acestep-sft"}})", "Turbo / 8 requires synthesis model acestep-base-turbo"},
      {R"({"prompt":"p","durationSec":30,"preset":"turbo-validated","config":{"synthModel":"zz"}})", "synthesis model is not installed"},
      {R"({"prompt":"p","durationSec":30,"preset":"turbo-validated","config":{"timeSignature":"Auto"}})", "beats per bar must be Auto, 2, 3, 4, or 6"},
      {R"({"prompt":"p","durationSec":3,"preset":"turbo-validated"})", "generation request is invalid or too large"},
      {R"({"prompt":"p","durationSec":241,"preset":"turbo-validated"})", "generation request is invalid or too large"},
      {R"({"prompt":"p","durationSec":30,"preset":"turbo-validated","config":{"advanced":{}}})", "generation request config has unknown fields"},
  };
  for (const auto& c : cases) {
    // Seeds are queued afresh for each case, because drawing removes them and some refusals, like
    // the one for "Auto", come after both draws.
    Seeds seeds;
    seeds.values = {1, 2};
    auto r = resolve_ace_request(req(c.request), props(), seeds);
    ASSERT_FALSE(r) << c.request;
    EXPECT_EQ(r.error(), c.error) << c.request;
  }
  // One value past the uint32 maximum and one fraction. The bad value is drawn first, so resolving
  // ends before the 2 is used.
  for (double bad : {4294967296.0, 1.5}) {
    Seeds seeds;
    seeds.values = {bad, 2};
    EXPECT_EQ(resolve_ace_request(req(R"({"prompt":"p","durationSec":30,"preset":"turbo-validated"})"), props(), seeds).error(),
              "seed source did not return a uint32");
  }
  Seeds seeds;
  // Shift 0.5 and the sde solver pass here because those locks apply to the validated profile
  // alone. The blank LM name falls back to lm-a, " 3 " is trimmed, and duration 4 is the lowest
  // allowed.
  seeds.values = {1, 2};
  auto expert = resolve_ace_request(
      req(R"({"prompt":"p","durationSec":4,"preset":"turbo-expert","config":{"shift":0.5,"solver":"sde","lmModel":"  ","timeSignature":" 3 "}})"),
      props(), seeds);
  ASSERT_TRUE(expert) << expert.error();
  EXPECT_EQ(expert->config->shift, 0.5);
  EXPECT_EQ(expert->config->solver, contract::EngineSolver::Sde);
  EXPECT_EQ(expert->config->lm_model, "lm-a");
  EXPECT_EQ(expert->config->time_signature, "3");
}

TEST(Shape, Size) {
  // Exceeds the total limit of 49,152 by 48 bytes. It goes into an extra top-level field, since as
  // the prompt it would break the 16,384 limit and give another message.
  std::string prompt(49'200, 'a');
  EXPECT_EQ(check_ace_request_shape(*json::parse(R"({"prompt":"p","durationSec":30,"preset":"x","pad":")" + prompt + "\"}")),
            "generation request is too large");
  EXPECT_EQ(check_ace_request_shape(Value(1)), "generation request is invalid");
  EXPECT_EQ(check_ace_request_shape(*json::parse(R"({"prompt":"p","durationSec":30,"preset":"x","config":1})")),
            "generation request config is invalid");
  // Passes the shape check, which does not need seeds, and is then refused because it has no
  // config and no seeds.
  EXPECT_EQ(check_ace_request_canonical(*json::parse(R"({"prompt":"p","durationSec":30,"preset":"turbo-validated"})")),
            "generation request seeds were not resolved");
}

TEST(Comparison, Pairs) {
  const std::string control =
      R"({"prompt":"p","durationSec":30,"seed":1,"preset":"turbo-validated","config":{"steps":8,"guidance":1,"shift":3,"solver":"euler","synthModel":"t","lmSeed":2}})";
  // Replaces the first occurrence of the fragment, which must be present in the control text, as
  // replace throws on a failed search.
  auto with = [&](std::string from, std::string to) {
    std::string t = control;
    t.replace(t.find(from), from.size(), to);
    return req(t.c_str());
  };
  auto c = req(control.c_str());
  // This control has the right preset but no config, so its recipe is not spelled out and it is
  // refused.
  EXPECT_EQ(check_comparison_pair(req(R"({"prompt":"p","durationSec":30,"preset":"turbo-validated"})"), c),
            "comparison control is not the validated Turbo recipe");
  EXPECT_EQ(check_comparison_pair(c, c), "comparison candidate matches the control");
  // Changing the preset name alone leaves the synthesis settings equal to the control's.
  EXPECT_EQ(check_comparison_pair(c, with("turbo-validated", "turbo-expert")),
            "comparison candidate matches the control");
  // Going from 8 to 12 steps is a real synthesis difference and leaves the blueprint alone, so the
  // pair is accepted.
  EXPECT_FALSE(check_comparison_pair(c, with(R"("preset":"turbo-validated","config":{"steps":8)",
                                             R"("preset":"turbo-expert","config":{"steps":12)")));
  auto cand = with(R"("preset":"turbo-validated","config":{"steps":8)", R"("preset":"sft-experiment","config":{"steps":50)");
  // Changes one blueprint field at a time: the LM seed is put back to 2 before the duration is
  // altered, so each refusal has a single cause. The tiny duration change shows that no tolerance
  // applies.
  cand.config->lm_seed = 3;
  EXPECT_EQ(check_comparison_pair(c, cand), "comparison candidates do not share one LM blueprint");
  cand.config->lm_seed = 2;
  cand.duration_sec = 30.0000001;
  EXPECT_EQ(check_comparison_pair(c, cand), "comparison candidates do not share one LM blueprint");
}

// Feeds the recorder fixed times and compares both of its outputs as text. Durations are finish
// minus start, so the LM phase lasts 150 - 110 = 40 ms.
TEST(Evidence, RecorderSequence) {
  GenerationEvidenceRecorder r(100);
  r.phase_finished(101);  // nothing is running
  // Starts with an empty job id, which must not show up in the start event. The id set on the next
  // line appears in the finish event and in the timing entry.
  r.phase_started(json::GenerationPhaseName::Lm, std::string(""), 110);
  r.set_current_engine_job_id("lm-1");
  r.phase_finished(150);
  r.phase_started(json::GenerationPhaseName::Synth, std::nullopt, 150);
  // An empty id given while a phase is running is likewise left out of the output.
  r.set_current_engine_job_id("");
  r.phase_finished(200);
  r.audio_validated(201);
  std::string phases, trace;
  contract::write_phase_timings(phases, r.phases());
  contract::write_trace_events(trace, r.trace());
  EXPECT_EQ(phases,
            R"([{"phase":"lm","startedAt":110,"finishedAt":150,"durationMs":40,"engineJobId":"lm-1"},)"
            R"({"phase":"synth","startedAt":150,"finishedAt":200,"durationMs":50}])");
  EXPECT_EQ(trace,
            R"([{"at":100,"event":"started"},{"at":110,"event":"phase_started","phase":"lm"},)"
            R"({"at":150,"event":"phase_finished","phase":"lm","engineJobId":"lm-1"},)"
            R"({"at":150,"event":"phase_started","phase":"synth"},{"at":200,"event":"phase_finished","phase":"synth"},)"
            R"({"at":201,"event":"audio_validated","phase":"finishing"}])");
}

// Writes the evidence, compares the exact text, including key order and two-space indentation, and
// reads it back. The unset engine version is written as null and reads back as unset.
TEST(Evidence, ProbeFile) {
  contract::EngineActionsProbeEvidence e;
  e.ran_at = 5;
  e.engine_id = "id";
  e.source_sec = 6;
  e.requested_extend_sec = 4;
  e.output_sec = 9.984;
  e.tolerance_sec = 1.5;
  e.elapsed_ms = 1234;
  e.passed = true;
  e.media_available = true;
  e.note = "n";
  const std::string text = write_probe_evidence_text(e);
  EXPECT_EQ(text,
            "{\n  \"ranAt\": 5,\n  \"engineId\": \"id\",\n  \"engineVersion\": null,\n  \"task\": \"repaint-extend\",\n"
            "  \"sourceSec\": 6,\n  \"requestedExtendSec\": 4,\n  \"outputSec\": 9.984,\n  \"toleranceSec\": 1.5,\n"
            "  \"elapsedMs\": 1234,\n  \"passed\": true,\n  \"mediaAvailable\": true,\n  \"note\": \"n\"\n}");
  auto back = read_probe_evidence_text(text);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->engine_version);
  EXPECT_EQ(back->output_sec, 9.984);
  // JSON has no NaN, so the value is written as null. The reader then refuses that text, so such
  // evidence can be written but not loaded again.
  e.output_sec = NAN;
  EXPECT_NE(write_probe_evidence_text(e).find("\"outputSec\": null"), std::string::npos);
  EXPECT_FALSE(read_probe_evidence_text(write_probe_evidence_text(e)));
  // Covers another task name, a value that is not an object, invalid UTF-8 and an absent passed
  // field.
  for (const char* bad : {R"({"task":"other","passed":true})", "[]", "\xff", R"({"task":"repaint-extend"})"})
    EXPECT_FALSE(read_probe_evidence_text(bad)) << bad;
}

TEST(ProbeClip, SourceAndForm) {
  auto w = probe_source_wav();
  // 1,152,044 bytes are 44 header bytes plus 288,000 frames of 4 bytes.
  ASSERT_EQ(w.size(), 1'152'044u);
  // The digest covers the entire clip, so any change to its synthesis, even in one sample, fails
  // here.
  EXPECT_EQ(storage::sha256_hex(w), "73fa229fc367bc0106aa0b07fcaf5948d6511147b6781c8c2af021bfe6f18180");
  EXPECT_EQ(w.substr(44, 4), std::string(4, '\0'));
  EXPECT_EQ(w.substr(44 + 24'000 * 4, 4), std::string(4, '\0'));  // the 261.63 Hz note starts silent
  // The repaint span runs from 6 to 10 and so has a length of 4. Key order counts, as the form is
  // compared as text.
  EXPECT_EQ(json::to_compact_string(Value(repaint_probe_form())),
            R"({"caption":"warm analog synthesizer arpeggio, steady tempo, clean mix","lyrics":"[Instrumental]","task_type":"repaint","repainting_start":6,"repainting_end":10,"seed":727565403,"output_format":"wav32"})");
  // The file name is optional per part: the first part has none and must be written without a
  // filename attribute.
  auto m = encode_multipart_form({{"request", "application/json", "{}", std::nullopt},
                                  {"audio", "audio/wav", "AB", std::string("f.wav")}});
  EXPECT_EQ(m.content_type, "multipart/form-data; boundary=vorel-actions-probe-3c1f9a");
  // The boundary is preceded by two dashes before each part and also followed by two at the end.
  // Part bodies are framed by CRLF and copied unchanged.
  EXPECT_EQ(m.body,
            "--vorel-actions-probe-3c1f9a\r\nContent-Disposition: form-data; name=\"request\"\r\nContent-Type: "
            "application/json\r\n\r\n{}\r\n--vorel-actions-probe-3c1f9a\r\nContent-Disposition: form-data; "
            "name=\"audio\"; filename=\"f.wav\"\r\nContent-Type: audio/wav\r\n\r\nAB\r\n"
            "--vorel-actions-probe-3c1f9a--\r\n");
}
