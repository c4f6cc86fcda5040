// The program as built, plus test-only hooks and verbs: the test CA of the
// loopback nginx (VOREL_TEST_CA_FILE), the test index key
// (VOREL_TEST_CATALOG_KEY_FILE), curated offer texts with their download host
// (VOREL_TEST_CURATED_COMMUNITY_FILE, VOREL_TEST_CURATED_EXPERIMENTAL_FILE,
// VOREL_TEST_CURATED_HOST), the trainings storage address
// (VOREL_TEST_TRAININGS_STORAGE); and the verbs test:adapters-import (the
// import behind the import gesture) and test:adapters-install-trained (the
// training side's install). None of this is in the release program.

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "adapters_test_hooks.hpp"
#include "vorel/adapters/import.hpp"
#include "vorel/adapters/library.hpp"
#include "vorel/host/app.hpp"
#include "vorel/host/core_start.hpp"
#include "vorel/host/verb_boundary.hpp"
#include "vorel/json/codec.hpp"
#include "vorel/storage/data_dir.hpp"
#include "vorel/storage/http_test_hooks.hpp"
#include "vorel_trust_test_key.hpp"

namespace {

namespace asio = boost::asio;
using vorel::json::Array;
using vorel::json::Value;
using vorel::server::CallContext;
using vorel::server::VerbResult;

// The variable holds a path, and the result is that file's bytes. An unset variable, an empty one
// and a file that cannot be opened all give an empty string, which main takes as "leave this hook
// off".
std::string read_env_file(const char* name) {
  const char* path = std::getenv(name);
  if (!path || !*path) return {};
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Unset and empty read the same, and no string is ever built from a null pointer.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A missing trailing argument becomes a default Value instead of a read past the end, so the verbs
// can test an argument's type without first checking the count.
Value arg(const Array& a, std::size_t i) { return i < a.size() ? a[i] : Value(); }

// Takes [source path, details, acknowledged]. The config and arguments are held by value because
// the coroutine can outlive the call that created it; rt is a plain pointer, so the runtime must
// outlive the import.
asio::awaitable<VerbResult> import_verb(vorel::runtime::Runtime* rt, vorel::storage::DataDirConfig config,
                                        Array args) {
  auto opened = vorel::adapters::open_adapter_library(config);
  if (!opened) co_return vorel::server::verb_err(opened.error());
  Value d = arg(args, 1);
  // Null details are replaced by an object with an empty displayName, so a test may leave them out
  // and still pass through the same reader.
  if (d.is_null()) d = Value(vorel::json::Object{{"displayName", Value("")}});
  auto details = vorel::contract::read_adapter_import_details(d);
  if (!details) co_return vorel::server::verb_err(details.error());
  const Value ack = arg(args, 2);
  const Value source = arg(args, 0);
  std::filesystem::path path = source.is_string() ? source.as_string() : std::string();
  // Only a JSON true counts as acknowledgement; a number, a string or a missing argument means no.
  const bool acknowledged = ack.is_bool() && ack.as_bool();
  const std::int64_t now = vorel::adapters::new_system_clock()();
  auto op = vorel::adapters::import_with_acknowledgement(*rt, std::move(opened->first), std::move(path),
                                                         std::move(*details), acknowledged, now);
  auto r = co_await std::move(op);
  if (!r) co_return vorel::server::verb_err(r.error().text());
  co_return vorel::server::verb_ok(vorel::contract::imported_adapter_record_to_value(*r));
}

// Takes [source path, details, at]. Unlike import_verb it resolves the data folder and adapters
// root itself instead of opening the library, has no default for null details, and answers success
// without a value.
asio::awaitable<VerbResult> trained_verb(vorel::runtime::Runtime* rt, vorel::storage::DataDirConfig config,
                                         Array args) {
  auto data_dir = vorel::storage::resolve_data_dir(config);
  if (!data_dir) co_return vorel::server::verb_err(data_dir.error().text());
  auto details = vorel::contract::read_adapter_import_details(arg(args, 1));
  if (!details) co_return vorel::server::verb_err(details.error());
  const Value ack = arg(args, 2);
  // Despite its name, ack is a number here. Both integer kinds are accepted, so 5 gives 5 and -5
  // gives -5, while a string or a missing argument gives 0.
  const std::int64_t at = ack.kind() == vorel::json::Kind::U64 ? static_cast<std::int64_t>(ack.as_u64())
                          : ack.kind() == vorel::json::Kind::I64 ? ack.as_i64()
                                                                 : 0;
  const Value source = arg(args, 0);
  std::filesystem::path path = source.is_string() ? source.as_string() : std::string();
  std::filesystem::path root = vorel::adapters::resolve_adapters_root(*data_dir);
  auto op = vorel::adapters::install_trained_adapter(*rt, std::move(root), std::move(path), std::move(*details), at);
  auto r = co_await std::move(op);
  if (!r) co_return vorel::server::verb_err(r.error());
  co_return vorel::server::verb_ok();
}

}  // namespace

// The hooks are set before process_main because that call runs the program, and its result is the
// exit code.
int main(int argc, char** argv) {
  if (auto ca = read_env_file("VOREL_TEST_CA_FILE"); !ca.empty())
    vorel::storage::testing::add_test_root_certificates(ca);
  if (auto key = read_env_file("VOREL_TEST_CATALOG_KEY_FILE"); !key.empty())
    vorel::trust::testing::set_test_catalog_public_key(key);
  // The host variable switches this hook on: without it the two text files are not even read. With
  // it, a text whose variable is unset is passed as an empty string.
  if (!env("VOREL_TEST_CURATED_HOST").empty())
    vorel::adapters::testing::set_test_curated_offers(read_env_file("VOREL_TEST_CURATED_COMMUNITY_FILE"),
                                                      read_env_file("VOREL_TEST_CURATED_EXPERIMENTAL_FILE"),
                                                      env("VOREL_TEST_CURATED_HOST"));
  if (!env("VOREL_TEST_TRAININGS_STORAGE").empty())
    vorel::adapters::testing::set_test_trainings_storage(env("VOREL_TEST_TRAININGS_STORAGE"));
  vorel::host::AppOptions options;
  options.core_hooks.extra_verbs = [](vorel::host::VerbRegistrar& verbs,
                                      const vorel::host::Wiring& wiring) -> std::expected<void, std::string> {
    // Copies are captured because the handlers run after this callback has returned, when the
    // wiring reference may no longer be valid.
    auto rt = wiring.rt;
    auto config = wiring.data_dir;
    // A refused registration ends the callback at once with its error, so the second verb is not
    // tried.
    if (auto r = verbs.add("test:adapters-import",
                           [rt, config](CallContext, Array args) { return import_verb(rt, config, std::move(args)); });
        !r)
      return r;
    // The lambda only forwards to trained_verb, whose coroutine keeps its own copies of the
    // parameters, so a running call does not depend on the lambda's captures.
    return verbs.add("test:adapters-install-trained",
                     [rt, config](CallContext, Array args) { return trained_verb(rt, config, std::move(args)); });
  };
  return vorel::host::process_main(argc, argv, options);
}
