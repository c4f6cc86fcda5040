#pragma once

// File work of adopting and restoring, every path reached beneath its root
// folder (see beneath.hpp): copying with a digest, hashing, identities,
// links, moves and removals. Blocking, no locks.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "vorel/adopt/host.hpp"
#include "vorel/storage/hash.hpp"

namespace vorel::adopt::detail {

class ParentCache;

namespace fs = std::filesystem;

// A whole file, its last name not followed.
std::expected<std::string, IoError> read_whole(const fs::path& path);

struct Copied {
  std::uint64_t bytes = 0;
  std::string sha256;
};
// Up to 10 tries, 200 ms apart (through the host's sleep); the source must be
// a regular file; the destination's folders are made; the ".part" file is
// renamed over the destination at the end. Failure: Unreadable {source}.
// A link met on the way fails at once with SymbolicLink.
AdoptResult<Copied> copy_file_hashed(const fs::path& src_root, std::string_view src_rel,
                                     const fs::path& dst_root, std::string_view dst_rel,
                                     std::uint64_t offset, AdoptHost& host,
                                     ParentCache* cache = nullptr);

// SHA-256 of a regular file beneath a root.
AdoptResult<storage::FileDigest> hash_beneath(const fs::path& root, std::string_view rel,
                                              ParentCache* cache = nullptr);
AdoptResult<FileId> identity_beneath(const fs::path& root, std::string_view rel, AdoptHost& host);
// Links src into dst (dst's folders made); the host's error, or a path error.
AdoptResult<void> link_beneath(const fs::path& src_root, std::string_view src_rel,
                               const fs::path& dst_root, std::string_view dst_rel,
                               AdoptHost& host);
// Moves a file; Io "moving <src>".
AdoptResult<void> rename_beneath(const fs::path& src_root, std::string_view src_rel,
                                 const fs::path& dst_root, std::string_view dst_rel);
// Absent (missing folder or file) is success; Io "removing <path>".
AdoptResult<void> remove_beneath(const fs::path& root, std::string_view rel);
// Whether a non-folder exists at rel (links not followed; a link counts).
AdoptResult<bool> exists_beneath(const fs::path& root, std::string_view rel);

// Removes the emptied folders above the relative paths, deepest first, then
// the base; true when the base is gone afterwards. Never fails.
bool remove_emptied_folders(const fs::path& base, const std::vector<std::string>& rels);

// The folder holding `path`; Io {path, "no parent folder"}.
AdoptResult<fs::path> parent_folder(const fs::path& path);

}  // namespace vorel::adopt::detail
