/*
 * Turns a library id, and the audio path a record stores for it, into a checked place on disk
 * below the tracks root. A stored path first passes a test on its text; after that one route
 * answers with canonical paths, while the other opens folder after folder by descriptor and hands
 * back the open file. In both routes the id is validated before it becomes part of a path. The
 * remaining functions build and recognize the dot-named folder a track sits in while it is being
 * deleted, and render paths as text. No state is kept between calls.
 */
#include "vorel/library/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "vorel/json/utf8.hpp"
#include "vorel/library/ids.hpp"
#include "vorel/storage/regular_file.hpp"

namespace vorel::library {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUnavailable = "track storage is unavailable or outside the library";

// realpath follows links and needs the path to exist, so a missing component comes back as an
// error. The buffer it allocates is copied into out and freed here.
std::expected<fs::path, storage::IoError> canonical_path(const fs::path& p) {
  char* resolved = ::realpath(p.c_str(), nullptr);
  if (resolved == nullptr) return std::unexpected(storage::io_error_from_errno(errno));
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

std::expected<struct stat, storage::IoError> lstat_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return std::unexpected(storage::io_error_from_errno(errno));
  return st;
}

// Compares whole components, so /lib/tracks2 does not count as lying below /lib/tracks, which a
// plain text prefix test would accept. A path counts as starting with itself.
bool starts_with_components(const fs::path& p, const fs::path& prefix) {
  auto a = p.begin();
  for (auto b = prefix.begin(); b != prefix.end(); ++b, ++a) {
    if (a == p.end() || *a != *b) return false;
  }
  return true;
}

}  // namespace

// Works on the text alone, apart from asking for the working directory when p is relative, so the
// path need not exist. Links are not followed. For example /lib/./tracks/../x/ leaves the parts
// lib and x and gives /lib/x.
fs::path normalize_path_lexically(const fs::path& p) {
  fs::path base = p;
  if (!p.is_absolute()) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (!ec) base = cwd / p;
  }
  std::vector<fs::path> parts;
  fs::path root = base.root_path();
  for (const fs::path& c : base.relative_path()) {
    if (c == ".") continue;
    if (c == "..") {
      // A ".." with nothing left to remove is dropped, so an absolute path cannot climb above its
      // root: /../x becomes /x.
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    if (c.empty()) continue;
    parts.push_back(c);
  }
  fs::path out = root;
  for (const fs::path& c : parts) out /= c;
  return out;
}

bool io_error_is_not_found(const storage::IoError& e) {
  return e.is_not_found();
}

// Has three outcomes: the canonical folder; an empty answer when the id is invalid, something is
// missing or the entry is no real folder below the root; and an error when the disk could not
// answer. An error says nothing about whether the track exists, so it must not be read as absence.
std::expected<std::optional<fs::path>, LibraryError> resolve_track_folder_on_disk(
    const fs::path& tracks_root, std::string_view id) {
  using Answer = std::optional<fs::path>;
  if (!is_valid_library_id(id)) return Answer();
  const fs::path root = normalize_path_lexically(tracks_root);
  auto canon_root = canonical_path(root);
  if (!canon_root) {
    if (canon_root.error().is_not_found()) return Answer();
    return std::unexpected(storage_unavailable_error(std::move(canon_root.error())));
  }
  const fs::path folder = *canon_root / std::string(id);
  auto canon_folder = canonical_path(folder);
  if (!canon_folder) {
    if (canon_folder.error().is_not_found()) return Answer();
    return std::unexpected(storage_unavailable_error(std::move(canon_folder.error())));
  }
  // realpath has already followed a link at this name, so its result cannot tell a link from a
  // folder. lstat looks at the entry itself, and the next test refuses a link even when it points
  // back inside the root.
  auto st = lstat_of(folder);
  if (!st) {
    if (st.error().is_not_found()) return Answer();
    return std::unexpected(storage_unavailable_error(std::move(st.error())));
  }
  if (!S_ISDIR(st->st_mode) || S_ISLNK(st->st_mode)) return Answer();
  if (!starts_with_components(*canon_folder, *canon_root)) return Answer();
  return Answer(std::move(*canon_folder));
}

namespace {
// Whether `p` is absolute and already what normalize_path_lexically makes of
// it (no empty, "." or ".." component, no trailing separator). For such
// paths component-wise equality is plain text equality, which the media
// route's per-request check relies on to skip the path splitting.
bool is_lexically_normal_absolute(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  // Here i is the start of a component and j its end. For /a//b the second round has i = 3 and j =
  // 3, an empty component, and refuses. The bare root / skips the loop and passes.
  for (std::size_t i = 1; i < p.size();) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view c = p.substr(i, j - i);
    if (c.empty() || c == "." || c == "..") return false;
    if (j == p.size()) break;
    i = j + 1;
    if (i == p.size()) return false;  // a trailing separator
  }
  return true;
}

