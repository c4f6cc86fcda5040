/*
 * Reserves a community training name with the trainings service. The request is built here, sent
 * through the injected requester, and the reply is turned into the same kind of answer that a
 * private reservation gives. A successful reservation also carries a name claim, which is stored
 * in the job service under the training id, because a later start looks the claim up by that id. A
 * name that is refused is a normal answer with available set to false, while a failed request or
 * an unusable reply is an error.
 */
#include "vorel/training/reservation.hpp"

#include <cmath>

#include "vorel/json/ecma.hpp"
#include "vorel/json/json.hpp"
#include "vorel/training/job_store.hpp"

namespace vorel::training {
namespace {

using contract::AdapterVisibility;

// A key whose value is null counts as absent.
const json::Value* present(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

// One element that is not a string rejects the whole list instead of being dropped. An empty array
// passes and gives an empty list.
std::optional<std::vector<std::string>> string_list(const json::Value& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const json::Value& e : v.as_array()) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.as_string());
  }
  return out;
}

}  // namespace

TrainingsCall community_reserve_call(std::string_view name, const std::vector<std::string>& categories,
                                     const ReservationIdentity& identity) {
  json::Array list;
  for (const std::string& c : categories) list.push_back(json::Value(c));
  json::Object body;
  body.push_back("name", json::Value(name));
  body.push_back("categories", json::Value(std::move(list)));
  body.push_back("installId", json::Value(identity.install_id));
  body.push_back("appVersion", json::Value(identity.app_version));
  body.push_back("schemaVersion", json::Value(1));
  TrainingsCall call;
  call.method = "POST";
  call.path = "reserve.php";
  call.headers.emplace_back("Content-Type", "application/json");
  call.body = json::to_compact_string(json::Value(std::move(body)));
  return call;
}

std::expected<CommunityReservation, std::string> read_community_reservation(const TrainingsAnswer& answer) {
  const json::Object& body = answer.body;
  const json::Value* ok = present(body, "ok");
  // Only a real boolean true counts as success: a missing ok, a null or a number such as 1 all
  // lead into the refusal branch.
  if (ok == nullptr || !ok->is_bool() || !ok->as_bool()) {
    const json::Value* error = present(body, "error");
    std::string message = error != nullptr
                              ? json::js_string_of_value(*error)
                              : "reservation failed (HTTP " + std::to_string(answer.status) + ")";
    // Status 409 is the one refusal that becomes a normal answer, with an empty training_id and no
    // claim. With any other status the same message is returned as an error.
    if (answer.status != 409) return std::unexpected(std::move(message));
    return CommunityReservation{
        training_reserve_answer(false, AdapterVisibility::Community, {}, {}, message), {}, {}};
  }
  const json::Value* id_value = present(body, "trainingId");
  const json::Value* version_value = present(body, "version");
  const json::Value* token_value = present(body, "claimToken");
  std::string id = id_value != nullptr ? json::js_string_of_value(*id_value) : std::string();
  // A missing version counts as 1. A value that does not convert to a number ends up as NaN and is
  // caught by the isfinite test below.
  const double version = version_value != nullptr ? json::js_number_of_value(*version_value) : 1.0;
  std::string token = token_value != nullptr ? json::js_string_of_value(*token_value) : std::string();
  // Above 2^53 - 1 the version would not survive the next load of jobs.json.
  if (!is_valid_training_id(id) || json::js_string_length(token) != 48 || !std::isfinite(version) ||
      version < 0 || std::trunc(version) != version || version > 9007199254740991.0)
    return std::unexpected(std::string(kInvalidReservationText));
  // The cast relies on the checks above: 3.0 becomes 3, while 2.5, -1 and infinity have already
  // been turned away.
  const auto whole = static_cast<std::uint64_t>(version);
  CommunityReservation out;
  out.answer = training_reserve_answer(true, AdapterVisibility::Community, id, whole, std::nullopt);
  // The id is moved only now because the answer above is built from it.
  out.training_id = std::move(id);
  out.claim = TrainingNameClaim{std::move(token), AdapterVisibility::Community};
  return out;
}

// The requester, identity and arguments are taken by value, so the coroutine owns them while it is
// suspended. jobs is a reference and has to outlive the call.
boost::asio::awaitable<std::expected<json::Value, std::string>> reserve_community_training_name(
    TrainingJobService& jobs, TrainingsRequester requester, ReservationIdentity identity, json::Array args) {
  static const json::Value null;
  const std::string name = json::js_string_of_value(args.empty() ? null : args[0]);
  // A missing second argument is read as null, which is not an array, so it ends in the categories
  // error. This check runs before the name check, so that error wins when both are bad.
  auto categories = string_list(args.size() > 1 ? args[1] : null);
  if (!categories) co_return std::unexpected(std::string(kCategoriesInvalidText));
  if (!json::is_valid_slug(name))
    co_return training_reserve_answer(false, AdapterVisibility::Community, {}, {}, kTrainingNameRuleText);
  TrainingsCall call = community_reserve_call(name, *categories, identity);
  auto sending = requester(std::move(call));
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(sent.error());
  auto read = read_community_reservation(*sent);
  if (!read) co_return std::unexpected(read.error());
  // After a 409 the id is empty and there is no claim to store.
  if (!read->training_id.empty()) jobs.put_name_claim(read->training_id, std::move(read->claim));
  co_return std::move(read->answer);
}

}  // namespace vorel::training
