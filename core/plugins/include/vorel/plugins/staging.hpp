#pragma once

// What an install assembles a version from: the staging folder beside the
// version folder, removal with and without retries, the placement of
// relative asset paths under a folder, and reuse of identical files of
// sibling versions through hard links. Blocking; run on the blocking pool.

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "vorel/plugins/store.hpp"

namespace vorel::plugins {

// `<version dir>.staging`.
std::filesystem::path staging_dir_of(const std::filesystem::path& version_dir);

// Removes a file, a link (never followed) or a folder tree; missing is fine.
std::expected<void, std::error_code> remove_path_if_exists(const std::filesystem::path& p);
// Up to 10 attempts, 200 ms apart (sleeps on the calling thread).
std::expected<void, std::error_code> remove_path_with_retries(const std::filesystem::path& p);
std::expected<void, std::error_code> remove_file_if_exists(const std::filesystem::path& p);
// With `enabled`: EACCES, EPERM and EBUSY are retried.
bool is_retryable_rename_error(const std::error_code& e, bool enabled);

// `root` joined with the accepted components of `relative` ("." skipped,
// ".." drops one); absolute, drive-prefixed, backslash-led or escaping
// paths fail with UnsafeAssetPath.
std::expected<std::filesystem::path, PluginError> join_under_root(
    const std::filesystem::path& root, std::string_view relative);

// Hard-links a byte-identical file of another installed version (versions
// in byte order, staging folders and `version` skipped) to `dest`; true
// when it did. Never fails.
bool reuse_sibling_asset(const std::filesystem::path& root, std::string_view id,
                         std::string_view version, const PluginAsset& asset,
                         const std::filesystem::path& dest);

// Creates missing folders of `dir` with mode 0700.
std::expected<void, std::error_code> create_private_dirs(const std::filesystem::path& dir);

PluginError io_plugin_error(const std::error_code& e);

}  // namespace vorel::plugins
