/*
 * Serves a track's bytes to a phone, whole or as one range, with a digest of the complete file.
 * The file is opened and hashed on a blocking thread, and digests are kept in State's cache under
 * cache_mutex, so an unchanged file is not hashed again while its entry lasts. media() then
 * streams from that same open descriptor in chunks and returns whether the connection can take
 * another request.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>

#include "lan_conn.hpp"
#include "vorel/pair/codec.hpp"
#include "vorel/runtime/blocking.hpp"
#include "vorel/storage/hash.hpp"
#include "vorel/storage/regular_file.hpp"

namespace vorel::pair {

namespace {

struct OpenedTrack {
  storage::RegularFile file;  // owned from the open on
  std::uint64_t length = 0;
  std::array<unsigned char, 32> digest{};
};

// Accepts 1 to 128 letters, digits, '-', '.' and '_' with no leading dot: "song-1.flac" passes,
// while "../a" fails and a slash is refused anywhere. The cast matters because isalnum is
// undefined for negative values.
bool valid_track_id(std::string_view id) {
  if (id.empty() || id.size() > 128 || id[0] == '.') return false;
  for (char c : id)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_'))
      return false;
  return true;
}


// Returns the open file at offset 0 with its length and digest, or an errno value. It reads the
// whole file when the cache has no match, so it must run off the connection's strand.
std::expected<OpenedTrack, int> open_track_for_media(const std::filesystem::path& p,
                                                      std::mutex& mu,
                                                      std::map<std::string, DigestEntry>& cache) {
  // A pipe or a device at the track's path is refused, not waited on.
  auto file = storage::open_regular_file(p, storage::LinkRule::Follow);
  if (!file)
    return std::unexpected(storage::is_not_regular_file(file.error()) ? EISDIR
                                                                      : file.error().code.value());
  // Length and times come from the opened file, not the path, so they describe the file that is
  // read even if the path is replaced.
  const struct stat sb = file->stat();
  OpenedTrack t;
  t.file = std::move(*file);
  const int fd = t.file.fd();
  t.length = std::uint64_t(sb.st_size);
  std::pair<std::int64_t, std::int64_t> mtime{sb.st_mtim.tv_sec, sb.st_mtim.tv_nsec};
  {
    // The lock covers the lookup and, later, the insertion, but not the hashing. Two calls may
    // therefore hash the same file at once; the later one overwrites the entry.
    std::lock_guard lk(mu);
    auto it = cache.find(p.string());
    // Length and modification time, to the nanosecond, must both match; otherwise the file is
    // hashed anew.
    if (it != cache.end() && it->second.length == t.length && it->second.modified == mtime) {
      t.digest = it->second.digest;
      return t;
    }
  }
  storage::Sha256 h;
  std::vector<char> buf(kChunk);
  std::uint64_t done = 0;
  while (done < t.length) {
    ssize_t n = ::read(fd, buf.data(), std::min<std::uint64_t>(kChunk, t.length - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    h.update(buf.data(), std::size_t(n));
    done += std::uint64_t(n);
  }
  t.digest = h.finish();
  // Hashing moved the offset, so it is put back to the start.
  if (::lseek(fd, 0, SEEK_SET) != 0) return std::unexpected(errno);
  std::lock_guard lk(mu);
  // At 256 entries the whole cache is emptied before the next is added, which bounds it without
  // tracking use.
  if (cache.size() > 255) cache.clear();
  cache[p.string()] = DigestEntry{t.length, mtime, t.digest};
  return t;
}

}  // namespace
asio::awaitable<bool> Conn::media(const DeviceCtx& dev, const std::string& id,
                                  const http::fields& headers, bool head_only, bool keep) {
  if (!valid_track_id(id)) {
    { auto aw_ = write(lan_error(400, "track id is invalid"), keep, head_only); co_await std::move(aw_); }
    co_return keep;
  }
  if (!dev.has_phone_scope()) {
    { auto aw_ = write(lan_code(PairErrorCode::ScopeDenied), keep, head_only); co_await std::move(aw_); }
    co_return keep;
  }
  auto aw_path = st->bridge->media_path(dev.device_id, id);
  auto path = co_await std::move(aw_path);
  if (!path) {
    { auto aw_ = write(lan_error(404, "no such track"), keep, head_only); co_await std::move(aw_); }
    co_return keep;
  }
  // Starts as an error so that an exception from the job, swallowed below, ends in the 404 reply.
  std::expected<OpenedTrack, int> opened = std::unexpected(EIO);
  try {
    // The job owns a reference to State and a copy of the path, so the mutex and cache outlive its
    // run on the other thread.
    auto state = st;
    auto p = *path;
    auto job = [state, p] { return open_track_for_media(p, state->cache_mutex, state->digest_cache); };
    auto aw_job = runtime::spawn_blocking(st->rt, std::move(job));
    opened = co_await std::move(aw_job);
  } catch (...) {
  }
  if (!opened) {
    { auto aw_ = write(lan_error(404, "no such track"), keep, head_only); co_await std::move(aw_); }
    co_return keep;
  }
  std::optional<std::string_view> range = first_header(headers, "range");
  // A range value with other characters is treated as absent.
  if (range && !visible_or_tab(*range)) range.reset();
  const std::uint64_t L = opened->length;
  RangeRequest rr = parse_byte_range(range, L);
  if (rr.kind == RangeRequest::Kind::Unsatisfiable) {
    Response r = lan_error(416, "range not satisfiable");
    // A 416 reply carries the full length, so the phone can ask again within it.
    r.set(http::field::content_range, "bytes */" + std::to_string(L));
    { auto aw_ = write(std::move(r), keep, head_only); co_await std::move(aw_); }
    co_return keep;
  }
  std::uint64_t start = 0, count = L;
  // Both ends are inclusive: first 100 and last 199 give start 100 and count 100.
  if (rr.kind == RangeRequest::Kind::Span) {
    start = rr.first;
    count = rr.last - rr.first + 1;
  }
  if (::lseek(opened->file.fd(), off_t(start), SEEK_SET) < 0) {
    { auto aw_ = write(lan_error(404, "no such track"), keep, head_only); co_await std::move(aw_); }
    co_return keep;
  }
  http::response<http::buffer_body> res{
      rr.kind == RangeRequest::Kind::Span ? http::status::partial_content : http::status::ok, 11};
  res.set(http::field::content_type, "application/octet-stream");
  res.set(http::field::content_length, std::to_string(count));
  res.set(http::field::accept_ranges, "bytes");
  res.set(http::field::cache_control, "no-store");
  // The digest is of the whole file even in a 206 reply, written in padded base64 between colons.
  res.set("repr-digest",
          "sha-256=:" +
              base64_std(std::string_view(reinterpret_cast<const char*>(opened->digest.data()), 32)) +
              ":");
  if (rr.kind == RangeRequest::Kind::Span)
    res.set(http::field::content_range, "bytes " + std::to_string(rr.first) + "-" +
                                            std::to_string(rr.last) + "/" + std::to_string(L));
  res.keep_alive(keep && !stopping);
  // Null data with more set lets the header go out before there is a chunk; a HEAD request or an
  // empty file has no more to send.
  res.body().data = nullptr;
  res.body().more = !head_only && count > 0;
  http::response_serializer<http::buffer_body> sr(res);
  beast::get_lowest_layer(*stream).expires_after(std::chrono::seconds(30));
  auto [hec, hn] = co_await http::async_write_header(*stream, sr, use_tuple);
  if (hec) co_return false;
  if (head_only || count == 0) co_return keep && !stopping;
  std::vector<char> buf(kChunk);
  std::uint64_t left = count;
  while (left > 0) {
    ssize_t n = ::read(opened->file.fd(), buf.data(), std::min<std::uint64_t>(kChunk, left));
    if (n < 0 && errno == EINTR) continue;
    // Content-Length has already promised count bytes, so the connection cannot be used for
    // another reply.
    if (n <= 0) co_return false;  // short file or read error: the response ends short
    left -= std::uint64_t(n);
    res.body().data = buf.data();
    res.body().size = std::size_t(n);
    res.body().more = left > 0;
    // Renewed for each chunk: a long transfer may take any time so long as no single write exceeds
    // 30 s.
    beast::get_lowest_layer(*stream).expires_after(std::chrono::seconds(30));
    auto [ec, w] = co_await http::async_write(*stream, sr, use_tuple);
    // need_buffer is the normal result between chunks: the serializer has used this one up and
    // wants the next.
    if (ec && ec != http::error::need_buffer) co_return false;
  }
  // Finishes the message if the serializer still has something to do after the last chunk.
  if (!sr.is_done()) {
    res.body().data = nullptr;
    res.body().more = false;
    auto [ec, w] = co_await http::async_write(*stream, sr, use_tuple);
    if (ec) co_return false;
  }
  // stopping is read again here because a stop may have come during the transfer.
  co_return keep && !stopping;
}

}  // namespace vorel::pair
