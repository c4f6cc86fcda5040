#pragma once

// Helpers that the Core host uses while it is built: the tracks folder, the
// sibling-link holder, and the lookup of a named entry in a generation's
// evidence.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vorel/json/value.hpp"

namespace vorel::host {

// $VOREL_TRACKS_DIR when set and not empty (used unchanged), else the folder
// "tracks" in the data folder. Nothing is created here.
std::filesystem::path tracks_folder(const std::filesystem::path& data_dir);

// The folder of external analysis records, used only with a sibling link.
std::filesystem::path external_analysis_folder(const std::filesystem::path& data_dir);

// The entry named `name`, or "generation evidence has no <name>".
std::expected<json::Value, std::string> evidence_entry(const json::Object& evidence,
                                                       std::string_view name);

}  // namespace vorel::host
