/*
 * Turns pairing data into text and back, and judges peer addresses. The base64 functions share one
 * encoder and one decoder that take the alphabet as a parameter, and the public decoders accept
 * just the spelling the matching encoder would write. Times pass between Unix milliseconds and RFC
 * 3339 text, and the address tests unwrap IPv4-mapped IPv6 first. The functions keep no state
 * between calls, and the parsers report bad input as nullopt.
 */
#include "vorel/pair/codec.hpp"

#include <openssl/crypto.h>

#include <array>
#include <chrono>
#include <cstdio>

#include "vorel/json/utf8.hpp"
#include "vorel/storage/hash.hpp"

namespace vorel::pair {

namespace {
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Three bytes become four characters of six bits; a tail of one or two bytes gives two or three.
// The single byte 0x4D makes n = 0x4D0000, whose top groups are 19 and 16: "TQ", or "TQ==" with
// pad.
std::string encode(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // Without the uint8_t casts a byte from 0x80 up could be sign-extended over its neighbours'
    // bits.
    std::uint32_t n = (std::uint8_t(in[i]) << 16) | (std::uint8_t(in[i + 1]) << 8) |
                      std::uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += alphabet[(n >> s) & 63];
  }
  std::size_t rest = in.size() - i;
  if (rest == 1) {
    std::uint32_t n = std::uint8_t(in[i]) << 16;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    std::uint32_t n = (std::uint8_t(in[i]) << 16) | (std::uint8_t(in[i + 1]) << 8);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

// The search stops at 64, so the array's closing NUL cannot match and a NUL in the input gives -1.
int index_of(char c, const char* alphabet) {
  for (int i = 0; i < 64; ++i)
    if (alphabet[i] == c) return i;
  return -1;
}

// Decodes unpadded characters; refuses non-zero leftover bits.
std::optional<std::string> decode(std::string_view text, const char* alphabet) {
  // A single leftover character holds six bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = index_of(c, alphabet);
    if (v < 0) return std::nullopt;
    // Older bits fall off the top of acc without harm: at most the 12 lowest are still in use.
    acc = (acc << 6) | std::uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xFF);
    }
  }
  // "TR" yields 0x4D and leaves 0001, so it is refused, while "TQ" leaves zeros. This stops two
  // texts from decoding to the same bytes.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// net must have its host bits clear. A prefix of 12 gives the mask 0xFFF00000, so 0xAC140101
// becomes 0xAC100000 and matches. Prefix 0 is handled apart because shifting 32 bits by 32 is
// undefined.
bool in_v4(std::uint32_t a, std::uint32_t net, int prefix) {
  std::uint32_t mask = prefix == 0 ? 0 : ~0u << (32 - prefix);
  return (a & mask) == net;
}
}  // namespace

std::string base64url_nopad(std::string_view bytes) { return encode(bytes, kUrl, false); }

std::optional<std::string> decode_base64url_exact(std::string_view text, std::size_t bytes) {
  // This is bytes * 4 / 3 rounded up: 32 bytes need 130 / 3 = 43 characters.
  if (text.size() != (bytes * 4 + 2) / 3) return std::nullopt;
  auto out = decode(text, kUrl);
  if (!out || out->size() != bytes) return std::nullopt;
  return out;
}

std::string base64_std(std::string_view bytes) { return encode(bytes, kStd, true); }

std::optional<std::string> decode_base64_std(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // At most two '=' are taken off; a third stays in the text and decode refuses it, as it is in no
  // alphabet.
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  auto out = decode(text.substr(0, text.size() - pad), kStd);
  if (!out) return std::nullopt;
  if (encode(*out, kStd, true) != text) return std::nullopt;
  return out;
}

std::string rfc3339_millis(std::int64_t unix_ms) {
  using namespace std::chrono;
  // Years 1..9999 only.
  constexpr std::int64_t kMin = -62135596800000LL, kMax = 253402300799999LL;
  // Out-of-range times become the epoch rather than an error, so the year stays within four
  // digits.
  if (unix_ms < kMin || unix_ms > kMax) unix_ms = 0;
  sys_time<milliseconds> tp{milliseconds(unix_ms)};
  // floor, not truncation, keeps the time of day non-negative before 1970: -1 ms falls on
  // 1969-12-31 at 23:59:59.999.
  auto day = floor<days>(tp);
  year_month_day ymd{day};
  hh_mm_ss hms{tp - day};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ", int(ymd.year()),
                unsigned(ymd.month()), unsigned(ymd.day()), (long long)hms.hours().count(),
                (long long)hms.minutes().count(), (long long)hms.seconds().count(),
                (long long)hms.subseconds().count());
  return buf;
}

