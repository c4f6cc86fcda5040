#pragma once

// The pairing service: the one object that owns the device table, the open
// pairing session, pending claims, per-address claim history, access grants
// and the tokens last issued to each device. Shared (std::shared_ptr) by the
// LAN server, the desktop's pair verbs and the notice forwarder.
//
// Threading: every operation takes the one state mutex for its critical part
// and saves `devices.json` while holding it (blocking file I/O: async callers
// run the saving operations on the blocking pool). Notices are published
// after the mutex is released. The clock and random source are injected.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "vorel/pair/error.hpp"
#include "vorel/pair/records.hpp"
#include "vorel/runtime/watch.hpp"

namespace vorel::pair {

class PairClock {
 public:
  virtual ~PairClock() = default;
  virtual std::int64_t now_unix_ms() = 0;  // wall clock
  virtual std::int64_t monotonic_ms() = 0;  // since the clock was made; counts suspend time
};

class PairRandom {
 public:
  virtual ~PairRandom() = default;
  virtual void fill(std::span<unsigned char> out) = 0;
};

// CLOCK_REALTIME and CLOCK_BOOTTIME (anchored when made).
std::shared_ptr<PairClock> system_pair_clock();
// The operating system's random source.
std::shared_ptr<PairRandom> os_pair_random();

struct PairNotice {
  enum class Kind { Claim, DevicesChanged, TheftSuspected, Revoked };
  Kind kind = Kind::DevicesChanged;
  std::string pairing_id;  // Claim
  std::string device_name;  // Claim
  std::string sas;          // Claim
  Platform platform = Platform::Android;  // Claim
  std::string addr;         // Claim
  std::string device_id;    // TheftSuspected, Revoked
};

// A receiver of the notice broadcast (room for 64; a receiver that falls
// behind loses the oldest and is told how many).
class NoticeSubscriber {
 public:
  struct Item {
    enum class Kind { Notice, Lagged, Closed, Interrupted };
    Kind kind = Kind::Closed;
    PairNotice notice;
    std::uint64_t missed = 0;
  };
  struct Hub;
  explicit NoticeSubscriber(std::shared_ptr<Hub> hub);
  ~NoticeSubscriber();
  NoticeSubscriber(NoticeSubscriber&&) noexcept = default;
  NoticeSubscriber& operator=(NoticeSubscriber&&) noexcept = default;

  std::optional<Item> try_recv();
  boost::asio::awaitable<Item> recv();
  // Makes a waiting (or the next) recv() return Interrupted. Thread-safe.
  void interrupt();
  // Called (on the publisher's thread) after each notice; must only post work.
  void set_waker(std::function<void()> waker);

 private:
  std::shared_ptr<Hub> hub_;
  std::shared_ptr<struct NoticeSubState> state_;
};

struct PairingSessionView {
  std::string uri;
  std::string code;
  std::int64_t expires_at_unix = 0;
  std::uint64_t expires_in_sec = 120;
};

struct ClaimTicket {
  std::string pairing_id;
  std::string sas;
  std::uint32_t poll_after_ms = 1000;
  std::uint32_t expires_in_sec = 60;
};

struct PairTokens {
  std::string device_id;
  std::string refresh_token;
  std::string access_token;
  std::uint32_t access_expires_in_sec = 900;
  std::vector<std::string> scopes;
  std::string core_id;
  std::string core_name;
  std::uint32_t api_version = 1;
};

struct ClaimStatus {
  enum class Kind { Pending, Denied, Expired, Approved };
  Kind kind = Kind::Expired;
  PairTokens tokens;  // Approved
};

struct IssuedTokens {
  std::string access_token;
  std::uint32_t access_expires_in_sec = 900;
  std::string refresh_token;
};

struct DeviceCtx {
  std::string device_id;
  std::vector<std::string> scopes;
  bool has_phone_scope() const;
};

// Wire forms (compact JSON, members in their fixed order).
std::string claim_ticket_json(const ClaimTicket& t);
std::string claim_status_json(const ClaimStatus& s);
std::string issued_tokens_json(const IssuedTokens& t);
// The pairing link's `n` parameter: unreserved bytes kept, others %XX.
std::string percent_encode_name(std::string_view s);

inline constexpr std::int64_t kSessionMs = 120'000;
inline constexpr std::int64_t kClaimMs = 60'000;
inline constexpr std::int64_t kAccessMs = 900'000;
inline constexpr std::int64_t kRetryGraceMs = 30'000;
inline constexpr std::int64_t kIdleMs = 2'592'000'000;

class PairService : public std::enable_shared_from_this<PairService> {
 public:
  // Use open_pair_service.
  PairService(std::filesystem::path folder, std::shared_ptr<PairClock> clock,
              std::shared_ptr<PairRandom> random, DevicesDoc doc);

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path devices_path() const { return folder_ / "devices.json"; }
  PairClock& clock() { return *clock_; }
  PairRandom& random() { return *random_; }
  std::string random_bytes(std::size_t n);

