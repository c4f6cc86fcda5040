#pragma once

#include <string>
#include <string_view>

namespace vorel::storage {

// Two lower-case hexadecimal digits per byte, high four bits first.
std::string hex_encode(std::string_view bytes);

}  // namespace vorel::storage
