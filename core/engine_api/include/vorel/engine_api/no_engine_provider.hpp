#pragma once

// The provider of a profile without engines: every take is refused with
// the texts the engine registry gives then, requests and stored documents
// are accepted as they stand, and no engine is selected. Stateless and
// thread-safe.

#include <memory>

namespace vorel::engine_api {

class EngineProvider;

std::shared_ptr<EngineProvider> make_no_engine_provider();

}  // namespace vorel::engine_api
