/*
 * Lays a record's members over a base object: owned keys that the record lacks are erased, other
 * base members stay, and a non-object record leaves the base untouched.
 */
#include "vorel/json/ordered_record.hpp"

namespace vorel::json {

std::expected<void, Error> merge_owned_members(Object& base, Value record,
                                               std::span<const std::string_view> owned_keys) {
  if (!record.is_object()) {
    return std::unexpected(Error{"Ordered<T>: T must serialize to a JSON object", 0, 0});
  }
  Object& fields = record.as_object();
  // Has to precede the loop below, which moves the keys out of fields.
  for (std::string_view key : owned_keys) {
    if (!fields.contains(key)) base.erase(key);
  }
  for (Member& m : fields) base.insert(std::move(m.key), std::move(m.value));
  return {};
}

}  // namespace vorel::json
