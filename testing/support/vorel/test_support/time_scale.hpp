#pragma once

// How much longer a test's deadlines are in this run: VOREL_TEST_TIME_SCALE,
// which the sanitizer build sets because its programs run several times
// slower. The one rule every C++ test reads it by: a positive finite number,
// fractions included ("1.5"), read the same whatever the locale; unset,
// empty, not wholly a number, zero or negative: 1.
//
// Threading: test_time_scale reads the environment on every call, so it is
// safe from any thread as long as no thread changes the environment then.
// parse_time_scale and scaled are pure.

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace vorel::test_support {

// The scale a text names under the rule above; nullptr is unset.
inline double parse_time_scale(const char* text) {
  if (text == nullptr) return 1.0;
  const char* end = text + std::strlen(text);
  double v = 0.0;
  const auto [stop, ec] = std::from_chars(text, end, v);
  if (ec != std::errc() || stop != end || !std::isfinite(v) || v <= 0.0) return 1.0;
  return v;
}

inline double test_time_scale() {
  return parse_time_scale(std::getenv("VOREL_TEST_TIME_SCALE"));
}

// `limit` times the scale, in whole milliseconds, rounded up.
inline std::chrono::milliseconds scaled(std::chrono::milliseconds limit) {
  return std::chrono::milliseconds(
      static_cast<std::chrono::milliseconds::rep>(std::ceil(limit.count() * test_time_scale())));
}

}  // namespace vorel::test_support