// Reads fixed columns up to the seconds, then an optional fraction, then a required zone, and
// refuses text left over.
std::optional<std::int64_t> parse_rfc3339_ms(std::string_view s) {
  using namespace std::chrono;
  auto digits = [&](std::size_t pos, std::size_t n) -> std::optional<int> {
    if (pos + n > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  auto y = digits(0, 4), mo = digits(5, 2), d = digits(8, 2), h = digits(11, 2),
       mi = digits(14, 2), se = digits(17, 2);
  // The length test must come before the separators are indexed; 20 is the 19 fixed characters
  // plus at least a 'Z'.
  if (!y || !mo || !d || !h || !mi || !se || s.size() < 20) return std::nullopt;
  if (s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' ||
      s[16] != ':')
    return std::nullopt;
  year_month_day ymd{year(*y), month(unsigned(*mo)), day(unsigned(*d))};
  // Second 60 is let through for leap seconds and simply counts on into the next minute.
  if (!ymd.ok() || *h > 23 || *mi > 59 || *se > 60) return std::nullopt;
  std::size_t i = 19;
  std::int64_t frac_ms = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t start = i;
    // Scale runs 100, 10, 1, 0, so digits past the third are read but add nothing: ".1239" gives
    // 123 ms.
    int scale = 100;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      frac_ms += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  std::int64_t offset_min = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    auto oh = digits(i + 1, 2), om = digits(i + 4, 2);
    if (!oh || !om || i + 3 >= s.size() || s[i + 3] != ':') return std::nullopt;
    offset_min = (*oh * 60 + *om) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  std::int64_t days_since = sys_days(ymd).time_since_epoch().count();
  // The offset is subtracted to reach UTC: 12:00 at +02:00 is 10:00Z.
  std::int64_t secs = days_since * 86400 + *h * 3600 + *mi * 60 + *se - offset_min * 60;
  return secs * 1000 + frac_ms;
}

boost::asio::ip::address canonical_address(const boost::asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  return a;
}

bool is_private_address(const boost::asio::ip::address& raw) {
  auto a = canonical_address(raw);
  if (a.is_v4()) {
    std::uint32_t v = a.to_v4().to_uint();
    // The IPv4 ranges are 10/8, 172.16/12, 192.168/16 and link-local 169.254/16. Loopback is not
    // among them.
    return in_v4(v, 0x0A000000, 8) || in_v4(v, 0xAC100000, 12) || in_v4(v, 0xC0A80000, 16) ||
           in_v4(v, 0xA9FE0000, 16);
  }
  auto b = a.to_v6().to_bytes();
  // The masks match fc00::/7 (first byte FC or FD) and link-local fe80::/10.
  return (b[0] & 0xFE) == 0xFC || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80);
}

bool peer_admitted(const boost::asio::ip::address& raw, bool allow_loopback) {
  if (is_private_address(raw)) return true;
  auto a = canonical_address(raw);
  // Tested on the unwrapped address, so that an IPv4 loopback peer seen through an IPv6 socket
  // counts too.
  return allow_loopback && a.is_loopback();
}

std::string pairing_sas(std::string_view core_id, std::string_view fingerprint,
                        std::string_view code, std::string_view nonce,
                        std::string_view device_name) {
  storage::Sha256 h;
  // The tag and the order of the updates are part of the result; changing either changes the
  // digits for the same inputs.
  h.update(kSasDomainTag);
  h.update(core_id);
  h.update(fingerprint);
  h.update(code);
  h.update(nonce);
  h.update(device_name);
  auto d = h.finish();
  std::uint32_t v = (std::uint32_t(d[0]) << 24) | (std::uint32_t(d[1]) << 16) |
                    (std::uint32_t(d[2]) << 8) | std::uint32_t(d[3]);
  // The first four digest bytes, big-endian, are reduced to six digits: v = 12345678 gives c =
  // 345678 and "345 678". Zero padding keeps the text at seven characters, which with the NUL
  // fills buf.
  std::uint32_t c = v % 1000000;
  char buf[8];
  std::snprintf(buf, sizeof buf, "%03u %03u", c / 1000, c % 1000);
  return buf;
}

// Hashing both sides first gives CRYPTO_memcmp equal lengths whatever the inputs, and the
// comparison's time does not tell where they differ.
bool digests_equal(std::string_view a, std::string_view b) {
  storage::Sha256 ha, hb;
  ha.update(a);
  hb.update(b);
  auto da = ha.finish();
  auto db = hb.finish();
  return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    auto c = json::decode_utf8(s, i);
    // A decoded size of 0 still moves on one byte and counts as one, so the loop ends.
    i += c.size ? c.size : 1;
    ++n;
  }
  return n;
}

}  // namespace vorel::pair
