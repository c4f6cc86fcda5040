/*
 * Lets a sibling app pair with this server and then hand it verb calls. Pairing goes from the
 * intro secret through validation, rate limit and remembered declines to the user's answer, and
 * ends in a stored row and a token. A verb call turns that token back into its row, checks scope
 * and envelope, and passes the idempotency memo before the answerer runs. Rows sit behind
 * pairs_mutex and the memo behind memo_mutex; neither is held across a co_await. Rows in memory
 * change only after the file was written.
 */
#include "vorel/server/sibling.hpp"

#include <chrono>
#include <string>
#include <system_error>

#include "vorel/json/json.hpp"
#include "vorel/json/utf8.hpp"
#include "vorel/runtime/watch.hpp"
#include "vorel/server/verb_args.hpp"
#include "vorel/storage/atomic.hpp"
#include "vorel/storage/document.hpp"
#include "vorel/storage/log.hpp"
#include "vorel/storage/store_file.hpp"

namespace vorel::server {

namespace {
constexpr std::string_view kSiblingLogTarget = "vorel::server::taqen";
// Written into every pairs file and required when one is read; a file with another schema is set
// aside like a corrupt one.
constexpr std::string_view kPairsSchema = "taqen-pairs/1";
// 64 * 1024 * 1024 = 67,108,864 bytes, the limit handed to the read of the pairs file.
constexpr std::uint64_t kMaxPairsBytes = 64ull * 1024 * 1024;

using Clock = std::chrono::steady_clock;

SiblingError err(std::string code, std::string message) {
  return SiblingError{std::move(code), std::move(message)};
}

json::Value ok_data(json::Value data) {
  json::Object o;
  o.push_back("ok", true);
  o.push_back("data", std::move(data));
  return json::Value(std::move(o));
}

// Answers 500 with an error text but no code field, unlike the refusals built by
// sibling_error_response.
SiblingReply store_failure(std::string_view message) {
  json::Object o;
  o.push_back("ok", false);
  o.push_back("error", message);
  return SiblingReply{500, json::Value(std::move(o)), {}};
}

// 1-512 bytes, no C0 or C1 control character and no DEL.
bool printable_1_512(std::string_view s) {
  // The limit counts bytes, not characters. Valid UTF-8 is settled here because the loop below
  // decodes without checking for errors.
  if (s.empty() || s.size() > 512 || !json::is_valid_utf8(s)) return false;
  for (std::size_t i = 0; i < s.size();) {
    json::Utf8Char c = json::decode_utf8(s, i);
    // Works on code points, not bytes: U+0085 is stored as C2 85 and is refused as a C1 control,
    // while the same byte 85 inside another character is fine.
    if (c.cp < 0x20 || (c.cp >= 0x7F && c.cp <= 0x9F)) return false;
    i += c.size;
  }
  return true;
}

std::uint64_t unix_seconds_now() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  // A system clock set before 1970 gives 0 instead of wrapping to a huge unsigned number.
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

}  // namespace

// Codes not listed here get 403; pair_denied, device_revoked and scope_denied rely on that. A new
// code that needs another status must be added above the last return.
std::uint16_t sibling_error_status(std::string_view code) {
  if (code == "not_found") return 404;
  if (code == "bad_request") return 400;
  if (code == "unauthorized") return 401;
  if (code == "pair_expired") return 410;
  if (code == "idempotency_conflict") return 409;
  if (code == "resource_locked") return 423;
  if (code == "pair_rate_limited") return 429;
  if (code == "api_version_unsupported") return 400;
  return 403;
}

SiblingReply sibling_error_response(const SiblingError& e) {
  SiblingReply r;
  r.status = sibling_error_status(e.code);
  json::Object o;
  o.push_back("ok", false);
  o.push_back("error", e.message);
  o.push_back("code", e.code);
  r.body = json::Value(std::move(o));
  // HTTP asks for this header on a 401, to name the scheme the client has to use.
  if (e.code == "unauthorized") r.headers.emplace_back("WWW-Authenticate", "Bearer");
  return r;
}

// --- records ---

std::expected<PairBody, json::Error> read_pair_body(std::string_view text) {
  return json::from_json_text<PairBody>(text);
}

std::expected<PairsDoc, json::Error> read_pairs_doc(std::string_view text) {
  return json::from_json_text<PairsDoc>(text);
}

bool is_known_sibling_verb(std::string_view verb) {
  return verb == "analysis.result" || verb == "track.open";
}

// ASCII only, at most 128 bytes, starting with a letter or digit and with at least one dot inside:
// "com.example.app" passes, while "app", "a..b" and "a.b." fail.
bool is_taqen_id(std::string_view s) {
  if (s.empty() || s.size() > 128) return false;
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  // Also rules out a leading dot, which the checks at the end do not look for.
  if (!alnum(s[0])) return false;
  for (char c : s) {
    if (!alnum(c) && c != '.' && c != '_' && c != '+' && c != '-') return false;
  }
  return s.find('.') != s.npos && s.find("..") == s.npos && s.back() != '.';
}

// Versions are judged before the other fields, so a readable request of another version is told so
// instead of getting a complaint about its contents. The nonce is checked but not passed on.
std::expected<PairRequest, SiblingError> validate_pair_request(std::string_view body) {
  auto read = read_pair_body(body);
  if (!read) return std::unexpected(err("bad_request", "pair request: " + read.error().text()));
  PairBody& b = *read;
  if (b.v != 1 || b.from.api_version != 1) {
    return std::unexpected(
        err("api_version_unsupported", "pair request v and from.apiVersion must be 1"));
  }
  if (!is_taqen_id(b.from.id)) return std::unexpected(err("bad_request", "from.id is not a taqen id"));
  if (!printable_1_512(b.from.name) || !printable_1_512(b.from.version) ||
      !printable_1_512(b.from.exe) || !printable_1_512(b.nonce)) {
    return std::unexpected(err(
        "bad_request",
        "from.name, from.version, from.exe and nonce must be 1-512 printable characters"));
  }
  // One unknown verb in either list refuses the whole request; empty lists pass.
  for (const auto* list : {&b.verbs.send, &b.verbs.receive}) {
    for (const auto& verb : *list) {
      if (!is_known_sibling_verb(verb)) return std::unexpected(err("bad_request", "unknown verb " + verb));
    }
  }
  // Moves the strings out of the parsed body, which is not used after this.
  return PairRequest{std::move(b.from.id),    std::move(b.from.name),  std::move(b.from.version),
                     std::move(b.from.exe),   std::move(b.verbs.send), std::move(b.verbs.receive)};
}

bool is_lower_uuid_v4(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // In the 8-4-4-4-12 layout the dashes sit at 8, 13, 18 and 23, so index 14 opens the third
  // group, where a UUID carries its version digit.
  return s[14] == '4';
}

std::expected<HandoffEnvelope, SiblingError> validate_handoff_envelope(std::string_view body) {
  json::ParseOptions options;
  // Caps what the parsed tree may take in memory, which can be several times the size of the text.
  // Passing the cap gets its own message below, so the sender can tell it from malformed JSON.
  options.max_memory = kArgsMemoryLimit;
  auto parsed = json::parse(body, options);
  if (!parsed && json::is_memory_limit_error(parsed.error())) {
    return std::unexpected(err("bad_request", std::string(kHandoffMemoryMessage)));
  }
  if (!parsed || !parsed->is_object()) {
    return std::unexpected(err("bad_request", "verb body must be a JSON object"));
  }
  HandoffEnvelope env;
  const json::Value* v = parsed->find("v");
  // The kind must be an unsigned integer, so a negative number or the string "1" is refused.
  // Whether the version is supported is decided later, per verb.
  if (!v || v->kind() != json::Kind::U64) {
    return std::unexpected(err("bad_request", "v must be a positive integer"));
  }
  env.v = v->as_u64();
  const json::Value* h = parsed->find("handoffId");
  if (!h || !h->is_string() || !is_lower_uuid_v4(h->as_string())) {
    return std::unexpected(err("bad_request", "handoffId must be a lower-case UUIDv4"));
  }
  // Copied out before the tree is moved below, since h points into it. The body keeps the whole
  // object, with v, handoffId and sentAt still in it.
  env.handoff_id = h->as_string();
  const json::Value* sent = parsed->find("sentAt");
  // Only the type is checked; the text of sentAt is not read as a time.
  if (!sent || !sent->is_string()) {
    return std::unexpected(err("bad_request", "sentAt must be a string"));
  }
  env.body = std::move(*parsed);
  return env;
}

// --- the pairs store ---

PairsStore taqen_pairs_open(const std::filesystem::path& data_dir) {
  PairsStore store;
  store.path = data_dir / "taqen" / "pairs.json";
  // Three results are told apart: an error blocks later writes, no content gives a fresh empty
  // store, and content goes on to be parsed.
  auto bytes = storage::read_store_file(store.path, kMaxPairsBytes);
  if (!bytes) {
    // Left alone: the next pairing must not replace rows it could not read.
    store.blocked = bytes.error().text();
    storage::log_warn(kSiblingLogTarget, "taqen pairs file unreadable; starting empty",
                      {{"file", store.path.string()}, {"error", bytes.error().text()}});
    return store;
  }
  if (!*bytes) return store;
  auto doc = read_pairs_doc(**bytes);
  if (doc && doc->schema == kPairsSchema) {
    store.schema = std::move(doc->schema);
    store.rows = std::move(doc->pairs);
    return store;
  }
  storage::log_warn(kSiblingLogTarget, "taqen pairs file unreadable; starting empty",
                    {{"file", store.path.string()}});
  // A readable file with bad contents is moved away, so that the next write does not replace it.
  // If the move fails, the store is blocked and every write is refused.
  auto moved = storage::quarantine_corrupt(store.path);
  if (!moved) {
    store.blocked = moved.error().text();
    storage::log_warn(kSiblingLogTarget, "taqen pairs file could not be set aside",
                      {{"file", store.path.string()}, {"error", moved.error().text()}});
  }
  return store;
}

// Replaces the whole file with the given rows. The store takes them over only after the write has
// succeeded, so after a failure memory still matches what was there before. Callers sharing the
// store hold pairs_mutex.
std::expected<void, storage::IoError> taqen_pairs_write(PairsStore& store,
                                                        std::vector<PairRow> rows) {
  if (store.blocked) {
    return std::unexpected(storage::IoError{std::make_error_code(std::errc::io_error),
                                            "pairs file is unreadable and was left alone: " +
                                                *store.blocked});
  }
  PairsDoc doc{std::string(kPairsSchema), std::move(rows)};
  std::string text = json::to_indented_json(doc, 2);
  text.push_back('\n');
  std::error_code ec;
  // Needed before the first pairing, when the directory may not exist yet; an existing one is no
  // error.
  std::filesystem::create_directories(store.path.parent_path(), ec);
  if (ec) return std::unexpected(storage::IoError{ec, ec.message()});
  storage::AtomicWriteOptions opts;
  // Readable and writable by the owner alone, since the file holds caller names and token hashes.
  opts.mode = 0600;
  auto w = storage::write_file_atomic_blocking(store.path, text, opts);
  if (!w) return std::unexpected(w.error());
  store.schema = std::string(kPairsSchema);
  store.rows = std::move(doc.pairs);
  return {};
}

// Returns the new row together with the plain token. Only the token's SHA-256 goes into the row,
// so the token cannot be read back from the store and the caller has to pass it on now.
std::expected<std::pair<PairRow, std::string>, storage::IoError> taqen_create_pair(
    PairsStore& store, std::string_view caller_id, std::string_view caller_name,
    std::vector<std::string> scopes) {
  std::string token = random_hex_token();
  PairRow row;
  row.pair_id = random_hex_token().substr(0, 32);
  row.caller_id = std::string(caller_id);
  row.caller_name = std::string(caller_name);
  row.token_sha256 = token_sha256_hex(token);
  row.scopes = std::move(scopes);
  row.created_at = unix_seconds_now();
  // Edits a copy, so that a failed write leaves the store's rows, and with them the older pairing,
  // as they were.
  std::vector<PairRow> rows = store.rows;
  for (auto& r : rows) {
    // Pairing again ends the caller's earlier pairings. Their rows stay, so an old token is
    // reported as revoked and not as unknown.
    if (r.caller_id == caller_id) r.revoked = true;
  }
  // Added after the loop, which would otherwise revoke the new row too.
  rows.push_back(row);
  auto w = taqen_pairs_write(store, std::move(rows));
  if (!w) return std::unexpected(w.error());
  return std::pair{std::move(row), std::move(token)};
}

PairLookup taqen_pair_by_token(const PairsStore& store, std::string_view token) {
  const std::string digest = token_sha256_hex(token);
  for (const auto& row : store.rows) {
    // The comparison below indexes both strings by the digest's length, so a stored hash of
    // another length, for instance from an edited file, must be skipped.
    if (row.token_sha256.size() != digest.size()) continue;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < digest.size(); ++i) {
      // Gathers the differing bits of all positions and is tested only after the loop, so the time
      // taken does not tell how many leading characters matched.
      diff |= static_cast<unsigned char>(row.token_sha256[i] ^ digest[i]);
    }
    if (diff == 0) {
      return PairLookup{row.revoked ? PairLookupKind::Revoked : PairLookupKind::Active, row};
    }
  }
  return PairLookup{};
}

