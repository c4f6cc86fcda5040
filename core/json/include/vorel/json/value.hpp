#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vorel::json {

class Value;
struct Member;

using Array = std::vector<Value>;

// An object keeps its members in read or insertion order. Lookups are linear:
// records are small, and order matters more than lookup speed here.
class Object {
 public:
  using iterator = std::vector<Member>::iterator;
  using const_iterator = std::vector<Member>::const_iterator;

  Object() = default;
  Object(std::initializer_list<Member> members);

  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  // Insert-or-replace: an existing key keeps its position and takes the new
  // value; a new key is appended.
  Value& insert(std::string key, Value value);
  // Appends without looking for an earlier member of the same key; only the
  // parser's keep-duplicates mode and builders that know their keys are unique use it.
  Value& push_back(std::string key, Value value);
  bool erase(std::string_view key);

  std::size_t size() const { return members_.size(); }
  bool empty() const { return members_.empty(); }
  void reserve(std::size_t n) { members_.reserve(n); }
  iterator begin() { return members_.begin(); }
  iterator end() { return members_.end(); }
  const_iterator begin() const { return members_.begin(); }
  const_iterator end() const { return members_.end(); }
  const std::vector<Member>& members() const { return members_; }
  std::vector<Member>& members() { return members_; }

 private:
  std::vector<Member> members_;
};

enum class Kind : std::uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };

// The one JSON value of the system. Numbers keep the form in which they were
// read or built: u64 for non-negative integers, i64 for negative integers,
// f64 for everything else. An f64 is always finite: building one from a NaN
// or an infinity gives null.
class Value {
 public:
  Value() noexcept = default;
  Value(std::nullptr_t) noexcept {}
  Value(bool b) noexcept : v_(b) {}
  Value(int i) noexcept { set_signed(i); }
  Value(long i) noexcept { set_signed(i); }
  Value(long long i) noexcept { set_signed(i); }
  Value(unsigned i) noexcept : v_(static_cast<std::uint64_t>(i)) {}
  Value(unsigned long i) noexcept : v_(static_cast<std::uint64_t>(i)) {}
  Value(unsigned long long i) noexcept : v_(static_cast<std::uint64_t>(i)) {}
  Value(double d) noexcept;
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(std::string s) noexcept : v_(std::move(s)) {}
  Value(Array a) noexcept : v_(std::move(a)) {}
  Value(Object o) noexcept : v_(std::move(o)) {}

  // Negative integers always become i64, non-negative ones u64, so that two
  // values of equal integers compare equal whatever type built them.
  static Value from_i64(std::int64_t i) noexcept;
  static Value from_u64(std::uint64_t u) noexcept { return Value(u); }
  // Keeps the f64 form even for whole numbers (3.0 stays a float).
  static Value from_f64(double d) noexcept { return Value(d); }

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  bool is_null() const noexcept { return kind() == Kind::Null; }
  bool is_bool() const noexcept { return kind() == Kind::Bool; }
  bool is_number() const noexcept {
    auto k = kind();
    return k == Kind::U64 || k == Kind::I64 || k == Kind::F64;
  }
  bool is_integer() const noexcept { return kind() == Kind::U64 || kind() == Kind::I64; }
  bool is_string() const noexcept { return kind() == Kind::String; }
  bool is_array() const noexcept { return kind() == Kind::Array; }
  bool is_object() const noexcept { return kind() == Kind::Object; }

  // Unchecked accessors: call only after checking the kind.
  bool as_bool() const { return std::get<bool>(v_); }
  std::uint64_t as_u64() const { return std::get<std::uint64_t>(v_); }
  std::int64_t as_i64() const { return std::get<std::int64_t>(v_); }
  double as_f64() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // Any number as a double (an integer becomes the nearest double).
  double to_double() const noexcept;

  // Object member lookup; nullptr when this is not an object or has no such key.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);

  // Equality of the data model (json_values_equal): number forms must match,
  // so the integer 1 and the float 1.0 differ; 0.0 equals -0.0; objects are
  // equal with the same keys and equal values in any order.
  friend bool operator==(const Value& a, const Value& b);

 private:
  void set_signed(std::int64_t i) noexcept {
    if (i >= 0) {
      v_ = static_cast<std::uint64_t>(i);
    } else {
      v_ = i;
    }
  }

  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array,
               Object>
      v_;
};

struct Member {
  std::string key;
  Value value;
};

const char* kind_name(Kind k) noexcept;

}  // namespace vorel::json
