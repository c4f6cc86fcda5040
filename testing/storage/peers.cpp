/*
 * Makes short-lived certificates and runs server processes on loopback for tests to talk to. Each
 * peer's constructor picks its ports, starts the child through spawn and polls with wait_for_port
 * until it accepts connections; if that takes too long it throws with the child's log in the
 * message. The openssl commands go through the same spawn but are waited for one by one, as each
 * needs files the earlier ones wrote. The destructors hand the stored pid to stop, which ends the
 * child and reaps it.
 */
#include "peers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace vorel::storage::testpeers {

namespace {

// A file that cannot be opened gives an empty string, so error messages can include a log that was
// never created.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Blocks until the command ends. spawn truncates the log each time, so the message of a failure
// holds only the output of the command that failed.
void run_checked(const std::vector<std::string>& argv, const std::filesystem::path& log) {
  pid_t pid = spawn(argv, log);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Death by a signal counts as failure too, as does the 127 that spawn's child returns when its
  // exec fails.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("command failed: " + argv[0] + "\n" + slurp(log));
}

// The program's path as execvp would find it, looked up before the fork:
// execvp is not async-signal-safe.
std::string resolve_program(const std::string& name) {
  // A name with a slash is taken as it is; if it is wrong, that shows only when the exec fails.
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  // The <= lets a trailing empty entry be seen. For "/usr/bin:" (size 9) the first colon is at 8,
  // so start becomes 9 and substr gives "", which stands for the current folder.
  for (std::size_t start = 0; start <= dirs.size();) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  throw std::runtime_error(name + " is not on PATH");
}

}  // namespace

// Returns right after the fork, so a failed exec shows only as exit status 127. A program missing
// from PATH throws before any child exists. The caller must reap the pid, with waitpid or stop.
pid_t spawn(const std::vector<std::string>& argv, const std::filesystem::path& log) {
  // Everything the child touches is made here: the test process runs other
  // threads, and one of them may hold the allocator's lock at the fork, so
  // the child may call only async-signal-safe functions before its exec.
  const std::string program = resolve_program(argv.at(0));
  // These pointers refer to the strings in argv, which must stay unchanged until the fork; the
  // closing null is what execve needs to find the end.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const std::string log_path = log.string();
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no signal will come, but getppid then names
    // another process. The death signal follows the thread that forked, so start a peer from a
    // thread that outlives it.
    if (::getppid() != parent) ::_exit(127);
    // Without a log the child still runs, with the output it inherited.
    int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::close(fd);
    }
    ::execve(program.c_str(), args.data(), environ);
    ::_exit(127);
  }
  return pid;
}

// The guard matters: kill with -1 would signal every process the user may signal, and with 0 the
// caller's own process group.
void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  // 200 polls of 10 ms give the child about two seconds to end by itself before SIGKILL.
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Works in three steps: a self-signed CA, a server key with a signing request, then the
// certificate the CA signs from that request. The folder must exist. -nodes leaves the keys
// unencrypted, so openssl asks for no passphrase.
TestPki make_test_pki(const std::filesystem::path& dir) {
  TestPki pki{dir / "ca.crt", dir / "server.crt", dir / "server.key", {}};
  auto log = dir / "openssl.log";
  auto p = [&](const char* name) { return (dir / name).string(); };
  run_checked({"openssl",
               "req",
               "-x509",
               "-newkey",
               "ec",
               "-pkeyopt",
               "ec_paramgen_curve:P-256",
               "-nodes",
               "-keyout",
               p("ca.key"),
               "-out",
               p("ca.crt"),
               "-days",
               "2",
               "-subj",
               "/CN=Vorel Test CA",
               "-addext",
               "basicConstraints=critical,CA:TRUE",
               "-addext",
               "keyUsage=critical,keyCertSign,cRLSign"},
              log);
  run_checked({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
               "-keyout", p("server.key"), "-out", p("server.csr"), "-subj", "/CN=localhost"},
              log);
  {
    // The block closes the stream, so the extensions are on disk before openssl reads them. The IP
    // entry is needed because https() builds its URLs with 127.0.0.1.
    std::ofstream ext(dir / "server.ext");
    ext << "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
           "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n";
  }
  run_checked(
      {"openssl", "x509", "-req", "-in", p("server.csr"), "-CA", p("ca.crt"), "-CAkey", p("ca.key"),
       "-CAcreateserial", "-out", p("server.crt"), "-days", "2", "-extfile", p("server.ext")},
      log);
  pki.ca_pem = slurp(pki.ca_cert);
  return pki;
}

// Binding to port 0 lets the kernel choose, and getsockname reads the choice back. The socket is
// closed so that the server can bind the port itself.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Each try uses a new socket, since one whose connect failed cannot portably be used again. A
// timeout of zero or less returns false without trying.
bool wait_for_port(int port, int timeout_ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < until) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

const std::string& nginx_program() {
  static const std::string program = VOREL_NGINX_PROGRAM;
  return program;
}

