/*
 * Checks has_gpu_render_node against throwaway folders, one per table row, so no GPU is needed. A
 * symlink to /dev/null plays the device, since that is a character device which an ordinary
 * process can open.
 */
#include "render_node.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

struct Folder {
  fs::path path;
  Folder() {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable
    // string.
    std::string tmpl = (fs::temp_directory_path() / "vorel-dri-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  // remove_all deletes a symlink itself and does not follow it, so /dev/null is left alone.
  ~Folder() { fs::remove_all(path); }
};

TEST(GpuRenderNode, OnlyAnOpenableCharacterDeviceNamedAsARenderNodeCounts) {
  struct Case {
    const char* what;
    void (*make)(const fs::path&);
    bool found;
  };
  const Case cases[] = {
      {"an empty folder", [](const fs::path&) {}, false},
      {"a primary node only",
       [](const fs::path& d) { fs::create_symlink("/dev/null", d / "card0"); }, false},
      {"a regular file named as a node",
       [](const fs::path& d) { std::ofstream(d / "renderD128") << "x"; }, false},
      {"a folder named as a node",
       [](const fs::path& d) { fs::create_directory(d / "renderD128"); }, false},
      {"a FIFO named as a node",
       [](const fs::path& d) { ASSERT_EQ(::mkfifo((d / "renderD128").c_str(), 0600), 0); }, false},
      {"a character device named as a node",
       [](const fs::path& d) { fs::create_symlink("/dev/null", d / "renderD128"); }, true},
      {"a device after a file that is not one",
       [](const fs::path& d) {
         // The decoy and the device share one folder, so a search that gave up at an unsuitable
         // renderD entry could miss renderD129.
         std::ofstream(d / "renderD128") << "x";
         fs::create_symlink("/dev/null", d / "renderD129");
       },
       true},
  };
  for (const Case& c : cases) {
    Folder dri;
    c.make(dri.path);
    EXPECT_EQ(vorel::desktop::has_gpu_render_node(dri.path), c.found) << c.what;
  }
}

TEST(GpuRenderNode, AMissingFolderIsNoGpu) {
  EXPECT_FALSE(vorel::desktop::has_gpu_render_node("/nonexistent/dri"));
}

}  // namespace
