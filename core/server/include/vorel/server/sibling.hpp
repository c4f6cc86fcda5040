#pragma once

// The sibling interface: other desktop applications of the same maker pair
// with the Core over loopback and then hand it verb calls with a pair token.
//
// This header holds the records the interface reads and keeps (PairRow,
// PairsDoc, PairBody), the pairs store behind `pairs.json`, the admission memo
// (rate limit, decline memory, idempotency memo with in-flight marks), the
// shared state of the routes (TaqenHttpState) and the three route handlers,
// written against plain inputs so that they can be driven without HTTP. The
// server's connection code applies the guard, reads the body and turns a
// SiblingReply into the HTTP answer.
//
// Threading: TaqenHttpState is shared by every request of the link server.
// The pairs store and the memo each sit behind a mutex of their own; no
// operation holds both, and neither is held while the user is asked or a
// verb runs. Tokens, the intro secret and pair answers never reach a log
// line or an error text; only a token's SHA-256 is stored.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "vorel/json/codec.hpp"
#include "vorel/json/record.hpp"
#include "vorel/json/value.hpp"
#include "vorel/server/error.hpp"
#include "vorel/server/replay_memo.hpp"
#include "vorel/server/tokens.hpp"
#include "vorel/storage/io_error.hpp"

namespace vorel::runtime {
template <class T>
class Watch;
}

