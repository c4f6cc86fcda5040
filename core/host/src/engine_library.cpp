/*
 * Passes generation results and prompts on to the library service and turns its failures into
 * plain error text. A finished take and its generation record go in through separate calls, tied
 * together by the track id. Both record functions bring their evidence to the form
 * parse_ordered_json gives before storing it. Parameters are held by value because an awaitable's
 * body does not start until it is awaited.
 */
#include "vorel/host/engine_library.hpp"

#include "vorel/json/ordered_json.hpp"
#include "vorel/library/import.hpp"
#include "vorel/library/prompts.hpp"
#include "vorel/library/provenance.hpp"

namespace vorel::host {

namespace asio = boost::asio;

asio::awaitable<std::expected<std::string, std::string>> import_generated_track(
    std::shared_ptr<library::LibraryService> service, GeneratedTake take) {
  // The take is consumed field by field: audio, request and the id texts are moved out, facts is
  // copied.
  library::GeneratedTrack track;
  track.audio = std::move(take.audio);
  track.request = std::move(take.request);
  track.facts = take.facts;
  track.engine_plugin_id = std::move(take.engine_plugin_id);
  track.engine_plugin_version = std::move(take.engine_plugin_version);
  track.generation_job_id = std::move(take.generation_job_id);
  auto imported = co_await library::import_generated_track(std::move(service), std::move(track));
  if (!imported) co_return std::unexpected(imported.error().text());
  co_return std::move(*imported);
}

asio::awaitable<std::expected<void, std::string>> record_generation(
    std::shared_ptr<library::LibraryService> service, std::string track_id,
    contract::GenerationRecord evidence) {
  // The record enters the library as its ordered value, keys in the order
  // the record's writer gives them.
  auto value = json::parse_ordered_json(contract::write_generation_record(evidence));
  if (!value) co_return std::unexpected(value.error().text());
  co_return co_await library::record_generation_provenance(std::move(service), std::move(*value),
                                                           std::move(track_id));
}

asio::awaitable<std::expected<void, std::string>> record_generation_json(
    std::shared_ptr<library::LibraryService> service, std::string track_id,
    json::Value evidence) {
  // A round trip through text gives the same kind of ordered value record_generation stores. If
  // the text does not parse, the function returns before the library is called.
  auto value = json::parse_ordered_json(json::ordered_json_to_text(evidence, false, 0));
  if (!value) co_return std::unexpected(value.error().text());
  co_return co_await library::record_generation_provenance(std::move(service), std::move(*value),
                                                           std::move(track_id));
}

asio::awaitable<std::expected<void, std::string>> remember_prompt(
    std::shared_ptr<library::LibraryService> service, std::string prompt) {
  auto remembered = co_await library::remember_prompt(std::move(service), std::move(prompt));
  if (!remembered) co_return std::unexpected(remembered.error().text());
  // The library's own result is dropped, so the caller learns just that the prompt was stored.
  co_return std::expected<void, std::string>();
}

}  // namespace vorel::host
