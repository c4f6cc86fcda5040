#pragma once

// Name reservation with the community trainings service: the `reserve.php`
// request, the check of its answer, and the claim it leaves in the job
// service's claim table for `training:start`.
//
// Threading: the pure functions are plain; the reservation is one task on
// the runtime (the identity is read by the caller). The claim table's lock
// is taken only inside `put_name_claim`.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vorel/json/value.hpp"
#include "vorel/training/service.hpp"
#include "vorel/training/trainings_client.hpp"

namespace vorel::training {

inline constexpr std::string_view kInvalidReservationText =
    "the trainings service returned an invalid reservation";
inline constexpr std::string_view kCategoriesInvalidText = "training categories is invalid";

// Who reserves: the install id (empty when it cannot be read or made) and
// the application's version text.
struct ReservationIdentity {
  std::string install_id;
  std::string app_version;
};

// POST reserve.php with {name, categories, installId, appVersion, schemaVersion: 1}.
TrainingsCall community_reserve_call(std::string_view name, const std::vector<std::string>& categories,
                                     const ReservationIdentity& identity);

struct CommunityReservation {
  json::Value answer;  // the verb's {available, visibility, trainingId?, version?, message?}
  std::string training_id;  // set when reserved
  TrainingNameClaim claim;  // the claim to keep when reserved
};

// The service's answer judged: reserved (ok true with a valid id, a token of
// 48 UTF-16 units and a whole version from 0 to 2^53 - 1), refused (409),
// or the error text.
std::expected<CommunityReservation, std::string> read_community_reservation(const TrainingsAnswer& answer);

// `training:reserveName` in community mode: categories from args[1] (an
// array of texts), the name rule, the request, and the claim kept on success.
boost::asio::awaitable<std::expected<json::Value, std::string>> reserve_community_training_name(
    TrainingJobService& jobs, TrainingsRequester requester, ReservationIdentity identity, json::Array args);

}  // namespace vorel::training