  NoticeSubscriber pair_events_subscribe();
  void publish_pair_notice(const PairNotice& n);
  std::vector<DeviceRow> list_devices();
  std::string core_id();
  bool session_open();
  bool session_or_claims();
  bool device_is_active(std::string_view device_id);

  // Session, claim, decision.
  std::expected<PairingSessionView, PairError> start_pairing_session(
      const std::string& fingerprint, const std::vector<boost::asio::ip::address>& addrs,
      std::uint16_t port);
  void close_pairing_session();
  std::expected<ClaimTicket, PairError> claim_pairing(const ClaimRequest& req,
                                                      const boost::asio::ip::address& caller);
  ClaimStatus claim_status(std::string_view pairing_id, std::string_view nonce);
  std::expected<void, PairError> decide_pairing(std::string_view pairing_id, bool approve);

  // Tokens.
  std::expected<DeviceCtx, PairError> authenticate_access_token(std::string_view token);
  std::expected<IssuedTokens, PairError> refresh_device_tokens(
      const RefreshRequest& req, const boost::asio::ip::address& caller);
  std::expected<void, PairError> revoke_device(std::string_view device_id, RevokeReason reason);
  std::expected<void, PairError> revoke_all_devices(RevokeReason reason = RevokeReason::User);

  // Called with a device id whenever that device is revoked (under no lock);
  // the LAN server drops its replay memory with it.
  void on_revoked(std::function<void(const std::string&)> f);

 private:
  struct Session {
    std::string code;
    std::string fingerprint;
    std::int64_t expiry = 0;
    std::uint32_t claims = 0;
    bool claimed = false;
  };
  struct PendingClaim {
    enum class Decision { Pending, Denied, Approved } decision = Decision::Pending;
    PairTokens tokens;
    std::string nonce, device_name, app_version;
    std::optional<std::string> device_id;
    std::int64_t expiry = 0;
    Platform platform = Platform::Android;
    std::string addr;
  };
  struct AccessGrant {
    std::string device_id;
    std::int64_t expiry = 0;
  };

  std::string token_hex();  // under the lock
  std::expected<IssuedTokens, PairError> mint_locked(std::size_t row, const std::string& addr,
                                                     bool rotate);
  // Revokes every active row matching `pred`; the ids revoked, or the save's error.
  std::expected<std::vector<std::string>, PairError> revoke_locked(
      const std::function<bool(const DeviceRow&)>& pred, RevokeReason reason,
      const std::string& when);
  void announce_revoked(const std::vector<std::string>& ids);

  std::filesystem::path folder_;
  std::shared_ptr<PairClock> clock_;
  std::shared_ptr<PairRandom> random_;
  std::shared_ptr<NoticeSubscriber::Hub> hub_;

  std::mutex mutex_;
  DevicesDoc doc_;
  std::optional<Session> session_;
  std::map<std::string, PendingClaim> pending_;
  std::map<std::string, std::vector<std::int64_t>> history_;
  std::unordered_map<std::string, AccessGrant> access_;
  std::map<std::string, IssuedTokens> issued_;
  std::vector<std::function<void(const std::string&)>> revoked_hooks_;
};

// Loads (or makes and saves) devices.json in `folder`.
std::expected<std::shared_ptr<PairService>, PairError> open_pair_service(
    const std::filesystem::path& folder, std::string_view display_name,
    std::shared_ptr<PairClock> clock, std::shared_ptr<PairRandom> random);

}  // namespace vorel::pair