// False means there was nothing to do: the id is unknown or already revoked, and the file is not
// written. An error means the write failed and the pairing is still active.
std::expected<bool, storage::IoError> taqen_revoke_pair(PairsStore& store,
                                                        std::string_view pair_id) {
  bool active = false;
  for (const auto& r : store.rows) active = active || (r.pair_id == pair_id && !r.revoked);
  if (!active) return false;
  std::vector<PairRow> rows = store.rows;
  for (auto& r : rows) {
    if (r.pair_id == pair_id) r.revoked = true;
  }
  auto w = taqen_pairs_write(store, std::move(rows));
  if (!w) return std::unexpected(w.error());
  return true;
}

// --- the memo ---

bool taqen_rate_limit_check(TaqenMemo& memo, const std::string& caller, Clock::time_point now) {
  // A sliding window per caller: times as old as the window or older are dropped, then the rest
  // are counted. The caller holds memo_mutex.
  auto& times = memo.pair_times[caller];
  std::erase_if(times, [&](Clock::time_point t) { return now - t >= kPairRateWindow; });
  if (times.size() >= kPairRateLimit) return false;
  // Only admitted requests are recorded, so a caller that keeps trying while refused does not
  // lengthen its own wait.
  times.push_back(now);
  return true;
}

bool taqen_recently_declined(TaqenMemo& memo, const std::string& caller, Clock::time_point now) {
  auto it = memo.declines.find(caller);
  if (it == memo.declines.end()) return false;
  if (now - it->second < kDeclineMemory) return true;
  // A decline that has run out is removed when its caller next asks.
  memo.declines.erase(it);
  return false;
}

