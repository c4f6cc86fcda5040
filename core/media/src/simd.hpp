#pragma once

// GCC vector types for the sample kernels and the copies they are built in
// (internal). A kernel body is an always-inlined template over the vector
// type, instantiated inside one function per copy whose target attribute
// lets the compiler use that copy's registers: wide vectors then never pass
// through a call, and each copy keeps its vectors in its own registers.

#include <cstring>

namespace vorel::media::detail {

using V2 = double __attribute__((vector_size(16)));
using V4 = double __attribute__((vector_size(32)));
using V8 = double __attribute__((vector_size(64)));

template <class V>
struct VecTraits;
template <>
struct VecTraits<V2> {
  static constexpr int lanes = 2;
  using bits = long long __attribute__((vector_size(16)));
};
template <>
struct VecTraits<V4> {
  static constexpr int lanes = 4;
  using bits = long long __attribute__((vector_size(32)));
};
template <>
struct VecTraits<V8> {
  static constexpr int lanes = 8;
  using bits = long long __attribute__((vector_size(64)));
};

template <class V>
[[gnu::always_inline]] inline V vload(const double* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class V>
[[gnu::always_inline]] inline void vstore(double* p, V v) {
  std::memcpy(p, &v, sizeof v);
}

template <class V>
[[gnu::always_inline]] inline V vabs(V v) {
  using B = typename VecTraits<V>::bits;
  const B mask = B{} + 0x7FFFFFFFFFFFFFFFLL;
  return reinterpret_cast<V>(reinterpret_cast<B>(v) & mask);
}

template <class V>
[[gnu::always_inline]] inline V vmax(V a, V b) {
  return a > b ? a : b;
}

}  // namespace vorel::media::detail

// The attribute of each copy's entry function.
#define VOREL_KERNEL_AVX512 __attribute__((target("avx512f"), noinline))
#define VOREL_KERNEL_AVX2 __attribute__((target("avx2"), noinline))
