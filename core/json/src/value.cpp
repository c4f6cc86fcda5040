/*
 * Holds the JSON value tree: objects keep their members in a sequence searched linearly by key,
 * and values carry a kind that the accessors and comparison switch on. Keys stay unique as long as
 * members enter through insert, which looks before it appends; push_back skips that search.
 */
#include "vorel/json/value.hpp"

#include <cmath>

namespace vorel::json {

Object::Object(std::initializer_list<Member> members) {
  members_.reserve(members.size());
  // A repeated key keeps its first position and takes the last value: {a:1, b:2, a:3} becomes a:3,
  // b:2.
  for (const Member& m : members) insert(m.key, m.value);
}

const Value* Object::find(std::string_view key) const {
  for (const Member& m : members_) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

Value* Object::find(std::string_view key) {
  for (Member& m : members_) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

Value& Object::insert(std::string key, Value value) {
  if (Value* existing = find(key)) {
    *existing = std::move(value);
    return *existing;
  }
  return push_back(std::move(key), std::move(value));
}

Value& Object::push_back(std::string key, Value value) {
  // Appends without looking for the key; if it is already present, find keeps returning the
  // earlier member.
  members_.push_back(Member{std::move(key), std::move(value)});
  return members_.back().value;
}

bool Object::erase(std::string_view key) {
  for (auto it = members_.begin(); it != members_.end(); ++it) {
    if (it->key == key) {
      // Erasing invalidates the iterator, so the loop has to end here; only the first match goes.
      members_.erase(it);
      return true;
    }
  }
  return false;
}

Value::Value(double d) noexcept {
  // NaN and infinities are not stored, leaving v_ as default-initialised.
  if (std::isfinite(d)) v_ = d;
}

Value Value::from_i64(std::int64_t i) noexcept {
  // Non-negative numbers take the unsigned kind, so 5 from either source compares equal; I64 made
  // here is always negative.
  if (i >= 0) return Value(static_cast<std::uint64_t>(i));
  Value v;
  v.v_ = i;
  return v;
}

double Value::to_double() const noexcept {
  switch (kind()) {
    case Kind::U64:
      return static_cast<double>(as_u64());
    case Kind::I64:
      return static_cast<double>(as_i64());
    case Kind::F64:
      return as_f64();
    default:
      return 0.0;
  }
}

const Value* Value::find(std::string_view key) const {
  return is_object() ? as_object().find(key) : nullptr;
}

Value* Value::find(std::string_view key) {
  return is_object() ? as_object().find(key) : nullptr;
}

bool operator==(const Value& a, const Value& b) {
  // Kinds must match first, so the integer 3 and the float 3.0 differ.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::Null:
      return true;
    case Kind::Bool:
      return a.as_bool() == b.as_bool();
    case Kind::U64:
      return a.as_u64() == b.as_u64();
    case Kind::I64:
      return a.as_i64() == b.as_i64();
    case Kind::F64:
      return a.as_f64() == b.as_f64();
    case Kind::String:
      return a.as_string() == b.as_string();
    case Kind::Array: {
      const Array& x = a.as_array();
      const Array& y = b.as_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!(x[i] == y[i])) return false;
      }
      return true;
    }
    case Kind::Object: {
      const Object& x = a.as_object();
      const Object& y = b.as_object();
      if (x.size() != y.size()) return false;
      for (const Member& m : x) {
        // Lookup by key makes member order irrelevant, unlike array elements, which are compared
        // by position.
        const Value* other = y.find(m.key);
        if (other == nullptr || !(m.value == *other)) return false;
      }
      return true;
    }
  }
  return false;
}

const char* kind_name(Kind k) noexcept {
  switch (k) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "boolean";
    case Kind::U64:
    case Kind::I64:
      return "integer";
    case Kind::F64:
      return "floating point";
    case Kind::String:
      return "string";
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
  }
  return "value";
}

}  // namespace vorel::json
