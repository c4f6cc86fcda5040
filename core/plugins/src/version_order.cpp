/*
 * Orders plugin versions by up to three main numbers, then by the pre-release part, with build
 * metadata ignored. Both strings are split first; the first difference decides. The result's sign
 * gives the order, zero means equal, and a main number that reads as NaN makes the result NaN,
 * which fails every ordering test.
 */
#include "vorel/plugins/version_order.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "vorel/json/ecma.hpp"

namespace vorel::plugins {
namespace {

struct Split {
  std::vector<double> main;
  std::optional<std::string_view> pre;
};

// `1.2.0-rc.1+b5` gives main {1, 2, 0} and pre `rc.1`. The `+` part is cut first, so a dash inside
// build metadata does not start a pre-release.
Split split_version(std::string_view v) {
  std::string_view core = v.substr(0, v.find('+'));
  Split s;
  auto dash = core.find('-');
  std::string_view main = core.substr(0, dash);
  if (dash != std::string_view::npos) s.pre = core.substr(dash + 1);
  std::size_t start = 0;
  for (;;) {
    auto dot = main.find('.', start);
    s.main.push_back(json::js_string_to_number(main.substr(start, dot - start)));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return s;
}

std::vector<std::string_view> identifiers(std::string_view pre) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto dot = pre.find('.', start);
    out.push_back(pre.substr(start, dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

bool numeric(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

double compare_identifiers(std::string_view x, std::string_view y) {
  bool nx = numeric(x), ny = numeric(y);
  if (nx && ny) {
    auto strip = [](std::string_view s) {
      auto p = s.find_first_not_of('0');
      return p == std::string_view::npos ? std::string_view("0") : s.substr(p);
    };
    auto a = strip(x), b = strip(y);
    // With leading zeros gone, the longer digit string is the larger number: `10` against `9`
    // gives 2 - 1 = 1. Comparing text avoids overflow for long numbers.
    if (a.size() != b.size()) return static_cast<double>(a.size()) - static_cast<double>(b.size());
    if (a == b) return x < y ? -1 : 1;  // same value, different text: keep an order
    return a < b ? -1 : 1;
  }
  if (nx) return -1;
  if (ny) return 1;
  return x < y ? -1 : 1;
}

}  // namespace

double compare_plugin_versions(std::string_view a, std::string_view b) {
  Split sa = split_version(a), sb = split_version(b);
  for (std::size_t i = 0; i < 3; ++i) {
    // Missing parts count as 0, so `1.2` equals `1.2.0`; parts after the third are ignored.
    double x = i < sa.main.size() ? sa.main[i] : 0;
    double y = i < sb.main.size() ? sb.main[i] : 0;
    double d = x - y;
    if (d != 0 || std::isnan(d)) return d;
  }
  if (!sa.pre && !sb.pre) return 0;
  if (!sa.pre) return 1;
  if (!sb.pre) return -1;
  auto ia = identifiers(*sa.pre), ib = identifiers(*sb.pre);
  for (std::size_t i = 0;; ++i) {
    if (i == ia.size() && i == ib.size()) return 0;
    // When one list is a prefix of the other, the shorter sorts first: `rc` comes before `rc.1`.
    if (i == ia.size()) return -1;
    if (i == ib.size()) return 1;
    if (ia[i] == ib[i]) continue;
    return compare_identifiers(ia[i], ib[i]);
  }
}

}  // namespace vorel::plugins
