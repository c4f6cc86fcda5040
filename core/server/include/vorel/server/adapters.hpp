#pragma once

// The common forms of verb adapters: a handler object holds shared references
// to long-lived services; a call takes new references, keeps what the body
// needs and returns the body's coroutine unstarted, owning all it uses.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "vorel/json/value.hpp"
#include "vorel/server/verb_registry.hpp"

namespace vorel::server {

// Body: (std::shared_ptr<State>, json::Array) -> awaitable<VerbResult>.
// The whole argument list goes to the body, which reads its own arguments.
template <class State, class Body>
VerbHandlerPtr args_verb(std::shared_ptr<State> state, Body body) {
  return make_verb_handler(
      [state = std::move(state), body = std::move(body)](CallContext, json::Array args) {
        return body(state, std::move(args));
      });
}

// Body: (std::shared_ptr<State>) -> awaitable<VerbResult>. Arguments are ignored.
template <class State, class Body>
VerbHandlerPtr no_args_verb(std::shared_ptr<State> state, Body body) {
  return make_verb_handler([state = std::move(state), body = std::move(body)](
                               CallContext, json::Array) { return body(state); });
}

// Picking helpers: each reads one position (past the end reads as null) and
// never fails; a wrong type becomes null, false or the empty text.
json::Value pick_value(const json::Array& args, std::size_t index);
// True only for the JSON value true (not the string "true", not 1).
bool pick_force_flag(const json::Array& args, std::size_t index);
// The text of a JSON string, else the empty text.
std::string pick_text_or_empty(const json::Array& args, std::size_t index);

// The shared adapter of the verbs that need a native action: it ignores the
// context and arguments and always fails.
inline constexpr std::string_view kNativeRequiredMessage =
    "native_required: this call needs the desktop shell";
VerbHandlerPtr native_gesture_verb();

// The answers of update:check-now (always a failure) and update:get-status,
// decided from the identity's update source and packaged flag.
VerbResult update_check_now_answer(std::string_view update_source, bool packaged);
VerbResult update_get_status_answer(std::string_view update_source, bool packaged);

// The diagnostics verbs in their folder form (a Core without a diagnostics
// service): the files "diag-level" and "diag-last-ref" in `folder`. Their
// call-time work (a small file read or write) runs before the coroutine exists.
// diag:getLevel answers "off", "errors" or "verbose".
VerbHandlerPtr diag_get_level_verb(std::filesystem::path folder);
// diag:setLevel: a string argument "off", "errors" or "verbose" (exactly)
// sets that level and answers null; any other text is refused, and a failed
// write answered as failed, both changing nothing; a non-string argument
// changes nothing and answers null.
VerbHandlerPtr diag_set_level_verb(std::filesystem::path folder);
// feedback:last-diag-ref: the stored reference, or null.
VerbHandlerPtr feedback_last_diag_ref_verb(std::filesystem::path folder);

// A cell set once with a service that starts after registration (the
// training service); each call takes a new reference, or null while unset.
template <class T>
class SetOnceCell {
 public:
  bool set(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    if (value_) return false;
    value_ = std::move(value);
    return true;
  }
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<T> value_;
};

}  // namespace vorel::server
