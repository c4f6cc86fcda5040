#pragma once

// Readers of the diagnostics' two state files, "diag-level" and
// "diag-last-ref", and the writer of the level. Both readers are forgiving: a
// missing, unreadable or malformed file gives the neutral answer, never an
// error. The writer answers its failure, so a level that was not stored is
// never reported as set.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vorel::storage {

enum class DiagLevel { off, errors, verbose };

std::string_view diag_level_name(DiagLevel level);

inline constexpr std::string_view kUnknownDiagLevelText =
    "unknown diagnostics level: use off, errors or verbose";

// Exactly "off", "errors" or "verbose"; any other text is refused with
// kUnknownDiagLevelText (the text itself is not repeated: it may be huge).
std::expected<DiagLevel, std::string> diag_level_from_name(std::string_view name);

// Replaces "diag-level" in `folder` with the level's name, atomically and
// owner-only; on failure the file is as it was and the answer is "could not
// write diag-level: <system text>". Blocking.
std::expected<void, std::string> write_diag_level_file(const std::filesystem::path& folder,
                                                       DiagLevel level);

// "errors" or "verbose" after trimming; anything else (or no file) is off.
DiagLevel read_diag_level_file(const std::filesystem::path& folder);

// The reference after trimming when it is "diag-" and 6 to 64 lower-case
// hexadecimal digits; nothing otherwise.
std::optional<std::string> read_last_diag_ref_file(const std::filesystem::path& folder);

// Whether `text` as a whole is a diagnostics reference ("^diag-[0-9a-f]{6,64}$").
bool is_diag_ref(std::string_view text);

}  // namespace vorel::storage
