#pragma once

// Enumerations written as their exact strings. An enumeration declares its
// texts once, in declaration order, next to its own definition (found by
// argument-dependent lookup), and its values must be 0, 1, 2, ... in that
// order:
//
//   enum class GenerationPhaseName { Lm, Synth, Finishing };
//   constexpr auto json_enum(std::type_identity<GenerationPhaseName>) {
//     return vorel::json::enum_texts("lm", "synth", "finishing");
//   }
//
// It is then written as its string, read from the string or from a
// one-member object whose value is null ({"lm": null}), and usable as a
// record field, a list element or a map key.

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "vorel/json/codec.hpp"

namespace vorel::json {

template <class... S>
constexpr std::array<std::string_view, sizeof...(S)> enum_texts(S... texts) {
  return {std::string_view(texts)...};
}

template <class E>
concept JsonEnum = std::is_enum_v<E> && requires {
  json_enum(std::type_identity<E>{});
};

template <JsonEnum E>
inline constexpr auto kEnumTexts = json_enum(std::type_identity<E>{});

template <JsonEnum E>
constexpr std::string_view enum_text(E e) {
  auto i = static_cast<std::size_t>(e);
  return i < kEnumTexts<E>.size() ? kEnumTexts<E>[i] : std::string_view();
}

template <JsonEnum E>
constexpr std::optional<E> enum_from_text(std::string_view s) {
  for (std::size_t i = 0; i < kEnumTexts<E>.size(); ++i) {
    if (kEnumTexts<E>[i] == s) return static_cast<E>(i);
  }
  return std::nullopt;
}

namespace detail {

// Index of `s` among `texts`, or -1.
int find_text(std::span<const std::string_view> texts, std::string_view s);
bool read_enum_text(TextReader& r, std::span<const std::string_view> texts, int& index);
bool read_enum_value(const Value& v, std::span<const std::string_view> texts, int& index,
                     Error& err);

}  // namespace detail

template <JsonEnum E>
struct Codec<E> {
  static Value to_value(E e, unsigned) { return Value(std::string(enum_text(e))); }
  static bool read_text(TextReader& r, E& out, unsigned) {
    int index;
    if (!detail::read_enum_text(r, kEnumTexts<E>, index)) return false;
    out = static_cast<E>(index);
    return true;
  }
  static bool read_value(const Value& v, E& out, unsigned, Error& err) {
    int index;
    if (!detail::read_enum_value(v, kEnumTexts<E>, index, err)) return false;
    out = static_cast<E>(index);
    return true;
  }
};

template <JsonEnum E>
struct MapKey<E> {
  static std::string text(E e) { return std::string(enum_text(e)); }
  static bool parse(std::string_view s, E& out, std::string& failure) {
    int i = detail::find_text(kEnumTexts<E>, s);
    if (i < 0) {
      failure = unknown_variant(s, kEnumTexts<E>);
      return false;
    }
    out = static_cast<E>(i);
    return true;
  }
};

}  // namespace vorel::json
