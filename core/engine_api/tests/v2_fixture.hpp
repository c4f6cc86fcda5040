/*
 * Supplies the small, valid descriptor that the tests copy and mutate, plus a shortcut to its one
 * operation.
 */
#pragma once

#include <string>

#include "vorel/json/json.hpp"

namespace vorel::engine_api::test {

// A descriptor of one music.generate operation with every claim present.
inline json::Value good_descriptor() {
  // Each call parses a new value, so callers may edit it freely. Tests rely on the control order
  // (integer, enum, boolean) and on the tight limits: a 101-byte prompt is one over.
  return *json::parse(R"({
    "protocolVersion": 2, "engineFamily": "standin",
    "models": [{"id": "m1", "revision": "r1"}],
    "profiles": [{"id": "fast", "label": "Fast", "modelId": "m1"},
                 {"id": "slow", "label": "Slow", "modelId": "m1"}],
    "phases": ["load", "render"],
    "operations": [{
      "id": "music.generate", "inputs": [],
      "prompt": {"required": true, "maxBytes": 100},
      "lyrics": {"dialect": "plain", "maxBytes": 50},
      "duration": {"minSec": 1, "maxSec": 60},
      "outputs": [{"role": "mix", "maxCount": 1}, {"role": "preview", "maxCount": 1}],
      "commonControls": ["bpm"],
      "advancedControls": [
        {"kind": "integer", "id": "n", "label": "N", "min": 0, "max": 1, "default": 0},
        {"kind": "enum", "id": "e", "label": "E", "values": ["x", "y"], "default": "x"},
        {"kind": "boolean", "id": "b", "label": "B", "default": true}],
      "profileIds": ["fast", "slow"],
      "adapters": null, "seed": "uint32", "cancellation": true}]
  })");
}

// Returns a reference into d, so edits change d itself; operations must be a non-empty array.
inline json::Value& op0(json::Value& d) { return d.find("operations")->as_array()[0]; }

}  // namespace vorel::engine_api::test
