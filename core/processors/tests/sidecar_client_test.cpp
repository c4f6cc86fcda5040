/*
 * Checks the code that reads a processor's job state and error objects and writes its job
 * requests, with no process started. The reading tests wrap JSON text in a valid envelope, pass it
 * through the parser and compare either the accepted value or the exact refusal text. The request
 * test compares the written text, so a changed member order or added spacing fails it.
 */
#include <gtest/gtest.h>

#include "vorel/json/json.hpp"
#include "vorel/processors/sidecar_client.hpp"

namespace {

namespace json = vorel::json;
namespace vp = vorel::processors;
using Cap = vorel::processor_api::ProcessorAnalysisCapability;

// Bad JSON is recorded as a failure but still gives a default Value, so the test goes on rather
// than dereferencing an empty result.
json::Value parse(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// The state's kind and progress, or the failure text.
std::string read(const std::string& members) {
  // The text before `members` ends in a comma, so `members` must hold at least one member.
  auto s = vp::parse_processor_job_state(
      parse(R"({"protocolVersion":1,"jobId":"j",)" + members + "}"), "j");
  if (!s) return s.error().text();
  // The kind is printed as its enum number, so the table also pins the enumerators' values, such
  // as 3 for error and 4 for cancelled.
  return std::to_string(static_cast<int>(s->kind)) + " " + json::js_number_to_string(s->progress);
}

TEST(ProcessorJobState, ProgressAndStatusTable) {
  struct C {
    std::string members;
    std::string outcome;
  };
  const std::string progress = "processor returned invalid progress";
  const std::string state = "processor returned an invalid job state";
  // The rows fix the order of the checks. Progress comes first: status "nope" with progress "x"
  // gives the progress text. A done job at 0.99 fails as a state, and only at 1 does it get as far
  // as the results check.
  std::vector<C> cases = {
      {R"("status":"queued","progress":0)", "0 0"},
      {R"("status":"running","progress":-0.0)", "1 0"},
      {R"("status":"cancelled","progress":1)", "4 1"},
      {R"("status":"running","progress":1.0000001)", progress},
      {R"("status":"running","progress":-0.01)", progress},
      {R"("status":"nope","progress":"x")", progress},
      {R"("status":"running")", progress},
      {R"("status":"done","progress":0.99,"results":[])", state},
      {R"("status":"Done","progress":1)", state},
      {R"("status":7,"progress":1)", state},
      {R"("status":"done","progress":1)",
       "processor returned invalid results: results: expected 1 through 2 analysis results"},
      {R"("status":"error","progress":0.5)", "3 0.5"},
  };
  for (const C& c : cases) EXPECT_EQ(read(c.members), c.outcome) << c.members;
  // The ids differ only in letter case. The refusal text is shared by protocol and id, so it does
  // not tell which one failed.
  auto mismatch = vp::parse_processor_job_state(
      parse(R"({"protocolVersion":1.0,"jobId":"J","status":"queued","progress":0})"), "j");
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().text(), "processor returned a mismatched protocol or job id");
  auto err = vp::parse_processor_job_state(
      parse(R"({"protocolVersion":1,"jobId":"j","status":"error","progress":0.5})"), "j");
  ASSERT_TRUE(err.has_value());
  // An error state without an error object is still accepted; its error is filled with the
  // fallback that the last test checks.
  EXPECT_EQ(err->error, (vp::ProcessorErrorV1{"invalid_response",
                                              "processor returned an invalid error", false}));
}

TEST(ProcessorJobRequest, CompactBodyInProtocolOrder) {
  vp::ProcessorJobRequest r;
  r.job_id = "j1";
  r.input = {"t", "/a \"b\".wav", "ab"};
  r.capabilities = {Cap::KeyDetect};
  EXPECT_EQ(
      vp::write_processor_job_request(r),
      R"({"protocolVersion":1,"jobId":"j1","input":{"trackId":"t","audioPath":"/a \"b\".wav",)"
      R"("sourceSha256":"ab"},"capabilities":["key-detect"]})");
  // Key-detect is set first but bpm-detect is written first, so insertion order does not matter.
  // Config for a capability that was not requested is written too.
  r.config[Cap::KeyDetect] = json::Value(json::Object{{"b", json::Value(1.0)}});
  r.config[Cap::BpmDetect] = json::Value(nullptr);
  const std::string body = vp::write_processor_job_request(r);
  EXPECT_EQ(body.substr(body.find("\"capabilities\"")),
            R"("capabilities":["key-detect"],"config":{"bpm-detect":null,"key-detect":{"b":1}}})");
}

TEST(ProcessorError, ParseFallback) {
  const vp::ProcessorErrorV1 fallback{"invalid_response", "processor returned an invalid error",
                                      false};
  EXPECT_EQ(vp::parse_processor_error(nullptr), fallback);
  // An array, a missing member and two members of the wrong type each give the whole fallback; no
  // part of the bad object is kept.
  for (std::string bad : {std::string("[]"), std::string(R"({"code":"c","message":"m"})"),
                          std::string(R"({"code":1,"message":"m","retryable":true})"),
                          std::string(R"({"code":"c","message":"m","retryable":"true"})")}) {
    auto v = parse(bad);
    EXPECT_EQ(vp::parse_processor_error(&v), fallback) << bad;
  }
  // Empty texts are accepted as they are, unlike missing ones.
  auto ok = parse(R"({"code":"","message":"","retryable":true})");
  EXPECT_EQ(vp::parse_processor_error(&ok), (vp::ProcessorErrorV1{"", "", true}));
}

}  // namespace
