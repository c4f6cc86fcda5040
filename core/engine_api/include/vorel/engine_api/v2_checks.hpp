#pragma once

// The structural checks the Core runs on engine-v2 values before it trusts
// them: descriptors (signed and live), polled job states and the outputs of
// a finished job, the recipe it posts, and the comparison of a live
// descriptor with the signed one. Each check collects every problem it finds
// as one text led by the dotted path of the checked place ("descriptor",
// "live", "job", "outputs", "recipe"), and only a value without problems is
// read into the typed record (a reading failure then is the one problem
// "<path>: <reader text>").
//
// Pure functions: no state, any thread.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorel/engine_api/v2_records.hpp"
#include "vorel/json/value.hpp"

namespace vorel::engine_api {

using Problems = std::vector<std::string>;

// Shared object checks.
void check_unknown_fields(const json::Object& o, std::span<const std::string_view> allowed,
                          std::string_view path, Problems& out);
void check_required_fields(const json::Object& o, std::span<const std::string_view> required,
                           std::string_view path, Problems& out);
void check_duplicate_ids(const std::vector<std::string>& ids, std::string_view path,
                         Problems& out);
bool has_duplicates(const std::vector<json::Value>& values);
// 1..n bytes, first an ASCII letter or digit, then letters, digits, "-", ".", "_".
bool is_bounded_identifier(const json::Value* v, std::size_t n);

// Descriptor under a root path ("descriptor" for the signed asset, "live").
std::expected<EngineDescriptorV2, Problems> validate_engine_descriptor(const json::Value& v,
                                                                       std::string_view root);
std::expected<EngineDescriptorV2, Problems> validate_signed_descriptor(const json::Value& v);

// A polled job state; `descriptor` limits the phases when given.
std::expected<EngineJobStateV2, Problems> validate_job_state_json(
    const json::Value& v, const EngineDescriptorV2* descriptor);
// The outputs of a finished job against the operation that ran.
std::expected<std::vector<EngineJobOutputV2>, Problems> validate_job_outputs_json(
    const json::Value* outputs, const EngineOperationV2& op);
// The problems of one output path (empty: acceptable).
std::vector<std::string> output_path_problems(std::string_view path);

// The recipe's shape (`check_recipe_value`), then the typed read.
std::expected<EngineRecipeV2, Problems> validate_recipe_json(const json::Value& v);
void validate_time_range_json(const json::Value& v, std::string_view path, Problems& out);
// The recipe against the operation the descriptor declares
// (`check_recipe_against_operation`); empty when it fits.
Problems check_recipe_operation(const EngineRecipeV2& r, const EngineDescriptorV2& d);

// Every way in which the live descriptor claims more than the signed one.
Problems check_live_descriptor(const EngineDescriptorV2& signed_d, const EngineDescriptorV2& live);
void push_broadening(std::string location, Problems& out);

}  // namespace vorel::engine_api
