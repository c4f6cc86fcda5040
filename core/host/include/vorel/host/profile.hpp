#pragma once

// Which profile a launch uses: "--profile-dir", the adopt request, or the
// development default under the user's configuration folder.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vorel/host/shell_config.hpp"

namespace vorel::host {

struct ProfileDirs {
  std::filesystem::path data_dir;
  std::optional<std::filesystem::path> webview_dir;
  std::string source;  // "--profile-dir", "--adopt-electron-profile" or "dev default"
};

// Arguments as the process received them (the first is the program). No
// value, the last value given, or "--profile-dir needs a directory".
std::expected<std::optional<std::string>, std::string> parse_profile_dir_flag(
    const std::vector<std::string>& args);

bool single_instance_enabled(const std::vector<std::string>& args);

// "--adopt-electron-profile" among the arguments, or the environment
// variable VOREL_ADOPT_ELECTRON_PROFILE set to exactly "1".
bool adopt_launch_flags(const std::vector<std::string>& args);

// The roaming configuration folder: $XDG_CONFIG_HOME, else ~/.config.
std::optional<std::filesystem::path> user_config_dir();

// The classic edition's profile folder under the configuration folder.
std::filesystem::path default_profile_dir(const ShellConfig& config,
                                          const std::filesystem::path& config_dir);

std::expected<ProfileDirs, std::string> resolve_profile_dir(
    const ShellConfig& config, const std::optional<std::string>& option_value,
    const std::filesystem::path& default_profile, bool adopt);

// "<short>: profile <data_dir> (from <source>) [profile-dir-guard/1]"
std::string profile_line(const ShellConfig& config, const ProfileDirs& profile);

}  // namespace vorel::host
