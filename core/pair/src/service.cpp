/*
 * Pairs phones with this core and then issues, renews and revokes their tokens. An open session
 * offers a code, a phone claims it, an approval creates a device row with its first tokens, and
 * the phone collects them by polling; from then on it refreshes them. One mutex guards the
 * session, claims, document and token maps, and methods ending in _locked expect it to be held.
 * Changes to the document are saved first and undone if that fails; only then are tokens replaced
 * or dropped. Notices and revocation hooks go out after the mutex is released.
 */
#include "vorel/pair/service.hpp"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <limits>

#include "vorel/json/json.hpp"
#include "vorel/json/utf8.hpp"
#include "vorel/pair/codec.hpp"
#include "vorel/storage/hash.hpp"
#include "vorel/storage/hex.hpp"
#include "vorel/storage/random.hpp"

namespace vorel::pair {

// --- clock and random ---

namespace {
std::int64_t clock_ms(clockid_t id) {
  timespec ts{};
  ::clock_gettime(id, &ts);
  return std::int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

class SystemClock final : public PairClock {
 public:
  // CLOCK_BOOTTIME goes on counting while the machine sleeps, so sessions and access tokens run
  // out during a suspend too. Readings count from the moment this object is made.
  SystemClock() : anchor_(clock_ms(CLOCK_BOOTTIME)) {}
  std::int64_t now_unix_ms() override { return clock_ms(CLOCK_REALTIME); }
  std::int64_t monotonic_ms() override {
    std::int64_t d = clock_ms(CLOCK_BOOTTIME) - anchor_;
    return d < 0 ? 0 : d;
  }

 private:
  std::int64_t anchor_;
};

class OsRandom final : public PairRandom {
 public:
  void fill(std::span<unsigned char> out) override {
    auto b = storage::random_bytes(out.size());
    std::copy(b.begin(), b.end(), out.begin());
  }
};
}  // namespace

std::shared_ptr<PairClock> system_pair_clock() { return std::make_shared<SystemClock>(); }
std::shared_ptr<PairRandom> os_pair_random() { return std::make_shared<OsRandom>(); }

// --- notice broadcast ---

struct NoticeSubState {
  // The hub's mutex guards next and waker. The flag is atomic because interrupt sets it and
  // try_recv takes it without that mutex.
  std::uint64_t next = 0;
  std::atomic<bool> interrupted{false};
  std::function<void()> waker;
};

// Keeps the latest notices in a ring that subscribers read at their own pace. Under the lock, next
// - oldest equals the ring's size and notice number s sits at ring[s - oldest]. After 66 notices
// the ring holds 64, oldest is 2 and next is 66.
struct NoticeSubscriber::Hub {
  static constexpr std::size_t kCapacity = 64;
  std::mutex mutex;
  std::deque<PairNotice> ring;
  std::uint64_t oldest = 0;  // sequence number of ring.front()
  std::uint64_t next = 0;    // sequence number of the next notice
  std::vector<std::weak_ptr<NoticeSubState>> subs;
  runtime::Watch<std::uint64_t> bell{0};

