#pragma once

// Whether this machine gives the window a GPU to draw with. Without one, the
// web engine's accelerated compositing runs on a software GL and costs tens
// of milliseconds of CPU for every frame that changes a pixel (a playhead
// moving a pixel at a time while a take plays); drawing the page without
// compositing costs a fraction of that. Any thread; reads only the folder.

#include <filesystem>

namespace vorel::desktop {

// True when `dri` holds a DRM render node ("renderD<N>") that is a character
// device this process may open for reading and writing.
bool has_gpu_render_node(const std::filesystem::path& dri = "/dev/dri");

}  // namespace vorel::desktop
