/*
 * Turns desktop verb calls into calls on the shared pairing service, and service notices into
 * event topics with JSON payloads. A verb's arguments are checked first, so a malformed call gets
 * an error reply without reaching the service. Deciding and revoking go through one helper that
 * waits for the blocking pool and maps the outcome to a reply; opening, closing and listing run
 * directly in the calling coroutine. Replies and events build device lists with the same view
 * functions, so both show a device in the same shape.
 */
#include "vorel/pair/channels.hpp"

#include "vorel/pair/service.hpp"
#include "vorel/runtime/blocking.hpp"
#include "vorel/runtime/runtime.hpp"

namespace vorel::pair {

// Copies chosen fields only: the refresh token hashes, the scopes and the unrecognised extra
// members stay out of what the desktop receives.
json::Value device_view(const DeviceRow& r) {
  json::Object o;
  o.insert("deviceId", r.device_id);
  o.insert("name", r.name);
  o.insert("platform", platform_text(r.platform));
  o.insert("appVersion", r.app_version);
  o.insert("createdAt", r.created_at);
  o.insert("lastSeenAt", r.last_seen_at);
  o.insert("lastAddr", r.last_addr);
  o.insert("revokedAt", r.revoked_at ? json::Value(*r.revoked_at) : json::Value(nullptr));
  // A reason counts only beside a revocation time; a row with a reason but no time shows null for
  // both.
  o.insert("revokeReason", r.revoked_at && r.revoke_reason
                               ? json::Value(revoke_reason_text(*r.revoke_reason))
                               : json::Value(nullptr));
  return o;
}

json::Value device_views(const std::vector<DeviceRow>& rows) {
  json::Array a;
  for (const auto& r : rows) a.push_back(device_view(r));
  return a;
}

namespace {
// Accepts a string of 1 to 128 bytes, so 128 passes and 129 does not; a missing argument or
// another JSON type also gives none.
std::optional<std::string> id_arg(const json::Array& args, std::size_t i) {
  if (args.size() <= i || !args[i].is_string()) return std::nullopt;
  const auto& s = args[i].as_string();
  if (s.empty() || s.size() > 128) return std::nullopt;
  return s;
}

// `f` must return an expected whose error has text(). Success carries no data, so the reply is
// null; an exception becomes a fixed error text instead of leaving the coroutine.
template <class F>
boost::asio::awaitable<server::VerbResult> blocking_call(runtime::Runtime& rt, F f) {
  try {
    auto aw = runtime::spawn_blocking(rt, std::move(f));
    auto r = co_await std::move(aw);
    if (!r) co_return server::verb_err(r.error().text());
    co_return server::verb_ok(nullptr);
  } catch (...) {
    co_return server::verb_err("pairing is unavailable");
  }
}
}  // namespace

boost::asio::awaitable<std::optional<server::VerbResult>> dispatch_pair_channel(
    runtime::Runtime& rt, std::shared_ptr<PairingHost> host, std::string verb, json::Array args) {
  auto svc = host->service;
  if (verb == "pair:open") {
    auto v = svc->start_pairing_session(host->fingerprint, host->addresses, host->port);
    if (!v) co_return server::verb_err(v.error().text());
    json::Object o;
    o.insert("uri", v->uri);
    o.insert("code", v->code);
    o.insert("expiresAtUnix", json::Value::from_i64(v->expires_at_unix));
    o.insert("expiresInSec", json::Value(v->expires_in_sec));
    co_return server::verb_ok(std::move(o));
  }
  if (verb == "pair:close") {
    svc->close_pairing_session();
    co_return server::verb_ok(nullptr);
  }
  if (verb == "pair:decide") {
    auto id = id_arg(args, 0);
    if (!id) co_return server::verb_err("pairingId is invalid");
    if (args.size() < 2 || !args[1].is_bool()) co_return server::verb_err("allow is invalid");
    bool allow = args[1].as_bool();
    // The job holds its own shared pointer and copies of the arguments, so it depends on nothing
    // in this coroutine's frame.
    auto job = [svc, id, allow] { return svc->decide_pairing(*id, allow); };
    auto aw = blocking_call(rt, std::move(job));
    co_return co_await std::move(aw);
  }
  if (verb == "pair:devices") co_return server::verb_ok(device_views(svc->list_devices()));
  if (verb == "pair:revoke") {
    auto id = id_arg(args, 0);
    if (!id) co_return server::verb_err("deviceId is invalid");
    auto job = [svc, id] { return svc->revoke_device(*id, RevokeReason::User); };
    auto aw = blocking_call(rt, std::move(job));
    co_return co_await std::move(aw);
  }
  if (verb == "pair:revoke-all") {
    auto job = [svc] { return svc->revoke_all_devices(RevokeReason::User); };
    auto aw = blocking_call(rt, std::move(job));
    co_return co_await std::move(aw);
  }
  co_return std::nullopt;
}

std::pair<std::string, json::Value> forward_pair_notice(PairService& service, const PairNotice& n) {
  switch (n.kind) {
    case PairNotice::Kind::Claim: {
      json::Object o;
      o.insert("pairingId", n.pairing_id);
      o.insert("deviceName", n.device_name);
      o.insert("platform", platform_text(n.platform));
      o.insert("sas", n.sas);
      o.insert("addr", n.addr);
      return {"pair:claim", std::move(o)};
    }
    case PairNotice::Kind::DevicesChanged:
      // The notice carries no rows, so the table is read now and may already include changes made
      // after the notice was published.
      return {"pair:devices", device_views(service.list_devices())};
    case PairNotice::Kind::TheftSuspected:
    case PairNotice::Kind::Revoked: {
      json::Object o;
      o.insert("kind", n.kind == PairNotice::Kind::Revoked ? "revoked" : "theftSuspected");
      o.insert("deviceId", n.device_id);
      return {"pair:notice", std::move(o)};
    }
  }
  return {"pair:notice", nullptr};
}

}  // namespace vorel::pair
