// vorel_storage_sha256 FILE: the SHA-256 of FILE through sha256_file, printed
// as sha256sum prints it (for timing against `openssl dgst -sha256`).

#include <cstdio>

#include "vorel/storage/hash.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  auto d = vorel::storage::sha256_file(argv[1]);
  if (!d) {
    std::fprintf(stderr, "%s: %s\n", argv[1], d.error().text().c_str());
    return 1;
  }
  std::printf("%s  %s\n", d->hex.c_str(), argv[1]);
  return 0;
}
