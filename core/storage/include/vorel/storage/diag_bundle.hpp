#pragma once

// The diagnostics bundle: the JSON document `diag:send` uploads (who sends
// it, at which level and when, the user's note, the facts of the computer,
// its plugins and sidecars, and the tail of every log file), the install id
// kept in "diag-install-id", and the bounded log excerpts.
//
// Blocking file work: call from the blocking pool or a plain thread. Calls
// share nothing but the files.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "vorel/json/json.hpp"
#include "vorel/json/value.hpp"
#include "vorel/storage/diag_state.hpp"

namespace vorel::storage {

// The four fact values of a bundle, moved in unchanged.
struct DiagFacts {
  json::Value app = json::Object{};
  json::Value system = json::Object{};
  json::Value plugins = json::Array{};
  json::Value health = json::Object{};
};

struct DiagBundle {
  std::uint64_t schema = 1;
  std::string install_id;
  DiagLevel level = DiagLevel::off;
  std::string sent_at;
  std::optional<std::string> note;  // written only when present ("" included)
  json::Object app;
  json::Object system;
  json::Value plugins;
  json::Value health;
  std::map<std::string, std::string> logs;  // byte order of the names
};

// The bundle as a JSON object, members in their fixed order.
json::Value serialize_diag_bundle(const DiagBundle& bundle);
// Reads a bundle back from its JSON object (unknown members ignored).
std::expected<DiagBundle, json::Error> diag_bundle_from_value(const json::Value& value);

// 400 at verbose, 120 otherwise.
std::size_t diag_log_line_limit(DiagLevel level);

// Assembles and redacts a bundle for `level`: below verbose the note is
// "<omitted>"; at verbose a non-empty note is kept and an empty one left out.
std::expected<DiagBundle, json::Error> build_diag_bundle(const std::filesystem::path& data_folder,
                                                         DiagLevel level,
                                                         const std::optional<std::string>& note,
                                                         DiagFacts facts);

// The install id in "diag-install-id" (trimmed); a new version-4 UUID,
// written with mode 0600, when the file is missing or unreadable. Never fails.
std::string diag_install_id(const std::filesystem::path& data_folder);

// The most an excerpt holds.
inline constexpr std::size_t kMaxLogExcerptBytes = 1024 * 1024;

// The last `limit` line-feed separated pieces of the file, read from its
// end (never more than `max_bytes` of it); a longer excerpt starts after the
// first line feed of its last `max_bytes`, or at the first character
// boundary there. Only regular files are read (symbolic links are not
// followed); anything unreadable gives "".
std::string read_log_excerpt(const std::filesystem::path& file, std::size_t limit,
                             std::size_t max_bytes = kMaxLogExcerptBytes);

// Every "*.log" directly in <data folder>/logs mapped to its excerpt;
// nothing when "logs" is a symbolic link.
std::map<std::string, std::string> collect_log_excerpts(const std::filesystem::path& data_folder,
                                                        std::size_t limit);

// Invalid UTF-8 sequences replaced by U+FFFD.
std::string utf8_lossy_text(std::string_view bytes);

}  // namespace vorel::storage
