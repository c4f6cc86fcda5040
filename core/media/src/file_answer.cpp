#include "vorel/media/file_answer.hpp"

// g++ 12 at -O3 warns falsely about short string assignments (GCC bug 105329).
#pragma GCC diagnostic ignored "-Wrestrict"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <limits>
#include <utility>

#include "first_read_hook.hpp"
#include "vorel/runtime/blocking.hpp"
#include "vorel/storage/regular_file.hpp"

namespace vorel::media {

namespace detail {
std::atomic<FirstReadHook> g_first_read_hook{nullptr};
}

namespace {

constexpr std::size_t kChunk = 65536;
constexpr std::size_t kReadAhead = std::size_t{1} << 20;

std::string ascii_case(std::string_view s, bool upper) {
  std::string out(s);
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

FileAnswerPlan plan_file_answer(std::string_view method, const std::optional<std::string>& range,
                                std::string_view content_type, std::uint64_t file_size) {
  FileAnswerPlan plan;
  // No character outside ASCII upper-cases into "GET" or "HEAD".
  const std::string m = ascii_case(method, true);
  if (m != "GET" && m != "HEAD") {
    plan.status = 405;
    plan.headers["Allow"] = "GET, HEAD";
    plan.headers["Content-Length"] = "0";
    return plan;
  }
  plan.headers["Accept-Ranges"] = "bytes";
  plan.headers["Content-Type"] = std::string(content_type);
  ByteRangeOutcome outcome = m == "HEAD" ? ByteRangeOutcome{} : parse_byte_range(range, file_size);
  switch (outcome.kind) {
    case ByteRangeOutcome::Kind::Whole:
      plan.status = 200;
      plan.headers["Content-Length"] = std::to_string(file_size);
      plan.first = 0;
      plan.last = file_size - 1;  // wraps for an empty file; no body then
      plan.has_body = m == "GET" && file_size > 0;
      break;
    case ByteRangeOutcome::Kind::Range:
      plan.status = 206;
      plan.first = outcome.first;
      plan.last = outcome.last;
      plan.headers["Content-Length"] = std::to_string(outcome.last - outcome.first + 1);
      plan.headers["Content-Range"] = content_range_text({outcome.first, outcome.last, file_size});
      plan.has_body = true;
      break;
    case ByteRangeOutcome::Kind::Unsatisfiable:
      plan.status = 416;
      plan.headers["Content-Length"] = "0";
      plan.headers["Content-Range"] = "bytes */" + std::to_string(file_size);
      plan.has_body = false;
      break;
  }
  return plan;
}

FileAnswerPlan cap_range_answer(std::string_view method, const std::optional<std::string>& range,
                                std::string_view content_type, std::uint64_t file_size,
                                std::uint64_t cap) {
  FileAnswerPlan plan = plan_file_answer(method, range, content_type, file_size);
  if (plan.status != 206 || !plan.has_body) return plan;
  std::uint64_t limit = plan.first;
  if (cap > 0) {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    limit = cap - 1 > max - plan.first ? max : plan.first + (cap - 1);
  }
  if (limit < plan.last) {
    plan.last = limit;
    plan.headers["Content-Length"] = std::to_string(plan.last - plan.first + 1);
    plan.headers["Content-Range"] = content_range_text({plan.first, plan.last, file_size});
  }
  return plan;
}

bool is_missing_file_error(const std::error_code& e) {
  return e == std::errc::no_such_file_or_directory || e == std::errc::not_a_directory;
}

namespace {

FileIdentity identity_of(const struct stat& st) {
  // In unsigned arithmetic, which wraps where a signed product would
  // overflow (times past 2262 fit no signed 64-bit count of nanoseconds):
  // the same bits as the signed count for every time before, so the tags
  // made and stored before stay the same.
  auto ns = [](const timespec& t) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(t.tv_sec) * 1000000000u +
                                     static_cast<std::uint64_t>(t.tv_nsec));
  };
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                      static_cast<std::uint64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
}

void append_hex(std::string& out, std::uint64_t v) {
  char digits[16];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v, 16);
  out.append(digits, end);
}

}  // namespace

std::optional<FileIdentity> file_identity(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return identity_of(st);
}

std::string media_entity_tag(const FileIdentity& identity) {
  std::string tag = "\"";
  for (std::uint64_t v : {identity.device, identity.inode, identity.size,
                          static_cast<std::uint64_t>(identity.modified_ns),
                          static_cast<std::uint64_t>(identity.changed_ns)}) {
    if (tag.size() > 1) tag += '-';
    append_hex(tag, v);
  }
  tag += '"';
  return tag;
}

