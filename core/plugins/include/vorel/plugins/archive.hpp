#pragma once

// Safe unpacking of a ZIP asset into a staging folder. Every entry name is
// untrusted: nothing lands outside the destination, no entry makes a link,
// no name that Windows reserves passes, and setuid/setgid/sticky bits are
// never set. Before anything is written the entry count (at most 100,000)
// and the declared sizes (at most `free_limit` bytes together) are checked;
// an entry yielding more than it declares is refused while it is written.
// Files are made fresh (whatever stood at the target, a hard-linked file of
// a sibling version included, is unlinked first, then O_EXCL): folders
// 0700, files 0600, files with an execute bit 0700.
//
// Blocking; the install runs it on the blocking pool. Nothing is synced
// here: the install flushes the whole staging tree before its rename.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "vorel/plugins/store.hpp"

namespace vorel::plugins {

inline constexpr std::uint64_t kMaxArchiveEntries = 100000;

// The name as a JSON string literal.
std::string json_quoted(std::string_view text);

// Refuses symlink modes and unsafe names with the entry's texts.
std::expected<void, PluginError> check_zip_entry_name(std::string_view name, std::uint32_t mode);

// `free_limit`: the bytes the entries may declare together (the caller
// passes the staging file system's free space).
std::expected<void, PluginError> unpack_zip_archive(const std::filesystem::path& archive,
                                                    const std::filesystem::path& dest,
                                                    std::uint64_t free_limit);

// Free bytes for an unprivileged writer of the file system holding `p`.
std::uint64_t free_space_of(const std::filesystem::path& p);

}  // namespace vorel::plugins
