#pragma once

// For tests of readers that must answer, never wait or flood, when what lies
// at a file's path is not a file: puts a named pipe, a link to /dev/zero, a
// bound Unix socket or a folder there. The socket stays bound while the
// object lives; the other entries stay until the folder is removed.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace vorel::test_support {

enum class NonFile { Fifo, ZeroLink, Socket, Folder };

inline const char* nonfile_name(NonFile kind) {
  switch (kind) {
    case NonFile::Fifo:
      return "a named pipe";
    case NonFile::ZeroLink:
      return "a link to /dev/zero";
    case NonFile::Socket:
      return "a socket";
    case NonFile::Folder:
      return "a folder";
  }
  return "?";
}

// What a reader that does not follow links finds the entry to be, as the
// Core's messages name it.
inline const char* nonfile_seen_as(NonFile kind) {
  return kind == NonFile::ZeroLink ? "a symbolic link" : nonfile_name(kind);
}

// A listening Unix socket bound at `path`; closed with the object.
class BoundSocket {
 public:
  explicit BoundSocket(const std::filesystem::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      if (fd_ >= 0) ::close(fd_);
      throw std::runtime_error("cannot bind " + path.string());
    }
  }
  ~BoundSocket() { ::close(fd_); }
  BoundSocket(const BoundSocket&) = delete;
  BoundSocket& operator=(const BoundSocket&) = delete;

 private:
  int fd_ = -1;
};

class NonFileEntry {
 public:
  NonFileEntry(const std::filesystem::path& path, NonFile kind) {
    switch (kind) {
      case NonFile::Fifo:
        if (::mkfifo(path.c_str(), 0600) != 0)
          throw std::runtime_error("mkfifo failed: " + path.string());
        break;
      case NonFile::ZeroLink:
        std::filesystem::create_symlink("/dev/zero", path);
        break;
      case NonFile::Socket:
        socket_.emplace(path);
        break;
      case NonFile::Folder:
        std::filesystem::create_directory(path);
        break;
    }
  }
  NonFileEntry(const NonFileEntry&) = delete;
  NonFileEntry& operator=(const NonFileEntry&) = delete;

 private:
  std::optional<BoundSocket> socket_;
};

inline constexpr NonFile kNonFiles[] = {NonFile::Fifo, NonFile::ZeroLink, NonFile::Socket,
                                        NonFile::Folder};

}  // namespace vorel::test_support