bool if_range_allows(std::string_view if_range, std::string_view tag) {
  while (!if_range.empty() && (if_range.front() == ' ' || if_range.front() == '\t'))
    if_range.remove_prefix(1);
  while (!if_range.empty() && (if_range.back() == ' ' || if_range.back() == '\t'))
    if_range.remove_suffix(1);
  return tag.size() >= 2 && tag.front() == '"' && if_range == tag;
}

MediaAnswer not_found_answer() {
  MediaAnswer a;
  a.status = 404;
  a.headers.emplace(std::string("Content-Length"), std::string(1, '0'));
  return a;
}

namespace {

// Reused chunk buffers: each thread keeps a few of the buffers dropped on
// it. An io thread takes the buffers for a read (also one made on the pool)
// and drops the chunks once written, so in the steady state its answers
// allocate none and contend for no allocator lock. The cap bounds what stays
// held after a load.
constexpr std::size_t kKeptBuffers = 4;

struct KeptBuffers {
  std::array<char*, kKeptBuffers> buffers{};
  std::size_t count = 0;
  ~KeptBuffers();
};

// Set once this thread's cache is gone: buffers dropped later (by other
// thread-exit cleanup) are freed instead.
thread_local bool tl_kept_gone = false;
thread_local KeptBuffers tl_kept;

KeptBuffers::~KeptBuffers() {
  tl_kept_gone = true;
  for (std::size_t i = 0; i < count; ++i) delete[] buffers[i];
  count = 0;
}

void give_back(char* p) {
  if (p == nullptr) return;
  if (!tl_kept_gone && tl_kept.count < kKeptBuffers) {
    tl_kept.buffers[tl_kept.count++] = p;
    return;
  }
  delete[] p;
}

// A buffer of kChunk bytes, not zero-filled: the read overwrites it.
MediaChunk::Buffer take_buffer() {
  if (!tl_kept_gone && tl_kept.count > 0)
    return MediaChunk::Buffer(tl_kept.buffers[--tl_kept.count], give_back);
  return MediaChunk::Buffer(new char[kChunk], give_back);
}

// The buffers for reading `n` bytes.
std::vector<MediaChunk::Buffer> take_buffers(std::size_t n) {
  std::vector<MediaChunk::Buffer> out;
  out.reserve((n + kChunk - 1) / kChunk);
  for (std::size_t left = n; left > 0; left -= std::min(left, kChunk)) out.push_back(take_buffer());
  return out;
}

// Reads up to `n` bytes at `offset` straight into chunks of at most kChunk
// bytes (one preadv2 for many chunks, no copy afterwards). With `cached_only`
// it reads only what the page cache holds (RWF_NOWAIT) and stops, marked
// would_wait, where going on would wait on the disk or where the file system
// cannot read so.
//
// `buffers` are used first (taken beforehand on the thread that will drop
// the chunks, so that its reuse cache serves the next answer), more are
// taken here when they are too few.
MediaBodyStream::ReadAhead read_range(int fd, std::uint64_t offset, std::size_t n, bool cached_only,
                                      std::vector<MediaChunk::Buffer> buffers = {}) {
  MediaBodyStream::ReadAhead out;
  const std::size_t needed = (n + kChunk - 1) / kChunk;
  if (buffers.size() > needed)
    buffers.erase(buffers.begin() + static_cast<std::ptrdiff_t>(needed), buffers.end());
  while (buffers.size() < needed) buffers.push_back(take_buffer());
  std::size_t got = 0;
  while (got < n) {
    std::array<iovec, 32> iov;
    std::size_t count = 0;
    for (std::size_t i = got / kChunk, o = got % kChunk; i < buffers.size() && count < iov.size();
         ++i, o = 0) {
      iov[count++] = iovec{buffers[i].get() + o, std::min(kChunk, n - i * kChunk) - o};
    }
    ssize_t k = ::preadv2(fd, iov.data(), static_cast<int>(count), static_cast<off_t>(offset + got),
                          cached_only ? RWF_NOWAIT : 0);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && cached_only && (errno == EAGAIN || errno == EOPNOTSUPP)) {
      out.would_wait = true;
      break;
    }
    if (k < 0) {
      out.error = errno;
      break;
    }
    if (k == 0) {  // the file shrank after it was opened
      out.ended = true;
      break;
    }
    got += static_cast<std::size_t>(k);
  }
  out.bytes = got;
  for (std::size_t i = 0; i * kChunk < got; ++i) {
    out.chunks.emplace_back(std::move(buffers[i]), std::min(kChunk, got - i * kChunk));
  }
  return out;
}

