#pragma once

// Real peers for the storage system tests and benchmarks: nginx on loopback
// with a certificate chain made by the openssl command, and a small Python
// server for what nginx cannot do (slow bodies, silent peers, odd headers).
// Each peer lives in its own temporary folder and is stopped on destruction.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "vorel/test_support/temp_dir.hpp"

namespace vorel::storage::testpeers {

// Folders made here carry "vorel-peer" in their name.
struct ScratchDir : test_support::TempDir {
  ScratchDir() : test_support::TempDir("vorel-peer") {}
};

// A test CA and a server certificate for 127.0.0.1 and localhost, signed by it.
struct TestPki {
  std::filesystem::path ca_cert, server_cert, server_key;
  std::string ca_pem;
};
TestPki make_test_pki(const std::filesystem::path& dir);

// A loopback port that was free a moment ago.
int free_port();

// Runs `argv` with its output to `log`; the child dies with the test.
pid_t spawn(const std::vector<std::string>& argv, const std::filesystem::path& log);
void stop(pid_t pid);

// The nginx program the build found when it was configured; empty when it
// found none (a test then skips with nginx_missing()).
const std::string& nginx_program();
// Why a test that needs nginx skips here.
std::string nginx_missing();

// nginx with one TLS server and one plain server on loopback. The TLS server
// serves files from www() and the fixed locations the tests use. Throws
// when nginx_program() is empty or nginx does not start.
class NginxPeer {
 public:
  NginxPeer();
  ~NginxPeer();
  int tls_port() const { return tls_port_; }
  int plain_port() const { return plain_port_; }
  std::string https(const std::string& path) const;
  std::string http(const std::string& path) const;
  std::filesystem::path www() const { return dir_.path() / "www"; }
  const TestPki& pki() const { return pki_; }

 private:
  ScratchDir dir_;
  TestPki pki_;
  int tls_port_ = 0;
  int plain_port_ = 0;
  pid_t pid_ = -1;
};

// testing/storage/slow_server.py under /usr/bin/python3.
class PythonPeer {
 public:
  PythonPeer();
  ~PythonPeer();
  int port() const { return port_; }
  std::string url(const std::string& path) const;

 private:
  ScratchDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// Waits until something accepts connections on the loopback port.
bool wait_for_port(int port, int timeout_ms);

}  // namespace vorel::storage::testpeers
