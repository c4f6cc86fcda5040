/*
 * Tests the parsers for the transform protocol with JSON written as text, including exact problem
 * messages and their order. Small builders produce valid messages with single parts replaced, so
 * that a table row differs from a good message in the part it is about. Text limits are compared
 * with string lengths computed by node, so that program must be available when the tests run.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include <string>
#include <vector>

#include "vorel/json/json.hpp"
#include "vorel/processor_api/transform.hpp"

namespace {

namespace json = vorel::json;
namespace pa = vorel::processor_api;

// A syntax error in a test's own JSON is recorded as a failure, and a default value is returned so
// that the remaining rows still run.
json::Value parse(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// A text of n characters from above U+FFFF (2 UTF-16 units each).
std::string astral(std::size_t n) {
  // Four UTF-8 bytes each, so astral(32) has 128 bytes and passes a limit of 64 on its unit count,
  // not its byte size.
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += "\xF0\x9F\x8E\xB5";
  return s;
}

// String length as the page's script counts it (node's `.length`).
std::size_t node_length(const std::string& s) {
  // Passing the text as hex keeps the shell command to the characters 0-9 and a-f, so no quoting
  // is needed whatever s contains.
  std::string hex;
  // Must be unsigned: on platforms where char is signed, a byte such as 0xF0 would be negative and
  // c >> 4 would index before the table. As unsigned it gives 15 and 0, written "f0".
  for (unsigned char c : s) {
    static const char* d = "0123456789abcdef";
    hex += d[c >> 4];
    hex += d[c & 15];
  }
  std::string cmd =
      "node -e 'process.stdout.write(String(Buffer.from(process.argv[1], "
      "\"hex\").toString().length))' " +
      hex;
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[64];
  while (p != nullptr && fgets(buf, sizeof buf, p) != nullptr) out += buf;
  if (p != nullptr) pclose(p);
  // No output, for example because node could not be started, counts as 0; the caller's comparison
  // with the expected units then fails.
  return out.empty() ? 0 : std::stoul(out);
}

// A limit of 64 is tested through the health model and 500 through the notice. The message not
// being tested gets a one-letter filler.
TEST(TransformTexts, LimitsCountUtf16UnitsAsNodeDoes) {
  struct C {
    std::string text;
    std::size_t limit;
    std::size_t units;
  };
  // Pairs around both limits: 32 characters are 64 units and fit, one more gives 66, and a leading
  // "a" gives 65, one over although the character count is just 33.
  for (const C& c : std::vector<C>{{astral(32), 64, 64},
                                   {astral(33), 64, 66},
                                   {"a" + astral(32), 64, 65},
                                   {astral(250), 500, 500},
                                   {"a" + astral(250), 500, 501}}) {
    // Confirms the row's own unit count against node before the parsers are judged by it.
    ASSERT_EQ(node_length(c.text), c.units);
    const std::string notice =
        R"({"protocolVersion":2,"jobId":"j","status":"running","progress":0,)"
        R"("stage":")" +
        std::string("s") + R"(","notice":")" + (c.limit == 500 ? c.text : std::string("n")) + "\"}";
    auto state = pa::parse_transform_job_event(parse(notice), "j");
    auto h = pa::parse_transform_health(parse(R"({"ok":true,"protocolVersion":2,"model":")" +
                                              (c.limit == 64 ? c.text : std::string("m")) +
                                              R"(","stems":["vocals"],"backends":[]})"));
    const bool fits = c.units <= c.limit;
    if (c.limit == 64) {
      EXPECT_EQ(h.has_value(), fits) << c.units;
    }
    if (c.limit == 500) {
      EXPECT_EQ(state.has_value(), fits) << c.units;
    }
  }
}

// stems and backends are raw JSON, which lets a row pass "[1]" or an empty list. The model is
// inserted without escaping, so it must not contain quotes or backslashes.
std::string health(const std::string& model, const std::string& stems = R"(["vocals"])",
                   const std::string& backends = "[]") {
  return R"({"ok":true,"protocolVersion":2,"model":")" + model + R"(","stems":)" + stems +
         R"(,"backends":)" + backends + "}";
}

TEST(TransformHealth, Table) {
  const std::string not_v2 = "health: not a v2 transform processor";
  const std::string malformed = "health: malformed stem capabilities";
  struct C {
    std::string text;
    std::string failure;
  };
  // An empty failure means accepted. The first rows vary the protocol members: 2.0 passes as the
  // number 2, while the text "2" does not. The later ones vary the capabilities, such as a
  // prefixed or capitalised stem, seven stems where six are allowed, and models of 64 and 65
  // units.
  std::vector<C> cases = {
      {R"({"ok":true,"protocolVersion":2.0,"model":"m","stems":["vocals"],"backends":[]})", ""},
      {R"({"ok":true,"protocolVersion":"2","model":"m","stems":["vocals"],"backends":[]})", not_v2},
      {R"({"ok":true,"protocolVersion":3,"model":"m","stems":["vocals"],"backends":[]})", not_v2},
      {R"({"protocolVersion":2,"model":"m","stems":["vocals"],"backends":[]})", not_v2},
      {R"({"ok":false,"protocolVersion":2,"model":"m","stems":["vocals"],"backends":[]})", not_v2},
      {"[]", not_v2},
      {health("m", R"(["stem.vocals"])"), malformed},
      {health("m", "[]"), malformed},
      {health("m", R"(["vocals","drums","bass","other","guitar","piano","vocals"])"), malformed},
      {health("m", R"(["Vocals"])"), malformed},
      {health("m", "[1]"), malformed},
      {health("m", R"(["vocals"])", R"(["cpu","gpu","cpu"])"), ""},
      {health("m", R"(["vocals"])", R"(["auto"])"), malformed},
      {health("m", R"(["vocals"])", R"(["GPU"])"), malformed},
      {health(std::string(64, 'a')), ""},
      {health(std::string(65, 'a')), malformed},
      {health(astral(32)), ""},
      {health(astral(33)), malformed},
      {health(""), malformed},
  };
  for (const C& c : cases) {
    auto r = pa::parse_transform_health(parse(c.text));
    if (c.failure.empty()) {
      EXPECT_TRUE(r.has_value()) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      // Compares the whole list, so a second message would fail the row as well.
      EXPECT_EQ(r.error(), std::vector<std::string>{c.failure}) << c.text;
    }
  }
  auto h = pa::parse_transform_health(
      parse(health("m", R"(["vocals","drums","bass","other"])", R"(["cpu","gpu","cpu"])")));
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->stems, (std::vector<std::string>{"vocals", "drums", "bass", "other"}));
  // The repeated cpu shows that backends are neither sorted nor merged.
  EXPECT_EQ(h->backends, (std::vector<pa::StemBackend>{pa::StemBackend::Cpu, pa::StemBackend::Gpu,
                                                       pa::StemBackend::Cpu}));
}

// The expected job id is fixed to "job-1", so rows with another id must fail.
TEST(TransformAccepted, Table) {
  auto read = [](const std::string& text) {
    return pa::parse_transform_accepted(parse(text), "job-1");
  };
  // The error text is deliberately present: with accepted: true it must not turn the reply into a
  // refusal.
  auto a = read(R"({"protocolVersion":2,"jobId":"job-1","accepted":true,"error":"x"})");
  ASSERT_TRUE(a.has_value());
  EXPECT_TRUE(std::holds_alternative<pa::TransformAccepted>(*a));
  const std::string msg500 = std::string(500, 'e');
  // A refusal still has a value; its message of exactly 500 characters is the longest allowed.
  auto r =
      read(R"({"protocolVersion":2,"jobId":"job-1","accepted":false,"error":")" + msg500 + "\"}");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(std::get<pa::TransformRefused>(*r).message, msg500);
  // Each row breaks one rule: no reason, an empty one, one of 501 characters, an id in other case,
  // a wrong version, and "true" as text instead of a boolean.
  for (std::string bad : {
           std::string(R"({"protocolVersion":2,"jobId":"job-1","accepted":false})"),
           std::string(R"({"protocolVersion":2,"jobId":"job-1","accepted":false,"error":""})"),
           R"({"protocolVersion":2,"jobId":"job-1","accepted":false,"error":")" +
               std::string(501, 'e') + "\"}",
           std::string(R"({"protocolVersion":2,"jobId":"JOB-1","accepted":true})"),
           std::string(R"({"protocolVersion":1,"jobId":"job-1","accepted":true})"),
           std::string(R"({"protocolVersion":2,"jobId":"job-1","accepted":"true"})"),
       }) {
    auto x = read(bad);
    ASSERT_FALSE(x.has_value()) << bad;
    EXPECT_EQ(x.error(), std::vector<std::string>{"accepted: malformed response"}) << bad;
  }
}

// The levels are passed as JSON text so that rows can use numbers such as 60.1 directly; the
// defaults lie within -200..60.
std::string output(const std::string& role, const std::string& path, const std::string& peak = "-3",
                   const std::string& rms = "-20") {
  return R"({"role":")" + role + R"(","path":")" + path + R"(","peakDb":)" + peak + R"(,"rmsDb":)" +
         rms + "}";
}

// Lies within each range, so rows that use it fail for other reasons. 441000 frames are 10 seconds
// at 44100, though the parser does not compare them.
const std::string kMetrics =
    R"({"sampleRate":44100,"frames":441000,"seconds":10,"residualDb":-60,"computeMs":1000})";

// Complete done event for job "j". Outputs and metrics go in as raw JSON, so a row can replace
// either with something faulty.
std::string done(const std::string& outputs, const std::string& metrics = kMetrics,
                 const std::string& progress = "1") {
  return R"({"protocolVersion":2,"jobId":"j","status":"done","progress":)" + progress +
         R"(,"outputs":)" + outputs + R"(,"metrics":)" + metrics + "}";
}

TEST(TransformJobEvent, Table) {
  struct C {
    std::string text;
    std::vector<std::string> problems;  // empty: accepted
  };
  const std::string one = "[" + output("stem.vocals", "vocals.wav") + "]";
  // The lists are complete and ordered. One row gives frames before sampleRate in the JSON, yet
  // sampleRate is reported first, as in the parser's own table. The last row shows that missing
  // outputs do not end the parse: their message is followed by one for each of the five metrics.
  std::vector<C> cases = {
      {"[1]", {"state: expected an object"}},
      {R"({"protocolVersion":1,"jobId":"other","status":"running","progress":0.5})",
       {"protocolVersion: expected 2", "jobId: does not match the request"}},
      {R"({"protocolVersion":2,"jobId":"j","status":"running","progress":0.5,"stage":null})",
       {"stage: expected short text"}},
      {R"({"protocolVersion":2,"jobId":"j","status":"running","progress":0.5,"notice":")" +
           std::string(500, 'n') + "\"}",
       {}},
      {R"({"protocolVersion":2,"jobId":"j","status":"running","progress":0.5,"notice":")" +
           std::string(501, 'n') + "\"}",
       {"notice: expected short text"}},
      {R"({"protocolVersion":2,"jobId":"j","status":"queued","progress":0})", {}},
      {R"({"protocolVersion":2,"jobId":"j","status":"queued","progress":-0.0})", {}},
      {R"({"protocolVersion":2,"jobId":"j","status":"cancelled","progress":1})", {}},
      {R"({"protocolVersion":2,"jobId":"j","status":"running","progress":1.0000001})",
       {"progress: expected 0..1"}},
      {R"({"protocolVersion":2,"jobId":"j","status":"running"})", {"progress: expected 0..1"}},
      {R"({"protocolVersion":2,"jobId":"j","status":"Running","progress":0})", {"status: unknown"}},
      {R"({"protocolVersion":2,"jobId":"j","status":"error","progress":0.2})",
       {"error: expected a message"}},
      {R"({"protocolVersion":2,"jobId":"j","status":"error","progress":0.2,"error":"boom"})", {}},
      {done(one, kMetrics, "0.5"), {}},
      {done(one, kMetrics, "1.5"), {"progress: expected 0..1"}},
      {done("[" + output("stem.vocals", "a.wav") + "," +
            output("stem.drums", "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz.wav") + "]"),
       {}},
      {done("[" + output("stem.vocals", "A.wav") + "]"),
       {"outputs[0].path: expected a bare lower-case .wav file name"}},
      {done("[" + output("vocals", "v.wav") + "]"), {"outputs[0].role: unknown stem role"}},
      {done("[" + output("stem.vocals", "v.wav") + "," + output("stem.vocals", "w.wav") + "]"),
       {"outputs[1]: duplicate role or file"}},
      {done("[" + output("stem.vocals", "v.wav") + "," + output("stem.drums", "v.wav") + "]"),
       {"outputs[1]: duplicate role or file"}},
      // an item failing its own members is not compared for duplicates
      {done("[" + output("stem.vocals", "v.wav") + "," + output("stem.vocals", "v.wav", "61") +
            "]"),
       {"outputs[1].peakDb: expected dB in -200..60"}},
      {done("[" + output("stem.vocals", "v.wav", "-200", "60") + "]"), {}},
      {done("[" + output("stem.vocals", "v.wav", "-200.5", "60.1") + "]"),
       {"outputs[0].peakDb: expected dB in -200..60", "outputs[0].rmsDb: expected dB in -200..60"}},
      {done("[7]"), {"outputs[0]: expected an object"}},
      {done(one,
            R"({"frames":0,"sampleRate":7999,"seconds":1,"residualDb":0,"computeMs":604800000})"),
       {"metrics.sampleRate: out of range", "metrics.frames: out of range"}},
      {R"({"protocolVersion":2,"jobId":"j","status":"done","progress":1,"outputs":)" + one + "}",
       {"metrics: expected an object"}},
      {R"({"protocolVersion":2,"jobId":"j","status":"done","progress":1,"metrics":{}})",
       {"outputs: expected 1..6 stems", "metrics.sampleRate: out of range",
        "metrics.frames: out of range", "metrics.seconds: out of range",
        "metrics.residualDb: out of range", "metrics.computeMs: out of range"}},
  };
  for (const C& c : cases) {
    auto r = pa::parse_transform_job_event(parse(c.text), "j");
    if (c.problems.empty()) {
      EXPECT_TRUE(r.has_value()) << c.text << ": " << (r ? "" : r.error()[0]);
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      // Equality of the whole list catches extra, missing and reordered problems.
      EXPECT_EQ(r.error(), c.problems) << c.text;
    }
  }
  // The table checks acceptance alone, so this looks at the parsed fields: the error text goes to
  // message, and an optional text that was not sent stays empty.
  auto s = pa::parse_transform_job_event(
      parse(
          R"({"protocolVersion":2,"jobId":"j","status":"error","progress":0.25,"error":"boom","stage":"split"})"),
      "j");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->status, pa::TransformJobStateV2::Status::Error);
  EXPECT_EQ(s->message, "boom");
  EXPECT_EQ(s->stage, "split");
  EXPECT_FALSE(s->backend.has_value());
  // 0.25 is exact in binary, so comparing with == is sound.
  EXPECT_EQ(s->progress, 0.25);
}

TEST(TransformTexts, ShortIdsAndWavNames) {
  EXPECT_TRUE(pa::is_valid_short_id("Ab-09_z"));
  // 64 characters is the longest id allowed; the 65 below are one too many.
  EXPECT_TRUE(pa::is_valid_short_id(std::string(64, 'a')));
  EXPECT_FALSE(pa::is_valid_short_id(""));
  EXPECT_FALSE(pa::is_valid_short_id(std::string(65, 'a')));
  EXPECT_FALSE(pa::is_valid_short_id("a.b"));
  EXPECT_FALSE(pa::is_valid_short_id("a b"));
  // The two bytes of the accented letter lie outside ASCII and match none of the permitted ranges.
  EXPECT_FALSE(pa::is_valid_short_id("caf\xC3\xA9"));

  EXPECT_TRUE(pa::is_bare_wav_file_name("a.wav"));
  // 32 characters plus ".wav" make 36, the longest name allowed.
  EXPECT_TRUE(pa::is_bare_wav_file_name(std::string(32, 'b') + ".wav"));
  EXPECT_TRUE(pa::is_bare_wav_file_name("drums_2-b.wav"));
  // Each name breaks a rule: no stem, an upper-case extension or first letter, a leading digit, a
  // directory, an inner dot, 33 + 4 = 37 characters, and an incomplete extension.
  for (std::string bad : {std::string(".wav"), std::string("a.WAV"), std::string("Vocals.wav"),
                          std::string("1a.wav"), std::string("dir/a.wav"), std::string("a.b.wav"),
                          std::string(33, 'b') + ".wav", std::string("vocals.wa")}) {
    EXPECT_FALSE(pa::is_bare_wav_file_name(bad)) << bad;
  }
}

}  // namespace
