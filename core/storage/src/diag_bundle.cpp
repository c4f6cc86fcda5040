/*
 * Gathers a diagnostics bundle and converts it to and from JSON. build_diag_bundle assembles a
 * JSON object from the install id, the caller's facts and the tails of the log files, passes the
 * whole object through redact_json_strings and only then parses it into a DiagBundle, so the typed
 * bundle is filled from the redacted copy. serialize_diag_bundle writes the same member names that
 * diag_bundle_from_value reads, and the two must change together. Log files are opened without
 * following links and read backwards from the end, and their text is made valid UTF-8 before it
 * enters JSON.
 */
#include "vorel/storage/diag_bundle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <system_error>
#include <vector>

#include "vorel/json/utf8.hpp"
#include "vorel/storage/atomic.hpp"
#include "vorel/storage/diag_redact.hpp"
#include "vorel/storage/logger.hpp"
#include "vorel/storage/random.hpp"
#include "vorel/storage/store_file.hpp"

namespace vorel::storage {
namespace {

bool is_space_ascii_or_unicode(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string trim_unicode(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    auto c = json::decode_utf8(s, b);
    if (!is_space_ascii_or_unicode(c.cp)) break;
    b += c.size;
  }
  std::size_t e = s.size();
  while (e > b) {
    // The tail is scanned by character: start steps back over continuation bytes (10xxxxxx) to a
    // possible lead byte. U+00A0 is stored as C2 A0, so start moves from A0 to C2, the decoded
    // size of 2 ends exactly at e, and both bytes go.
    std::size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto c = json::decode_utf8(s, start);
    // A decoded character that does not end at e means the tail is not one whole character, so
    // trimming stops there.
    if (start + c.size != e || !is_space_ascii_or_unicode(c.cp)) break;
    e = start;
  }
  return std::string(s.substr(b, e - b));
}

json::Error member_error(std::string message) {
  return json::Error{std::move(message)};
}

int open_no_follow(const std::filesystem::path& file) {
  // O_NONBLOCK: a pipe is not waited on; callers refuse all but regular files.
  return ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

}  // namespace

// Each byte that starts no valid sequence becomes one U+FFFD and the scan moves on by that single
// byte, so valid text after it survives: the bytes 61 FF 62 come out as a, U+FFFD, b. The result
// can be longer than the input, since the replacement takes three bytes for one.
std::string utf8_lossy_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    int n = json::utf8_sequence_length(p, end);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++p;
    } else {
      out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
      p += n;
    }
  }
  return out;
}

json::Value serialize_diag_bundle(const DiagBundle& b) {
  json::Object o;
  o.push_back("schema", json::Value(b.schema));
  o.push_back("installId", json::Value(b.install_id));
  o.push_back("level", json::Value(diag_level_name(b.level)));
  o.push_back("sentAt", json::Value(b.sent_at));
  if (b.note) o.push_back("note", json::Value(*b.note));
  o.push_back("app", json::Value(b.app));
  o.push_back("system", json::Value(b.system));
  o.push_back("plugins", b.plugins);
  o.push_back("health", b.health);
  json::Object logs;
  for (const auto& [name, text] : b.logs) logs.push_back(name, json::Value(text));
  o.push_back("logs", json::Value(std::move(logs)));
  return json::Value(std::move(o));
}

