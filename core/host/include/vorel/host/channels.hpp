#pragma once

// The Core's verb registration: every verb group in one fixed order, each
// step run only when its condition holds, the pass stopping at the first
// refusal of the registry (whose text the start-up fails with). Verbs
// registered before a refusal stay; nothing after it is registered.
//
// Runs once on the start-up thread, after the wiring is assembled and
// before the server accepts requests.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vorel::host {

class VerbRegistrar;
struct CoreHandles;

enum class ChannelCondition {
  Always,       // the step runs in every Core
  Library,      // only with the library side
  EngineGroup,  // only with the generation queue, coordinator and sidecar host
};

struct ChannelStep {
  int step;                // the place in the order, 1 to 15
  std::string_view group;  // "boot", "queue", "renderer preferences", ...
  ChannelCondition condition;
  // Registers the group's verbs; a step may register fewer when a part of
  // it depends on something absent (the engine verbs without a registry).
  std::expected<void, std::string> (*run)(VerbRegistrar&, const CoreHandles&);
};

// The fixed order.
const std::vector<ChannelStep>& channel_steps();

// Walks channel_steps(); the first refusal's text is returned unchanged.
std::expected<void, std::string> register_all_channels(VerbRegistrar& verbs, const CoreHandles& core);

}  // namespace vorel::host