  void publish(const PairNotice& n) {
    // Wakers are copied under the lock and run after it: one that calls try_recv or set_waker
    // would otherwise wait for a mutex its own thread holds.
    std::vector<std::function<void()>> wakers;
    {
      std::lock_guard lk(mutex);
      ring.push_back(n);
      ++next;
      if (ring.size() > kCapacity) {
        ring.pop_front();
        ++oldest;
      }
      std::erase_if(subs, [](auto& w) { return w.expired(); });
      for (auto& w : subs)
        if (auto s = w.lock(); s && s->waker) wakers.push_back(s->waker);
    }
    bell.set(next);
    for (auto& w : wakers) w();
  }
};

NoticeSubscriber::NoticeSubscriber(std::shared_ptr<Hub> hub)
    : hub_(std::move(hub)), state_(std::make_shared<NoticeSubState>()) {
  std::lock_guard lk(hub_->mutex);
  // A new subscriber starts at the next number and sees none of the notices already in the ring.
  state_->next = hub_->next;
  hub_->subs.push_back(state_);
}

NoticeSubscriber::~NoticeSubscriber() = default;

// An interrupt comes before waiting notices, and taking the flag clears it, so several interrupts
// before one call count as one. An empty result means nothing is waiting.
std::optional<NoticeSubscriber::Item> NoticeSubscriber::try_recv() {
  if (state_->interrupted.exchange(false)) return Item{Item::Kind::Interrupted, {}, 0};
  std::lock_guard lk(hub_->mutex);
  // Notices this subscriber had not read have left the ring. With its next at 0 and oldest at 2 it
  // reports 2 lost and moves to 2, so reading resumes at the oldest one kept.
  if (state_->next < hub_->oldest) {
    Item it{Item::Kind::Lagged, {}, hub_->oldest - state_->next};
    state_->next = hub_->oldest;
    return it;
  }
  if (state_->next < hub_->next) {
    Item it{Item::Kind::Notice, hub_->ring[state_->next - hub_->oldest], 0};
    ++state_->next;
    return it;
  }
  return std::nullopt;
}

boost::asio::awaitable<NoticeSubscriber::Item> NoticeSubscriber::recv() {
  for (;;) {
    // The version is taken before looking, so a bell rung between try_recv and the wait counts as
    // a change since seen. In the other order that notice could be slept through.
    auto seen = hub_->bell.version();
    if (auto it = try_recv()) co_return *it;
    co_await hub_->bell.changed(seen);
  }
}

void NoticeSubscriber::interrupt() {
  // The flag is set before the bell, so a recv that wakes up finds it. The bell gets the value it
  // already had, because recv goes by the version and not the value.
  state_->interrupted = true;
  hub_->bell.set(hub_->bell.get());
  std::function<void()> w;
  {
    std::lock_guard lk(hub_->mutex);
    w = state_->waker;
  }
  if (w) w();
}

// publish and interrupt call a copy of the waker without the lock, so the old one may still run
// shortly after this returns; what it refers to must live that long.
void NoticeSubscriber::set_waker(std::function<void()> waker) {
  std::lock_guard lk(hub_->mutex);
  state_->waker = std::move(waker);
}

// --- wire forms ---

bool DeviceCtx::has_phone_scope() const {
  return std::find(scopes.begin(), scopes.end(), kPhoneScope) != scopes.end();
}

std::string claim_ticket_json(const ClaimTicket& t) {
  json::Object o;
  o.insert("pairingId", t.pairing_id);
  o.insert("sas", t.sas);
  o.insert("pollAfterMs", json::Value(t.poll_after_ms));
  o.insert("expiresInSec", json::Value(t.expires_in_sec));
  return json::to_compact_string(o);
}

std::string claim_status_json(const ClaimStatus& s) {
  json::Object o;
  switch (s.kind) {
    case ClaimStatus::Kind::Pending: o.insert("status", "pending"); break;
    case ClaimStatus::Kind::Denied: o.insert("status", "denied"); break;
    case ClaimStatus::Kind::Expired: o.insert("status", "expired"); break;
    case ClaimStatus::Kind::Approved: {
      o.insert("status", "approved");
      const auto& t = s.tokens;
      o.insert("deviceId", t.device_id);
      o.insert("refreshToken", t.refresh_token);
      o.insert("accessToken", t.access_token);
      o.insert("accessExpiresInSec", json::Value(t.access_expires_in_sec));
      json::Array sc;
      for (const auto& x : t.scopes) sc.emplace_back(x);
      o.insert("scopes", std::move(sc));
      o.insert("coreId", t.core_id);
      o.insert("coreName", t.core_name);
      o.insert("apiVersion", json::Value(t.api_version));
      break;
    }
  }
  return json::to_compact_string(o);
}

std::string issued_tokens_json(const IssuedTokens& t) {
  json::Object o;
  o.insert("accessToken", t.access_token);
  o.insert("accessExpiresInSec", json::Value(t.access_expires_in_sec));
  o.insert("refreshToken", t.refresh_token);
  return json::to_compact_string(o);
}

// Works on bytes, so a character outside ASCII becomes one escape per byte: the two bytes C3 A9
// give %C3%A9. The unsigned loop variable keeps both indexes into hex between 0 and 15.
std::string percent_encode_name(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// --- service ---

namespace {

std::string sha_hex(std::string_view s) { return storage::sha256_hex(s); }

// Trimmed (Unicode white space) and cut to 32 characters.
std::string core_name_from(std::string_view name) {
  auto is_ws = [](char32_t c) {
    return (c >= 9 && c <= 13) || c == 32 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
  };
  std::vector<std::pair<std::size_t, std::size_t>> chars;  // offset, size
  std::vector<bool> ws;
  for (std::size_t i = 0; i < name.size();) {
    auto c = json::decode_utf8(name, i);
    chars.emplace_back(i, c.size);
    ws.push_back(is_ws(c.cp));
    i += c.size;
  }
  std::size_t b = 0, e = chars.size();
  while (b < e && ws[b]) ++b;
  while (e > b && ws[e - 1]) --e;
  // Trimming comes first, so leading spaces don't count toward the 32. With 40 characters of which
  // only the first 2 are white space, b is 2 and e becomes 34. Cutting by character, not byte,
  // keeps UTF-8 sequences whole.
  if (e - b > 32) e = b + 32;
  if (b == e) return "";
  return std::string(name.substr(chars[b].first, chars[e - 1].first + chars[e - 1].second - chars[b].first));
}

// Accepts 1 to max characters, counted as code points: 64 two-byte letters are 128 bytes and still
// fit a limit of 64. Control characters are refused. The UTF-8 check comes first, so the loop
// decodes only well-formed text.
bool text_rule(std::string_view s, std::size_t max) {
  if (!json::is_valid_utf8(s)) return false;
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    auto c = json::decode_utf8(s, i);
    if (c.cp <= 0x1F || (c.cp >= 0x7F && c.cp <= 0x9F)) return false;
    i += c.size;
    ++n;
  }
  return n >= 1 && n <= max;
}

}  // namespace

PairService::PairService(std::filesystem::path folder, std::shared_ptr<PairClock> clock,
                         std::shared_ptr<PairRandom> random, DevicesDoc doc)
    : folder_(std::move(folder)),
      clock_(std::move(clock)),
      random_(std::move(random)),
      hub_(std::make_shared<NoticeSubscriber::Hub>()),
      doc_(std::move(doc)) {}

std::string PairService::random_bytes(std::size_t n) {
  std::string s(n, '\0');
  random_->fill(std::span<unsigned char>(reinterpret_cast<unsigned char*>(s.data()), n));
  return s;
}

std::string PairService::token_hex() { return storage::hex_encode(random_bytes(32)); }

NoticeSubscriber PairService::pair_events_subscribe() { return NoticeSubscriber(hub_); }

void PairService::publish_pair_notice(const PairNotice& n) { hub_->publish(n); }

std::vector<DeviceRow> PairService::list_devices() {
  std::lock_guard lk(mutex_);
  return doc_.devices;
}

std::string PairService::core_id() {
  std::lock_guard lk(mutex_);
  return doc_.core_id;
}

bool PairService::session_open() {
  std::lock_guard lk(mutex_);
  return session_.has_value();
}

bool PairService::session_or_claims() {
  std::lock_guard lk(mutex_);
  return session_.has_value() || !pending_.empty();
}

bool PairService::device_is_active(std::string_view id) {
  std::lock_guard lk(mutex_);
  for (const auto& r : doc_.devices)
    if (r.device_id == id && r.active()) return true;
  return false;
}

// announce_revoked runs the hooks without holding the mutex, so a hook may call back into this
// service.
void PairService::on_revoked(std::function<void(const std::string&)> f) {
  std::lock_guard lk(mutex_);
  revoked_hooks_.push_back(std::move(f));
}

std::expected<PairingSessionView, PairError> PairService::start_pairing_session(
    const std::string& fingerprint, const std::vector<boost::asio::ip::address>& addrs,
    std::uint16_t port) {
  std::vector<std::string> offered;
  for (const auto& a : addrs) {
    if (offered.size() == 3) break;
    if (is_private_address(a)) offered.push_back(a.to_string());
  }
  if (offered.empty()) return std::unexpected(PairError::simple(PairError::Kind::NoPrivateAddress));
  std::string code = base64url_nopad(random_bytes(16));
  // Wall-clock seconds go into the link and the view. The session itself expires by the monotonic
  // clock, so a change of the system time neither shortens nor extends it.
  std::int64_t expires_at = (clock_->now_unix_ms() + kSessionMs) / 1000;
  std::lock_guard lk(mutex_);
  // A session that replaces an open one takes over its claim count, so asking for a new code
  // doesn't give another 20 tries. Closing the session first does reset the count.
  std::uint32_t count = session_ ? session_->claims : 0;
  session_ = Session{code, fingerprint, clock_->monotonic_ms() + kSessionMs, count, false};
  std::string joined;
  for (const auto& a : offered) joined += (joined.empty() ? "" : ",") + a;
  std::string uri = "vorel://pair?v=1&id=" + doc_.core_id + "&n=" + percent_encode_name(doc_.core_name) +
                    "&a=" + joined + "&p=" + std::to_string(port) + "&fp=" + fingerprint +
                    "&c=" + code + "&e=" + std::to_string(expires_at);
  return PairingSessionView{uri, code, expires_at, 120};
}

// Claims go with the session, even approved ones whose tokens weren't collected: the phone's next
// poll gets Expired. Device rows already saved stay.
void PairService::close_pairing_session() {
  std::lock_guard lk(mutex_);
  session_.reset();
  pending_.clear();
}

// An attempt is counted before its fields are checked, so malformed requests and wrong codes use
// up both limits; one refused for a limit isn't counted. The steps from the session check to the
// new pending claim share one lock, so two phones with the same code can't both succeed.
std::expected<ClaimTicket, PairError> PairService::claim_pairing(
    const ClaimRequest& req, const boost::asio::ip::address& caller) {
  if (req.v != 1) return std::unexpected(PairError::of(PairErrorCode::ApiVersionUnsupported));
  const std::string addr = canonical_address(caller).to_string();
  PairNotice notice;
  ClaimTicket ticket;
  {
    std::int64_t t = clock_->monotonic_ms();
    std::lock_guard lk(mutex_);
    if (!session_) return std::unexpected(PairError::of(PairErrorCode::PairCodeInvalid));
    auto& hist = history_[addr];
    // A sliding window per address. After attempts at 0, 10, 20, 30 and 40 s, one at 59 s is
    // refused; at 60 s the first has dropped out and a new one fits.
    std::erase_if(hist, [&](std::int64_t x) { return t - x >= 60'000; });
    if (hist.size() >= 5) return std::unexpected(PairError::of(PairErrorCode::PairRateLimited));
    if (session_->claims >= 20) return std::unexpected(PairError::of(PairErrorCode::PairRateLimited));
    hist.push_back(t);
    ++session_->claims;
    if (!text_rule(req.device_name, 64)) return std::unexpected(PairError::invalid("deviceName"));
    if (!decode_base64url_exact(req.nonce, 16)) return std::unexpected(PairError::invalid("nonce"));
    if (!decode_base64url_exact(req.code, 16)) return std::unexpected(PairError::invalid("code"));
    if (!text_rule(req.app_version, 32)) return std::unexpected(PairError::invalid("appVersion"));
    if (t >= session_->expiry) return std::unexpected(PairError::of(PairErrorCode::PairExpired));
    // A used code and a wrong one give the same error.
    if (session_->claimed || !digests_equal(req.code, session_->code))
      return std::unexpected(PairError::of(PairErrorCode::PairCodeInvalid));
    session_->claimed = true;
    std::string sas =
        pairing_sas(doc_.core_id, session_->fingerprint, req.code, req.nonce, req.device_name);
    std::string id = base64url_nopad(random_bytes(16));
    PendingClaim pc;
    pc.nonce = req.nonce;
    pc.device_name = req.device_name;
    pc.app_version = req.app_version;
    pc.expiry = t + kClaimMs;
    pc.platform = req.platform;
    pc.addr = addr;
    pending_[id] = std::move(pc);
    ticket = ClaimTicket{id, sas, 1000, 60};
    notice = PairNotice{PairNotice::Kind::Claim, id, req.device_name, sas, req.platform, addr, {}};
  }
  publish_pair_notice(notice);
  return ticket;
}

// An unknown id, a wrong nonce and a lapsed claim all answer Expired, so the reply doesn't tell
// which it was.
ClaimStatus PairService::claim_status(std::string_view pairing_id, std::string_view nonce) {
  std::int64_t t = clock_->monotonic_ms();
  std::lock_guard lk(mutex_);
  auto it = pending_.find(std::string(pairing_id));
  if (it == pending_.end() || !digests_equal(nonce, it->second.nonce) || t >= it->second.expiry)
    return ClaimStatus{ClaimStatus::Kind::Expired, {}};
  switch (it->second.decision) {
    case PendingClaim::Decision::Pending: return ClaimStatus{ClaimStatus::Kind::Pending, {}};
    case PendingClaim::Decision::Denied: return ClaimStatus{ClaimStatus::Kind::Denied, {}};
    case PendingClaim::Decision::Approved: break;
  }
  // Approved tokens are handed out once: they are moved out and the claim is erased, so a repeated
  // poll gets Expired. A denial stays and can be read again until it lapses.
  ClaimStatus s{ClaimStatus::Kind::Approved, std::move(it->second.tokens)};
  pending_.erase(it);
  return s;
}

std::expected<void, PairError> PairService::decide_pairing(std::string_view pairing_id,
                                                           bool approve) {
  std::int64_t t = clock_->monotonic_ms();
  std::string now = rfc3339_millis(clock_->now_unix_ms());
  {
    std::lock_guard lk(mutex_);
    auto it = pending_.find(std::string(pairing_id));
    if (it == pending_.end() || it->second.decision != PendingClaim::Decision::Pending)
      return std::unexpected(PairError::simple(PairError::Kind::NoSuchPendingClaim));
    if (t >= it->second.expiry) {
      pending_.erase(it);
      return std::unexpected(PairError::of(PairErrorCode::PairExpired));
    }
    auto& pc = it->second;
    if (!approve) {
      pc.decision = PendingClaim::Decision::Denied;
      return {};
    }
    std::string u = random_bytes(16);
    // Sets the bits of a random (version 4) UUID: the high half of byte 6 becomes 4, and the top
    // two bits of byte 8 become binary 10. A byte of 0xFF turns into 0x4F in the first place and
    // 0xBF in the second.
    u[6] = char((u[6] & 0x0F) | 0x40);
    u[8] = char((u[8] & 0x3F) | 0x80);
    std::string h = storage::hex_encode(u);
    std::string device_id = h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" +
                            h.substr(16, 4) + "-" + h.substr(20);
    std::string refresh = token_hex();
    std::string access = token_hex();
    DeviceRow row;
    row.device_id = device_id;
    row.name = pc.device_name;
    row.platform = pc.platform;
    row.app_version = pc.app_version;
    row.created_at = now;
    row.last_seen_at = now;
    row.last_addr = pc.addr;
    row.refresh_hash = sha_hex(refresh);
    row.scopes = {std::string(kPhoneScope)};
    doc_.devices.push_back(row);
    // The row has to be in doc_ before the save, which writes all of it. On failure it is taken
    // out again and the claim stays Pending, so the approval can be repeated.
    if (auto r = save_devices_doc(devices_path(), doc_); !r) {
      doc_.devices.pop_back();
      return std::unexpected(r.error());
    }
    // Access grants live in memory, keyed by the token's hash, and aren't part of the document;
    // after a restart a phone has to refresh to get a new one.
    access_[sha_hex(access)] = AccessGrant{device_id, t + kAccessMs};
    pc.tokens = PairTokens{device_id, refresh, access, 900, {std::string(kPhoneScope)},
                           doc_.core_id, doc_.core_name, 1};
    pc.decision = PendingClaim::Decision::Approved;
    pc.device_id = device_id;
    // The time limit starts over, so the phone has the full kClaimMs to collect its tokens however
    // late the approval came.
    pc.expiry = t + kClaimMs;
  }
  publish_pair_notice(PairNotice{PairNotice::Kind::DevicesChanged, {}, {}, {}, {}, {}, {}});
  return {};
}

std::expected<DeviceCtx, PairError> PairService::authenticate_access_token(std::string_view token) {
  std::int64_t t = clock_->monotonic_ms();
  std::string digest = sha_hex(token);
  std::lock_guard lk(mutex_);
  auto it = access_.find(digest);
  if (it == access_.end()) return std::unexpected(PairError::of(PairErrorCode::TokenExpired));
  if (t >= it->second.expiry) {
    access_.erase(it);
    return std::unexpected(PairError::of(PairErrorCode::TokenExpired));
  }
  // The row is checked as well as the grant, so a token whose device has no active row fails with
  // DeviceRevoked, not TokenExpired.
  for (const auto& r : doc_.devices)
    if (r.device_id == it->second.device_id && r.active()) return DeviceCtx{r.device_id, r.scopes};
  return std::unexpected(PairError::of(PairErrorCode::DeviceRevoked));
}

// Replaces the tokens of the row at idx, which must be in range; the caller holds mutex_. With
// rotate, the current hash moves to prev_refresh_hash and the time is noted. Without it, for a
// retry, both stay as they were, so the retry window isn't extended.
std::expected<IssuedTokens, PairError> PairService::mint_locked(std::size_t idx,
                                                                const std::string& addr,
                                                                bool rotate) {
  std::string now = rfc3339_millis(clock_->now_unix_ms());
  std::string refresh = token_hex();
  std::string access = token_hex();
  auto& row = doc_.devices[idx];
  DeviceRow copy = row;
  if (rotate) {
    row.prev_refresh_hash = row.refresh_hash;
    row.prev_rotated_at = now;
  }
  row.refresh_hash = sha_hex(refresh);
  row.last_seen_at = now;
  row.last_addr = addr;
  if (auto r = save_devices_doc(devices_path(), doc_); !r) {
    doc_.devices[idx] = std::move(copy);
    return std::unexpected(r.error());
  }
  // Old access tokens go only after the save, so a failed save leaves the device with the ones it
  // had.
  std::erase_if(access_, [&](const auto& kv) { return kv.second.device_id == row.device_id; });
  access_[sha_hex(access)] = AccessGrant{row.device_id, clock_->monotonic_ms() + kAccessMs};
  IssuedTokens out{access, 900, refresh};
  issued_[row.device_id] = out;
  return out;
}

// Marks the active rows that pred picks and returns their ids; the caller holds mutex_. No match
// returns an empty list without saving. If the save fails, the rows are put back and no token has
// been touched.
std::expected<std::vector<std::string>, PairError> PairService::revoke_locked(
    const std::function<bool(const DeviceRow&)>& pred, RevokeReason reason,
    const std::string& when) {
  auto copy = doc_.devices;
  std::vector<std::string> ids;
  for (auto& r : doc_.devices) {
    if (r.active() && pred(r)) {
      r.revoked_at = when;
      r.revoke_reason = reason;
      if (std::find(ids.begin(), ids.end(), r.device_id) == ids.end()) ids.push_back(r.device_id);
    }
  }
  if (ids.empty()) return ids;
  if (auto s = save_devices_doc(devices_path(), doc_); !s) {
    doc_.devices = std::move(copy);
    return std::unexpected(s.error());
  }
  for (const auto& id : ids) {
    std::erase_if(access_, [&](const auto& kv) { return kv.second.device_id == id; });
    issued_.erase(id);
  }
  return ids;
}

// Must be called without mutex_, which it takes to copy the hooks. For each id the hooks run
// before the Revoked notice, and one DevicesChanged follows at the end.
void PairService::announce_revoked(const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  std::vector<std::function<void(const std::string&)>> hooks;
  {
    std::lock_guard lk(mutex_);
    hooks = revoked_hooks_;
  }
  for (const auto& id : ids) {
    for (auto& h : hooks) h(id);
    publish_pair_notice(PairNotice{PairNotice::Kind::Revoked, {}, {}, {}, {}, {}, id});
  }
  publish_pair_notice(PairNotice{PairNotice::Kind::DevicesChanged, {}, {}, {}, {}, {}, {}});
}

// For an active device that isn't idle, the current token rotates, the previous one gets a repeat
// answer within kRetryGraceMs, and anything else revokes the device. The caller gets DeviceRevoked
// even though that revocation succeeded.
std::expected<IssuedTokens, PairError> PairService::refresh_device_tokens(
    const RefreshRequest& req, const boost::asio::ip::address& caller) {
  const std::string addr = canonical_address(caller).to_string();
  std::int64_t now = clock_->now_unix_ms();
  std::optional<RevokeReason> revoke;
  {
    std::lock_guard lk(mutex_);
    std::size_t idx = doc_.devices.size();
    for (std::size_t i = 0; i < doc_.devices.size(); ++i)
      if (doc_.devices[i].device_id == req.device_id) {
        idx = i;
        break;
      }
    if (idx == doc_.devices.size() || !doc_.devices[idx].active())
      return std::unexpected(PairError::of(PairErrorCode::DeviceRevoked));
    const auto& row = doc_.devices[idx];
    // A time that can't be parsed counts as 0, the start of 1970, so the device is taken as idle.
    std::int64_t seen = parse_rfc3339_ms(row.last_seen_at).value_or(0);
    if (now - seen > kIdleMs) {
      revoke = RevokeReason::Idle;
    } else {
      std::string digest = sha_hex(req.refresh_token);
      if (digests_equal(digest, row.refresh_hash)) return mint_locked(idx, addr, true);
      std::optional<std::int64_t> rotated =
          row.prev_rotated_at ? parse_rfc3339_ms(*row.prev_rotated_at) : std::nullopt;
      const std::int64_t since_rotated = rotated.has_value() ? now - rotated.value() : -1;  // -1: never
      // Covers a phone that never received the reply to its last refresh and sends the old token
      // again. A rotation time in the future gives a negative difference and doesn't qualify.
      if (row.prev_refresh_hash && digests_equal(digest, *row.prev_refresh_hash) && since_rotated >= 0 &&
          since_rotated < kRetryGraceMs) {
        // The repeat gets the same pair as before. issued_ is empty after a restart, and then a
        // new pair is minted without rotating.
        if (auto it = issued_.find(row.device_id); it != issued_.end()) return it->second;
        return mint_locked(idx, addr, false);
      }
      revoke = RevokeReason::Reuse;
    }
  }
  // Revocation inside a refresh: the lock is released to read the clock again.
  std::string when = rfc3339_millis(clock_->now_unix_ms());
  std::expected<std::vector<std::string>, PairError> ids;
  {
    std::lock_guard lk(mutex_);
    // The device may have been revoked while the lock was free. revoke_locked looks at the rows
    // again and then returns no ids, which announce_revoked ignores.
    ids = revoke_locked([&](const DeviceRow& r) { return r.device_id == req.device_id; }, *revoke,
                        when);
  }
  if (!ids) return std::unexpected(ids.error());
  if (*revoke == RevokeReason::Reuse)
    publish_pair_notice(PairNotice{PairNotice::Kind::TheftSuspected, {}, {}, {}, {}, {}, req.device_id});
  announce_revoked(*ids);
  return std::unexpected(PairError::of(PairErrorCode::DeviceRevoked));
}

std::expected<void, PairError> PairService::revoke_device(std::string_view device_id,
                                                          RevokeReason reason) {
  std::string when = rfc3339_millis(clock_->now_unix_ms());
  std::expected<std::vector<std::string>, PairError> ids;
  {
    std::lock_guard lk(mutex_);
    ids = revoke_locked([&](const DeviceRow& r) { return r.device_id == device_id; }, reason, when);
  }
  if (!ids) return std::unexpected(ids.error());
  // An unknown id and a device revoked earlier look the same here.
  if (ids->empty()) return std::unexpected(PairError::simple(PairError::Kind::NoSuchDevice));
  announce_revoked(*ids);
  return {};
}

// Having no active device counts as success here, unlike in revoke_device, and sends no notices.
std::expected<void, PairError> PairService::revoke_all_devices(RevokeReason reason) {
  std::string when = rfc3339_millis(clock_->now_unix_ms());
  std::expected<std::vector<std::string>, PairError> ids;
  {
    std::lock_guard lk(mutex_);
    ids = revoke_locked([](const DeviceRow&) { return true; }, reason, when);
  }
  if (!ids) return std::unexpected(ids.error());
  announce_revoked(*ids);
  return {};
}

std::expected<std::shared_ptr<PairService>, PairError> open_pair_service(
    const std::filesystem::path& folder, std::string_view display_name,
    std::shared_ptr<PairClock> clock, std::shared_ptr<PairRandom> random) {
  auto path = folder / "devices.json";
  auto loaded = load_devices_doc(path);
  if (!loaded) return std::unexpected(loaded.error());
  DevicesDoc doc;
  // display_name matters only when a new document is made; a loaded one keeps its stored name and
  // id. The new one is saved before the service exists, so its id is the same after a restart.
  if (loaded->has_value()) {
    doc = std::move(**loaded);
  } else {
    std::string id(16, '\0');
    random->fill(std::span<unsigned char>(reinterpret_cast<unsigned char*>(id.data()), id.size()));
    doc.version = 1;
    doc.core_id = base64url_nopad(id);
    doc.core_name = core_name_from(display_name);
    if (auto s = save_devices_doc(path, doc); !s) return std::unexpected(s.error());
  }
  auto svc = std::make_shared<PairService>(folder, std::move(clock), std::move(random), std::move(doc));
  return svc;
}

}  // namespace vorel::pair