// Strict about the members it knows: the first one that is missing or of the wrong type ends the
// parse with an error naming it. note may be absent or null, plugins and health may be any JSON
// value, and unknown members are ignored.
std::expected<DiagBundle, json::Error> diag_bundle_from_value(const json::Value& v) {
  if (!v.is_object()) return std::unexpected(member_error("invalid type: expected a bundle object"));
  DiagBundle b;
  auto need = [&](std::string_view name) -> std::expected<const json::Value*, json::Error> {
    const json::Value* m = v.find(name);
    if (!m) return std::unexpected(member_error("missing field `" + std::string(name) + "`"));
    return m;
  };
  auto schema = need("schema");
  if (!schema) return std::unexpected(schema.error());
  // A number may arrive as a signed or an unsigned kind, so both are accepted as long as it is not
  // negative.
  if ((*schema)->kind() == json::Kind::U64)
    b.schema = (*schema)->as_u64();
  else if ((*schema)->kind() == json::Kind::I64 && (*schema)->as_i64() >= 0)
    b.schema = static_cast<std::uint64_t>((*schema)->as_i64());
  else
    return std::unexpected(member_error("invalid value for `schema`: expected u64"));
  for (auto [name, out] : {std::pair<std::string_view, std::string*>{"installId", &b.install_id},
                           {"sentAt", &b.sent_at}}) {
    auto m = need(name);
    if (!m) return std::unexpected(m.error());
    if (!(*m)->is_string())
      return std::unexpected(member_error("invalid type for `" + std::string(name) + "`: expected a string"));
    *out = (*m)->as_string();
  }
  auto level = need("level");
  if (!level) return std::unexpected(level.error());
  // lt stays null when level is not a string, so the comparisons below fail and the last branch
  // reports the error.
  const std::string* lt = (*level)->is_string() ? &(*level)->as_string() : nullptr;
  if (lt && *lt == "off") b.level = DiagLevel::off;
  else if (lt && *lt == "errors") b.level = DiagLevel::errors;
  else if (lt && *lt == "verbose") b.level = DiagLevel::verbose;
  else return std::unexpected(member_error("unknown variant for `level`: expected `off`, `errors` or `verbose`"));
  if (const json::Value* note = v.find("note"); note && !note->is_null()) {
    if (!note->is_string()) return std::unexpected(member_error("invalid type for `note`: expected a string"));
    b.note = note->as_string();
  }
  for (auto [name, out] : {std::pair<std::string_view, json::Object*>{"app", &b.app}, {"system", &b.system}}) {
    auto m = need(name);
    if (!m) return std::unexpected(m.error());
    if (!(*m)->is_object())
      return std::unexpected(member_error("invalid type for `" + std::string(name) + "`: expected a map"));
    *out = (*m)->as_object();
  }
  auto plugins = need("plugins");
  if (!plugins) return std::unexpected(plugins.error());
  b.plugins = **plugins;
  auto health = need("health");
  if (!health) return std::unexpected(health.error());
  b.health = **health;
  auto logs = need("logs");
  if (!logs) return std::unexpected(logs.error());
  if (!(*logs)->is_object()) return std::unexpected(member_error("invalid type for `logs`: expected a map"));
  for (const auto& [k, text] : (*logs)->as_object()) {
    if (!text.is_string()) return std::unexpected(member_error("invalid type in `logs`: expected a string"));
    b.logs[k] = text.as_string();
  }
  return b;
}

std::size_t diag_log_line_limit(DiagLevel level) {
  return level == DiagLevel::verbose ? 400 : 120;
}

// Reads the stored id, or makes one and stores it so that later bundles can carry the same id. The
// result of the write is dropped: the new id still serves this bundle when it cannot be saved.
std::string diag_install_id(const std::filesystem::path& folder) {
  const auto file = folder / "diag-install-id";
  // Anything larger is not an id we wrote.
  if (auto read = read_store_file_or_none(file, 64 * 1024, LinkRule::Refuse))
    return trim_unicode(utf8_lossy_text(*read));
  std::string id = random_uuid_v4();
  AtomicWriteOptions options;
  options.mode = 0600;
  options.unique = true;
  (void)write_file_atomic_blocking(file, id, options);
  return id;
}

