#pragma once

// Readers of the diagnostics' two state files, "diag-level" and
// "diag-last-ref". Both are forgiving: a missing, unreadable or malformed file
// gives the neutral answer, never an error.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vorel::storage {

enum class DiagLevel { off, errors, verbose };

std::string_view diag_level_name(DiagLevel level);

// "errors" or "verbose" after trimming; anything else (or no file) is off.
DiagLevel read_diag_level_file(const std::filesystem::path& folder);

// The reference after trimming when it is "diag-" and 6 to 64 lower-case
// hexadecimal digits; nothing otherwise.
std::optional<std::string> read_last_diag_ref_file(const std::filesystem::path& folder);

// Whether `text` as a whole is a diagnostics reference ("^diag-[0-9a-f]{6,64}$").
bool is_diag_ref(std::string_view text);

}  // namespace vorel::storage
