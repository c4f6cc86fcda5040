// The page's media report: the checks in their order, the observation and
// its JSON text.

#include <gtest/gtest.h>

#include "vorel/json/json.hpp"
#include "vorel/media/browser_media.hpp"

namespace vorel::media {
namespace {

// Turns the result into one string so that the table can list passes and failures alike. Text that
// does not parse would reach the check as a null pointer; the reports below are all valid JSON.
std::string outcome(std::string_view report) {
  auto v = json::parse(report);
  auto f = check_browser_media_facts(v ? &*v : nullptr);
  return f ? "ok" : std::string(f.error().text());
}

TEST(BrowserMedia, ChecksInOrder) {
  const std::string dur = "browser media duration must be finite and positive";
  const std::string state = "browser seekable state must be boolean";
  const std::string range = "browser seekable range is invalid";
  // Where several fields are wrong, the text shows which check ran first: duration, then seekable,
  // then range. A bound may be absent when seekable is false, but an explicit null is refused.
  // When seekable is true both bounds are needed, with 0 <= start <= end; equal bounds pass, and
  // -0.0 counts as 0.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"durationSec":0,"seekable":false})", dur},
      {R"({"durationSec":-1,"seekable":false})", dur},
      {R"({"durationSec":"3","seekable":false})", dur},
      {R"({"durationSec":null,"seekable":"x","seekableStartSec":null})", dur},
      {R"({"seekable":false})", dur},
      {R"([30, true])", dur},
      {R"({"durationSec":30,"seekable":false})", "ok"},
      {R"({"durationSec":30})", state},
      {R"({"durationSec":30,"seekable":"true","seekableStartSec":null})", state},
      {R"({"durationSec":30,"seekable":false,"seekableStartSec":null})", range},
      {R"({"durationSec":30,"seekable":true,"seekableEndSec":3})", range},
      {R"({"durationSec":30,"seekable":false,"seekableStartSec":2})", "ok"},
      {R"({"durationSec":30,"seekable":true,"seekableStartSec":5,"seekableEndSec":3})", range},
      {R"({"durationSec":30,"seekable":true,"seekableStartSec":0,"seekableEndSec":0})", "ok"},
      {R"({"durationSec":30,"seekable":true,"seekableStartSec":-0.5,"seekableEndSec":3})", range},
      {R"({"durationSec":30,"seekable":true,"seekableStartSec":0,"seekableEndSec":-0.0})", "ok"},
      {R"({"durationSec":30.5,"seekable":true,"seekableStartSec":0,"seekableEndSec":30.5,"x":1})",
       "ok"},
  };
  for (const auto& [report, want] : cases) EXPECT_EQ(outcome(report), want) << report;
}

TEST(BrowserMedia, ObservationAgainstWavFacts) {
  BrowserMediaFacts f{10.00002, true, 0.0, 10.00002};
  // The WAV duration of 10.0 is the reference here, not the container's 9.5. One frame at 48000 Hz
  // lasts about 20.8 microseconds, so a difference of 20 is within it and the 30 tried next is
  // not.
  TrackDurationFacts t{std::nullopt, 9.5, TrackDurationFacts::Wav{10.0, 48000}};
  auto o = build_media_observation("t1", t, f);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->within_one_frame, true);
  EXPECT_NEAR(*o->duration_delta_sec, 0.00002, 1e-9);
  // emplace returns a reference to the new value, so the duration and the seekable end change
  // together.
  f.duration_sec = f.seekable_end_sec.emplace(10.00003);
  EXPECT_EQ(build_media_observation("t1", t, f)->within_one_frame, false);

  f = BrowserMediaFacts{30, true, 0.0, 30};
  // Without WAV facts there is no frame length to compare with, and the one-frame verdict is left
  // out of the JSON. The quote in the id must come out escaped.
  o = build_media_observation("t\"1", TrackDurationFacts{31.0, 29.0, std::nullopt}, f);
  EXPECT_EQ(write_media_observation(*o),
            R"({"trackId":"t\"1","requestedDurationSec":31.0,"containerDurationSec":29.0,)"
            R"("browserDurationSec":30.0,"durationDeltaSec":1.0,"seekable":true,)"
            R"("seekableStartSec":0.0,"seekableEndSec":30.0})");
  o = build_media_observation("t1", TrackDurationFacts{}, BrowserMediaFacts{0.1, false, {}, {}});
  EXPECT_EQ(write_media_observation(*o),
            R"({"trackId":"t1","browserDurationSec":0.1,"seekable":false})");
  // Building refuses a zero duration itself, without a prior call to check_browser_media_facts.
  EXPECT_EQ(build_media_observation("t1", TrackDurationFacts{}, BrowserMediaFacts{0, false, {}, {}})
                .error()
                .kind,
            BrowserMediaError::Kind::Duration);
}

}  // namespace
}  // namespace vorel::media