void taqen_record_decline(TaqenMemo& memo, const std::string& caller, Clock::time_point now) {
  // A later decline overwrites the earlier time, so the period starts anew.
  memo.declines[caller] = now;
}

// Translates the shared memo's answer into this module's type. After a Miss the caller must run
// the verb and call taqen_idempotency_finish, because calls with the same key wait for that
// result.
IdempotencyLookup taqen_idempotency_lookup(TaqenMemo& memo, const IdempotencyKey& key,
                                           const Sha256Digest& digest, Clock::time_point now) {
  using Found = ReplayMemo<IdempotencyKey, VerbCallResult>::Lookup::Kind;
  auto found = memo.calls.lookup(key, digest, now);
  IdempotencyLookup out;
  switch (found.kind) {
    case Found::Replay:
      out.kind = IdempotencyLookup::Kind::Replay;
      if (found.stored.data) out.data = std::move(*found.stored.data);
      break;
    case Found::Conflict:
      out.kind = IdempotencyLookup::Kind::Conflict;
      break;
    case Found::Wait:
      out.kind = IdempotencyLookup::Kind::Wait;
      out.wait = std::move(found.cell);
      break;
    case Found::Miss:
      out.kind = IdempotencyLookup::Kind::Miss;
      out.wait = std::move(found.cell);
      break;
  }
  return out;
}

