#pragma once

// The requirement table: what each recipe (one model on one backend, from one
// plugin) needs of the computer, for every job kind. The table is fixed data
// compiled into the program; every planning call reads and checks it afresh.
// Plain values, only read.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "vorel/hardware/records.hpp"
#include "vorel/json/record.hpp"

namespace vorel::planner {

using hardware::GpuVendor;
using hardware::RecipeBackend;

enum class JobKind : std::uint8_t { Song, Stems, SfxLoop, Image, SpriteSheet, VideoShot };
constexpr auto json_enum(std::type_identity<JobKind>) {
  return json::enum_texts("song", "stems", "sfx_loop", "image", "sprite_sheet", "video_shot");
}
inline constexpr JobKind kJobKinds[] = {JobKind::Song,  JobKind::Stems,       JobKind::SfxLoop,
                                        JobKind::Image, JobKind::SpriteSheet, JobKind::VideoShot};
// "Song", "SfxLoop", ...: the form error texts use.
std::string_view job_kind_error_name(JobKind k);

enum class RecipeAvailability : std::uint8_t { Available, Candidate };
constexpr auto json_enum(std::type_identity<RecipeAvailability>) {
  return json::enum_texts("available", "candidate");
}

enum class QuantityUnit : std::uint8_t { GB, MB };
constexpr auto json_enum(std::type_identity<QuantityUnit>) {
  return json::enum_texts("GB", "MB");
}

// An amount of memory or disk space with the note of where it came from.
struct Quantity {
  double value = 0;
  QuantityUnit unit = QuantityUnit::GB;
  std::string source;
  std::optional<std::string> what;
  std::optional<std::string> display;  // shown in place of value and unit
};
constexpr auto json_record(std::type_identity<Quantity>) {
  using namespace json;
  return record<Quantity>("Quantity", field("value", &Quantity::value),
                          field("unit", &Quantity::unit), field("source", &Quantity::source),
                          field("what", &Quantity::what), field("display", &Quantity::display))
      .refuse_unknown_keys()
      .no_array_form();
}

struct Recipe {
  std::string id;
  std::string label;
  std::string model;
  std::optional<std::string> plugin_id;
  RecipeBackend backend = RecipeBackend::Cpu;
  RecipeAvailability availability = RecipeAvailability::Available;
  std::optional<std::string> unavailable_reason;
  std::optional<std::string> unavailable_source;
  std::optional<std::vector<std::string>> platforms;  // absent: every system
  std::optional<std::string> platforms_source;
  std::optional<GpuVendor> gpu_vendor;
  std::optional<Quantity> min_vram;
  std::optional<Quantity> min_ram;
  std::vector<Quantity> disk;
  bool licence_notice = false;
  std::optional<std::string> downgrade;
  std::optional<std::string> downgrade_source;
};
constexpr auto json_record(std::type_identity<Recipe>) {
  using namespace json;
  return record<Recipe>(
             "Recipe", field("id", &Recipe::id), field("label", &Recipe::label),
             field("model", &Recipe::model), field("pluginId", &Recipe::plugin_id),
             field("backend", &Recipe::backend), field("availability", &Recipe::availability),
             field("unavailableReason", &Recipe::unavailable_reason),
             field("unavailableSource", &Recipe::unavailable_source),
             field("platforms", &Recipe::platforms),
             field("platformsSource", &Recipe::platforms_source),
             field("gpuVendor", &Recipe::gpu_vendor), field("minVram", &Recipe::min_vram),
             field("minRam", &Recipe::min_ram), field("disk", &Recipe::disk, kMayBeLeftOff),
             field("licenceNotice", &Recipe::licence_notice),
             field("downgrade", &Recipe::downgrade),
             field("downgradeSource", &Recipe::downgrade_source))
      .refuse_unknown_keys()
      .no_array_form();
}

struct JobRequirements {
  JobKind kind = JobKind::Song;
  std::string label;  // "making songs"
  std::optional<std::string> no_recipe_reason;
  std::optional<std::string> no_recipe_source;
  std::vector<Recipe> recipes;  // best first
};
constexpr auto json_record(std::type_identity<JobRequirements>) {
  using namespace json;
  return record<JobRequirements>(
             "JobRequirements", field("kind", &JobRequirements::kind),
             field("label", &JobRequirements::label),
             field("noRecipeReason", &JobRequirements::no_recipe_reason),
             field("noRecipeSource", &JobRequirements::no_recipe_source),
             field("recipes", &JobRequirements::recipes))
      .refuse_unknown_keys()
      .no_array_form();
}

struct RequirementTable {
  std::uint32_t version = 0;
  std::string about;
  std::vector<JobRequirements> job_kinds;
};
constexpr auto json_record(std::type_identity<RequirementTable>) {
  using namespace json;
  return record<RequirementTable>("RequirementTable", field("version", &RequirementTable::version),
                                  field("about", &RequirementTable::about, kMayBeLeftOff),
                                  field("jobKinds", &RequirementTable::job_kinds))
      .refuse_unknown_keys()
      .no_array_form();
}

struct RequirementTableError {
  enum class Kind : std::uint8_t {
    InvalidJson,
    UnsupportedVersion,
    DuplicateJobKind,
    MissingJobKind,
    DuplicateRecipeId,
    InvalidRecipe,
    NoRecipes
  };
  Kind kind = Kind::InvalidJson;
  std::string detail;  // the reader's message, or the recipe id
  std::string message;  // InvalidRecipe's per-recipe message
  std::uint32_t version = 0;
  JobKind job_kind = JobKind::Song;
  std::string text() const;
};

// The table text compiled into the program.
std::string_view requirement_table_text();

// Reads the text (syntax only); failures are InvalidJson.
std::expected<RequirementTable, RequirementTableError> read_requirement_table(std::string_view text);

}  // namespace vorel::planner