std::string nginx_missing() {
  return "nginx was not found when the build was configured (on PATH, /usr/sbin or /sbin); "
         "scripts/install-deps installs it";
}

NginxPeer::NginxPeer() {
  if (nginx_program().empty()) throw std::runtime_error(nginx_missing());
  const auto& root = dir_.path();
  pki_ = make_test_pki(root);
  std::filesystem::create_directories(root / "www");
  std::filesystem::create_directories(root / "tmp");
  // Both ports are settled before the configuration is written, because each server has a redirect
  // that names the other's port. The first is already released when the second is chosen, so the
  // two could be equal.
  tls_port_ = free_port();
  plain_port_ = free_port();
  while (plain_port_ == tls_port_) plain_port_ = free_port();

  std::ostringstream redirects;
  // /r/N takes exactly N redirects to reach the 200: /r/3 goes to /r/2, /r/1 and then /r/0. The
  // longest chain is 25.
  redirects << "    location = /r/0 { return 200 \"end of chain\"; }\n";
  for (int i = 1; i <= 25; ++i)
    redirects << "    location = /r/" << i << " { return 302 /r/" << (i - 1) << "; }\n";

  std::string r = root.string();
  std::ofstream conf(root / "nginx.conf");
  // With no daemon and no master process, the spawned pid is the serving process itself, which
  // stop relies on. Logs, pid file and temporary folders stay under this peer's root. Under
  // /chunked/ the sub_filter never matches, but its presence makes nginx drop Content-Length and
  // send the body in chunks.
  conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
       << "error_log " << r << "/error.log warn;\npid " << r << "/nginx.pid;\n"
       << "events { worker_connections 512; }\n"
       << "http {\n  access_log off;\n  default_type application/octet-stream;\n  sendfile on;\n"
       << "  client_body_temp_path " << r << "/tmp/body;\n  proxy_temp_path " << r
       << "/tmp/proxy;\n"
       << "  fastcgi_temp_path " << r << "/tmp/fastcgi;\n  uwsgi_temp_path " << r << "/tmp/uwsgi;\n"
       << "  scgi_temp_path " << r << "/tmp/scgi;\n"
       << "  server {\n    listen 127.0.0.1:" << tls_port_ << " ssl;\n"
       << "    ssl_certificate " << pki_.server_cert.string() << ";\n"
       << "    ssl_certificate_key " << pki_.server_key.string() << ";\n"
       << "    root " << r << "/www;\n"
       << "    location = /ok { return 200 \"hello over tls\"; }\n"
       << "    location = /moved { return 301 /ok; }\n"
       << "    location = /to-http { return 302 http://127.0.0.1:" << plain_port_ << "/ok; }\n"
       << "    location = /to-ftp { return 302 ftp://127.0.0.1/file; }\n"
       << "    location = /see-other { return 303 /ok; }\n"
       << "    location = /echo { return 200 \"ct=$http_content_type ce=$http_content_encoding "
          "x=$http_x_test\"; }\n"
       << "    location /chunked/ { alias " << r << "/www/; sub_filter 'NEVER-PRESENT' 'x';"
       << " sub_filter_once off; sub_filter_types *; }\n"
       << redirects.str() << "  }\n"
       << "  server {\n    listen 127.0.0.1:" << plain_port_ << ";\n    root " << r << "/www;\n"
       << "    location = /ok { return 200 \"hello over http\"; }\n"
       << "    location = /to-https { return 302 https://127.0.0.1:" << tls_port_ << "/ok; }\n"
       << "  }\n}\n";
  // Flushes the configuration before nginx starts reading it.
  conf.close();
  // -e sends errors from before the configuration is read to the same log that the failure message
  // below prints.
  pid_ = spawn({nginx_program(), "-p", r, "-c", r + "/nginx.conf", "-e", r + "/error.log"},
               root / "nginx.out");
  if (!wait_for_port(tls_port_, 5000) || !wait_for_port(plain_port_, 5000))
    throw std::runtime_error("nginx did not start: " + slurp(root / "error.log") +
                             slurp(root / "nginx.out"));
}

// The body runs before the members are destroyed, so nginx has ended before dir_ goes away.
NginxPeer::~NginxPeer() {
  stop(pid_);
}

// The path is appended as given, so it must begin with a slash.
std::string NginxPeer::https(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(tls_port_) + path;
}
std::string NginxPeer::http(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(plain_port_) + path;
}

// The script learns its port from its one argument.
PythonPeer::PythonPeer() {
  port_ = free_port();
  std::string script = std::string(VOREL_SOURCE_DIR) + "/testing/storage/slow_server.py";
  pid_ = spawn({"/usr/bin/python3", script, std::to_string(port_)}, dir_.path() / "python.log");
  if (!wait_for_port(port_, 5000))
    throw std::runtime_error("python server did not start: " + slurp(dir_.path() / "python.log"));
}

PythonPeer::~PythonPeer() {
  stop(pid_);
}

std::string PythonPeer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace vorel::storage::testpeers
