#pragma once

// The main page's zoom: an exponent e behind a mutex, factor 1.2^e, steps
// of 0.5, clamped to factors 0.25 and 5.0. Every start begins at 1.0. Any
// thread; the lock is held only for the compute-and-store.

#include <mutex>

namespace vorel::shell {

inline constexpr double kZoomBase = 1.2;
inline constexpr double kZoomStep = 0.5;
inline constexpr double kZoomLowest = -7.6035680338478615;  // ln(0.25) / ln(1.2)
inline constexpr double kZoomHighest = 8.827469119589406;   // ln(5) / ln(1.2)

class ZoomLevel {
 public:
  // Relative: e + delta, clamped; otherwise back to 0. Gives the new factor.
  double apply(bool relative, double delta);
  double exponent() const;

 private:
  mutable std::mutex mutex_;
  double exponent_ = 0;
};

double zoom_factor(double exponent);

}  // namespace vorel::shell
