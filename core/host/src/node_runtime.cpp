/*
 * Finds the Node program at `node/node` under the resource folder and answers with a text when
 * there is none. The file check is a function carried in the environment, so a caller can replace
 * it.
 */
#include "vorel/host/node_runtime.hpp"

#include <sys/stat.h>

#include <system_error>

namespace vorel::host {

std::string_view node_runtime_source_name(NodeRuntimeSource source) {
  switch (source) {
    case NodeRuntimeSource::Env:
      return "Env";
    case NodeRuntimeSource::Bundled:
      return "Bundled";
    case NodeRuntimeSource::Path:
      return "Path";
  }
  return "Bundled";
}

NodeRuntimeEnv node_runtime_env(std::optional<std::filesystem::path> resource_dir) {
  NodeRuntimeEnv env;
  env.resource_dir = std::move(resource_dir);
  env.file_probe = [](const std::filesystem::path& p) {
    struct stat st {};
    // `stat` follows links, so a link to a regular file passes; a folder does not.
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  };
  return env;
}

NodeRuntimeLookup find_node_runtime(const NodeRuntimeEnv& env) {
  if (env.resource_dir) {
    std::filesystem::path candidate = *env.resource_dir / "node" / "node";
    // An unset probe counts as not found.
    if (env.file_probe && env.file_probe(candidate)) {
      return NodeRuntime{std::move(candidate), NodeRuntimeSource::Bundled};
    }
  }
  return std::string(kNoBundledNodeRuntime);
}

std::optional<std::filesystem::path> application_resource_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  // A program at /opt/app/core gives /opt/app.
  return exe.parent_path();
}

}  // namespace vorel::host
