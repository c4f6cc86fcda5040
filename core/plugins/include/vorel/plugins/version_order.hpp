#pragma once

// The order of plugin version texts (semantic versions with leniency). Only
// the sign of the answer matters; NaN means the two have no order (a main
// part that is not a number).

#include <string_view>

namespace vorel::plugins {

double compare_plugin_versions(std::string_view a, std::string_view b);

}  // namespace vorel::plugins
