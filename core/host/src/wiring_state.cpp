/*
 * Gives the verb code checked access to services that may not be there. Each lookup goes from the
 * outside in, first the library, then the holder of the service, then the service itself, and
 * stops with a ready error reply at the first gap. A service that is found comes back as a shared
 * pointer, so it stays alive while the caller uses it.
 */
#include "vorel/host/wiring_state.hpp"

#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "vorel/host/core_host.hpp"
#include "vorel/json/utf8.hpp"

namespace vorel::host {

namespace {
constexpr std::string_view kLibraryNotWired = "the library is not wired in this Core";

// A value that is not valid UTF-8 counts as unset, so the caller goes on to its next source.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !json::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}
}  // namespace

// A group with one part missing counts as no group; the host is tested first because the parts are
// read through it.
bool has_engine_group(const CoreHandles& core) {
  return core.host && core.host->queue && core.host->coordinator && core.host->sidecars;
}

// The pointer refers to the argument itself, so the caller's wiring must outlive its use.
std::expected<const LibraryWiring*, IpcReply> require_library(const LibraryWiring& library) {
  if (!library.library) return std::unexpected(reply_err_code(kLibraryNotWired, "not_ported"));
  return &library;
}

std::expected<std::shared_ptr<TrackStemWork>, IpcReply> require_stems(const LibraryWiring& library) {
  auto lib = require_library(library);
  if (!lib) return std::unexpected(std::move(lib.error()));
  auto stems = library.bridge ? library.bridge->stems.get() : nullptr;
  // With a bridge, the bridge says why the stems are missing; without one, only the fixed text is
  // left.
  if (!stems) return std::unexpected(reply_err(library.bridge ? library.bridge->stems_unavailable_text()
                                                                : "stems are not initialized"));
  return stems;
}

std::expected<std::shared_ptr<processors::ProcessorHost>, IpcReply> require_processor_host(
    const LibraryWiring& library) {
  auto lib = require_library(library);
  if (!lib) return std::unexpected(std::move(lib.error()));
  auto work = library.bridge ? library.bridge->processors.get() : nullptr;
  // The processors can be there before their host is, so both are tested.
  auto host = work ? work->processor_host() : nullptr;
  if (!host)
    return std::unexpected(reply_err(library.bridge ? library.bridge->processors_unavailable_text()
                                                    : "processor host is not initialized"));
  return host;
}

std::expected<std::shared_ptr<TrainingService>, IpcReply> require_training(
    const LibraryWiring& library) {
  auto lib = require_library(library);
  if (!lib) return std::unexpected(std::move(lib.error()));
  auto training = library.training ? library.training->get() : nullptr;
  if (!training) return std::unexpected(reply_err("training is not initialized"));
  return training;
}

std::expected<std::shared_ptr<CompatibilityProofService>, IpcReply> require_compatibility_proofs(
    const LibraryWiring& library) {
  auto lib = require_library(library);
  if (!lib) return std::unexpected(std::move(lib.error()));
  auto proofs = library.compatibility_proofs ? library.compatibility_proofs->get() : nullptr;
  if (!proofs) return std::unexpected(reply_err("compatibility proofs are not initialized"));
  return proofs;
}

// An error that is absent or not a string gives an empty text.
std::string refusal_text(const IpcReply& refusal) {
  const json::Value* e = refusal.find("error");
  return e && e->is_string() ? e->as_string() : std::string();
}

server::ShellSessionContext wiring_state_with_session(
    const std::shared_ptr<server::GestureLedger>& ledger,
    const std::vector<server::GestureKind>& kinds) {
  // The reset returns the generation that the new session carries, so it must come before the
  // session is built.
  std::uint64_t generation = ledger->reset(kinds);
  return server::ShellSessionContext{ledger, generation};
}

std::string host_display_name() {
  if (auto v = env_text("COMPUTERNAME")) return *v;
  if (auto v = env_text("HOSTNAME")) return *v;
  // The buffer is zeroed and gethostname gets one byte less than its size, so even a name that
  // fills it ends in a null byte.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0' && json::is_valid_utf8(name))
    return name;
  return "Vorel";
}

}  // namespace vorel::host
