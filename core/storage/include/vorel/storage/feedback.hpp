#pragma once

// The feedback link: the official site's "/feedback" page with a query that
// carries the kind, the version, the build kind, the operating system, an
// optional diagnostics reference and a one-line system summary. Every value
// is checked against its pattern before it enters the link; one that fails
// is left out. Pure functions; any thread.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vorel::storage {

enum class FeedbackKind { Bug, Feature, Question };
enum class FeedbackOs { Windows11, Windows10, Macos, Linux, Other };

std::string_view feedback_kind_name(FeedbackKind k);  // "bug", "feature", "question"
std::string_view feedback_os_name(FeedbackOs os);     // "windows-11", ..., "other"
// Exactly one of the three names (case-sensitive, nothing trimmed).
std::optional<FeedbackKind> parse_feedback_kind(std::string_view text);
// By platform ("darwin", "linux", "win32" with its build number, else other).
FeedbackOs feedback_os_kind(std::string_view platform, std::string_view os_version);

struct FeedbackSystemFacts {
  std::string platform;
  std::string os_version;
  std::string arch;
  std::optional<std::string> cpu;
  std::string graphics;
  double memory_mb = 0;
};
// "Linux 6.1; x64; <cpu>; 16 GB RAM; GPU: ..." filtered to the link's
// characters, whitespace collapsed, cut to 200 characters and trimmed.
std::string feedback_system_summary(const FeedbackSystemFacts& facts);

struct FeedbackParams {
  std::string version;
  std::optional<std::string> diag_ref;
  std::optional<std::string> system;
  bool unofficial = true;
  FeedbackOs os = FeedbackOs::Linux;
};

struct FeedbackError {
  enum class Kind { UnknownKind, NotOfficial, InvalidUrl };
  Kind kind = Kind::InvalidUrl;
  // "unknown feedback kind", "feedback URL is not on the official site", "Invalid URL"
  std::string text() const;
};

// The link on `base` (none: the official site), or the error.
std::expected<std::string, FeedbackError> feedback_url(
    FeedbackKind kind, const FeedbackParams& params,
    const std::optional<std::string>& base = std::nullopt);
// https, the official origin, no user name or password, no fragment, path
// exactly "/feedback"; the query is not examined.
bool is_official_feedback_url(std::string_view link);

// application/x-www-form-urlencoded serialisation of one key or value.
std::string form_urlencode(std::string_view text);

}  // namespace vorel::storage