// read_range of one version of the file: when the file is no longer that
// version afterwards, what was read may hold bytes of two (a write changes
// the times before it changes the bytes) and is dropped, and the read ends
// the body.
MediaBodyStream::ReadAhead read_version(int fd, const FileIdentity& identity, std::uint64_t offset,
                                        std::size_t n, bool cached_only,
                                        std::vector<MediaChunk::Buffer> buffers = {}) {
  MediaBodyStream::ReadAhead out = read_range(fd, offset, n, cached_only, std::move(buffers));
  if (out.bytes == 0 && out.error == 0 && !out.ended) return out;  // nothing read
  if (auto now = file_identity(fd); !now || *now != identity) {
    out.chunks.clear();
    out.bytes = 0;
    out.error = 0;
    out.ended = true;
    out.would_wait = false;
  }
  return out;
}

}  // namespace

MediaBodyStream::MediaBodyStream(runtime::Runtime& rt, int fd, FileIdentity identity,
                                 std::uint64_t offset, std::uint64_t remaining)
    : rt_(rt), fd_(fd), identity_(identity), offset_(offset), remaining_(remaining) {}

MediaBodyStream::MediaBodyStream(runtime::Runtime& rt, int fd, FileIdentity identity,
                                 std::uint64_t offset, std::uint64_t remaining, ReadAhead first)
    : rt_(rt), fd_(fd), identity_(identity), offset_(offset), remaining_(remaining) {
  take(std::move(first));
}

MediaBodyStream::~MediaBodyStream() {
  close();
}

void MediaBodyStream::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void MediaBodyStream::take(ReadAhead read) {
  ahead_pos_ = 0;
  offset_ += read.bytes;
  // A read error or the end of the file: the bytes before it go out, then
  // the stream ends short of its length, which aborts the transfer.
  if (read.error != 0 || read.ended) {
    close();
    error_ = read.error;
    if (read.bytes == 0) remaining_ = 0;
  }
  ahead_ = std::move(read.chunks);
}

boost::asio::awaitable<std::expected<MediaChunk, std::error_code>> MediaBodyStream::next() {
  if (ahead_pos_ == ahead_.size()) {
    ahead_.clear();
    ahead_pos_ = 0;
    if (error_ != 0) {
      co_return std::unexpected(std::error_code(std::exchange(error_, 0), std::generic_category()));
    }
    if (remaining_ == 0 || fd_ < 0) {
      close();
      remaining_ = 0;
      co_return MediaChunk{};
    }
    // What the page cache holds is read here; only a read that would wait
    // on the disk makes the trip to the blocking pool, which costs more
    // than the reading.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, kReadAhead));
    ReadAhead read = read_version(fd_, identity_, offset_, n, true);
    if (read.bytes == 0 && read.would_wait) {
      const int fd = fd_;
      const std::uint64_t offset = offset_;
      // Taken here, where the chunks will be dropped. By reference: g++ 12
      // destroys a lambda's by-value captures twice inside a co_await.
      std::vector<MediaChunk::Buffer> buffers = take_buffers(n);
      const FileIdentity& identity = identity_;
      read = co_await runtime::spawn_blocking(rt_, [&buffers, &identity, fd, offset, n] {
        return read_version(fd, identity, offset, n, false, std::move(buffers));
      });
    }
    take(std::move(read));
    if (ahead_.empty()) {
      if (error_ != 0) {
        co_return std::unexpected(
            std::error_code(std::exchange(error_, 0), std::generic_category()));
      }
      co_return MediaChunk{};
    }
  }
  MediaChunk chunk = std::move(ahead_[ahead_pos_++]);
  remaining_ -= std::min<std::uint64_t>(remaining_, chunk.size());
  if (ahead_pos_ == ahead_.size() && fd_ < 0) remaining_ = 0;
  co_return chunk;
}

