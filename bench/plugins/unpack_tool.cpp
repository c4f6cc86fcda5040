// vorel_plugins_unpack_bench PACK DIR: unpacks PACK into DIR as an install
// does (unpack_zip_archive with the free space as its limit), then flushes
// the file system once, as the install flushes its staging tree.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "vorel/plugins/archive.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: vorel_plugins_unpack_bench PACK DIR\n");
    return 2;
  }
  auto r = vorel::plugins::unpack_zip_archive(argv[1], argv[2], vorel::plugins::free_space_of(argv[2]));
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().text().c_str());
    return 1;
  }
  int fd = ::open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || ::syncfs(fd) != 0) {
    std::perror("syncfs");
    return 1;
  }
  ::close(fd);
  return 0;
}
