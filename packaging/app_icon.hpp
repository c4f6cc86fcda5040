#pragma once

// Vorel's application icon as the PNG images the windows carry, rendered at
// build time from com.taqentaqen.vorel.svg beside this header. They do not
// depend on an icon theme, so a window shows the icon whether the program
// runs installed or from the build tree.
//
// Static data: read it from any thread; it lives as long as the process.

#include <span>
#include <string_view>

namespace vorel::packaging {

struct IconImage {
  int size;              // width and height in pixels
  std::string_view png;  // the PNG file's bytes
};

// Smallest first.
std::span<const IconImage> app_icon_images();

}  // namespace vorel::packaging