// Ends the mark a Miss left behind. The returned cell, if there is one, is what the waiting calls
// watch, and the caller sets the result in it.
std::shared_ptr<runtime::Watch<std::optional<VerbCallResult>>> taqen_idempotency_finish(
    TaqenMemo& memo, const IdempotencyKey& key, const Sha256Digest& digest,
    const VerbCallResult& result, Clock::time_point now) {
  // Only successes are replayed; a refusal may be retried.
  return memo.calls.finish(key, digest, result, result.data.has_value(), 0, now);
}

// --- the state ---

std::expected<std::shared_ptr<TaqenHttpState>, ServerError> taqen_http_state_new(
    const std::filesystem::path& data_dir, std::optional<std::string> intro_secret,
    std::shared_ptr<PairPrompt> prompt, std::shared_ptr<SiblingVerbAnswerer> answerer) {
  auto secret = resolve_core_token(std::move(intro_secret));
  if (!secret) return std::unexpected(secret.error());
  auto state = std::make_shared<TaqenHttpState>();
  state->intro_secret = std::move(*secret);
  state->prompt = std::move(prompt);
  state->answerer = std::move(answerer);
  // Does not fail the start: a pairs file that cannot be read leaves an empty store, blocked for
  // writing if the file is still in place.
  state->pairs = taqen_pairs_open(data_dir);
  return state;
}

