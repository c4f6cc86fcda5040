#pragma once

// Recipe planning: for every job kind, whether this computer can run it and
// with which recipe, from the host facts and the requirement table alone.
// Measures nothing, keeps nothing: every call reads and checks the table
// afresh and only reads the facts, so any number of calls may run at once.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorel/hardware/records.hpp"
#include "vorel/planner/table.hpp"

namespace vorel::json {
class Value;
}

namespace vorel::planner {

using hardware::HostFacts;

struct RecipeRef {
  std::string id;
  std::string label;
  std::string model;
  std::optional<std::string> plugin_id;
  RecipeBackend backend = RecipeBackend::Cpu;
  bool licence_notice = false;
  std::optional<bool> installed;  // absent: the installed packs were not looked at
  friend bool operator==(const RecipeRef&, const RecipeRef&) = default;
};

struct SkippedRecipe {
  std::string recipe_id;
  std::string reason;
  friend bool operator==(const SkippedRecipe&, const SkippedRecipe&) = default;
};

enum class JobPlanStatus : std::uint8_t { Runnable, RunnableDegraded, NotRunnable };

struct JobPlan {
  JobKind kind = JobKind::Song;
  JobPlanStatus status = JobPlanStatus::NotRunnable;
  std::optional<RecipeRef> recipe;  // the two runnable forms
  std::string downgrade;            // runnable-degraded
  std::string why;                  // runnable-degraded
  std::string reason;               // not-runnable
  std::vector<RecipeRef> opt_in;
  std::vector<SkippedRecipe> skipped;
};

struct Plan {
  std::vector<JobPlan> jobs;  // song, stems, sfx_loop, image, sprite_sheet, video_shot
  bool disk_checked = false;
  bool installed_checked = false;
};

enum class NeedGrade : std::uint8_t { Mismatch, Memory, Disk };  // lowest first

struct UnmetNeed {
  std::string text;
  NeedGrade grade = NeedGrade::Mismatch;
};

// The compiled-in table, checked, then every job kind judged.
std::expected<Plan, RequirementTableError> plan_job_requirements(const HostFacts& facts);
// The same with another table text.
std::expected<Plan, RequirementTableError> plan_with_table(std::string_view text,
                                                           const HostFacts& facts);
std::expected<RequirementTable, RequirementTableError> check_requirement_table(std::string_view text);
JobPlan evaluate_recipes(const JobRequirements& job, const HostFacts& facts);
// The first need the computer does not meet, or nothing when the recipe runs.
std::optional<UnmetNeed> describe_recipe_requirements(const Recipe& recipe, const HostFacts& facts);
// The caller sets `installed`.
RecipeRef recipe_ref(const Recipe& recipe);

// Display helpers for the sentences.
std::string format_memory_mb(std::uint64_t mib, bool ceiling);
std::string quantity_text(const Quantity& q);
std::string platform_label(std::string_view text);

json::Value plan_to_value(const Plan& plan);
json::Value job_plan_to_value(const JobPlan& job);
json::Value recipe_ref_to_value(const RecipeRef& ref);

}  // namespace vorel::planner
