#pragma once

// The adapter and styles verbs of the Core: `adapters:list`,
// `adapters:offers`, `adapters:remove` and `adapters:install-offer` (with
// the plugin verbs), `styles:index` and `styles:download`, and
// `styles:remove` (with `training:packState`). Every call opens the adapter
// library afresh from the Core's data folder settings; every change of one
// adapters root goes through that root's one lock.
//
// Threading: handlers run on the runtime; file work on the blocking pool.
// Lifetime: the handlers hold shared references to what they use.

#include <expected>
#include <memory>
#include <string>

namespace vorel::runtime {
class Runtime;
}

namespace vorel::host {

class VerbRegistrar;
struct CoreHandles;
class AdapterLibraryGestures;

// The adapter library behind the reveal and import-from-dialog gestures.
std::shared_ptr<AdapterLibraryGestures> make_adapter_library_gestures(runtime::Runtime& rt);

// adapters:list, adapters:offers, adapters:remove, adapters:install-offer;
// also removes what a killed Core left in the adapters root and the data folder.
std::expected<void, std::string> register_adapter_verbs(VerbRegistrar& verbs, const CoreHandles& core);
// styles:index and styles:download.
std::expected<void, std::string> register_style_channels(VerbRegistrar& verbs, const CoreHandles& core);
// styles:remove.
std::expected<void, std::string> register_style_remove(VerbRegistrar& verbs, const CoreHandles& core);

}  // namespace vorel::host
