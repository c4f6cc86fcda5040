#pragma once

// The server's log lines. One seam, so that the lines go through the Core's
// log layer once the start-up installs it; until then they go to stderr as
// one JSON object per line.

#include <initializer_list>
#include <string_view>
#include <utility>

namespace vorel::server::log {

enum class Level { Debug, Info, Warn, Error };

using Field = std::pair<std::string_view, std::string_view>;

void write(Level level, std::string_view message, std::initializer_list<Field> fields = {});

inline void info(std::string_view m, std::initializer_list<Field> f = {}) {
  write(Level::Info, m, f);
}
inline void warn(std::string_view m, std::initializer_list<Field> f = {}) {
  write(Level::Warn, m, f);
}
inline void error(std::string_view m, std::initializer_list<Field> f = {}) {
  write(Level::Error, m, f);
}

}  // namespace vorel::server::log
