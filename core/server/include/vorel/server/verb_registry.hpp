#pragma once

// The table of named verbs. Handlers are shared, immutable objects whose call
// only prepares a coroutine; the dispatcher (dispatch.hpp) runs it as a task of
// its own, never under the registry's lock.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "vorel/json/value.hpp"
#include "vorel/server/error.hpp"

namespace vorel::server {

// What a handler receives beside its arguments, built afresh for every call.
struct CallContext {
  std::string channel;                // the verb name as the caller gave it
  std::optional<std::string> origin;  // the request's Origin (visible ASCII) on the loopback route
  std::optional<std::string> device;  // the paired device, for calls forwarded from the LAN server
  std::optional<std::string> extra;   // carried to every handler; no entry point fills it
};

// Success with a JSON value, or failure with an English message.
using VerbResult = std::expected<json::Value, std::string>;

inline VerbResult verb_ok(json::Value v = nullptr) {
  return VerbResult(std::move(v));
}
inline VerbResult verb_err(std::string message) {
  return VerbResult(std::unexpect, std::move(message));
}

class VerbHandler {
 public:
  virtual ~VerbHandler() = default;
  // Called from any runtime thread, concurrently. The returned coroutine must
  // own everything it uses (it outlives the call and may move between threads).
  virtual boost::asio::awaitable<VerbResult> call(CallContext ctx, json::Array args) const = 0;
};

using VerbHandlerPtr = std::shared_ptr<const VerbHandler>;

namespace detail {
template <class F>
class FnVerbHandler final : public VerbHandler {
 public:
  explicit FnVerbHandler(F f) : f_(std::move(f)) {}
  boost::asio::awaitable<VerbResult> call(CallContext ctx, json::Array args) const override {
    return f_(std::move(ctx), std::move(args));
  }

 private:
  F f_;
};
}  // namespace detail

// Wraps a callable `(CallContext, json::Array) -> awaitable<VerbResult>` (const-callable,
// thread-safe) as a shared handler object.
template <class F>
VerbHandlerPtr make_verb_handler(F f) {
  return std::make_shared<const detail::FnVerbHandler<std::decay_t<F>>>(std::move(f));
}

// 1 to 128 bytes of ASCII letters, digits, "-", ".", ":" and "_".
bool is_valid_verb_name(std::string_view name);

class VerbRegistry {
 public:
  VerbRegistry() = default;
  VerbRegistry(const VerbRegistry&) = delete;
  VerbRegistry& operator=(const VerbRegistry&) = delete;

  // Refuses an invalid name (before taking the lock) or a name already held;
  // a refused handler is released and the earlier one stays.
  std::expected<void, VerbRegistryError> register_verb(std::string_view name,
                                                       VerbHandlerPtr handler);
  template <class F>
  requires(!std::is_convertible_v<F, VerbHandlerPtr>)
      std::expected<void, VerbRegistryError> register_verb(std::string_view name, F f) {
    return register_verb(name, make_verb_handler(std::move(f)));
  }

  // A new reference to the handler registered under exactly `name`, or null.
  VerbHandlerPtr get(std::string_view name) const;

  // True when a handler was removed. Calls already running keep their reference.
  bool unregister(std::string_view name);

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, VerbHandlerPtr, Hash, std::equal_to<>> verbs_;
};

inline std::shared_ptr<VerbRegistry> verb_registry_new() {
  return std::make_shared<VerbRegistry>();
}

}  // namespace vorel::server
