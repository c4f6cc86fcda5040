#pragma once

// The curated adapter offers: two reviewed JSON texts carried in the
// program (community lane, experimental lane), checked entry by entry and
// read once per run; the page sees each offer without its download part.
//
// Threading: embedded_curated_offers fills a once-only cell on its first
// call (concurrent first callers wait); afterwards the list is immutable
// and shared without locks.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "vorel/adapters/error.hpp"
#include "vorel/contract/adapter_records.hpp"

namespace vorel::adapters {

// The community text first, then the experimental one; the first failure
// ends it. Files must be served from "https://" + `allowed_host` + "/".
std::expected<std::vector<contract::DownloadableOffer>, AdapterError> parse_curated_offers(
    std::string_view community, std::string_view experimental, std::string_view allowed_host);
// The program's own list (parsed on first use), or its kept failure.
std::expected<const std::vector<contract::DownloadableOffer>*, AdapterError> embedded_curated_offers();
std::vector<contract::AdapterOffer> curated_offer_views(const std::vector<contract::DownloadableOffer>& offers);
// The first offer with this id that is installable and has files.
std::expected<const contract::DownloadableOffer*, AdapterError> find_installable_offer(
    const std::vector<contract::DownloadableOffer>& offers, std::string_view id);

// The official trainings storage address built into the program ("" here).
std::string_view official_trainings_storage();

}  // namespace vorel::adapters
