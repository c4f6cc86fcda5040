#pragma once

// The window's look before its page has painted: the base colour and the
// light or dark scheme of the skin the page stored, read from the Core's
// renderer-prefs.json document, so that the first frame and the native
// pop-ups already wear the skin. Pure functions over text; any thread.

#include <optional>
#include <string>
#include <string_view>

namespace vorel::shell {

struct SkinLook {
  std::string base;  // "#rrggbb": the skin's color.bg.base
  bool dark = true;  // the skin's color-scheme
};

// The look of the default skin (dark-3d).
SkinLook default_skin_look();

// The look of the skin stored under values["vorel.skin"] of a
// renderer-prefs.json text, with its color.bg.base override from
// values["vorel.skin.overrides"] when that is a plain hex colour. A skin the
// window does not know (an installed one), or a document that does not
// decode, gives the default skin's look, as the page falls back to it.
SkinLook skin_look_from_prefs(std::string_view prefs_document);

// "dark" or "light" as the page reports its scheme; nothing else.
std::optional<bool> scheme_is_dark(std::string_view scheme);

}  // namespace vorel::shell
