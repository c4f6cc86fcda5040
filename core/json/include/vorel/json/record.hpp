#pragma once

// Table-driven record mapping. A record declares its JSON form once, next to
// its own definition (found by argument-dependent lookup), and every reader
// and writer follows from the table:
//
//   enum class WavCodec { Pcm, IeeeFloat };
//   constexpr auto json_enum(std::type_identity<WavCodec>) {
//     return vorel::json::enum_texts("pcm", "ieee-float");
//   }
//
//   struct Probe {
//     std::string id;
//     std::uint8_t level = 0;                    // "u8": 256 and 1.0 fail
//     double duration_sec = 0;                   // plain float: 3.0 written "3.0"
//     std::optional<std::uint32_t> channel_mask; // left out when absent
//     std::optional<std::string> error;          // written as null when absent
//     WavCodec codec = WavCodec::Pcm;            // "pcm", or {"pcm": null} when read
//     std::vector<double> peaks;
//     std::optional<bool> seekable;              // may be missing everywhere
//   };
//
//   constexpr auto json_record(std::type_identity<Probe>) {
//     using namespace vorel::json;
//     return record<Probe>("Probe",
//         field("id", &Probe::id),
//         field("level", &Probe::level),
//         field("durationSec", &Probe::duration_sec, kEcmaNumber),  // 12.0 -> 12
//         field("channelMask", &Probe::channel_mask),
//         field("error", &Probe::error, kNullWhenAbsent),
//         field("codec", &Probe::codec),
//         field("peaks", &Probe::peaks, kEcmaNumber | kMayBeLeftOff),
//         field("seekable", &Probe::seekable, kMayBeLeftOff));
//   }
//
//   std::string wire = vorel::json::to_compact_json(probe);
//   std::string doc = vorel::json::to_indented_json(probe, 2);
//   vorel::json::Value v = vorel::json::to_value(probe);
//   std::expected<Probe, vorel::json::Error> a = vorel::json::from_json_text<Probe>(text);
//   std::expected<Probe, vorel::json::Error> b = vorel::json::from_value<Probe>(v);
//   // a.error().text(): "missing field `id` at line 1 column 2"
//
// Rules the table follows:
// - Members are written in table order. Reading accepts any order; a key the
//   record lacks is skipped (whatever it holds) unless .refuse_unknown_keys():
//   "unknown field `k`, expected one of `id`, `level`, ...". A record that
//   must carry foreign members back uses .keep_unknown_keys(&R::extra): they
//   are read into that Object and written after the fields.
// - A std::optional field reads null or a missing member as absent, and is
//   left out when absent (kNullWhenAbsent: written as null).
// - Any other field is required ("missing field `x`") unless kMayBeLeftOff:
//   then it keeps its default from the record's default constructor.
// - From text, a field given twice fails with "duplicate field `x`".
// - The array form [v1, v2, ...] is read by position in table order; it may
//   end early only where every remaining field is kMayBeLeftOff ("invalid
//   length 2, expected struct Probe with 8 elements"). .no_array_form()
//   refuses it ("invalid type: sequence, expected struct Probe").
// - Nested records, lists, maps (std::map keyed by std::string or an
//   enumeration, written in key order), enumerations and free JSON values
//   (Value, Object; kOrderedJson for library document values) nest freely.
//
// Texts of failures read from text end in " at line L column C"
// (Error::text()); read from a Value they have no position.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "vorel/json/codec.hpp"
#include "vorel/json/enum_text.hpp"

namespace vorel::json {

template <class C, class M>
struct Field {
  using Member = M;
  std::string_view name;
  M C::*member;
  unsigned flags = 0;
};

template <class C, class M>
constexpr Field<C, M> field(std::string_view name, M C::*member, unsigned flags = 0) {
  return Field<C, M>{name, member, flags};
}

template <class C, class... Fs>
struct RecordSpec {
  std::string_view name;
  std::tuple<Fs...> fields;
  bool refuse_unknown = false;
  bool array_form = true;
  Object C::*rest = nullptr;
  unsigned rest_flags = 0;

