#pragma once

// Where the Node runtime that launches Node-script sidecars lies. Only the
// copy shipped in the application's resource folder is used: no environment
// variable or search path is consulted.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vorel::host {

enum class NodeRuntimeSource { Env, Bundled, Path };

// "Env", "Bundled" or "Path", as the log writes the source.
std::string_view node_runtime_source_name(NodeRuntimeSource source);

struct NodeRuntime {
  std::filesystem::path path;
  NodeRuntimeSource source = NodeRuntimeSource::Bundled;
};

inline constexpr std::string_view kNoBundledNodeRuntime =
    "no bundled Node runtime; Node-script sidecars are refused";

// A found runtime, or the lookup's error text.
using NodeRuntimeLookup = std::variant<NodeRuntime, std::string>;

struct NodeRuntimeEnv {
  std::optional<std::filesystem::path> resource_dir;
  // True when the path names an existing regular file (links followed).
  std::function<bool(const std::filesystem::path&)> file_probe;
};

// The desktop's inputs: the resource folder and a probe that follows links
// and answers false for anything that is not a regular file.
NodeRuntimeEnv node_runtime_env(std::optional<std::filesystem::path> resource_dir);

// The candidate is the file "node" in the folder "node" of the resource folder.
NodeRuntimeLookup find_node_runtime(const NodeRuntimeEnv& env);

// The application's resource folder: the folder that holds the program file.
// Absent when the program's own path cannot be read.
std::optional<std::filesystem::path> application_resource_dir();

}  // namespace vorel::host
