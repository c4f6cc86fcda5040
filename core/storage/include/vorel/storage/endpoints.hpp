#pragma once

// Where the maker's services are reached in this build. An official build
// (VOREL_OFFICIAL_BUILD exactly "true") ignores every override variable;
// otherwise a set, non-empty override is used unchanged. Every question
// reads the environment afresh; pure reads, any thread.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vorel::storage {

// The official site's https origin: the build setting VOREL_OFFICIAL_SITE
// (CMake cache), under the reserved ".invalid" domain unless set.
std::string official_site();
// The official API root: the official site + "/api".
std::string official_api_root();

struct EndpointSettings {
  // Reads one variable; absent for unset or non-UTF-8 values.
  std::function<std::optional<std::string>(std::string_view)> env;
  std::optional<bool> official;  // fixed in advance; absent: the environment decides
};

EndpointSettings endpoint_settings_from_env();
bool is_official_build(const EndpointSettings& s);
std::optional<std::string> env_override(const EndpointSettings& s, std::string_view name);
// VOREL_CATALOG_BASE unchanged, else the API root + "/v2" (or "/v1").
std::string catalog_base_url(const EndpointSettings& s, bool v2);
bool is_unofficial_build(const EndpointSettings& s);

// The maker's services without an address in unofficial builds unless an
// override gives one.
enum class MakerService { Trainings, Diagnostics, ProcessorLab };
std::string_view maker_service_variable(MakerService service);
// The path under the official API root ("/v1/diag.php" for diagnostics).
std::string_view maker_service_path(MakerService service);

// The service has no address in this build; text() is the service's message.
struct ServiceUnavailable {
  MakerService service;
  std::string text() const;
};

// The override, unchanged, else the official API root + the service's path
// in an official build, else nothing.
std::optional<std::string> service_endpoint(const EndpointSettings& s, MakerService service);
std::expected<std::string, ServiceUnavailable> service_endpoint_opt(const EndpointSettings& s,
                                                                    MakerService service);

}  // namespace vorel::storage
