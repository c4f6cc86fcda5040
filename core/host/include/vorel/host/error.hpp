#pragma once

#include <string>

namespace vorel::host {

// A failure of the host: a snake_case code and the English text that callers
// show or log unchanged.
struct HostError {
  std::string code;
  std::string message;
};

}  // namespace vorel::host
