/*
 * Pins the exact text and JSON that the contract library gives for text assistance. One part feeds
 * raw model replies to clean_assist_output and checks both the cleaned text and the truncated
 * flag, very long inputs included. The rest builds prompt messages and writes cloud and local
 * records to compact JSON. Most results are compared as whole strings, so a changed key order or a
 * newly written member fails a test.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "vorel/contract/cloud_providers.hpp"
#include "vorel/contract/text_assist.hpp"
#include "vorel/json/json.hpp"

namespace {

using namespace vorel::contract;
using vorel::json::to_compact_string;

// `lyrics` and `raw` are the arguments of the call; `text` and `truncated` are what must come
// back.
struct CleanCase {
  bool lyrics;
  std::string raw;
  std::string text;
  bool truncated;
};

TEST(CleanAssistOutput, Table) {
  // Both strings are 500 characters long, past the 400 kept here. A comma at 350 is late enough to
  // cut at, which leaves the 350 letters before it; a comma at 150 is too early, so that text is
  // cut at 400 and keeps 150 + 1 + 249 characters.
  const std::string comma350 = std::string(350, 'a') + "," + std::string(149, 'b');
  const std::string comma150 = std::string(150, 'a') + "," + std::string(349, 'b');
  std::string lyrics5000;
  for (int i = 0; i < 50; ++i) lyrics5000 += std::string(99, 'l') + "\n";
  const CleanCase cases[] = {
      {false, "<think>plan</think> Neon synthwave, 120 bpm", "Neon synthwave, 120 bpm", false},
      {true, "Intro<THINK>plan", "Intro", false},
      {false, "\"dark techno, 130 bpm\"\n", "dark techno, 130 bpm", false},
      {true, "```text\nla la\n```", "la la", false},
      {true, "a\n\n\n\n\nb", "a\n\nb", false},
      {true, "  a  \n b \t", "a\n b", false},
      {false, comma350, std::string(350, 'a'), true},
      {false, comma150, comma150.substr(0, 400), true},
      {true, lyrics5000, lyrics5000.substr(0, 40 * 100 - 1), true},
      {false, " \n\t ", "", false},
      // Bidi, zero-width, NUL and C1 characters go; a stray closing tag stays.
      {false, "a\u202Eb\u200Bc\u2066d", "abcd", false},
      {false, std::string("x\0y", 3) + "\u0085z</think>", "xyz</think>", false},
      {true, "\r\nverse\r1\r\n\tline", "verse\n1\n line", false},
      {true, "  \n\n   ```js\ncode\n``` \nend", "code\n\nend", false},
      {false, "'`\"quoted\"`'", "quoted", false},
  };
  for (const auto& c : cases) {
    auto out = clean_assist_output(c.lyrics, c.raw);
    // The label is cut to 40 bytes to keep a failure readable. The two comma cases print the same
    // 40 letters, so only the expected text tells them apart.
    EXPECT_EQ(out.text, c.text) << c.raw.substr(0, 40);
    EXPECT_EQ(out.truncated, c.truncated) << c.raw.substr(0, 40);
  }
}

TEST(CleanAssistOutput, SurrogatePairAtTheLimitIsNotSplit) {
  // 399 units, then a character of two units: the cut keeps 399.
  const std::string raw = std::string(399, 'a') + "\U0001F3B5" + "bb";
  // The input counts 399 + 2 + 2 = 403 UTF-16 units, and a plain cut at 400 would keep half of the
  // pair.
  auto out = clean_assist_output(false, raw);
  EXPECT_EQ(out.text, std::string(399, 'a'));
  EXPECT_TRUE(out.truncated);
}

TEST(CleanAssistOutput, LongRunsAreCleanedInOnePass) {
  // Line feeds only, and unclosed reasoning openings: both give nothing.
  EXPECT_EQ(clean_assist_output(true, std::string(262144, '\n')).text, "");
  std::string thinks;
  // This makes 37449 openings of 7 bytes, 262143 bytes in all. No time limit is asserted, so a
  // cleaner that rescans the rest at each opening would show only as a slow run.
  for (int i = 0; i < 262144 / 7; ++i) thinks += "<think>";
  EXPECT_EQ(clean_assist_output(false, thinks).text, "");
  std::string fences;
  // The fence stands behind 40000 characters of blank lines and must still be found and dropped,
  // though no closing fence follows.
  for (int i = 0; i < 20000; ++i) fences += " \n";
  fences += "```\nkept";
  EXPECT_EQ(clean_assist_output(true, fences).text, "kept");
}

TEST(StylePromptMessages, LyricsUserLines) {
  AssistPromptInput in;
  in.task = AssistTask::LyricsAssistance;
  in.topic = "rain";
  in.structure = "short";
  auto m = style_prompt_messages(in);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_TRUE(m[0].content.ends_with("Write the lyrics in English."));
  EXPECT_EQ(m[1].content, "Topic: rain\nSections, in order: [verse], [chorus], [verse], [chorus]");
  in.mood = "calm";
  // This value gives the six-section list instead of an error, and the mood line goes between
  // topic and sections.
  in.structure = "other";
  EXPECT_EQ(style_prompt_messages(in)[1].content,
            "Topic: rain\nMood: calm\nSections, in order: [verse], [chorus], [verse], [chorus], "
            "[bridge], [chorus]");
  EXPECT_FALSE(is_valid_lyrics_structure("Full"));
  EXPECT_TRUE(is_valid_lyrics_structure("full"));
}

TEST(CloudRecords, SummaryWritesOnlyPresentMembers) {
  ModelSummaryV1 m;
  m.id = "a";
  m.name = "A";
  EXPECT_EQ(m.price, std::nullopt);
  const auto v = model_summary_to_value(m);
  // Ten members are written even with just id and name set; the unset price is not among them.
  EXPECT_EQ(v.as_object().size(), 10u);
  // A price that is set but not finite is written as null, while the unset one gets no key at all.
  m.price = ModelPriceV1{3.0, 0.25, std::numeric_limits<double>::quiet_NaN(), std::nullopt,
                         std::numeric_limits<double>::infinity()};
  EXPECT_EQ(to_compact_string(model_price_to_value(*m.price)),
            R"({"inputPerMillion":3,"outputPerMillion":0.25,"min":null,"max":null})");
  EXPECT_EQ(to_compact_string(model_price_to_value(ModelPriceV1{})), "{}");
  CloudProviderView view;
  view.name = "OpenRouter";
  view.last_error = "";
  view.tasks = {{CloudTask::SongIdeas, false}, {CloudTask::LyricsAssistance, false},
                {CloudTask::CoverGeneration, true}};
  EXPECT_EQ(to_compact_string(cloud_provider_view_to_value(view)),
            R"({"id":"openrouter","name":"OpenRouter","status":"disabled","enabled":false,)"
            R"("hasKey":false,"tasks":{"song-ideas":false,"lyrics-assistance":false,)"
            R"("cover-generation":true},"consented":false,"cacheState":"empty"})");
}

TEST(TextAssistRecords, OutcomesAndLocalForms) {
  AssistOutcome cancelled;
  cancelled.cancelled = true;
  EXPECT_EQ(to_compact_string(assist_outcome_to_value(cancelled)), R"({"status":"cancelled"})");
  AssistOutcome done{false, "t", TextProviderId::Local, "m", true};
  EXPECT_EQ(to_compact_string(assist_outcome_to_value(done)),
            R"({"status":"done","text":"t","provider":"local","model":"m","truncated":true})");
  LocalSettings s;
  // The view leaves out both of these fields although they are set; the stored form below writes
  // them.
  s.last_checked_at = 0;
  s.last_error = "";
  EXPECT_EQ(to_compact_string(local_model_view_to_value(s)),
            R"({"enabled":false,"host":"127.0.0.1","port":11434,"models":[]})");
  vorel::json::Object base;
  // The port in `base` loses to the one in the settings, while the unknown `extra` is carried over
  // behind the known members.
  base.push_back("port", 1);
  base.push_back("extra", true);
  EXPECT_EQ(to_compact_string(vorel::json::Value(ordered_local_settings_to_value(s, base))),
            R"({"version":1,"enabled":false,"host":"127.0.0.1","port":11434,"models":[],)"
            R"("lastError":"","lastCheckedAt":0,"extra":true})");
}

}  // namespace
