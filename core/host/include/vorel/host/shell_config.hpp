#pragma once

// The shell's constant table: product names, file and folder names, and the
// environment variables the desktop program reads. One copy lives for the
// whole process.

#include <string_view>

namespace vorel::host {

struct ShellConfig {
  std::string_view identifier = "com.taqentaqen.vorel";
  std::string_view product_name = "Vorel";
  std::string_view short_name = "vorel";
  std::string_view profile_env = "VOREL_PROFILE_DIR";
  std::string_view noninteractive_env = "VOREL_NONINTERACTIVE";
  std::string_view data_folder_name = "Vorel";
  std::string_view classic_profile_path = "@vorel/shell";
  std::string_view dev_profile_folder = "Vorel-Tauri-Dev";
  std::string_view adopt_option = "--adopt-electron-profile";
  std::string_view secret_service = "com.taqentaqen.vorel";
  std::string_view page_global = "__VOREL_CORE__";
  std::string_view error_key = "vorel-core-error";
  std::string_view url_key = "vorel-core-url";
  std::string_view offscreen_env = "VOREL_TEST_OFFSCREEN";
};

inline constexpr ShellConfig kShellConfig{};

// The package information the Core start configuration copies.
inline constexpr std::string_view kPackageName = "Vorel";
inline constexpr std::string_view kPackageVersion = "0.1.0-preview.1";

}  // namespace vorel::host
