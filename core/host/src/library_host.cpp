/*
 * Forwards the library service's questions about tracks to the processor and stem parts, which are
 * looked up through the `processors` and `stems` cells on each call. While a cell yields null, the
 * call does nothing or answers with an empty value instead of an error. `open_track_library` hands
 * one bridge to the service and returns the same bridge in the wiring, so both sides share those
 * cells.
 */
#include "vorel/host/library_host.hpp"

#include <cerrno>

namespace vorel::host {

boost::asio::awaitable<std::expected<void, storage::IoError>> DesktopLibraryHost::move_to_trash(
    std::filesystem::path) {
  co_return std::unexpected(storage::IoError{
      std::make_error_code(std::errc::operation_not_supported), "Core has no OS trash"});
}

std::expected<media::WavFacts, std::string> DesktopLibraryHost::read_wav_facts(int fd) {
  return media::parse_wav_facts_fd(fd);
}

boost::asio::awaitable<void> DesktopLibraryHost::forget_track_jobs(std::string track_id) {
  if (auto p = processors.get()) co_await p->forget_track_jobs(track_id);
  // Starts only once the processor part has finished. `s` is a shared pointer held across the
  // await, so the stem part cannot be destroyed midway.
  if (auto s = stems.get()) co_await s->forget_track_jobs(track_id);
}

void DesktopLibraryHost::analyze_new_track(std::string track_id) {
  if (auto p = processors.get()) p->analyze_new_track(std::move(track_id));
}

std::optional<json::Value> DesktopLibraryHost::detected_facts_for_track(const std::string& track_id) {
  if (auto p = processors.get()) return p->detected_facts(track_id);
  return std::nullopt;
}

std::map<std::string, json::Value> DesktopLibraryHost::detected_facts_by_track() {
  if (auto p = processors.get()) return p->detected_facts_for_all();
  return {};
}

json::Array DesktopLibraryHost::processor_results(const std::string& track_id) {
  if (auto p = processors.get()) return p->processor_results(track_id);
  return {};
}

json::Array DesktopLibraryHost::processor_jobs(const std::string& track_id) {
  if (auto p = processors.get()) return p->processor_jobs(track_id);
  return {};
}

LibraryWiring open_track_library(runtime::Runtime& rt, const std::filesystem::path& data_dir) {
  auto bridge = std::make_shared<DesktopLibraryHost>();
  auto service = library::new_library_service(rt, library::tracks_root_from_env(data_dir), bridge);
  return LibraryWiring{std::move(service), std::move(bridge)};
}

}  // namespace vorel::host