namespace vorel::server {

// A coded refusal of the sibling routes.
struct SiblingError {
  std::string code;
  std::string message;
  friend bool operator==(const SiblingError&, const SiblingError&) = default;
};

// 404, 400, 401, 410, 409, 423, 429, 400 for the named codes; 403 for any other.
std::uint16_t sibling_error_status(std::string_view code);

// --- records ---

struct PairRow {
  std::string pair_id;
  std::string caller_id;
  std::string caller_name;
  std::string token_sha256;
  std::vector<std::string> scopes;
  std::uint64_t created_at = 0;
  bool revoked = false;
  friend bool operator==(const PairRow&, const PairRow&) = default;
};
constexpr auto json_record(std::type_identity<PairRow>) {
  using namespace vorel::json;
  using R = PairRow;
  return record<R>("PairRow", field("pairId", &R::pair_id), field("callerId", &R::caller_id),
                   field("callerName", &R::caller_name),
                   field("tokenSha256", &R::token_sha256), field("scopes", &R::scopes),
                   field("createdAt", &R::created_at),
                   field("revoked", &R::revoked, kMayBeLeftOff));
}

struct PairsDoc {
  std::string schema;
  std::vector<PairRow> pairs;
};
constexpr auto json_record(std::type_identity<PairsDoc>) {
  using namespace vorel::json;
  return record<PairsDoc>("PairsDoc", field("schema", &PairsDoc::schema),
                          field("pairs", &PairsDoc::pairs));
}

struct PairFrom {
  std::string id;
  std::string name;
  std::string version;
  std::uint64_t api_version = 0;
  std::string exe;
};
constexpr auto json_record(std::type_identity<PairFrom>) {
  using namespace vorel::json;
  using R = PairFrom;
  return record<R>("PairFrom", field("id", &R::id), field("name", &R::name),
                   field("version", &R::version), field("apiVersion", &R::api_version),
                   field("exe", &R::exe));
}

struct PairVerbs {
  std::vector<std::string> send;
  std::vector<std::string> receive;
};
constexpr auto json_record(std::type_identity<PairVerbs>) {
  using namespace vorel::json;
  return record<PairVerbs>("PairVerbs", field("send", &PairVerbs::send, kMayBeLeftOff),
                           field("receive", &PairVerbs::receive, kMayBeLeftOff));
}

struct PairBody {
  std::uint64_t v = 0;
  PairFrom from;
  PairVerbs verbs;
  std::string nonce;
};
constexpr auto json_record(std::type_identity<PairBody>) {
  using namespace vorel::json;
  return record<PairBody>("PairBody", field("v", &PairBody::v), field("from", &PairBody::from),
                          field("verbs", &PairBody::verbs), field("nonce", &PairBody::nonce));
}

std::expected<PairBody, json::Error> read_pair_body(std::string_view text);
std::expected<PairsDoc, json::Error> read_pairs_doc(std::string_view text);

// What a pair request asks the user about.
struct PairRequest {
  std::string id;
  std::string name;
  std::string version;
  std::string exe;
  std::vector<std::string> send;
  std::vector<std::string> receive;
};

// "analysis.result" or "track.open", compared exactly.
bool is_known_sibling_verb(std::string_view verb);
// 1-128 ASCII bytes of letters, digits, "+-._", starting with a letter or
// digit, holding a "." but never "..", not ending in ".".
bool is_taqen_id(std::string_view id);
std::expected<PairRequest, SiblingError> validate_pair_request(std::string_view body);

// "v" an unsigned integer, "handoffId" a lower-case UUIDv4, "sentAt" a string.
struct HandoffEnvelope {
  json::Value body;  // the whole object
  std::uint64_t v = 0;
  std::string handoff_id;
};
std::expected<HandoffEnvelope, SiblingError> validate_handoff_envelope(std::string_view body);
bool is_lower_uuid_v4(std::string_view s);

// --- the pairs store ---

struct PairsStore {
  std::filesystem::path path;  // <data>/taqen/pairs.json
  std::string schema;          // empty when the store started empty
  std::vector<PairRow> rows;
  // The file could not be read for another reason than "not found": it is
  // left alone and never written over while the Core runs.
  std::optional<std::string> blocked;
};

enum class PairLookupKind { Active, Revoked, NotFound };
struct PairLookup {
  PairLookupKind kind = PairLookupKind::NotFound;
  PairRow row;
};

// Reads <data>/taqen/pairs.json. An unparseable file, or one of another
// schema, is set aside as pairs.json.corrupt-<stamp> with a warning; any
// other read failure leaves the file in place and blocks writes. Never fails.
PairsStore taqen_pairs_open(const std::filesystem::path& data_dir);
// Writes the whole document (synced, mode 0600) and then adopts `rows`.
std::expected<void, storage::IoError> taqen_pairs_write(PairsStore& store,
                                                        std::vector<PairRow> rows);
// Makes a token and a row, revokes the caller's earlier rows, writes. The
// token is returned only here.
std::expected<std::pair<PairRow, std::string>, storage::IoError> taqen_create_pair(
    PairsStore& store, std::string_view caller_id, std::string_view caller_name,
    std::vector<std::string> scopes);
PairLookup taqen_pair_by_token(const PairsStore& store, std::string_view token);
// Revokes every row of `pair_id` when one is still active; false when none is.
std::expected<bool, storage::IoError> taqen_revoke_pair(PairsStore& store,
                                                        std::string_view pair_id);

// --- the admission memo ---

using SiblingClock = std::function<std::chrono::steady_clock::time_point()>;

inline constexpr std::chrono::seconds kPairRateWindow{60};
inline constexpr std::size_t kPairRateLimit = 5;
inline constexpr std::chrono::seconds kDeclineMemory{86400};
inline constexpr std::chrono::seconds kIdempotencyLifetime{86400};

struct IdempotencyKey {
  std::string caller;  // "sib:" + callerId
  std::string verb;
  std::string handoff_id;
  auto operator<=>(const IdempotencyKey&) const = default;
};

// The answer of a call that ran: its data, or its refusal.
struct VerbCallResult {
  std::optional<json::Value> data;  // set on success
  SiblingError error;               // otherwise
};

struct TaqenMemo {
  std::map<std::string, std::vector<std::chrono::steady_clock::time_point>> pair_times;
  std::map<std::string, std::chrono::steady_clock::time_point> declines;
  // Hand-off calls by key: a repeat with another body is a conflict.
  ReplayMemo<IdempotencyKey, VerbCallResult> calls{ReplayMemoLimits{kIdempotencyLifetime}};
};

bool taqen_rate_limit_check(TaqenMemo& memo, const std::string& caller,
                            std::chrono::steady_clock::time_point now);
bool taqen_recently_declined(TaqenMemo& memo, const std::string& caller,
                             std::chrono::steady_clock::time_point now);
void taqen_record_decline(TaqenMemo& memo, const std::string& caller,
                          std::chrono::steady_clock::time_point now);

struct IdempotencyLookup {
  enum class Kind { Miss, Replay, Conflict, Wait };
  Kind kind = Kind::Miss;
  json::Value data;                                                 // Replay
  std::shared_ptr<runtime::Watch<std::optional<VerbCallResult>>> wait;  // Miss (own mark), Wait
};
// Drops day-old entries; then Replay or Conflict for a stored entry, Wait or
// Conflict for a call in flight, else Miss: a mark is placed, and the caller
// must end it with taqen_idempotency_finish on every path.
IdempotencyLookup taqen_idempotency_lookup(TaqenMemo& memo, const IdempotencyKey& key,
                                           const Sha256Digest& digest,
                                           std::chrono::steady_clock::time_point now);
// Clears the mark; stores the data when the call succeeded; returns the mark's
// result cell, which the caller sets after releasing the memo lock.
std::shared_ptr<runtime::Watch<std::optional<VerbCallResult>>> taqen_idempotency_finish(
    TaqenMemo& memo, const IdempotencyKey& key, const Sha256Digest& digest,
    const VerbCallResult& result, std::chrono::steady_clock::time_point now);

// --- what the host supplies ---

enum class PairAnswer { Approve, Decline };

// Asks the user whether a sibling may pair. Answers nothing when nobody
// answered within `wait` (the prompt closes itself then). Called concurrently.
class PairPrompt {
 public:
  virtual ~PairPrompt() = default;
  virtual boost::asio::awaitable<std::optional<PairAnswer>> ask(PairRequest request,
                                                                std::chrono::milliseconds wait) = 0;
};

struct SiblingVerbOutcome {
  enum class Kind { NoHandler, Done, Queued, Failed };
  Kind kind = Kind::NoHandler;
  SiblingError error;  // Failed
};

// Runs the verbs that siblings send. Called concurrently.
class SiblingVerbAnswerer {
 public:
  virtual ~SiblingVerbAnswerer() = default;
  // The payload versions accepted for `verb`.
  virtual std::vector<std::uint64_t> taqen_verb_versions(std::string_view verb) const = 0;
  // `caller_id` is the authenticated pair's callerId; `body` the envelope.
  virtual boost::asio::awaitable<SiblingVerbOutcome> answer_taqen_verb(std::string verb,
                                                                       std::string caller_id,
                                                                       json::Value body) = 0;
};

// --- the shared state ---

struct TaqenHttpState {
  std::string intro_secret;
  std::shared_ptr<PairPrompt> prompt;
  std::shared_ptr<SiblingVerbAnswerer> answerer;
  std::mutex pairs_mutex;
  PairsStore pairs;
  std::mutex memo_mutex;
  TaqenMemo memo;
  SiblingClock clock = [] { return std::chrono::steady_clock::now(); };
  std::chrono::milliseconds pair_wait{60000};  // how long the user may take
};

// A given intro secret must pass the Core token rule (BadToken otherwise);
// none draws a fresh random one.
std::expected<std::shared_ptr<TaqenHttpState>, ServerError> taqen_http_state_new(
    const std::filesystem::path& data_dir, std::optional<std::string> intro_secret,
    std::shared_ptr<PairPrompt> prompt, std::shared_ptr<SiblingVerbAnswerer> answerer);

PairLookup taqen_pair_by_token_locked(TaqenHttpState& state, std::string_view token);
// An active pairing's token (the Core's own routes tell it where it belongs).
bool is_sibling_token(TaqenHttpState& state, std::string_view token);

// --- the routes ---

struct SiblingReply {
  std::uint16_t status = 200;
  json::Value body;
  std::vector<std::pair<std::string, std::string>> headers;  // besides the JSON ones
};

SiblingReply sibling_error_response(const SiblingError& e);

// The pair token's row, or the refusal (401 unauthorized, 403 device_revoked).
std::expected<PairRow, SiblingReply> taqen_bearer_auth(TaqenHttpState& state,
                                                       std::optional<std::string_view> authorization);

boost::asio::awaitable<SiblingReply> taqen_pair_handler(std::shared_ptr<TaqenHttpState> state,
                                                        std::optional<std::string_view> intro,
                                                        std::string body);
// `body` is none when it was too large or could not be read.
boost::asio::awaitable<SiblingReply> taqen_verb_handler(
    std::shared_ptr<TaqenHttpState> state, std::string verb,
    std::optional<std::string> authorization, std::optional<std::string> body);
SiblingReply taqen_unpair_handler(TaqenHttpState& state,
                                  std::optional<std::string_view> authorization);

}  // namespace vorel::server
