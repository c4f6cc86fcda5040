/*
 * Small helpers for the storage tests: a temporary folder with a recognisable name, whole-file
 * reading and writing, permission bits and shell output. Files are handled in binary mode, so
 * contents compare byte for byte. A file that cannot be opened reads as an empty string.
 */
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "vorel/test_support/temp_dir.hpp"

namespace vorel::storage::test {

// Folders made by the storage tests carry "vorel-storage" in their name.
struct TempDir : test_support::TempDir {
  TempDir() : test_support::TempDir("vorel-storage") {}
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline unsigned file_mode(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // The mask drops the file type and keeps the permission bits along with setuid, setgid and
  // sticky.
  return st.st_mode & 07777;
}

// Runs a shell command and returns its standard output.
inline std::string run_command(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  // A pipe that could not be created gives the same empty result as a silent command.
  if (!pipe) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
  ::pclose(pipe);
  return out;
}

}  // namespace vorel::storage::test
