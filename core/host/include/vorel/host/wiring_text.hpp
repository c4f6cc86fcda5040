#pragma once

// Text rules of the verb wiring: how the queue verbs read an entry id from
// any JSON value, and the text of a gesture verb's argument. Pure functions.

#include <optional>
#include <string>

#include "vorel/json/value.hpp"

namespace vorel::host {

// A string gives its text; an array its elements' texts by this rule joined
// with "," (nested arrays flatten); an object "[object Object]"; null, true,
// false and numbers the JSON writer's text ("null", "42").
std::string js_stringify_value(const json::Value& v);

// JavaScript's String() of the argument (json::js_string_of_value).
std::string js_string_of_arg(const json::Value& v);
// As js_string_of_arg; the empty text when absent.
std::string js_string_of_optional_arg(const std::optional<json::Value>& v);

}  // namespace vorel::host
