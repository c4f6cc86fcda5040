// vorel_storage_peer FILE...: starts the loopback nginx of the storage tests,
// links each FILE into its web root, prints one line
//   <tls port> <plain port> <CA certificate path>
// and serves until its standard input closes.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include "peers.hpp"

int main(int argc, char** argv) {
  vorel::storage::testpeers::NginxPeer nginx;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path file = std::filesystem::absolute(argv[i]);
    std::filesystem::create_symlink(file, nginx.www() / file.filename());
  }
  std::cout << nginx.tls_port() << ' ' << nginx.plain_port() << ' ' << nginx.pki().ca_cert.string()
            << std::endl;
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}