// The lexical refusals of a stored audio path, before any disk access.
std::optional<LibraryError> stored_audio_path_refusal(const fs::path& tracks_root,
                                                      std::string_view id,
                                                      std::string_view stored_file_path) {
  if (!is_valid_library_id(id)) return LibraryError::msg("track identity is invalid");
  // With two normal texts the one acceptable path can be built and compared whole: the root /lib
  // and an id ID give /lib/ID/audio.wav. The root / is replaced by an empty string, or the result
  // would start with two slashes.
  if (const std::string& root_text = tracks_root.native();
      is_lexically_normal_absolute(root_text) && is_lexically_normal_absolute(stored_file_path)) {
    // The same comparison as below, on text: both paths are already normal.
    std::string expected = root_text == "/" ? std::string() : root_text;
    expected.append("/").append(id).append("/audio.wav");
    if (stored_file_path != expected)
      return LibraryError::msg("track storage path is outside the library");
    return std::nullopt;
  }
  const fs::path root = normalize_path_lexically(tracks_root);
  const fs::path folder = root / std::string(id);
  const fs::path stored = normalize_path_lexically(fs::path(std::string(stored_file_path)));
  if (!starts_with_components(folder, root) || stored != folder / "audio.wav") {
    return LibraryError::msg("track storage path is outside the library");
  }
  return std::nullopt;
}
}  // namespace

// The folder found for the id and the canonical audio path are worked out separately and must
// agree: the file's parent has to be exactly that folder. Each failure on disk gives the same
// message, so the caller cannot tell a missing file from a refused one.
std::expected<ResolvedTrackAudio, LibraryError> resolve_track_audio_file(
    const fs::path& tracks_root, std::string_view id, std::string_view stored_file_path) {
  if (auto refused = stored_audio_path_refusal(tracks_root, id, stored_file_path))
    return std::unexpected(std::move(*refused));
  const fs::path root = normalize_path_lexically(tracks_root);
  const fs::path stored = normalize_path_lexically(fs::path(std::string(stored_file_path)));
  auto dir = resolve_track_folder_on_disk(root, id);
  if (!dir || !*dir) return std::unexpected(LibraryError::msg(std::string(kUnavailable)));
  auto audio = canonical_path(stored);
  if (!audio) return std::unexpected(LibraryError::msg(std::string(kUnavailable)));
  // Judged as itself: a link, a folder, a pipe or a device is no track's
  // audio. Whoever then opens the file judges the opened descriptor again.
  auto st = lstat_of(stored);
  if (!st || !S_ISREG(st->st_mode)) {
    return std::unexpected(LibraryError::msg(std::string(kUnavailable)));
  }
  if (!audio->has_parent_path() || audio->parent_path() != **dir) {
    return std::unexpected(LibraryError::msg(std::string(kUnavailable)));
  }
  return ResolvedTrackAudio{std::move(**dir), std::move(*audio)};
}

// Closes the descriptor held so far and leaves the source at -1, so that its destructor closes
// nothing. Without the self check, assigning an object to itself would close the descriptor it
// goes on using.
TrackFile& TrackFile::operator=(TrackFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

TrackFile::~TrackFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Walks down by descriptor: the folder is opened relative to the open root and the file relative
// to the open folder, so a parent renamed in between cannot lead into another tree. The root
// itself may be a link, as it is opened without O_NOFOLLOW; the id's folder may not.
std::expected<TrackFile, LibraryError> open_track_audio(const fs::path& tracks_root,
                                                        std::string_view id) {
  if (!is_valid_library_id(id))
    return std::unexpected(LibraryError::msg("track identity is invalid"));
  auto refuse = [] { return std::unexpected(LibraryError::msg(std::string(kUnavailable))); };
  const std::string& root_text = tracks_root.native();
  // Folders: O_DIRECTORY refuses anything else before it could wait.
  TrackFile root(::open(is_lexically_normal_absolute(root_text)
                            ? root_text.c_str()
                            : normalize_path_lexically(tracks_root).c_str(),
                        O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return refuse();
  TrackFile folder(::openat(root.fd(), std::string(id).c_str(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return refuse();
  auto file = storage::open_regular_file_at(folder.fd(), "audio.wav", storage::LinkRule::Refuse);
  if (!file) return refuse();
  // Ownership of the descriptor passes to the caller, while the two folder descriptors close on
  // return.
  return TrackFile(file->release());
}

std::expected<TrackFile, LibraryError> open_stored_track_audio(const fs::path& tracks_root,
                                                               std::string_view id,
                                                               std::string_view stored_file_path) {
  if (auto refused = stored_audio_path_refusal(tracks_root, id, stored_file_path))
    return std::unexpected(std::move(*refused));
  return open_track_audio(tracks_root, id);
}

std::expected<fs::path, LibraryError> deleting_folder_path(const fs::path& tracks_root,
                                                           std::string_view id) {
  if (!is_valid_library_id(id))
    return std::unexpected(LibraryError::msg("track identity is invalid"));
  return tracks_root / ("." + std::string(id) + ".deleting");
}

// Reverses deleting_folder_path. The name .abc.deleting has 13 bytes, so the id takes 13 - 1 - 9 =
// 3 of them. The minimum of 10 keeps that subtraction from wrapping: .deleting alone has 9 bytes,
// yet starts with a dot and ends with the suffix.
std::optional<std::string> parse_deleting_folder_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".deleting";
  if (name.size() < 10 || name.front() != '.' || !name.ends_with(kSuffix)) return std::nullopt;
  const std::string_view id = name.substr(1, name.size() - 1 - kSuffix.size());
  if (!is_valid_library_id(id)) return std::nullopt;
  return std::string(id);
}

// Valid UTF-8 is returned byte for byte. Otherwise the name is decoded and encoded again character
// by character, so the text can no longer be relied on to open the file.
std::string path_to_text(const fs::path& p) {
  const std::string& raw = p.native();
  if (json::is_valid_utf8(raw)) return raw;
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    const json::Utf8Char c = json::decode_utf8(raw, i);
    json::append_utf8(out, c.cp);
    i += c.size;
  }
  return out;
}

}  // namespace vorel::library
