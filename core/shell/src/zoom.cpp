/*
 * Keeps one zoom exponent behind a mutex and returns the matching power of kZoomBase; a
 * non-relative call ignores the delta and resets to factor 1.
 */
#include "vorel/shell/zoom.hpp"

#include <algorithm>
#include <cmath>

namespace vorel::shell {

double zoom_factor(double exponent) {
  return std::pow(kZoomBase, exponent);
}

double ZoomLevel::apply(bool relative, double delta) {
  std::lock_guard lock(mutex_);
  exponent_ = relative ? std::min(kZoomHighest, std::max(kZoomLowest, exponent_ + delta)) : 0.0;
  return zoom_factor(exponent_);
}

double ZoomLevel::exponent() const {
  std::lock_guard lock(mutex_);
  return exponent_;
}

}  // namespace vorel::shell
