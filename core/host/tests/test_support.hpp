/*
 * Gives the host tests a temporary folder and short helpers to write and read whole files in
 * binary mode.
 */
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "vorel/test_support/temp_dir.hpp"

namespace vorel::host::testing {

// Folders made by the host tests carry "vorel-host" in their name.
struct TempDir : test_support::TempDir {
  TempDir() : test_support::TempDir("vorel-host") {}
};

// Creates missing parent folders, then replaces any earlier content. The stream closes before the
// mode is set to 0755.
inline void write_file(const std::filesystem::path& p, const std::string& content,
                       bool executable = false) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
  if (executable) ::chmod(p.c_str(), 0755);
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace vorel::host::testing
