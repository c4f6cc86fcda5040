/*
 * Keeps two small text files in a folder: the diagnostics level, which is written and read here,
 * and a diagnostics reference, which is only read. The words that diag_level_name gives are the
 * ones diag_level_from_name and read_diag_level_file accept, so the three must change together.
 * Reading trims white space and treats content it does not recognise as absent: the level is then
 * off, and there is no reference.
 */
#include "vorel/storage/diag_state.hpp"

#include <cstdint>

#include "text.hpp"
#include "vorel/storage/atomic.hpp"
#include "vorel/storage/store_file.hpp"

namespace vorel::storage {

namespace {

// Either file holds one word; anything larger is not one of ours and
// reads as unreadable.
constexpr std::uint64_t kStateFileCap = 64 * 1024;

// The trimmed text of `folder`/`name`; nothing when it cannot be read.
std::optional<std::string> read_state_text(const std::filesystem::path& folder,
                                           std::string_view name) {
  auto bytes = read_store_file_or_none(folder / name, kStateFileCap);
  if (!bytes) return std::nullopt;
  std::string text = detail::utf8_lossy(*bytes);
  return std::string(detail::trim_unicode_whitespace(text));
}

}  // namespace

std::string_view diag_level_name(DiagLevel level) {
  switch (level) {
    case DiagLevel::errors:
      return "errors";
    case DiagLevel::verbose:
      return "verbose";
    case DiagLevel::off:
      break;
  }
  return "off";
}

// Unlike read_diag_level_file, this reports an unknown name as an error and does not take it as
// off.
std::expected<DiagLevel, std::string> diag_level_from_name(std::string_view name) {
  if (name == "off") return DiagLevel::off;
  if (name == "errors") return DiagLevel::errors;
  if (name == "verbose") return DiagLevel::verbose;
  return std::unexpected(std::string(kUnknownDiagLevelText));
}

std::expected<void, std::string> write_diag_level_file(const std::filesystem::path& folder,
                                                       DiagLevel level) {
  AtomicWriteOptions options;
  options.mode = 0600;
  options.unique = true;
  auto wrote = write_file_atomic_blocking(folder / "diag-level", diag_level_name(level), options);
  if (!wrote) return std::unexpected("could not write diag-level: " + wrote.error().text());
  return {};
}

DiagLevel read_diag_level_file(const std::filesystem::path& folder) {
  auto text = read_state_text(folder, "diag-level");
  // A missing, unreadable or unknown level ends as off, so only an exact word turns diagnostics
  // on.
  if (!text) return DiagLevel::off;
  if (*text == "verbose") return DiagLevel::verbose;
  if (*text == "errors") return DiagLevel::errors;
  return DiagLevel::off;
}

bool is_diag_ref(std::string_view text) {
  constexpr std::string_view kPrefix = "diag-";
  if (!text.starts_with(kPrefix)) return false;
  std::string_view digits = text.substr(kPrefix.size());
  // Six to 64 lower-case hex digits must follow: diag-0a1b2c passes, diag-12345 is one digit short
  // and diag-0A1B2C fails on its capitals.
  if (digits.size() < 6 || digits.size() > 64) return false;
  for (char c : digits)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::optional<std::string> read_last_diag_ref_file(const std::filesystem::path& folder) {
  auto text = read_state_text(folder, "diag-last-ref");
  if (!text || !is_diag_ref(*text)) return std::nullopt;
  return text;
}

}  // namespace vorel::storage
