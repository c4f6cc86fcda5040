/*
 * Stores the user's performance profile in a small JSON file and turns it into a number of threads
 * for this machine. Reading never fails: what cannot be read or understood falls back to defaults,
 * while setting a profile reports an unknown name or a failed write. A change goes from perf_set
 * through save_perf_settings to disk and is then read back. Nothing is cached, so each thread
 * count follows the file as it is at that moment.
 */
#include "vorel/hardware/perf.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "vorel/hardware/host_env.hpp"
#include "vorel/json/ecma.hpp"
#include "vorel/json/json.hpp"
#include "vorel/json/value.hpp"
#include "vorel/storage/atomic.hpp"
#include "vorel/storage/store_file.hpp"

namespace vorel::hardware {

namespace {

// A profile and a count: anything larger is not a file we wrote.
constexpr std::uint64_t kPerfSettingsCap = 1 << 20;

std::optional<PerfProfile> profile_from_text(const std::string& s) {
  if (s == "safe") return PerfProfile::Safe;
  if (s == "balanced") return PerfProfile::Balanced;
  if (s == "max") return PerfProfile::Max;
  if (s == "custom") return PerfProfile::Custom;
  return std::nullopt;
}

// n must be at least 1, since clamp needs its lower bound not above its upper one; PerfStore sees
// to that.
std::uint64_t count_for(const PerfSettings& s, std::uint64_t n) {
  const PerfThreads t = perf_thread_counts(n);
  switch (s.profile) {
    case PerfProfile::Safe: return t.safe;
    case PerfProfile::Balanced: return t.balanced;
    case PerfProfile::Max: return t.max;
    case PerfProfile::Custom:
      // Negative counts become 0 before the unsigned cast, as -1 would otherwise turn into a huge
      // number and end up as n. A custom count of 0 runs one thread.
      return std::clamp<std::uint64_t>(
          static_cast<std::uint64_t>(std::max<std::int64_t>(s.custom_threads, 0)), 1, n);
  }
  return t.balanced;
}

}  // namespace

std::string PerfError::text() const {
  return kind == Kind::Io ? "could not save performance settings: " + detail
                          : "unknown performance profile: " + detail;
}

PerfStore::PerfStore(const std::filesystem::path& data_dir)
    : PerfStore(data_dir, host_logical_cores()) {}

// A core count of 0 is stored as 1, so the clamps that use logical_cores() as upper bound have a
// valid range.
PerfStore::PerfStore(const std::filesystem::path& data_dir, std::uint64_t logical_cores)
    : path_(data_dir / "perf-settings.json"), n_(std::max<std::uint64_t>(logical_cores, 1)) {}

// Keeps 1 <= safe <= balanced <= max. For 16 cores the counts are 5, 14 and 16; for 8 they are 2,
// 6 and 8; for 3 they are 1, 1 and 3. The final min matters on small machines, where the floor of
// 2 would pass balanced.
PerfThreads perf_thread_counts(std::uint64_t n) {
  n = std::max<std::uint64_t>(n, 1);
  PerfThreads t;
  t.max = n;
  t.balanced = n > 3 ? n - 2 : 1;
  t.safe = std::min(std::max<std::uint64_t>(n / 3, 2), t.balanced);
  return t;
}

// The two fields are read independently, so a bad profile does not discard a good thread count.
// The count is not limited to this machine's cores here; count_for does that on use.
PerfSettings load_perf_settings(const PerfStore& store) {
  PerfSettings s;
  // A missing, unreadable or oversized file (a pipe, a link to a device)
  // gives the defaults, as an undecodable one does.
  auto text = storage::read_store_file_or_none(store.path(), kPerfSettingsCap);
  if (!text) return s;
  auto doc = json::parse(*text);
  if (!doc) return s;
  if (const json::Value* p = doc->find("profile"); p && p->is_string()) {
    if (auto profile = profile_from_text(p->as_string())) s.profile = *profile;
  }
  if (const json::Value* c = doc->find("customThreads"); c && c->is_number()) {
    const double v = c->to_double();
    // A fraction such as 2.5 is ignored and leaves the default, whereas perf_set cuts it to 2.
    if (std::isfinite(v) && v == std::trunc(v)) {
      if (c->kind() == json::Kind::I64)
        s.custom_threads = 0;
      else if (c->kind() == json::Kind::U64)
        s.custom_threads = static_cast<std::int64_t>(
            std::min<std::uint64_t>(c->as_u64(), std::numeric_limits<std::int64_t>::max()));
      else
        s.custom_threads = v <= 0 ? 0
                           : v >= 9223372036854775807.0
                               ? std::numeric_limits<std::int64_t>::max()
                               : static_cast<std::int64_t>(v);
    }
  }
  return s;
}

std::uint64_t perf_threads(const PerfStore& store) {
  return count_for(load_perf_settings(store), store.logical_cores());
}

PerfInfo perf_info(const PerfStore& store) {
  PerfInfo info;
  info.settings = load_perf_settings(store);
  info.logical_cores = store.logical_cores();
  info.threads = perf_thread_counts(store.logical_cores());
  return info;
}

// The profile is required; a missing one, or a value that is not an object, is reported as
// "undefined". The thread count is optional, and leaving it out saves 0 over any earlier count.
std::expected<PerfInfo, PerfError> perf_set(const PerfStore& store, const json::Value& value) {
  const json::Value* p = value.is_object() ? value.find("profile") : nullptr;
  std::optional<PerfProfile> profile;
  if (p != nullptr && p->is_string()) profile = profile_from_text(p->as_string());
  if (!profile) {
    return std::unexpected(PerfError{PerfError::Kind::UnknownProfile,
                                     p == nullptr ? "undefined" : json::js_string_of_value(*p)});
  }
  std::int64_t custom = 0;
  // Calling find without a check is fine here, because a profile was found and so value is an
  // object.
  if (const json::Value* c = value.find("customThreads"); c && c->is_number()) {
    const double v = c->to_double();
    if (std::isfinite(v)) {
      const double whole = std::trunc(v);
      const double n = static_cast<double>(store.logical_cores());
      // Capped before the cast, so a huge number cannot overflow: 6.9 becomes 6, and 1e300 becomes
      // the core count.
      custom = whole <= 0 ? 0 : static_cast<std::int64_t>(std::min(whole, n));
    }
  }
  return save_perf_settings(store, custom, *profile);
}

std::expected<PerfInfo, PerfError> save_perf_settings(const PerfStore& store,
                                                      std::int64_t custom_threads,
                                                      PerfProfile profile) {
  const auto n = static_cast<std::int64_t>(
      std::min<std::uint64_t>(store.logical_cores(), std::numeric_limits<std::int64_t>::max()));
  // Clamped again for callers that do not come through perf_set.
  PerfSettings s{profile, std::clamp<std::int64_t>(custom_threads, 0, n)};
  const std::string doc = json::to_compact_json(s);
  storage::AtomicWriteOptions options;
  options.sync = true;
  options.unique = true;  // overlapping saves never share a temporary file
  if (auto w = storage::write_file_atomic_blocking(store.path(), doc, options); !w)
    return std::unexpected(PerfError{PerfError::Kind::Io, w.error().text()});
  // Reads the file back, so the caller gets the settings as a later load would see them.
  return perf_info(store);
}

std::uint32_t engine_thread_count(const std::filesystem::path& data_dir) {
  const PerfStore store(data_dir);
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(perf_threads(store), std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace vorel::hardware
