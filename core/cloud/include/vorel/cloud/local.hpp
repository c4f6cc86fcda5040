#pragma once

// The local model endpoint: an OpenAI-compatible model server on this
// computer. Its settings live in "local-model.json" of the data folder
// (indented one space, atomic and synced); a document that does not parse,
// or whose version or a known member has the wrong form (`[]`, "port":
// "11434"), is set aside as "local-model.json.corrupt-<UTC stamp>" and the
// defaults held; one of a newer version is read as defaults and never
// rewritten (each save fails with "local-model.json is from a newer Vorel
// (version <n>); not rewritten"); any other read failure is answered as
// "could not read local-model.json: ..." and read again by the next
// operation. A change is saved from a copy and held only once saved. Every
// URL is checked to stay on this computer.
//
// Threading: one asynchronous settings lock, never held across a network
// exchange. Lifetime: one per Core, shared by its verbs and text assist.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vorel/cloud/assist_error.hpp"
#include "vorel/cloud/http.hpp"
#include "vorel/contract/text_assist.hpp"
#include "vorel/runtime/async_mutex.hpp"

namespace vorel::runtime {
class Runtime;
}
namespace vorel::storage {
class HttpTransport;
}

namespace vorel::cloud {

using contract::LocalHost;
using contract::LocalSettings;

// The held record of a loaded document value (members adopted one by one).
LocalSettings local_settings_from_value(const json::Value& value);
// Whether the known members of a version 1 document that are present have
// their JSON types ("models" an array of strings).
bool local_settings_members_fit(const json::Object& document);
// "http://127.0.0.1:11434" ("localhost" is sent as 127.0.0.1; port 80
// dropped), or "enter a port from 1 to 65535" / the address text.
std::expected<std::string, AssistError> local_base_url(LocalHost host, std::uint16_t port);
// The URL when its scheme is http(s), its host 127.0.0.1, localhost or
// [::1], and it has no user info; else "the local model address must be on
// this computer".
std::expected<std::string, AssistError> check_local_url(std::string_view url);
// The cleaned, distinct ids of an OpenAI-compatible list (at most 200).
std::vector<std::string> model_ids_from_list_answer(const json::Value& value);

class LocalSettingsStore {
 public:
  LocalSettingsStore(runtime::Runtime& rt, std::filesystem::path path)
      : rt_(rt), path_(std::move(path)) {}
  boost::asio::awaitable<std::expected<json::Value, AssistError>> load();
  boost::asio::awaitable<std::expected<void, AssistError>> save_object(json::Object object);
  boost::asio::awaitable<std::expected<void, AssistError>> save_record(LocalSettings settings);

 private:
  runtime::Runtime& rt_;
  std::filesystem::path path_;
};

class LocalModelService {
 public:
  LocalModelService(std::shared_ptr<LocalSettingsStore> store,
                    std::shared_ptr<storage::HttpTransport> transport, UnixClockFn clock = {},
                    CloudLimits limits = {});

  // Held access to the settings. `settings` is a copy; commit() saves it and
  // holds it only when the save succeeded.
  class Locked {
   public:
    LocalSettings settings;
    boost::asio::awaitable<std::expected<void, AssistError>> commit();

   private:
    friend class LocalModelService;
    LocalModelService* service_ = nullptr;
    runtime::AsyncMutex::Guard guard_;
  };
  // Waits for the lock and loads the settings when none are held.
  boost::asio::awaitable<std::expected<Locked, AssistError>> lock_local_settings();

  boost::asio::awaitable<std::expected<json::Value, AssistError>> snapshot();
  boost::asio::awaitable<std::expected<json::Value, AssistError>> configure(LocalHost host,
                                                                           std::uint16_t port);
  boost::asio::awaitable<std::expected<json::Value, AssistError>> set_enabled(bool enabled);
  // The connection test; records its outcome unless the address changed
  // meanwhile (then nothing is recorded).
  boost::asio::awaitable<std::expected<json::Value, AssistError>> test();

  const std::shared_ptr<storage::HttpTransport>& transport() const { return transport_; }
  const CloudLimits& limits() const { return limits_; }

 private:
  std::shared_ptr<LocalSettingsStore> store_;
  std::shared_ptr<storage::HttpTransport> transport_;
  UnixClockFn clock_;
  CloudLimits limits_;
  runtime::AsyncMutex lock_;
  std::optional<LocalSettings> held_;
};

}  // namespace vorel::cloud