namespace {

// The file opened, its answer planned and the body's first piece read.
struct Opened {
  // Owned from the open on: a throw, or a frame dropped with the runtime,
  // closes it.
  storage::RegularFile file;
  std::error_code error;
  bool regular = false;
  std::uint64_t size = 0;
  FileIdentity identity;
  FileAnswerPlan plan;
  MediaBodyStream::ReadAhead first;
};

// Blocking. `spare` holds buffers for the first read; when there is no body
// to read they stay with the caller, which drops them where it took them.
Opened open_and_plan(const MediaFileOpener& open, const MediaRequest& request,
                     const std::string& content_type, std::uint64_t max_range_bytes,
                     std::vector<MediaChunk::Buffer>& spare) {
  Opened r;
  auto fd = open();
  if (!fd) {
    r.error = fd.error();
    return r;
  }
  r.file = storage::RegularFile(*fd, {});
  // Judged on the opened descriptor, whatever the opener checked: what is
  // not a regular file is answered as missing, and reads block again.
  auto settled = storage::settle_regular_file(r.file.fd());
  if (!settled && !storage::is_not_regular_file(settled.error())) {
    r.error = settled.error().code;
    return r;
  }
  r.regular = settled.has_value();
  if (!r.regular) return r;
  struct stat st = *settled;
  r.file = storage::RegularFile(r.file.release(), st);
  // The version planned for must be the version read: a file written while
  // the first piece was read is planned again, a few times at most (then
  // its body ends at once).
  constexpr int kPlans = 3;
  for (int plan = 1;; ++plan) {
    if (plan > 1 && ::fstat(r.file.fd(), &st) != 0) {
      r.error = std::error_code(errno, std::generic_category());
      return r;
    }
    r.size = static_cast<std::uint64_t>(st.st_size);
    r.identity = identity_of(st);
    std::string tag = media_entity_tag(r.identity);
    const bool range_applies = !request.if_range || if_range_allows(*request.if_range, tag);
    r.plan = cap_range_answer(request.method, range_applies ? request.range : std::nullopt,
                              content_type, r.size, max_range_bytes);
    if (r.plan.status != 405) r.plan.headers["ETag"] = std::move(tag);
    if (!r.plan.has_body) return r;
    const std::uint64_t length = r.plan.last - r.plan.first + 1;
    if (auto hook = detail::g_first_read_hook.load(std::memory_order_acquire)) hook();
    r.first = read_version(r.file.fd(), r.identity, r.plan.first,
                           static_cast<std::size_t>(std::min<std::uint64_t>(length, kReadAhead)),
                           false, std::move(spare));
    const bool changed = r.first.ended && r.first.bytes == 0 && r.first.error == 0;
    if (!changed || plan == kPlans) return r;
  }
}

// The bytes the first read will likely take, from the request alone (the
// file's size is known only once it is open): none for a method whose answer
// has no body (HEAD, or any but GET and HEAD), else the range asked for,
// capped like the answer, or a whole read-ahead. A file shorter than that,
// or one that is not there, leaves buffers over, which the read drops.
std::size_t first_read_estimate(const MediaRequest& request, std::uint64_t max_range_bytes) {
  if (ascii_case(request.method, true) != "GET") return 0;
  std::uint64_t n = kReadAhead;
  const ByteRangeOutcome r =
      parse_byte_range(request.range, std::numeric_limits<std::uint64_t>::max());
  if (r.kind == ByteRangeOutcome::Kind::Range) n = std::min(n, r.last - r.first + 1);
  if (max_range_bytes > 0) n = std::min(n, max_range_bytes);
  return static_cast<std::size_t>(std::max<std::uint64_t>(n, 1));
}

}  // namespace

boost::asio::awaitable<MediaAnswer> serve_media_file(runtime::Runtime& rt, MediaFileOpener open,
                                                     std::uint64_t max_range_bytes,
                                                     std::shared_ptr<MediaReadLog> read_log,
                                                     MediaRequest request, std::string label,
                                                     std::string content_type) {
  auto failed = [&](const std::error_code& e, std::string text = {}) {
    if (text.empty()) text = e.message();
    if (!is_missing_file_error(e) && read_log) read_log->read_failed(label, text);
    return not_found_answer();
  };
  Opened o;
  bool job_failed = false;
  try {
    // One trip to the blocking pool opens the file, plans the answer and
    // reads the body's first piece: for the short ranges a player asks for,
    // that is the whole body. Doing it all on this thread instead (from the
    // page cache) was measured slower under many clients: the connection's
    // shard then serves its connections one after the other.
    // The buffers for the first read are taken here, where the chunks will
    // be dropped (and where they go back when no body is read): memory
    // allocated on a pool thread and freed on this one came back from the
    // allocator as fresh pages next time, and faulting a 1 MiB read's pages
    // in took longer than reading it.
    std::vector<MediaChunk::Buffer> spare =
        take_buffers(first_read_estimate(request, max_range_bytes));
    o = co_await runtime::spawn_blocking(
        rt, [&] { return open_and_plan(open, request, content_type, max_range_bytes, spare); });
  } catch (...) {
    job_failed = true;
  }
  if (job_failed)
    co_return failed(std::make_error_code(std::errc::io_error), "background task failed");
  if (o.error) co_return failed(o.error);
  if (!o.regular) co_return not_found_answer();

  MediaAnswer answer;
  answer.status = o.plan.status;
  answer.headers = std::move(o.plan.headers);
  if (!o.plan.has_body) co_return answer;
  // The stream owns the descriptor once it is made; until then the file
  // still does.
  answer.body =
      std::make_unique<MediaBodyStream>(rt, o.file.fd(), o.identity, o.plan.first,
                                        o.plan.last - o.plan.first + 1, std::move(o.first));
  (void)o.file.release();
  co_return answer;
}

}  // namespace vorel::media
