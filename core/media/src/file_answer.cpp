#include "vorel/media/file_answer.hpp"

// g++ 12 at -O3 warns falsely about short string assignments (GCC bug 105329).
#pragma GCC diagnostic ignored "-Wrestrict"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <limits>
#include <utility>

#include "vorel/json/ecma.hpp"
#include "vorel/runtime/blocking.hpp"

namespace vorel::media {

namespace {

constexpr std::size_t kChunk = 65536;
constexpr std::size_t kReadAhead = std::size_t{1} << 20;

bool all_digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string ascii_case(std::string_view s, bool upper) {
  std::string out(s);
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string range_text(std::uint64_t first, std::uint64_t last, std::uint64_t size) {
  return "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size);
}

}  // namespace

std::optional<std::uint64_t> parse_range_number(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == '0') ++i;
  text.remove_prefix(i);
  if (text.empty()) return 0;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

ByteRangeOutcome parse_byte_range(const std::optional<std::string>& range,
                                  std::uint64_t file_size) {
  using K = ByteRangeOutcome::Kind;
  const ByteRangeOutcome whole{K::Whole, 0, 0};
  const ByteRangeOutcome unsat{K::Unsatisfiable, 0, 0};
  if (!range) return whole;
  std::string_view t = json::js_trim(*range);
  auto eq = t.find('=');
  if (eq == std::string_view::npos) return whole;
  // Only ASCII letters lower-case to the letters of "bytes", so an ASCII
  // mapping decides this comparison exactly as a Unicode one would.
  if (ascii_case(json::js_trim(t.substr(0, eq)), false) != "bytes") return whole;
  std::string_view spec = json::js_trim(t.substr(eq + 1));
  if (spec.find(',') != std::string_view::npos) return whole;
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return unsat;
  std::string_view a = spec.substr(0, dash), b = spec.substr(dash + 1);
  if (!all_digits(a) || !all_digits(b)) return unsat;
  if (!a.empty()) {
    if (file_size == 0) return unsat;
    auto first = parse_range_number(a);
    if (!first || *first >= file_size) return unsat;
    if (b.empty()) return {K::Range, *first, file_size - 1};
    auto end = parse_range_number(b);
    if (!end) return {K::Range, *first, file_size - 1};
    if (*end < *first) return unsat;
    return {K::Range, *first, std::min(*end, file_size - 1)};
  }
  if (file_size == 0 || b.empty()) return unsat;
  auto n = parse_range_number(b);
  std::uint64_t first = 0;
  if (n) {
    if (*n == 0) return unsat;
    first = *n <= file_size ? file_size - *n : 0;
  }
  return {K::Range, first, file_size - 1};
}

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
      plan.headers["Content-Range"] = range_text(outcome.first, outcome.last, file_size);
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
    plan.headers["Content-Range"] = range_text(plan.first, plan.last, file_size);
  }
  return plan;
}

bool is_missing_file_error(const std::error_code& e) {
  return e == std::errc::no_such_file_or_directory || e == std::errc::not_a_directory;
}

MediaAnswer not_found_answer() {
  MediaAnswer a;
  a.status = 404;
  a.headers.emplace(std::string("Content-Length"), std::string(1, '0'));
  return a;
}

namespace {

// Reads up to `n` bytes from the descriptor's position straight into
// chunks of at most kChunk bytes (one readv for many chunks, no copy
// afterwards): the chunks read and the error that stopped it early (0: none;
// fewer bytes and no error: the file ended).
std::pair<std::vector<std::vector<char>>, int> read_ahead(int fd, std::size_t n) {
  std::vector<std::vector<char>> out;
  for (std::size_t left = n; left > 0;) {
    const std::size_t k = std::min(left, kChunk);
    out.emplace_back(k);
    left -= k;
  }
  std::size_t got = 0, idx = 0, off = 0;  // the next byte to fill: out[idx][off]
  int e = 0;
  while (got < n) {
    std::array<iovec, 32> iov;
    std::size_t count = 0;
    for (std::size_t i = idx, o = off; i < out.size() && count < iov.size(); ++i, o = 0) {
      iov[count++] = iovec{out[i].data() + o, out[i].size() - o};
    }
    ssize_t k = ::readv(fd, iov.data(), static_cast<int>(count));
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) {
      e = errno;
      break;
    }
    if (k == 0) break;  // the file shrank after it was opened
    got += static_cast<std::size_t>(k);
    for (std::size_t adv = static_cast<std::size_t>(k); adv > 0;) {
      const std::size_t room = out[idx].size() - off;
      if (adv < room) {
        off += adv;
        adv = 0;
      } else {
        adv -= room;
        ++idx;
        off = 0;
      }
    }
  }
  if (got < n) {
    if (off > 0) out[idx++].resize(off);
    out.resize(idx);
  }
  return {std::move(out), e};
}

}  // namespace

MediaBodyStream::MediaBodyStream(runtime::Runtime& rt, int fd, std::uint64_t remaining)
    : rt_(rt), fd_(fd), remaining_(remaining) {}

MediaBodyStream::MediaBodyStream(runtime::Runtime& rt, int fd, std::uint64_t remaining,
                                 std::vector<std::vector<char>> first, int first_error)
    : rt_(rt), fd_(fd), remaining_(remaining) {
  const std::size_t wanted =
      static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, kReadAhead));
  take(std::move(first), first_error, wanted);
}

MediaBodyStream::~MediaBodyStream() {
  close();
}

