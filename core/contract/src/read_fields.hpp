#pragma once

// Optional scalar fields of the contract records, read from a parsed value
// with the record readers' failure texts. Null leaves the field empty.

#include <optional>
#include <string>

#include "vorel/json/json.hpp"
#include "vorel/json/read_error.hpp"
#include "vorel/json/value.hpp"

namespace vorel::contract::detail {

inline bool read_opt_string(const json::Value& v, std::optional<std::string>& out,
                            json::Error& err) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (!v.is_string()) {
    err = json::Error{json::invalid_type_of(v, "a string"), 0, 0};
    return false;
  }
  out = v.as_string();
  return true;
}

inline bool read_opt_f64(const json::Value& v, std::optional<double>& out, json::Error& err) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (!v.is_number()) {
    err = json::Error{json::invalid_type_of(v, "f64"), 0, 0};
    return false;
  }
  out = v.to_double();
  return true;
}

inline bool read_opt_bool(const json::Value& v, std::optional<bool>& out, json::Error& err) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (!v.is_bool()) {
    err = json::Error{json::invalid_type_of(v, "a boolean"), 0, 0};
    return false;
  }
  out = v.as_bool();
  return true;
}

}  // namespace vorel::contract::detail