std::string read_log_excerpt(const std::filesystem::path& file, std::size_t limit,
                             std::size_t max_bytes) {
  int fd = open_no_follow(file);
  if (fd < 0) return {};
  struct stat st {};
  // fstat looks at the descriptor just opened, so the file checked is the file read even if the
  // path is replaced in between.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return {};
  }
  // O_NONBLOCK only kept the open from waiting on a FIFO; regular files ignore it.
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  const std::size_t window = static_cast<std::size_t>(std::min<std::uint64_t>(size, max_bytes));
  // Chunks from the end backwards until the limit-th line feed turns up:
  // an excerpt of short lines costs a few chunks, not the whole window.
  constexpr std::size_t kChunk = 64 * 1024;
  std::vector<std::string> chunks;
  std::size_t have = 0, found = 0;
  while (limit > 0 && have < window && found < limit) {
    const std::size_t want = std::min(kChunk, window - have);
    // With a size of 200000 and a window of 150000 the reads start at 134464, 68928 and 50000; the
    // last is 18928 bytes long, so nothing before the window is touched.
    const off_t at = static_cast<off_t>(size - have - want);
    std::string chunk(want, '\0');
    std::size_t got = 0;
    while (got < want) {
      ssize_t n = ::pread(fd, chunk.data() + got, want - got, at + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ::close(fd);
        return {};
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got < want) break;  // the file shrank under us: keep the end already read
    found += static_cast<std::size_t>(std::count(chunk.begin(), chunk.end(), '\n'));
    have += want;
    chunks.push_back(std::move(chunk));
  }
  ::close(fd);
  std::string buf;
  buf.reserve(have);
  // Chunks were collected last first, so they are joined in reverse to restore file order.
  for (auto it = chunks.rbegin(); it != chunks.rend(); ++it) buf += *it;
  chunks.clear();
  // Back from the end to the limit-th line feed: what follows it is the
  // last `limit` pieces.
  std::size_t from = std::string::npos;
  // Counted again from zero, because the earliest chunk read can hold more line feeds than needed.
  // The empty piece after a closing line feed counts too: for a, b and c, each ended by a line
  // feed, and limit 2, the scan passes the feed after c, stops at the one after b and keeps only
  // c.
  found = 0;
  for (std::size_t i = buf.size(); i-- > 0;) {
    if (buf[i] == '\n' && ++found == limit) {
      from = i + 1;
      break;
    }
  }
  if (limit == 0) from = buf.size();
  if (from == std::string::npos) {
    if (have == size) {
      from = 0;  // the whole file is the excerpt
    } else {
      // The excerpt is longer than the window: cut at its first line feed,
      // or for one long line at the first character boundary.
      std::size_t lf = buf.find('\n');
      if (lf != std::string::npos) {
        from = lf + 1;
      } else {
        from = 0;
        while (from < buf.size() && (static_cast<unsigned char>(buf[from]) & 0xC0) == 0x80) ++from;
      }
    }
  }
  return utf8_lossy_text(std::string_view(buf).substr(from));
}

std::map<std::string, std::string> collect_log_excerpts(const std::filesystem::path& folder,
                                                        std::size_t limit) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // A linked log folder is not this program's: nothing of it is sent.
  if (std::filesystem::is_symlink(folder / "logs", ec)) return out;
  std::filesystem::directory_iterator it(folder / "logs", ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string raw = it->path().filename().native();
    // The length test comes first, since size() - 4 would wrap around for shorter names.
    if (raw.size() < 4 || raw.compare(raw.size() - 4, 4, ".log") != 0) continue;
    // A log that cannot be opened or is not a regular file still gets its entry, with empty text.
    out[utf8_lossy_text(raw)] = read_log_excerpt(it->path(), limit);
  }
  return out;
}

std::expected<DiagBundle, json::Error> build_diag_bundle(const std::filesystem::path& folder,
                                                         DiagLevel level,
                                                         const std::optional<std::string>& note,
                                                         DiagFacts facts) {
  json::Object o;
  o.push_back("schema", json::Value(1u));
  o.push_back("installId", json::Value(diag_install_id(folder)));
  o.push_back("level", json::Value(diag_level_name(level)));
  o.push_back("sentAt", json::Value(Logger::utc_timestamp()));
  // Below verbose the member is present whether or not the caller gave a note, and the note's own
  // text does not enter the object.
  if (level != DiagLevel::verbose)
    o.push_back("note", json::Value(nullptr));  // becomes "<omitted>" below
  else if (note && !note->empty())
    o.push_back("note", json::Value(*note));
  o.push_back("app", std::move(facts.app));
  o.push_back("system", std::move(facts.system));
  o.push_back("plugins", std::move(facts.plugins));
  o.push_back("health", std::move(facts.health));
  json::Object logs;
  for (auto& [name, text] : collect_log_excerpts(folder, diag_log_line_limit(level)))
    logs.push_back(name, json::Value(std::move(text)));
  o.push_back("logs", json::Value(std::move(logs)));
  // Redaction runs over the finished object, so string values in a member added above are covered
  // without further work.
  return diag_bundle_from_value(redact_json_strings(json::Value(std::move(o)), level));
}

}  // namespace vorel::storage