// The result holds its own copy of the row, so it stays usable after the lock is released, though
// the pairing may be revoked meanwhile.
PairLookup taqen_pair_by_token_locked(TaqenHttpState& state, std::string_view token) {
  std::lock_guard lock(state.pairs_mutex);
  return taqen_pair_by_token(state.pairs, token);
}

bool is_sibling_token(TaqenHttpState& state, std::string_view token) {
  return taqen_pair_by_token_locked(state, token).kind == PairLookupKind::Active;
}

// --- the routes ---

std::expected<PairRow, SiblingReply> taqen_bearer_auth(
    TaqenHttpState& state, std::optional<std::string_view> authorization) {
  std::optional<std::string> token;
  if (authorization) token = parse_bearer_header(*authorization);
  // A missing header, a malformed one and an unknown token get the same 401. A revoked pairing
  // gets 403 with its own code, so the app can tell the two apart.
  if (!token) return std::unexpected(sibling_error_response(err("unauthorized", "unauthorized")));
  PairLookup found = taqen_pair_by_token_locked(state, *token);
  switch (found.kind) {
    case PairLookupKind::NotFound:
      return std::unexpected(sibling_error_response(err("unauthorized", "unauthorized")));
    case PairLookupKind::Revoked:
      return std::unexpected(
          sibling_error_response(err("device_revoked", "this pairing was revoked")));
    case PairLookupKind::Active:
      break;
  }
  return std::move(found.row);
}

