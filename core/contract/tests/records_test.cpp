/*
 * Checks the JSON forms of generate requests, job states, queue entries and snapshots, and of the
 * record kept for a finished generation. The first three use tables of input and expected output:
 * the text is parsed, read and written back, and a failed read becomes an error string in the same
 * column. Snapshots and generation records are built in memory and compared with their written
 * text, and the trace and timing lists are also read from text. Together the cases show that the
 * records treat unknown keys differently: requests and job states keep them, queue entries drop
 * them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "vorel/contract/generate_request.hpp"
#include "vorel/contract/generation_record.hpp"
#include "vorel/contract/job_state.hpp"
#include "vorel/contract/queue_records.hpp"
#include "vorel/json/json.hpp"

namespace {

namespace json = vorel::json;
namespace contract = vorel::contract;

// On a parse failure the test is marked failed and a default value is returned, so it goes on
// without dereferencing an empty result.
json::Value parse_record_text(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// Reads with `read` and writes back: the text, or "error: <message>".
template <class R, class W>
std::string round_trip(std::string_view text, R read, W write) {
  // The reader and writer are parameters so that one helper serves several record types; the
  // writer runs only after a successful read.
  auto r = read(parse_record_text(text));
  if (!r) return "error: " + r.error().message;
  return json::to_compact_string(write(*r));
}

// Shared by the table tests below. A failing case holds "error: " and the message as its output,
// so both kinds go through the same comparison.
struct Case {
  const char* input;
  const char* output;
};

TEST(GenerateRequest, RoundTrips) {
  // Optional fields given as null are dropped, but a null durationSec is an error because the
  // field is required. An empty config is kept as {}. Unknown keys follow the named ones, and
  // their numbers are written in the shortest form of a double, so 12345678901234567890 becomes
  // 12345678901234567000. For an empty object the error names prompt, the first required field.
  const Case cases[] = {
      {R"({"preset":"p","durationSec":30.0,"prompt":"x"})",
       R"({"prompt":"x","durationSec":30,"preset":"p"})"},
      {R"({"prompt":"x","durationSec":30.5,"preset":"p","seed":42.0,"lyrics":null})",
       R"({"prompt":"x","durationSec":30.5,"seed":42,"preset":"p"})"},
      {R"({"prompt":"x","durationSec":1,"preset":"p","seed":-0.0,"config":{}})",
       R"({"prompt":"x","durationSec":1,"seed":0,"preset":"p","config":{}})"},
      {R"({"operation":2.0,"prompt":"x","durationSec":1,"preset":"p","config":null,)"
       R"("big":12345678901234567890})",
       R"({"prompt":"x","durationSec":1,"preset":"p","operation":2,"big":12345678901234567000})"},
      {"{}", "error: missing field `prompt`"},
      {R"({"prompt":"x","preset":"p"})", "error: missing field `durationSec`"},
      {R"({"prompt":"x","durationSec":1})", "error: missing field `preset`"},
      {R"({"prompt":"x","durationSec":null,"preset":"p"})",
       "error: invalid type: null, expected f64"},
      {R"({"prompt":"x","durationSec":"3","preset":"p"})",
       "error: invalid type: string \"3\", expected f64"},
      {R"({"prompt":"x","durationSec":1,"preset":"p","seed":4294967296})",
       "error: expected an unsigned integer, got 4294967296"},
      {R"({"prompt":"x","durationSec":1,"preset":"p","config":[]})",
       "error: invalid type: sequence, expected struct GenerateConfig"},
      {"[1]", "error: invalid type: sequence, expected struct GenerateRequest"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        round_trip(c.input, contract::read_generate_request, contract::write_generate_request),
        c.output)
        << c.input;
  }
}

TEST(JobState, RoundTrips) {
  // A status may be a plain string or a one-key map holding null, and is written as a string.
  // Unknown keys inside result and error are kept after the named ones, as x and detail show. A
  // null result is the same as none, but an empty one fails on trackId, which is checked before
  // format.
  const Case cases[] = {
      {R"({"progress":0.5,"status":"lm"})", R"({"status":"lm","progress":0.5})"},
      {R"({"status":{"done":null},"progress":1.0,"result":{"format":"wav","trackId":"t","x":3.0}})",
       R"({"status":"done","progress":1,"result":{"trackId":"t","format":"wav","x":3}})"},
      {R"({"phase":"synth","status":"error","progress":0,"error":{"code":"c","message":"m","detail":1}})",
       R"({"status":"error","progress":0,"error":{"code":"c","message":"m","detail":1},"phase":"synth"})"},
      {R"({"status":"lm","progress":0,"result":null})", R"({"status":"lm","progress":0})"},
      {"{}", "error: missing field `status`"},
      {R"({"status":"lm"})", "error: missing field `progress`"},
      {R"({"status":"lm","progress":null})", "error: invalid type: null, expected f64"},
      {R"({"status":"failed","progress":0})",
       "error: unknown variant `failed`, expected one of `queued`, `lm`, `synth`, `finishing`, "
       "`done`, `error`"},
      {R"({"status":{},"progress":0})",
       "error: invalid value: map, expected map with a single key"},
      {R"({"status":"lm","progress":0,"result":[]})",
       "error: invalid type: sequence, expected struct JobResult"},
      {R"({"status":"lm","progress":0,"result":{"trackId":"t"}})", "error: missing field `format`"},
      {R"({"status":"lm","progress":0,"result":{}})", "error: missing field `trackId`"},
      {R"({"status":"lm","progress":0,"error":"x"})",
       "error: invalid type: string \"x\", expected struct JobError"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(round_trip(c.input, contract::read_job_state, contract::write_job_state), c.output)
        << c.input;
  }
  // Event names are matched with case, so a capital first letter is enough to be refused, and the
  // error lists the accepted names.
  EXPECT_TRUE(contract::parse_trace_event_name("phase_started").has_value());
  EXPECT_EQ(contract::parse_trace_event_name("Phase_started").error().message,
            "unknown variant `Phase_started`, expected one of `started`, `phase_started`, "
            "`phase_finished`, `audio_validated`");
}

TEST(QueueEntry, RoundTrips) {
  // The request is carried through as it stands: its keys keep the order b, a, and even null is
  // accepted. A job or error of the wrong shape is silently dropped, as job 5 shows, while a
  // malformed comparison or target fails the whole entry. Times are signed 64-bit integers, so -5
  // is accepted, but 1.0 and 9223372036854775808 (2^63) are refused. The target's protocol must
  // fit in 8 bits, so 256 fails, and so does 2.0 for being a fraction.
  const Case cases[] = {
      {R"({"updatedAt":1,"createdAt":1,"status":"pending","request":{"b":1,"a":2},"id":"e"})",
       R"({"id":"e","request":{"b":1,"a":2},"status":"pending","createdAt":1,"updatedAt":1})"},
      {R"({"id":"e","request":null,"status":"pending","createdAt":-5,"updatedAt":1,"startedAt":null,)"
       R"("job":5,"error":{"code":1},"other":[1]})",
       R"({"id":"e","request":null,"status":"pending","createdAt":-5,"updatedAt":1})"},
      {R"({"id":"e","request":{},"status":"done","createdAt":1,"updatedAt":2,"target":)"
       R"({"pluginId":"p","version":"1","protocol":2,"x":1},"comparison":{"groupId":"g",)"
       R"("blindLabel":"B","revealed":false,"internalBlueprint":"bp"},"jobId":"j",)"
       R"("job":{"status":"done","progress":1},"finishedAt":3,"startedAt":2})",
       R"({"id":"e","request":{},"status":"done","createdAt":1,"updatedAt":2,"startedAt":2,)"
       R"("finishedAt":3,"jobId":"j","job":{"status":"done","progress":1},"comparison":{"groupId":)"
       R"("g","blindLabel":"B","revealed":false,"internalBlueprint":"bp"},"target":{"pluginId":"p",)"
       R"("version":"1","protocol":2}})"},
      {R"({"request":{},"createdAt":1,"updatedAt":1})", "error: missing field `id`"},
      {R"({"id":"e","request":{},"status":"pending","createdAt":1})",
       "error: missing field `updatedAt`"},
      {R"({"id":"e","request":{},"status":"pending","createdAt":1.0,"updatedAt":1})",
       "error: invalid type: floating point `1.0`, expected i64"},
      {R"({"id":"e","request":{},"status":"pending","createdAt":9223372036854775808,"updatedAt":1})",
       "error: invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"id":"e","request":{},"status":"pending","createdAt":1,"updatedAt":1,"startedAt":"5"})",
       "error: invalid type: string \"5\", expected i64"},
      {R"({"id":"e","request":{},"status":"pending","createdAt":1,"updatedAt":1,"jobId":7})",
       "error: invalid type: integer `7`, expected a string"},
      {R"({"id":"e","request":{},"status":"Pending","createdAt":1,"updatedAt":1})",
       "error: unknown variant `Pending`, expected one of `pending`, `running`, `done`, `failed`, "
       "`cancelled`, `interrupted`"},
      {R"({"id":"e","request":{},"status":"pending","createdAt":1,"updatedAt":1,"comparison":)"
       R"({"groupId":"g","blindLabel":"C","revealed":true}})",
       "error: unknown variant `C`, expected `A` or `B`"},
      {R"({"id":"e","request":{},"status":"pending","createdAt":1,"updatedAt":1,"comparison":)"
       R"({"groupId":"g","blindLabel":"A"}})",
       "error: missing field `revealed`"},
      {R"({"id":"e","request":{},"status":"pending","createdAt":1,"updatedAt":1,"target":)"
       R"({"pluginId":"p","version":"1"}})",
       "error: missing field `protocol`"},
      {R"({"id":"e","request":{},"status":"pending","createdAt":1,"updatedAt":1,"target":)"
       R"({"pluginId":"p","version":"1","protocol":256}})",
       "error: invalid value: integer `256`, expected u8"},
      {R"({"id":"e","request":{},"status":"pending","createdAt":1,"updatedAt":1,"target":)"
       R"({"pluginId":"p","version":"1","protocol":2.0}})",
       "error: invalid type: floating point `2.0`, expected u8"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        round_trip(c.input, contract::read_queue_entry,
                   [](const contract::QueueEntry& e) { return contract::write_queue_entry(e); }),
        c.output)
        << c.input;
  }
}

// An unset pause reason and active id are left out, while the entries list is written even when
// empty.
TEST(QueueSnapshot, EmptyQueueForm) {
  contract::QueueSnapshot s;
  EXPECT_EQ(json::to_compact_string(contract::write_queue_snapshot(s)),
            R"({"version":1,"paused":false,"entries":[],"pendingCount":0})");
  s.paused = true;
  s.pause_reason = "r";
  s.active_id = "a";
  // The count is written as set, not worked out from the entries, which are still empty here.
  s.pending_count = 2;
  EXPECT_EQ(
      json::to_compact_string(contract::write_queue_snapshot(s)),
      R"({"version":1,"paused":true,"pauseReason":"r","entries":[],"activeId":"a","pendingCount":2})");
}

}  // namespace

// The engine's record of a take and its lists.

namespace vorel::contract {
namespace {

// Unset parts of the record keep their keys: empty lists for phases and trace, an empty string, an
// empty object and a null engine version. The optional fields of the nested request are left out
// instead.
TEST(GenerationRecordWriter, KeysOrderAndOmissions) {
  GenerationRecord r;
  r.job_id = "j";
  r.request.prompt = "p";
  r.request.duration_sec = 30.0;
  r.request.preset = "fast";
  r.started_at = 1;
  r.finished_at = 2;
  EXPECT_EQ(write_generation_record(r),
            R"({"jobId":"j","request":{"prompt":"p","durationSec":30,"preset":"fast"},)"
            R"("startedAt":1,"finishedAt":2,"phases":[],"trace":[],"resolvedSynthText":"",)"
            R"("effectiveRequest":{},"engine":{"id":"","version":null}})");
  std::string out;
  // The phase and engine job id are unset and so have no key. The writer fills a string owned by
  // the caller, which is why it is cleared before each further call.
  write_trace_event(out, {0, json::GenerationTraceEventName::Started, std::nullopt, std::nullopt});
  EXPECT_EQ(out, R"({"at":0,"event":"started"})");
  out.clear();
  // The job id holds a quote and a backslash, and both must be escaped in the text.
  write_trace_event(out, {1.5, json::GenerationTraceEventName::PhaseFinished,
                          json::GenerationPhaseName::Synth, "j\"1\\"});
  EXPECT_EQ(out, R"({"at":1.5,"event":"phase_finished","phase":"synth","engineJobId":"j\"1\\"})");
  out.clear();
  // The NaN duration is written as null because its key is required, while the unset last field is
  // left out.
  write_phase_timings(out, {{json::GenerationPhaseName::Lm, 12.5, 1500, std::nan(""), std::nullopt}});
  EXPECT_EQ(out, R"([{"phase":"lm","startedAt":12.5,"finishedAt":1500,"durationMs":null}])");
}

TEST(GenerationRecordWriter, ListReadersStopAtTheFirstBadElement) {
  // A null phase reads as an absent one, so the second event is accepted without a phase.
  auto ok = read_trace_events(R"([{"at":1,"event":"started"},{"at":2,"event":"audio_validated","phase":null}])");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 2u);
  EXPECT_FALSE((*ok)[1].phase);
  // The second event has an unknown name, and this fails the whole list; the good first event is
  // not returned alone.
  EXPECT_FALSE(read_trace_events(R"([{"at":1,"event":"started"},{"at":2,"event":"begun"}])"));
  // The timing lacks its duration, which is required, and the error text must name the missing
  // key.
  auto bad = read_phase_timings(R"([{"phase":"lm","startedAt":1,"finishedAt":2}])");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("durationMs"), std::string::npos);
}

}  // namespace
}  // namespace vorel::contract
