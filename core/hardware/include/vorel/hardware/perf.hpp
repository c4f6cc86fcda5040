#pragma once

// Engine thread profiles: how much of the processor engines may take, stored
// as "perf-settings.json" in the data folder. Nothing is cached: every call
// reads the document afresh, so a change applies to the next engine launch.
//
// Threading: any number of callers at once; blocking (file I/O), so async
// callers run these on the blocking pool. Two overlapping saves leave the
// content of the one that renames last; the document is replaced atomically.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <type_traits>

#include "vorel/json/record.hpp"

namespace vorel::json {
class Value;
}

namespace vorel::hardware {

enum class PerfProfile : std::uint8_t { Safe, Balanced, Max, Custom };
constexpr auto json_enum(std::type_identity<PerfProfile>) {
  return json::enum_texts("safe", "balanced", "max", "custom");
}

struct PerfSettings {
  PerfProfile profile = PerfProfile::Balanced;
  std::int64_t custom_threads = 0;  // 0: none given; kept but unused by the fixed profiles
  friend bool operator==(const PerfSettings&, const PerfSettings&) = default;
};
constexpr auto json_record(std::type_identity<PerfSettings>) {
  using namespace json;
  return record<PerfSettings>("PerfSettings", field("profile", &PerfSettings::profile),
                              field("customThreads", &PerfSettings::custom_threads));
}

struct PerfThreads {
  std::uint64_t safe = 1;
  std::uint64_t balanced = 1;
  std::uint64_t max = 1;
  friend bool operator==(const PerfThreads&, const PerfThreads&) = default;
};
constexpr auto json_record(std::type_identity<PerfThreads>) {
  using namespace json;
  return record<PerfThreads>("PerfThreads", field("safe", &PerfThreads::safe),
                             field("balanced", &PerfThreads::balanced),
                             field("max", &PerfThreads::max));
}

struct PerfInfo {
  PerfSettings settings;
  std::uint64_t logical_cores = 1;
  PerfThreads threads;
};
constexpr auto json_record(std::type_identity<PerfInfo>) {
  using namespace json;
  return record<PerfInfo>("PerfInfo", field("settings", &PerfInfo::settings),
                          field("logicalCores", &PerfInfo::logical_cores),
                          field("threads", &PerfInfo::threads));
}

struct PerfError {
  enum class Kind : std::uint8_t { Io, UnknownProfile };
  Kind kind = Kind::Io;
  std::string detail;  // the file system's text, or the profile as text
  // "could not save performance settings: ..." / "unknown performance profile: ..."
  std::string text() const;
};

// The document's path and the logical processor count (0 counts as 1).
class PerfStore {
 public:
  explicit PerfStore(const std::filesystem::path& data_dir);  // host_logical_cores()
  PerfStore(const std::filesystem::path& data_dir, std::uint64_t logical_cores);
  const std::filesystem::path& path() const { return path_; }
  std::uint64_t logical_cores() const { return n_; }

 private:
  std::filesystem::path path_;
  std::uint64_t n_;
};

// The three fixed profiles' counts for n logical processors (n >= 1).
PerfThreads perf_thread_counts(std::uint64_t n);

// The stored choice; a missing or damaged document reads as balanced, 0.
PerfSettings load_perf_settings(const PerfStore& store);
// The thread count of the stored profile, at least 1.
std::uint64_t perf_threads(const PerfStore& store);
PerfInfo perf_info(const PerfStore& store);
// Checks the page's settings object, then saves it. An unknown profile
// writes nothing.
std::expected<PerfInfo, PerfError> perf_set(const PerfStore& store, const json::Value& value);
std::expected<PerfInfo, PerfError> save_perf_settings(const PerfStore& store,
                                                      std::int64_t custom_threads,
                                                      PerfProfile profile);

// The engine thread count for sidecar launches: perf_threads of the data
// folder's store with this computer's logical processors, at most 2^32 - 1.
std::uint32_t engine_thread_count(const std::filesystem::path& data_dir);

}  // namespace vorel::hardware
