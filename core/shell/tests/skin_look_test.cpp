/*
 * Checks how stored preferences text becomes a base colour and a dark flag, and how a reported
 * scheme word becomes an optional flag. The preferences cases share one table and one loop, with
 * `what` naming the failing row. Input that can't be used falls back to a known look and is not
 * reported as an error.
 */
#include "vorel/shell/skin_look.hpp"

#include <gtest/gtest.h>

namespace vorel::shell {
namespace {

struct LookCase {
  const char* what;
  const char* document;
  const char* base;
  bool dark;
};

TEST(SkinLook, FromTheStoredPreferences) {
  // The overrides are JSON held inside a JSON string, keyed by skin, so they can be broken while
  // the outer document is fine; the stored skin's own colour then stands. A short colour is
  // widened by doubling each digit with its case kept: `#AbC` gives `#AAbbCC`.
  const LookCase cases[] = {
      {"no file yet", "", "#020203", true},
      {"not JSON", "{\"values\":", "#020203", true},
      {"no skin stored", R"({"schemaVersion":1,"values":{}})", "#020203", true},
      {"light skin", R"({"schemaVersion":1,"values":{"vorel.skin":"light-paper"}})", "#f6f5f1",
       false},
      {"another dark skin", R"({"schemaVersion":1,"values":{"vorel.skin":"cathedral"}})", "#0e0a05",
       true},
      {"installed skin: the default's look",
       R"({"values":{"vorel.skin":"my-skin","vorel.skin.overrides":"{\"dark-3d\":{\"color.bg.base\":\"#ffffff\"}}"}})",
       "#020203", true},
      {"skin not a string", R"({"values":{"vorel.skin":7}})", "#020203", true},
      {"override of the base",
       R"({"values":{"vorel.skin":"light-paper","vorel.skin.overrides":"{\"light-paper\":{\"color.bg.base\":\"#AbC\"}}"}})",
       "#AAbbCC", false},
      {"override of another skin only",
       R"({"values":{"vorel.skin":"light-paper","vorel.skin.overrides":"{\"dark-3d\":{\"color.bg.base\":\"#123456\"}}"}})",
       "#f6f5f1", false},
      {"override that is no plain colour",
       R"({"values":{"vorel.skin":"infernal","vorel.skin.overrides":"{\"infernal\":{\"color.bg.base\":\"red; x\"}}"}})",
       "#0a0204", true},
      {"overrides not JSON", R"({"values":{"vorel.skin":"infernal","vorel.skin.overrides":"{"}})",
       "#0a0204", true},
  };
  for (const auto& c : cases) {
    SkinLook look = skin_look_from_prefs(c.document);
    EXPECT_EQ(look.base, c.base) << c.what;
    EXPECT_EQ(look.dark, c.dark) << c.what;
  }
}

// Only an exact single word decides; "light dark" names both and, like empty text, gives no
// answer.
TEST(SkinLook, ReportedScheme) {
  EXPECT_EQ(scheme_is_dark("dark"), true);
  EXPECT_EQ(scheme_is_dark("light"), false);
  EXPECT_EQ(scheme_is_dark("light dark"), std::nullopt);
  EXPECT_EQ(scheme_is_dark(""), std::nullopt);
}

}  // namespace
}  // namespace vorel::shell
