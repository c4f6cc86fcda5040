/*
 * Decides which directories hold the profile, from the command line, the environment and the
 * shell's configuration. An explicit --profile-dir wins over adopting the classic profile, and
 * without either a development folder beside the classic one is used. default_profile_dir appends
 * the classic path to a base, and resolve_profile_dir climbs the same number of levels to find
 * that base again, so the two must keep agreeing.
 */
#include "vorel/host/profile.hpp"

#include <cstdlib>
#include <string_view>

#include "vorel/json/utf8.hpp"

namespace vorel::host {

namespace {
constexpr std::string_view kFlag = "--profile-dir";
constexpr std::string_view kNeedsDir = "--profile-dir needs a directory";
}  // namespace

std::expected<std::optional<std::string>, std::string> parse_profile_dir_flag(
    const std::vector<std::string>& args) {
  std::optional<std::string> value;
  // Starts at 1 because the first argument is the program's own name.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == kFlag) {
      if (i + 1 >= args.size()) return std::unexpected(std::string(kNeedsDir));
      // The next argument is taken as the value whatever it looks like, and the index skips it.
      // The last flag wins: "--profile-dir /a --profile-dir=/b" gives "/b".
      value = args[++i];
    } else if (json::is_valid_utf8(a) && a.size() > kFlag.size() && a.starts_with(kFlag) &&
               a[kFlag.size()] == '=') {
      value = a.substr(kFlag.size() + 1);
    }
  }
  // Checked after the loop, so an empty value fails only if no later flag replaced it.
  if (value && value->empty()) return std::unexpected(std::string(kNeedsDir));
  return value;
}

bool single_instance_enabled(const std::vector<std::string>& args) {
  auto parsed = parse_profile_dir_flag(args);
  // A malformed flag keeps the single-instance rule on; only a properly given directory turns it
  // off.
  return !parsed || !parsed->has_value();
}

bool adopt_launch_flags(const std::vector<std::string>& args) {
  for (std::size_t i = 1; i < args.size(); ++i)
    if (args[i] == kShellConfig.adopt_option) return true;
  const char* env = std::getenv("VOREL_ADOPT_ELECTRON_PROFILE");
  return env != nullptr && std::string_view(env) == "1";
}

std::optional<std::filesystem::path> user_config_dir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored and HOME is tried instead.
  if (xdg && *xdg && std::filesystem::path(xdg).is_absolute()) return std::filesystem::path(xdg);
  const char* home = std::getenv("HOME");
  if (home && *home) return std::filesystem::path(home) / ".config";
  return std::nullopt;
}

std::filesystem::path default_profile_dir(const ShellConfig& config,
                                          const std::filesystem::path& config_dir) {
  std::filesystem::path p = config_dir;
  std::string_view rest = config.classic_profile_path;
  while (!rest.empty()) {
    auto cut = rest.find('/');
    p /= std::string(rest.substr(0, cut));
    rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
  }
  return p;
}

std::expected<ProfileDirs, std::string> resolve_profile_dir(
    const ShellConfig& config, const std::optional<std::string>& option_value,
    const std::filesystem::path& default_profile, bool adopt) {
  if (option_value) {
    std::filesystem::path p(*option_value);
    if (!p.is_absolute())
      return std::unexpected("--profile-dir must be an absolute path, got " + *option_value);
    return ProfileDirs{p / std::string(config.data_folder_name), p / "webview", std::string(kFlag)};
  }
  if (adopt) return ProfileDirs{default_profile, std::nullopt, std::string(config.adopt_option)};
  // One level more than there are slashes: "a/b" has one slash, so up is 2 and /c/a/b leads back
  // to /c.
  std::size_t up = 1;
  for (char c : config.classic_profile_path) up += c == '/';
  std::filesystem::path ancestor = default_profile;
  for (std::size_t i = 0; i < up; ++i) {
    // The parent of a root is the root itself, so running out of levels has to be detected here;
    // the cleared path then becomes the error below.
    if (!ancestor.has_relative_path()) {
      ancestor.clear();
      break;
    }
    ancestor = ancestor.parent_path();
  }
  if (ancestor.empty()) return std::unexpected("no app data dir above " + default_profile.string());
  std::filesystem::path dev = ancestor / std::string(config.dev_profile_folder);
  return ProfileDirs{dev / std::string(config.data_folder_name), dev / "webview", "dev default"};
}

std::string profile_line(const ShellConfig& config, const ProfileDirs& profile) {
  return std::string(config.short_name) + ": profile " + profile.data_dir.string() + " (from " +
         profile.source + ") [profile-dir-guard/1]";
}

}  // namespace vorel::host