  constexpr RecordSpec refuse_unknown_keys() const {
    RecordSpec r = *this;
    r.refuse_unknown = true;
    return r;
  }
  constexpr RecordSpec no_array_form() const {
    RecordSpec r = *this;
    r.array_form = false;
    return r;
  }
  // Unknown members go to `extra` (in read order) and are written after the
  // record's own fields. Such a record has no array form.
  constexpr RecordSpec keep_unknown_keys(Object C::*extra, unsigned flags = 0) const {
    RecordSpec r = *this;
    r.rest = extra;
    r.rest_flags = flags;
    r.array_form = false;
    return r;
  }
};

template <class C, class... Fs>
constexpr RecordSpec<C, Fs...> record(std::string_view name, Fs... fields) {
  return RecordSpec<C, Fs...>{name, std::tuple<Fs...>(fields...)};
}

template <class T>
concept JsonRecord = std::is_class_v<T> && requires {
  json_record(std::type_identity<T>{});
};

template <JsonRecord T>
inline constexpr auto kRecordSpec = json_record(std::type_identity<T>{});

namespace detail {
template <class Spec, std::size_t... I>
constexpr auto field_names(const Spec& spec, std::index_sequence<I...>) {
  return std::array<std::string_view, sizeof...(I)>{std::get<I>(spec.fields).name...};
}
}  // namespace detail

template <JsonRecord T>
struct Codec<T> {
  using Spec = std::remove_cvref_t<decltype(kRecordSpec<T>)>;
  using Fields = std::remove_cvref_t<decltype(std::declval<Spec>().fields)>;
  static constexpr const Spec& spec = kRecordSpec<T>;
  static constexpr std::size_t N = std::tuple_size_v<Fields>;
  static constexpr std::array<std::string_view, N> names =
      detail::field_names(spec, std::make_index_sequence<N>{});

  template <std::size_t I>
  using MemberOf = typename std::tuple_element_t<I, Fields>::Member;

  template <std::size_t I>
  static constexpr bool required() {
    return !codec_optional<MemberOf<I>>() && (std::get<I>(spec.fields).flags & kMayBeLeftOff) == 0;
  }
  template <std::size_t I>
  static constexpr bool may_be_left_off() {
    return (std::get<I>(spec.fields).flags & kMayBeLeftOff) != 0;
  }

  static std::string expecting() { return "struct " + std::string(spec.name); }
  static std::string expecting_elements() {
    return expecting() + " with " + std::to_string(N) + (N == 1 ? " element" : " elements");
  }

  static Value to_value(const T& v, unsigned) {
    Object o;
    o.reserve(N + (spec.rest != nullptr ? (v.*spec.rest).size() : 0));
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (put<I>(o, v), ...);
    }
    (std::make_index_sequence<N>{});
    if (spec.rest != nullptr) {
      for (const Member& m : v.*spec.rest) {
        o.insert(m.key, Codec<Value>::to_value(m.value, spec.rest_flags));
      }
    }
    return Value(std::move(o));
  }

  static bool read_text(TextReader& r, T& out, unsigned) {
    int c = r.peek_ws();
    if (c == -1) return r.fail_peek("EOF while parsing a value");
    if (c == '{') {
      if (!r.enter()) return false;
      r.bump();
      bool ok = visit_map(r, out);
      r.leave();
      return detail::close_container(r, ok, &TextReader::end_map);
    }
    if (c == '[' && spec.array_form) {
      if (!r.enter()) return false;
      r.bump();
      bool ok = visit_seq(r, out);
      r.leave();
      return detail::close_container(r, ok, &TextReader::end_seq);
    }
    return r.fail_invalid_type(expecting());
  }

  static bool read_value(const Value& v, T& out, unsigned, Error& err) {
    if (v.is_object()) return read_object(v.as_object(), out, err);
    if (v.is_array() && spec.array_form) return read_array(v.as_array(), out, err);
    err.message = invalid_type_of(v, expecting());
    return false;
  }

 private:
  static std::size_t index_of(std::string_view key) {
    for (std::size_t i = 0; i < N; ++i) {
      if (names[i] == key) return i;
    }
    return N;
  }

  template <std::size_t I>
  static void put(Object& o, const T& v) {
    constexpr auto f = std::get<I>(spec.fields);
    using M = MemberOf<I>;
    const M& m = v.*(f.member);
    if constexpr (codec_optional<M>()) {
      if (!m.has_value()) {
        if ((f.flags & kNullWhenAbsent) != 0) o.push_back(std::string(f.name), Value());
        return;
      }
    }
    o.push_back(std::string(f.name), Codec<M>::to_value(m, f.flags));
  }

  template <std::size_t I>
  static bool field_text(TextReader& r, T& out) {
    constexpr auto f = std::get<I>(spec.fields);
    return Codec<MemberOf<I>>::read_text(r, out.*(f.member), f.flags);
  }
  template <std::size_t I>
  static bool field_value(const Value& v, T& out, Error& err) {
    constexpr auto f = std::get<I>(spec.fields);
    return Codec<MemberOf<I>>::read_value(v, out.*(f.member), f.flags, err);
  }

