#pragma once

// A header list with lower-case names, for assembling request headers.

#include <string>
#include <string_view>

#include "vorel/storage/http_types.hpp"

namespace vorel::storage {

struct HeaderList {
  HeaderPairs pairs;
};

// Replaces the value of the first pair of that (lower-cased) name, else appends.
void header_list_set(HeaderList& list, std::string_view name, std::string_view value);
// Extends the first pair of that name with ", " + value, else appends.
void header_list_append(HeaderList& list, std::string_view name, std::string_view value);

}  // namespace vorel::storage
