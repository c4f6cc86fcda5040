#pragma once

// The shell's gesture flow: the channel check, the Core's begin, the one-use
// ticket, the check of the grant's `spec`, the native action and the Core's completion. The
// Core and the native side are interfaces, so the flow itself has no GTK in
// it. run_gesture blocks its thread for the whole gesture: call it from a
// blocking-pool thread, never from the UI thread or a runtime worker.

#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "vorel/json/value.hpp"
#include "vorel/shell/gesture.hpp"

namespace vorel::shell {

// A grant, or the reply object that refuses the gesture.
using BeginResult = std::variant<GestureGrant, json::Value>;

class CoreGestures {
 public:
  virtual ~CoreGestures() = default;
  virtual BeginResult begin(std::string_view channel, json::Array args) = 0;
  virtual json::Value complete(const std::string& ticket, const Report& report) = 0;
};

// No running Core: every begin and complete answers "native_required".
class MissingCoreGestures final : public CoreGestures {
 public:
  BeginResult begin(std::string_view channel, json::Array args) override;
  json::Value complete(const std::string& ticket, const Report& report) override;
};

// Performs one checked native action; never throws, always a report.
class OsRunner {
 public:
  virtual ~OsRunner() = default;
  virtual Report run(const OsGesture& gesture) = 0;
};

struct ShellGestures {
  std::shared_ptr<CoreGestures> core;
  UsedTickets used;
};

struct GestureResult {
  json::Value reply;
  bool relaunch = false;  // a relaunch the Core approved
};

// The kinds this shell offers the Core, in order (not quit-install).
std::vector<Kind> offered_gesture_kinds();

// The Core's begin answer read as the shell reads it: a grant object
// ({gestureId, kind, spec}) with a well-formed ticket and a known kind, or
// any other value as the reply it is.
BeginResult read_begin_answer(std::string_view channel, json::Value answer);

GestureResult run_gesture(ShellGestures& gestures, OsRunner& runner, std::string_view channel,
                          json::Array args);

}  // namespace vorel::shell
