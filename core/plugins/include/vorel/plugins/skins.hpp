#pragma once

// The installed skins the page lists (`skins:list`): skin plugins whose
// active, host-compatible version ships a valid theme descriptor, with the
// descriptor's optional style sheet cut to 65,536 UTF-16 units and cleaned
// of `@import` rules. Blocking file reads, no state; never fails.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorel/json/value.hpp"
#include "vorel/plugins/store.hpp"

namespace vorel::plugins {

std::string clean_skin_css(std::string_view text);
// The file under `dir` at `relative` as UTF-8 text; none when unsafe,
// unreadable or not UTF-8.
std::optional<std::string> read_text_under(const std::filesystem::path& dir,
                                           std::string_view relative);
// The list as the page receives it: objects with id, name, version, theme?,
// extends?, tokens, css?.
json::Value read_installed_skins(const PluginStoreContext& ctx);

}  // namespace vorel::plugins
