/*
 * Builds verb handlers for the registry, with the argument readers and update answers that go
 * beside them. The folder-based handlers are plain lambdas, not coroutines: they do their file
 * work while being called and pass on a finished result. Failures travel as error results rather
 * than exceptions.
 */
#include "vorel/server/adapters.hpp"

#include "vorel/server/verb_args.hpp"
#include "vorel/storage/atomic.hpp"
#include "vorel/storage/diag_state.hpp"

namespace vorel::server {

json::Value pick_value(const json::Array& args, std::size_t index) {
  return arg_at(args, index);
}

// Only a JSON true counts: 1, "true" or null all give false.
bool pick_force_flag(const json::Array& args, std::size_t index) {
  const json::Value& v = arg_at(args, index);
  return v.is_bool() && v.as_bool();
}

std::string pick_text_or_empty(const json::Array& args, std::size_t index) {
  const json::Value& v = arg_at(args, index);
  return v.is_string() ? v.as_string() : std::string();
}

namespace {
boost::asio::awaitable<VerbResult> native_required() {
  co_return verb_err(std::string(kNativeRequiredMessage));
}

// Takes the result by value so that the coroutine frame owns it; the awaitable may run after the
// lambda's arguments are gone.
boost::asio::awaitable<VerbResult> ready(VerbResult r) {
  co_return r;
}
}  // namespace

VerbHandlerPtr diag_get_level_verb(std::filesystem::path folder) {
  return make_verb_handler([folder = std::move(folder)](CallContext, json::Array) {
    auto level = storage::read_diag_level_file(folder);
    return ready(verb_ok(std::string(storage::diag_level_name(level))));
  });
}

VerbHandlerPtr diag_set_level_verb(std::filesystem::path folder) {
  return make_verb_handler([folder = std::move(folder)](CallContext, json::Array args) {
    const json::Value& v = arg_at(args, 0);
    // An argument that is not a string writes nothing and still answers success with null; only an
    // unknown level name or a failed write is an error.
    if (v.is_string()) {
      auto level = storage::diag_level_from_name(v.as_string());
      if (!level) return ready(verb_err(std::move(level.error())));
      if (auto wrote = storage::write_diag_level_file(folder, *level); !wrote)
        return ready(verb_err(std::move(wrote.error())));
    }
    return ready(verb_ok(nullptr));
  });
}

VerbHandlerPtr feedback_last_diag_ref_verb(std::filesystem::path folder) {
  return make_verb_handler([folder = std::move(folder)](CallContext, json::Array) {
    auto ref = storage::read_last_diag_ref_file(folder);
    // With no reference to give, the answer is a successful null, not an error.
    return ready(verb_ok(ref ? json::Value(std::move(*ref)) : json::Value()));
  });
}

VerbHandlerPtr native_gesture_verb() {
  return make_verb_handler([](CallContext, json::Array) { return native_required(); });
}

VerbResult update_check_now_answer(std::string_view update_source, bool packaged) {
  // Tested before the packaging flag, so an empty source gets this message even when packaged is
  // true.
  if (update_source.empty()) {
    return verb_err("This source build does not update itself. Rebuild from source to update.");
  }
  if (!packaged) return verb_err("Updates are unavailable in this build");
  return verb_err(
      "update check is not ported: Core has no updater backend for a self-updating build");
}

VerbResult update_get_status_answer(std::string_view update_source, bool packaged) {
  // Fails only when both hold; an empty source with packaged true answers null.
  if (!update_source.empty() && packaged) {
    return verb_err(
        "update status is not ported: Core has no updater backend for a self-updating build");
  }
  return verb_ok(nullptr);
}

}  // namespace vorel::server
