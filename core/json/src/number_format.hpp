#pragma once

// Shared digit generation for the number writers: the shortest decimal digits
// that read back to the same double, and the two layouts built on them.

#include <string>

namespace vorel::json::detail {

struct ShortestDigits {
  char digits[24];  // d1 d2 ... dk, no point, no trailing zero
  int k = 0;        // number of digits
  int n = 0;        // position of the decimal point: value = 0.d1d2...dk * 10^n
};

// `m` must be finite and above zero.
ShortestDigits shortest_digits(double m);

// The record writers' float text: "3.0", "0.00001", "1e-6", "1e+16", "-0.0".
// With `exponent_plus` off the positive exponent carries no sign ("1e16"),
// which is how a reader names a float it refused.
void append_record_float(std::string& out, double x, bool exponent_plus = true);

}  // namespace vorel::json::detail
