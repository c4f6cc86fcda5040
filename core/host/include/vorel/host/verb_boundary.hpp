#pragma once

// The task boundary of the verbs the host registers: a handler that throws
// is reported to crash capture ("uncaught panic", once per process, with a
// redacted payload) and answered as a handler that did not complete; the
// Core goes on serving.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "vorel/server/verb_registry.hpp"

namespace vorel::host {

server::VerbHandlerPtr with_crash_boundary(server::VerbHandlerPtr handler);

// Registers every handler behind the crash boundary.
class VerbRegistrar {
 public:
  explicit VerbRegistrar(server::VerbRegistry& registry) : registry_(registry) {}
  // Also appends every accepted name to `*accepted`, in registration order.
  VerbRegistrar(server::VerbRegistry& registry, std::vector<std::string>* accepted)
      : registry_(registry), accepted_(accepted) {}
  // A refusal gives the registry's text ("channel name is invalid", ...).
  std::expected<void, std::string> add(std::string_view name, server::VerbHandlerPtr handler);
  template <class F>
  requires(!std::is_convertible_v<F, server::VerbHandlerPtr>) std::expected<void, std::string> add(
      std::string_view name, F f) {
    return add(name, server::make_verb_handler(std::move(f)));
  }

 private:
  server::VerbRegistry& registry_;
  std::vector<std::string>* accepted_ = nullptr;
};

}  // namespace vorel::host