// The intro view is not copied, so its text must live until the coroutine first suspends; it is
// read only on the first line. The body is owned and may outlive the caller's.
boost::asio::awaitable<SiblingReply> taqen_pair_handler(std::shared_ptr<TaqenHttpState> state,
                                                        std::optional<std::string_view> intro,
                                                        std::string body) {
  if (!intro || !token_eq_constant_time(*intro, state->intro_secret)) {
    co_return sibling_error_response(err("unauthorized", "unauthorized"));
  }
  auto request = validate_pair_request(body);
  if (!request) co_return sibling_error_response(request.error());
  // A copy used as the key for limit, decline and row, all of which go by the id the app states
  // about itself.
  const std::string caller = request->id;
  {
    std::lock_guard lock(state->memo_mutex);
    // Comes before the decline check and records the request, so attempts refused for a recent
    // decline still use up the caller's allowance.
    if (!taqen_rate_limit_check(state->memo, caller, state->clock())) {
      co_return sibling_error_response(
          err("pair_rate_limited", "too many pair requests; wait a minute"));
    }
  }
  {
    std::lock_guard lock(state->memo_mutex);
    if (taqen_recently_declined(state->memo, caller, state->clock())) {
      co_return sibling_error_response(
          err("pair_denied", "the user declined this app in the last 24 hours"));
    }
  }
  std::optional<PairAnswer> answer;
  // Without a prompt nobody can be asked; the answer stays empty and the request ends as expired,
  // the same as when the user does not reply.
  if (state->prompt) {
    auto asked = state->prompt->ask(*request, state->pair_wait);
    answer = co_await std::move(asked);
  }
  if (!answer) {
    co_return sibling_error_response(err("pair_expired", "the user did not answer within 60 s"));
  }
  if (*answer == PairAnswer::Decline) {
    {
      std::lock_guard lock(state->memo_mutex);
      // The clock is read again after the wait, so the period runs from the user's answer and not
      // from the request.
      taqen_record_decline(state->memo, caller, state->clock());
    }
    co_return sibling_error_response(err("pair_denied", "the user declined the pairing"));
  }
  std::expected<std::pair<PairRow, std::string>, storage::IoError> made;
  {
    // Held over the file write as well: two pairings at once would otherwise both start from the
    // same rows, and the later write would lose the earlier one's row.
    std::lock_guard lock(state->pairs_mutex);
    // The scopes are the verbs the app wants to send; taqen_verb_handler admits calls by this
    // list.
    made = taqen_create_pair(state->pairs, caller, request->name, request->send);
  }
  if (!made) {
    storage::log_error(kSiblingLogTarget, "taqen pair not stored: " + made.error().text());
    // The cause goes to the log only, the app gets a general text.
    co_return store_failure("could not store the pair");
  }
  json::Object data;
  data.push_back("pairId", made->first.pair_id);
  data.push_back("token", made->second);
  json::Array scopes;
  for (const auto& s : made->first.scopes) scopes.push_back(json::Value(s));
  data.push_back("scopes", json::Value(std::move(scopes)));
  co_return SiblingReply{200, ok_data(json::Value(std::move(data))), {}};
}