void MediaBodyStream::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void MediaBodyStream::take(std::vector<std::vector<char>> chunks, int error, std::size_t wanted) {
  ahead_pos_ = 0;
  std::size_t total = 0;
  for (const auto& c : chunks) total += c.size();
  if (total == 0) {
    close();
    remaining_ = 0;
    error_ = error;
    ahead_.clear();
    return;
  }
  // A read error or the end after some bytes: those bytes go out, then
  // the stream ends short of its length, which aborts the transfer.
  if (error != 0 || total < wanted) close();
  ahead_ = std::move(chunks);
}

boost::asio::awaitable<std::expected<std::vector<char>, std::error_code>> MediaBodyStream::next() {
  if (ahead_pos_ == ahead_.size()) {
    if (error_ != 0) {
      co_return std::unexpected(std::error_code(std::exchange(error_, 0), std::generic_category()));
    }
    if (remaining_ == 0 || fd_ < 0) {
      close();
      remaining_ = 0;
      co_return std::vector<char>{};
    }
    // One trip to the blocking pool reads ahead up to kReadAhead bytes, which
    // are then handed out in chunks: the trip, not the reading, is what costs.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, kReadAhead));
    const int fd = fd_;
    auto [chunks, err] =
        co_await runtime::spawn_blocking(rt_, [fd, n] { return read_ahead(fd, n); });
    take(std::move(chunks), err, n);
    if (ahead_.empty()) {
      if (error_ != 0) {
        co_return std::unexpected(
            std::error_code(std::exchange(error_, 0), std::generic_category()));
      }
      co_return std::vector<char>{};
    }
  }
  std::vector<char> chunk = std::move(ahead_[ahead_pos_++]);
  remaining_ -= std::min<std::uint64_t>(remaining_, chunk.size());
  if (ahead_pos_ == ahead_.size()) {
    ahead_.clear();
    ahead_pos_ = 0;
    if (fd_ < 0) remaining_ = 0;
  }
  co_return chunk;
}

boost::asio::awaitable<MediaAnswer> serve_media_file(runtime::Runtime& rt, MediaFileOpener open,
                                                     std::uint64_t max_range_bytes,
                                                     std::shared_ptr<MediaReadLog> read_log,
                                                     MediaRequest request, std::string label,
                                                     std::string content_type) {
  struct Opened {
    int fd = -1;
    std::error_code error;
    bool regular = false;
    std::uint64_t size = 0;
    FileAnswerPlan plan;
    std::vector<std::vector<char>> first;  // the body's first chunks, read in the same trip
    int first_error = 0;
    std::error_code seek_error;
  };
  auto failed = [&](const std::error_code& e, std::string text = {}) {
    if (text.empty()) text = e.message();
    if (!is_missing_file_error(e) && read_log) read_log->read_failed(label, text);
    return not_found_answer();
  };
  Opened o;
  try {
    // One trip to the blocking pool opens the file, plans the answer and
    // reads the body's first piece: for the short ranges a player asks for,
    // that is the whole body, and each trip costs more than the reading.
    o = co_await runtime::spawn_blocking(rt, [&] {
      Opened r;
      auto fd = open();
      if (!fd) {
        r.error = fd.error();
        return r;
      }
      r.fd = *fd;
      struct stat st {};
      if (::fstat(r.fd, &st) != 0) {
        r.error = std::error_code(errno, std::generic_category());
        return r;
      }
      r.regular = S_ISREG(st.st_mode);
      r.size = static_cast<std::uint64_t>(st.st_size);
      if (!r.regular) return r;
      r.plan = cap_range_answer(request.method, request.range, content_type, r.size,
                                max_range_bytes);
      if (!r.plan.has_body) return r;
      if (::lseek(r.fd, static_cast<off_t>(r.plan.first), SEEK_SET) < 0) {
        r.seek_error = std::error_code(errno, std::generic_category());
        return r;
      }
      // The file may be a FIFO-safe non-blocking handle from the opener;
      // reads of a regular file do not care, but clear it for plain reads.
      if (int flags = ::fcntl(r.fd, F_GETFL); flags >= 0 && (flags & O_NONBLOCK))
        ::fcntl(r.fd, F_SETFL, flags & ~O_NONBLOCK);
      const std::uint64_t length = r.plan.last - r.plan.first + 1;
      auto [bytes, err] =
          read_ahead(r.fd, static_cast<std::size_t>(std::min<std::uint64_t>(length, kReadAhead)));
      r.first = std::move(bytes);
      r.first_error = err;
      return r;
    });
  } catch (...) {
    if (o.fd >= 0) ::close(o.fd);
    co_return failed(std::make_error_code(std::errc::io_error), "background task failed");
  }
  // Owned from here on, closed on every path that does not hand it over.
  auto guard = std::unique_ptr<int, void (*)(int*)>(&o.fd, [](int* fd) {
    if (*fd >= 0) ::close(*fd);
  });
  if (o.error) co_return failed(o.error);
  if (!o.regular) co_return not_found_answer();
  if (o.seek_error) co_return failed(o.seek_error);

  MediaAnswer answer;
  answer.status = o.plan.status;
  answer.headers = std::move(o.plan.headers);
  if (!o.plan.has_body) co_return answer;
  answer.body = std::make_unique<MediaBodyStream>(rt, std::exchange(o.fd, -1),
                                                  o.plan.last - o.plan.first + 1,
                                                  std::move(o.first), o.first_error);
  co_return answer;
}

}  // namespace vorel::media
