/*
 * Works out the version of a Node runtime as text without the leading `v`. A bundled runtime is
 * first looked up in the STAMP file beside it, which starts no process; if that gives nothing, or
 * the runtime came from elsewhere, the program itself is run. Both texts go through
 * `parse_v_version`, so one format rule covers them.
 */
#include "vorel/host/node_version.hpp"

#include "vorel/host/child_process.hpp"
#include "vorel/host/text.hpp"
#include "vorel/json/utf8.hpp"
#include "vorel/storage/store_file.hpp"

namespace vorel::host {

std::optional<std::string> parse_v_version(std::string_view text) {
  std::string_view t = json::trim_unicode_white_space(text);
  // 65 bytes are the `v` and at most 64 more.
  if (t.empty() || t.front() != 'v' || t.size() > 65) return std::nullopt;
  for (char c : t.substr(1)) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x21 || u > 0x7e) return std::nullopt;
  }
  std::string_view rest = t.substr(1);
  // Only the part before the first `-` or `+` must be numeric: `v22.0.0-rc.1` checks `22.0.0` but
  // returns `22.0.0-rc.1`.
  std::string_view core = rest.substr(0, rest.find_first_of("-+"));
  int groups = 0;
  std::size_t run = 0;
  for (char c : core) {
    if (c == '.') {
      if (run == 0) return std::nullopt;
      ++groups;
      run = 0;
    } else if (c >= '0' && c <= '9') {
      ++run;
    } else {
      return std::nullopt;
    }
  }
  // Two dots and a digit after the last: `v20.11.1` passes, while `v20.11` and `v20.11.` are
  // refused.
  if (run == 0 || groups != 2) return std::nullopt;
  return std::string(rest);
}

std::optional<std::string> read_build_stamp(const std::filesystem::path& runtime) {
  if (!runtime.has_parent_path()) return std::nullopt;
  // A version word: anything larger is not a stamp.
  auto read = storage::read_store_file_or_none(runtime.parent_path() / "STAMP", 64 * 1024);
  if (!read || !json::is_valid_utf8(*read)) return std::nullopt;
  const std::string& text = *read;
  std::string_view word = first_unicode_word(text);
  if (word.empty()) return std::nullopt;
  return parse_v_version(word);
}

std::optional<std::string> probe_node_version(const std::filesystem::path& runtime,
                                              std::chrono::milliseconds time_limit) {
  ChildSpec spec;
  spec.program = runtime.string();
  spec.args = {"--version"};
  ChildLimits limits;
  limits.time_limit = time_limit;
  limits.max_bytes = 64 * 1024;
  ChildOutcome outcome = run_child(spec, limits);
  if (!outcome.started || outcome.timed_out || outcome.killed) return std::nullopt;
  if (outcome.exit_code != 0) return std::nullopt;
  if (!json::is_valid_utf8(outcome.out.bytes)) return std::nullopt;
  return parse_v_version(outcome.out.bytes);
}

std::optional<std::string> node_runtime_version(const NodeRuntime& runtime) {
  if (runtime.source == NodeRuntimeSource::Bundled) {
    if (auto v = read_build_stamp(runtime.path)) return v;
  }
  return probe_node_version(runtime.path);
}

}  // namespace vorel::host