  using TextFn = bool (*)(TextReader&, T&);
  using ValueFn = bool (*)(const Value&, T&, Error&);
  template <std::size_t... I>
  static constexpr std::array<TextFn, N> text_fns(std::index_sequence<I...>) {
    return {&field_text<I>...};
  }
  template <std::size_t... I>
  static constexpr std::array<ValueFn, N> value_fns(std::index_sequence<I...>) {
    return {&field_value<I>...};
  }
  static bool field_text_at(std::size_t index, TextReader& r, T& out) {
    static constexpr std::array<TextFn, N> fns = text_fns(std::make_index_sequence<N>{});
    return fns[index](r, out);
  }
  static bool field_value_at(std::size_t index, const Value& v, T& out, Error& err) {
    static constexpr std::array<ValueFn, N> fns = value_fns(std::make_index_sequence<N>{});
    return fns[index](v, out, err);
  }

  template <std::size_t... I>
  static constexpr std::array<bool, N> required_list(std::index_sequence<I...>) {
    return {required<I>()...};
  }

  // The first required field not seen, or N.
  static std::size_t first_missing(const std::array<bool, N>& seen) {
    constexpr std::array<bool, N> req = required_list(std::make_index_sequence<N>{});
    for (std::size_t i = 0; i < N; ++i) {
      if (!seen[i] && req[i]) return i;
    }
    return N;
  }

  static bool visit_map(TextReader& r, T& out) {
    std::array<bool, N> seen{};
    bool first = true;
    std::string key;
    for (;;) {
      bool more;
      if (!r.next_key(first, more, key)) return false;
      if (!more) break;
      std::size_t i = index_of(key);
      if (i < N) {
        if (seen[i]) return r.fail_custom(duplicate_field(names[i]));
        if (!r.object_colon() || !field_text_at(i, r, out)) return false;
        seen[i] = true;
      } else if (spec.refuse_unknown) {
        return r.fail_custom(unknown_field(key, names));
      } else if (spec.rest != nullptr) {
        Value v;
        if (!r.object_colon() || !Codec<Value>::read_text(r, v, spec.rest_flags)) return false;
        (out.*spec.rest).insert(key, std::move(v));
      } else {
        if (!r.object_colon() || !r.ignore_value()) return false;
      }
    }
    std::size_t missing = first_missing(seen);
    if (missing < N) return r.fail_custom(missing_field(names[missing]));
    return true;
  }

  static bool visit_seq(TextReader& r, T& out) {
    bool first = true;
    bool ended = false;
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      auto one = [&]<std::size_t J>(std::integral_constant<std::size_t, J>) {
        if (!ended) {
          bool more;
          if (!r.next_element(first, more)) return false;
          ended = !more;
        }
        if (ended) {
          if constexpr (may_be_left_off<J>()) return true;
          return r.fail_custom(invalid_length(J, expecting_elements()));
        }
        return field_text<J>(r, out);
      };
      (void)one;
      return (one(std::integral_constant<std::size_t, I>{}) && ...);
    }
    (std::make_index_sequence<N>{});
  }

  static bool read_object(const Object& o, T& out, Error& err) {
    std::array<bool, N> seen{};
    for (const Member& m : o) {
      std::size_t i = index_of(m.key);
      if (i < N) {
        if (seen[i]) {
          err.message = duplicate_field(names[i]);
          return false;
        }
        if (!field_value_at(i, m.value, out, err)) return false;
        seen[i] = true;
      } else if (spec.refuse_unknown) {
        err.message = unknown_field(m.key, names);
        return false;
      } else if (spec.rest != nullptr) {
        Value v;
        Codec<Value>::read_value(m.value, v, spec.rest_flags, err);
        (out.*spec.rest).insert(m.key, std::move(v));
      }
    }
    std::size_t missing = first_missing(seen);
    if (missing < N) {
      err.message = missing_field(names[missing]);
      return false;
    }
    return true;
  }

  static bool read_array(const Array& a, T& out, Error& err) {
    bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
      auto one = [&]<std::size_t J>(std::integral_constant<std::size_t, J>) {
        if (J >= a.size()) {
          if constexpr (may_be_left_off<J>()) return true;
          err.message = invalid_length(J, expecting_elements());
          return false;
        }
        return field_value<J>(a[J], out, err);
      };
      (void)one;
      return (one(std::integral_constant<std::size_t, I>{}) && ...);
    }
    (std::make_index_sequence<N>{});
    if (!ok) return false;
    if (a.size() > N) {
      err.message = invalid_length(a.size(), "fewer elements in array");
      return false;
    }
    return true;
  }
};

}  // namespace vorel::json