// Takes its strings by value, since the coroutine can suspend and the caller's may be gone by
// then. The checks run from token to scope, body and version, and only a call that passes them all
// reaches the memo.
boost::asio::awaitable<SiblingReply> taqen_verb_handler(
    std::shared_ptr<TaqenHttpState> state, std::string verb,
    std::optional<std::string> authorization, std::optional<std::string> body) {
  std::optional<std::string_view> auth_view;
  if (authorization) auth_view = *authorization;
  auto row = taqen_bearer_auth(*state, auth_view);
  if (!row) co_return std::move(row.error());
  bool in_scope = false;
  for (const auto& s : row->scopes) in_scope = in_scope || s == verb;
  if (!in_scope) {
    // Tells a verb that does not exist, 404, from one that this pairing was not granted, 403.
    if (!is_known_sibling_verb(verb)) {
      co_return sibling_error_response(err("not_found", "unknown verb " + verb));
    }
    co_return sibling_error_response(
        err("scope_denied", verb + " is not in this pairing's scopes"));
  }
  // An empty optional stands for a body that could not be taken in. It is reported only here, so a
  // caller without a valid token sees 401 first.
  if (!body) {
    co_return sibling_error_response(err("bad_request", "request body is too large or unreadable"));
  }
  auto env = validate_handoff_envelope(*body);
  if (!env) co_return sibling_error_response(env.error());
  std::vector<std::uint64_t> versions =
      state->answerer ? state->answerer->taqen_verb_versions(verb) : std::vector<std::uint64_t>{};
  if (std::find(versions.begin(), versions.end(), env->v) == versions.end()) {
    co_return sibling_error_response(err("api_version_unsupported",
                                         verb + " v" + std::to_string(env->v) + " is not supported"));
  }
  // The caller's id is part of the key, so two apps may use the same handoffId without meeting
  // each other's results.
  IdempotencyKey key{"sib:" + row->caller_id, verb, env->handoff_id};
  // Hashes the text as received, not its meaning: a retry must send the same bytes, as even one
  // extra space counts as a different body.
  Sha256Digest digest = body_sha256(*body);
  auto replay = [](json::Value data) {
    SiblingReply r{202, ok_data(std::move(data)), {}};
    r.headers.emplace_back("idempotency-replayed", "true");
    return r;
  };
  IdempotencyLookup found;
  {
    std::lock_guard lock(state->memo_mutex);
    found = taqen_idempotency_lookup(state->memo, key, digest, state->clock());
  }
  switch (found.kind) {
    case IdempotencyLookup::Kind::Replay:
      co_return replay(std::move(found.data));
    case IdempotencyLookup::Kind::Conflict:
      co_return sibling_error_response(
          err("idempotency_conflict", "handoffId was used with a different body"));
    case IdempotencyLookup::Kind::Wait: {
      auto cell = found.wait;
      // Another call with this key and body is still running. This one waits for its result and
      // shares it: a success comes back marked as a replay, a failure as the same error.
      auto waited = cell->wait_until([](const std::optional<VerbCallResult>& r) { return r.has_value(); });
      std::optional<VerbCallResult> first = co_await std::move(waited);
      if (first->data) co_return replay(std::move(*first->data));
      co_return sibling_error_response(first->error);
    }
    case IdempotencyLookup::Kind::Miss:
      break;
  }
  // The mark placed by the lookup is cleared on every path below.
  VerbCallResult result;
  // Nothing may escape between the lookup and the finish below, or the key would stay marked as
  // running and calls waiting on it would not wake.
  try {
    SiblingVerbOutcome outcome;
    if (state->answerer) {
      // Moves only the body out of the envelope; handoff_id is still needed for the answer.
      auto run = state->answerer->answer_taqen_verb(verb, row->caller_id, std::move(env->body));
      outcome = co_await std::move(run);
    }
    switch (outcome.kind) {
      case SiblingVerbOutcome::Kind::NoHandler:
        result.error = err("not_found", "no handler for " + verb);
        break;
      case SiblingVerbOutcome::Kind::Failed:
        result.error = outcome.error;
        break;
      case SiblingVerbOutcome::Kind::Done:
      // Both kinds are answered with 202 and differ only in the state field, and both are kept for
      // replay.
      case SiblingVerbOutcome::Kind::Queued: {
        json::Object data;
        data.push_back("handoffId", env->handoff_id);
        data.push_back("state", outcome.kind == SiblingVerbOutcome::Kind::Done ? "done" : "queued");
        result.data = json::Value(std::move(data));
        break;
      }
    }
  } catch (...) {
    result.error = err("resource_locked", "the result could not be stored; retry later");
    storage::log_error(kSiblingLogTarget, "taqen verb failed unexpectedly", {{"verb", verb}});
  }
  std::shared_ptr<runtime::Watch<std::optional<VerbCallResult>>> cell;
  {
    std::lock_guard lock(state->memo_mutex);
    cell = taqen_idempotency_finish(state->memo, key, digest, result, state->clock());
  }
  // Set outside memo_mutex, so that woken calls do not run into a held lock, and before the answer
  // below moves the data out of result.
  if (cell) cell->set(result);
  if (result.data) co_return SiblingReply{202, ok_data(std::move(*result.data)), {}};
  co_return sibling_error_response(result.error);
}

// The token itself names the pairing to end, so an app can revoke only its own.
SiblingReply taqen_unpair_handler(TaqenHttpState& state,
                                  std::optional<std::string_view> authorization) {
  auto row = taqen_bearer_auth(state, authorization);
  if (!row) return std::move(row.error());
  std::expected<bool, storage::IoError> revoked;
  {
    std::lock_guard lock(state.pairs_mutex);
    // The row was looked up under an earlier hold of the lock, so another request may have revoked
    // it since. That gives false, which is still answered with 200, as the pairing is ended either
    // way.
    revoked = taqen_revoke_pair(state.pairs, row->pair_id);
  }
  if (!revoked) {
    storage::log_error(kSiblingLogTarget, "taqen unpair not stored: " + revoked.error().text());
    return store_failure("could not store the unpair");
  }
  json::Object data;
  data.push_back("pairId", row->pair_id);
  return SiblingReply{200, ok_data(json::Value(std::move(data))), {}};
}

}  // namespace vorel::server
