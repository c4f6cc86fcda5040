#pragma once

// Answers one HTTP request for an audio file a media route has found: the
// whole file or one byte range of it, with the headers a media element
// needs to seek. Every failure becomes an answer (200, 206, 404, 405, 416;
// never 500).
//
// Each answer to GET or HEAD names the version of the file it was made
// from with a strong entity tag (ETag), drawn from what a user cannot put
// back: the device, the inode, the size and both the modification and the
// change times. A Range comes with If-Range: it applies only when If-Range
// holds exactly that tag; otherwise the answer is the whole file. A body
// whose file changes while it is read ends short of its length rather than
// give bytes of two versions.
//
// Threading: the planning functions are pure. serve_media_file opens the file
// on the runtime's blocking pool; the body stream reads what the page cache
// holds on the awaiting task's thread and the rest on the pool. One body
// stream is read by one task at a time. Lifetime: the stream owns its
// descriptor and closes it when it ends or is destroyed.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "vorel/media/byte_range.hpp"
#include "vorel/runtime/byte_chunk.hpp"

namespace vorel::runtime {
class Runtime;
}

namespace vorel::media {

struct MediaRequest {
  std::string method;                   // as sent ("GET", "get", "POST", ...)
  std::optional<std::string> range;     // the first Range header, valid UTF-8
  std::optional<std::string> if_range;  // the first If-Range header, valid UTF-8
};

// One version of a file, from its metadata.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;  // since the epoch
  std::int64_t changed_ns = 0;   // since the epoch
  bool operator==(const FileIdentity&) const = default;
};
// The identity of an open descriptor's file; nothing when fstat fails.
std::optional<FileIdentity> file_identity(int fd);
// The strong entity tag of that version: a quoted text of hex digits.
std::string media_entity_tag(const FileIdentity& identity);
// Whether an If-Range value lets a Range apply to the version whose entity
// tag is `tag`: only that tag, compared strongly, does (a weak tag, a date
// or anything else never does, as these answers carry no Last-Modified).
bool if_range_allows(std::string_view if_range, std::string_view tag);

struct FileAnswerPlan {
  bool has_body = false;
  std::uint64_t first = 0;  // inclusive body offsets when has_body
  std::uint64_t last = 0;
  std::map<std::string, std::string> headers;  // by name, plain byte order
  std::uint16_t status = 200;
};

FileAnswerPlan plan_file_answer(std::string_view method, const std::optional<std::string>& range,
                                std::string_view content_type, std::uint64_t file_size);
// plan_file_answer with a 206 body limited to `cap` bytes.
FileAnswerPlan cap_range_answer(std::string_view method, const std::optional<std::string>& range,
                                std::string_view content_type, std::uint64_t file_size,
                                std::uint64_t cap);

// ENOENT and ENOTDIR.
bool is_missing_file_error(const std::error_code& e);

// A body's bytes in a buffer of their own. The buffer is not zero-filled;
// once the chunk is dropped it goes to a small reuse cache of the thread that
// drops it (a few buffers per thread), so answers on one io thread keep
// reusing the same memory.
using MediaChunk = runtime::ByteChunk;

// The body of an answer: chunks of at most 65,536 bytes read from an open
// descriptor at `offset` onwards, read ahead up to 1 MiB at a time. A read
// after the first is tried from the page cache on the awaiting task's own
// thread, and goes to the blocking pool only when it would wait on the disk.
// Ends early (shorter than its Content-Length) when the file shrank, when a
// read failed after some bytes, or when the file is no longer the version
// `identity` names (a read that may hold bytes of another version is
// dropped whole).
class MediaBodyStream {
 public:
  // What one read-ahead gave: the chunks, the error that stopped it (0:
  // none), whether the file ended before the bytes asked for (or changed
  // while they were read, in which case there are none), and whether it
  // stopped because going on would have waited on the disk.
  struct ReadAhead {
    std::vector<MediaChunk> chunks;
    std::size_t bytes = 0;
    int error = 0;
    bool ended = false;
    bool would_wait = false;
  };

  MediaBodyStream(runtime::Runtime& rt, int fd, FileIdentity identity, std::uint64_t offset,
                  std::uint64_t remaining);
  // With the body's first read already made (on the pool).
  MediaBodyStream(runtime::Runtime& rt, int fd, FileIdentity identity, std::uint64_t offset,
                  std::uint64_t remaining, ReadAhead first);
  ~MediaBodyStream();
  MediaBodyStream(const MediaBodyStream&) = delete;
  MediaBodyStream& operator=(const MediaBodyStream&) = delete;

  // The next chunk; an empty one when the stream has ended; an error ends
  // it too (the server then aborts the transfer).
  boost::asio::awaitable<std::expected<MediaChunk, std::error_code>> next();
  std::uint64_t remaining() const { return remaining_; }

 private:
  void close();
  void take(ReadAhead read);
  runtime::Runtime& rt_;
  int fd_;
  FileIdentity identity_;
  std::uint64_t offset_;  // where the next read starts
  std::uint64_t remaining_;
  std::vector<MediaChunk> ahead_;  // chunks read but not yet handed out
  std::size_t ahead_pos_ = 0;      // the next of them
  int error_ = 0;  // a read error, reported once the bytes before it are out
};

struct MediaAnswer {
  std::uint16_t status = 404;
  std::map<std::string, std::string> headers;
  std::unique_ptr<MediaBodyStream> body;  // null: no body
};

// 404 with Content-Length 0.
MediaAnswer not_found_answer();

// Where a failed read is reported.
class MediaReadLog {
 public:
  virtual ~MediaReadLog() = default;
  // `error` is the I/O error's text.
  virtual void read_failed(std::string_view label, std::string_view error) = 0;
};

// Opens the file for reading (blocking; on the pool). Openers add O_NONBLOCK
// so a FIFO at the path cannot hold a pool thread.
using MediaFileOpener = std::function<std::expected<int, std::error_code>()>;

boost::asio::awaitable<MediaAnswer> serve_media_file(runtime::Runtime& rt, MediaFileOpener open,
                                                     std::uint64_t max_range_bytes,
                                                     std::shared_ptr<MediaReadLog> read_log,
                                                     MediaRequest request, std::string label,
                                                     std::string content_type);

}  // namespace vorel::media
