/*
 * Reads positional verb arguments from a JSON array and reports a wrong type as an error string.
 * The readers share one lookup that turns a missing argument into null, so a short array and an
 * explicit null give the same result.
 */
#include "vorel/server/verb_args.hpp"

#include "vorel/json/ecma.hpp"

namespace vorel::server {

const json::Value& arg_at(const json::Array& args, std::size_t index) {
  // Static because a reference to it is returned and must outlive the call.
  static const json::Value kNull;
  return index < args.size() ? args[index] : kNull;
}

bool js_truthy(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Null:
      return false;
    case json::Kind::Bool:
      return v.as_bool();
    case json::Kind::U64:
    case json::Kind::I64:
    case json::Kind::F64: {
      const double d = v.to_double();
      // d == d is false only for NaN, so NaN and both zeros count as false, as in JavaScript.
      return d == d && d != 0;
    }
    case json::Kind::String:
      return !v.as_string().empty();
    default:
      // Arrays and objects count as true even when empty.
      return true;
  }
}

std::expected<std::string, std::string> arg_string_name(const json::Array& args,
                                                        std::size_t index) {
  const json::Value& v = arg_at(args, index);
  if (!v.is_string()) return std::unexpected(std::string("name is invalid"));
  return v.as_string();
}

std::expected<std::optional<std::string>, std::string> arg_optional_string(const json::Array& args,
                                                                           std::size_t index,
                                                                           std::string_view name) {
  const json::Value& v = arg_at(args, index);
  // Null or absent means "not given" and succeeds with an empty optional; only another non-string
  // type is an error.
  if (v.is_null()) return std::optional<std::string>();
  if (!v.is_string()) return std::unexpected(std::string(name) + " is invalid");
  return std::optional<std::string>(v.as_string());
}

std::expected<std::string, std::string> engine_id_argument(const json::Array& args) {
  const json::Value& v = arg_at(args, 0);
  if (!v.is_string()) return std::unexpected(std::string("engine id is invalid"));
  // The limit of 1 to 128 applies to the JavaScript string length, which can differ from the byte
  // count for non-ASCII text.
  std::size_t units = json::js_string_length(v.as_string());
  if (units == 0 || units > 128) return std::unexpected(std::string("engine id is invalid"));
  return v.as_string();
}

std::string json_error_to_string(const json::Error& e) {
  return e.text();
}

}  // namespace vorel::server
