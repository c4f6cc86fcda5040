#include "vorel/server/verb_args.hpp"

#include "vorel/json/ecma.hpp"

namespace vorel::server {

const json::Value& arg_at(const json::Array& args, std::size_t index) {
  static const json::Value kNull;
  return index < args.size() ? args[index] : kNull;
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
  if (v.is_null()) return std::optional<std::string>();
  if (!v.is_string()) return std::unexpected(std::string(name) + " is invalid");
  return std::optional<std::string>(v.as_string());
}

std::expected<std::string, std::string> engine_id_argument(const json::Array& args) {
  const json::Value& v = arg_at(args, 0);
  if (!v.is_string()) return std::unexpected(std::string("engine id is invalid"));
  std::size_t units = json::js_string_length(v.as_string());
  if (units == 0 || units > 128) return std::unexpected(std::string("engine id is invalid"));
  return v.as_string();
}

std::string json_error_to_string(const json::Error& e) {
  return e.text();
}

}  // namespace vorel::server
