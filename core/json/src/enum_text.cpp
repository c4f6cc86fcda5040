/*
 * Resolves a name from a closed list to its index, either from JSON text or from a value already
 * built. Both readers accept a plain string or an object with one member whose value is null, and
 * both look the name up through find_text, so the index is a position in the caller's list. The
 * text reader leaves its error in the TextReader, while the value reader puts a message into err.
 */
#include "vorel/json/enum_text.hpp"

namespace vorel::json::detail {

// Exact, case-sensitive match; if a name is listed twice the first position wins, and -1 means it
// is not there.
int find_text(std::span<const std::string_view> texts, std::string_view s) {
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] == s) return static_cast<int>(i);
  }
  return -1;
}

namespace {

// The opening quote must already be consumed. An unknown name leaves index at -1.
bool read_variant_name(TextReader& r, std::span<const std::string_view> texts, int& index) {
  std::string s;
  if (!r.parse_string(s)) return false;
  index = find_text(texts, s);
  if (index < 0) return r.fail(unknown_variant(s, texts));
  return true;
}

}  // namespace

bool read_enum_text(TextReader& r, std::span<const std::string_view> texts, int& index) {
  int c = r.peek_ws();
  if (c == '"') {
    r.bump();
    return read_variant_name(r, texts, index);
  }
  if (c == -1) return r.fail_peek("EOF while parsing a value");
  if (c != '{') return r.fail_peek("expected value");
  // {"variant": null}
  if (!r.enter()) return false;
  r.bump();
  int k = r.peek_ws();
  if (k == '"') {
    r.bump();
    if (!read_variant_name(r, texts, index)) return false;
  } else if (k == -1) {
    return r.fail_peek("EOF while parsing a value");
  } else {
    return r.fail_invalid_type("variant identifier");
  }
  if (!r.object_colon()) return false;
  int n = r.peek_ws();
  if (n == 'n') {
    r.bump();
    if (!r.parse_ident("ull")) return false;
  } else if (n == -1) {
    return r.fail_peek("EOF while parsing a value");
  } else {
    // Reads the offending value itself to name it in the message, so none of it may be consumed
    // before this call.
    return r.fail_invalid_type("unit");
  }
  r.leave();
  int e = r.peek_ws();
  if (e == '}') {
    r.bump();
    return true;
  }
  if (e == -1) return r.fail("EOF while parsing an object");
  // A comma lands here too, so a second member is refused.
  return r.fail("expected value");
}

bool read_enum_value(const Value& v, std::span<const std::string_view> texts, int& index,
                     Error& err) {
  const std::string* name = nullptr;
  const Value* payload = nullptr;
  if (v.is_string()) {
    name = &v.as_string();
  } else if (v.is_object()) {
    const Object& o = v.as_object();
    if (o.size() != 1) {
      err.message = invalid_value("map", "map with a single key");
      return false;
    }
    name = &o.members()[0].key;
    payload = &o.members()[0].value;
  } else {
    err.message = invalid_type_of(v, "string or map");
    return false;
  }
  index = find_text(texts, *name);
  if (index < 0) {
    err.message = unknown_variant(*name, texts);
    return false;
  }
  // A plain string has no payload and passes. By now index is already set, so callers must go by
  // the return value.
  if (payload != nullptr && !payload->is_null()) {
    err.message = invalid_type_of(*payload, "unit");
    return false;
  }
  return true;
}

}  // namespace vorel::json::detail
