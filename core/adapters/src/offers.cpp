/*
 * Turns two embedded JSON texts, one per lane, into a checked list of downloadable adapter offers.
 * Each entry passes a strict field check before it is mapped into a record, and one bad entry
 * fails the whole list. The result, good or bad, is computed once per process and then shared by
 * pointer. Overrides for the texts and host therefore have to be set before the first request,
 * while the override for the trainings storage address is looked up at every call.
 */
#include "vorel/adapters/offers.hpp"

#include <mutex>
#include <optional>
#include <set>

#include "vorel/json/json.hpp"

namespace vorel::adapters {

namespace detail {
extern const std::string_view kCuratedCommunityText;
extern const std::string_view kCuratedExperimentalText;
extern const std::string_view kCuratedDownloadHost;
extern const std::string_view kOfficialTrainingsStorage;

// Set only by the test-only hook library (testing/adapters_test_hooks.cpp).
struct CuratedOverride {
  std::string community, experimental, host;
};
// A function-local static exists from its first use, so a hook may set it during start-up without
// depending on initialization order. Access to the value is not locked.
std::optional<CuratedOverride>& curated_override() {
  static std::optional<CuratedOverride> o;
  return o;
}
std::optional<std::string>& trainings_storage_override() {
  static std::optional<std::string> o;
  return o;
}
// Takes effect only if called before the first embedded_curated_offers, which reads the override
// once and keeps the outcome.
void set_curated_override(std::string community, std::string experimental, std::string host) {
  curated_override() = CuratedOverride{std::move(community), std::move(experimental), std::move(host)};
}
void set_trainings_storage_override(std::string address) { trainings_storage_override() = std::move(address); }
}  // namespace detail

namespace {

bool non_empty_string(const json::Value* v) { return v && v->is_string() && !v->as_string().empty(); }

bool lower_hex(const json::Value* v, std::size_t n) {
  if (!v || !v->is_string() || v->as_string().size() != n) return false;
  for (char c : v->as_string())
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool one_of(const json::Value* v, std::initializer_list<std::string_view> names) {
  if (!v || !v->is_string()) return false;
  for (auto n : names)
    if (v->as_string() == n) return true;
  return false;
}

// The label of the first failing check, or none.
std::optional<std::string> entry_fault(const json::Value& e, std::string_view lane,
                                       std::string_view host) {
  if (!non_empty_string(e.find("id"))) return "id";
  if (!non_empty_string(e.find("name")) || !non_empty_string(e.find("maker")) ||
      !non_empty_string(e.find("description")))
    return "identity copy";
  const json::Value* tags = e.find("tags");
  if (!tags || !tags->is_array() || tags->as_array().empty()) return "tags";
  for (const auto& t : tags->as_array())
    if (!t.is_string() || t.as_string().empty()) return "tags";
  if (!one_of(e.find("format"), {"safetensors", "peft"})) return "format";
  const json::Value* url = e.find("sourceUrl");
  if (!url || !url->is_string() || !url->as_string().starts_with("https://")) return "source url";
  const json::Value* revision = e.find("sourceRevision");
  if (!lower_hex(revision, 40)) return "source revision";
  if (!non_empty_string(e.find("claimedLicense")) || !non_empty_string(e.find("terms")) ||
      !non_empty_string(e.find("claimedBaseModel")))
    return "publisher claims";
  if (!one_of(e.find("compatibility"), {"matches-active-pack", "different-model", "unverified"}))
    return "compatibility";
  if (!one_of(e.find("rights"), {"commercial-claim", "research-only", "unknown"})) return "rights";
  const json::Value* risk = e.find("requiresRiskAcknowledgement");
  // The flag must be present and true; false is refused like a missing one.
  if (!risk || !risk->is_bool() || !risk->as_bool()) return "risk acknowledgement flag";
  // The entry must name the lane whose text it came from, so one pasted into the wrong list is
  // caught.
  const json::Value* l = e.find("lane");
  if (!l || !l->is_string() || l->as_string() != lane) return "lane";
  const json::Value* installable = e.find("installable");
  if (!installable || !installable->is_bool()) return "installable flag";
  for (const char* k : {"availabilityNote", "trigger"}) {
    const json::Value* n = e.find(k);
    // Both fields are optional, but an empty string is not accepted as a way to leave them out.
    if (n && !non_empty_string(n)) return "notes";
  }
  const json::Value* scale = e.find("defaultScale");
  // Written as a negated comparison so that NaN is refused along with zero and negative numbers.
  if (scale && (!scale->is_number() || !(scale->to_double() > 0))) return "default scale";
  const json::Value* download = e.find("download");
  // A missing download, or one that is not an object, ends up as a null files pointer and gets the
  // same label as a bad list.
  const json::Value* files = download && download->is_object() ? download->find("files") : nullptr;
  if (!files || !files->is_array()) return "download files";
  // The slash after the host is essential: without it, a longer host name that merely begins with
  // the allowed one would match too.
  const std::string prefix = "https://" + std::string(host) + "/";
  // Ties each file url to the entry's own 40-digit revision, so a url naming a branch or another
  // revision is refused.
  const std::string pin = "/resolve/" + revision->as_string() + "/";
  double sum = 0;
  for (const auto& f : files->as_array()) {
    if (!non_empty_string(f.find("path"))) return "download file path";
    const json::Value* b = f.find("bytes");
    if (!b || !b->is_number() || !(b->to_double() > 0)) return "download file bytes";
    if (!lower_hex(f.find("sha256"), 64)) return "download file sha256";
    const json::Value* u = f.find("url");
    // An empty allowed host matches no url, so any entry that lists files then fails.
    if (!u || !u->is_string() || host.empty() || !u->as_string().starts_with(prefix))
      return "download file url host";
    if (u->as_string().find(pin) == std::string::npos) return "download file revision pin";
    sum += b->to_double();
  }
  // An empty file list is allowed only for an offer that is not installable; its bytes must then
  // be 0.
  if (installable->as_bool() && files->as_array().empty()) return "installable without files";
  const json::Value* bytes = e.find("bytes");
  // Whole sizes below 2^53 add exactly in a double, so plain inequality is enough: files of 300
  // and 700 bytes require 1000.
  if (!bytes || !bytes->is_number() || bytes->to_double() != sum)
    return "bytes must equal the sum of download file bytes";
  return std::nullopt;
}

// Appends the lane's offers to out as it goes. On failure out keeps those read before the bad
// entry, so the caller must discard it.
std::expected<void, AdapterError> parse_lane(std::string_view text, std::string_view lane,
                                             std::string_view host,
                                             std::vector<contract::DownloadableOffer>& out) {
  const std::string name = "Curated " + std::string(lane) + " offer data";
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(AdapterError::msg(name + " is not valid JSON: " + parsed.error().text()));
  if (!parsed->is_array()) return std::unexpected(AdapterError::msg(name + " is not an array"));
  std::set<std::string> ids;
  for (const auto& e : parsed->as_array()) {
    const json::Value* id = e.find("id");
    // The id is fetched before the checks so the error can name the entry, even when the id itself
    // is at fault.
    const std::string shown = non_empty_string(id) ? id->as_string() : "(missing id)";
    if (auto fault = entry_fault(e, lane, host))
      return std::unexpected(AdapterError::msg("Malformed curated style offer " + shown + ": " + *fault));
    auto offer = contract::read_downloadable_offer(e);
    if (!offer)
      return std::unexpected(AdapterError::msg("Malformed curated style offer " + shown + ": " + offer.error()));
    // A set insert reports whether the id was new; the set lives for one call, so it compares ids
    // within one lane.
    if (!ids.insert(offer->offer.id).second) return std::unexpected(AdapterError::msg(name + " repeats an id"));
    out.push_back(std::move(*offer));
  }
  return {};
}

}  // namespace

std::expected<std::vector<contract::DownloadableOffer>, AdapterError> parse_curated_offers(
    std::string_view community, std::string_view experimental, std::string_view allowed_host) {
  std::vector<contract::DownloadableOffer> out;
  // Community offers come before experimental ones in the result, and a search by id goes in that
  // order.
  if (auto r = parse_lane(community, "community", allowed_host, out); !r) return std::unexpected(r.error());
  if (auto r = parse_lane(experimental, "experimental", allowed_host, out); !r)
    return std::unexpected(r.error());
  return out;
}

// The first caller does the parsing while concurrent callers wait for it. Afterwards the list is
// not changed, so the returned pointer can be shared and stays valid until static objects are
// destroyed.
std::expected<const std::vector<contract::DownloadableOffer>*, AdapterError> embedded_curated_offers() {
  static std::once_flag once;
  static std::vector<contract::DownloadableOffer> list;
  static std::optional<std::string> failure;
  std::call_once(once, [] {
    const auto& o = detail::curated_override();
    auto r = o ? parse_curated_offers(o->community, o->experimental, o->host)
               : parse_curated_offers(detail::kCuratedCommunityText, detail::kCuratedExperimentalText,
                                      detail::kCuratedDownloadHost);
    if (r) {
      list = std::move(*r);
    } else {
      // Kept as text so every later call reports the same failure; parsing is not tried again.
      failure = r.error().text();
    }
  });
  if (failure) return std::unexpected(AdapterError::msg(*failure));
  return &list;
}

// Copies only the offer part of each element, leaving out the download details.
std::vector<contract::AdapterOffer> curated_offer_views(const std::vector<contract::DownloadableOffer>& offers) {
  std::vector<contract::AdapterOffer> out;
  out.reserve(offers.size());
  for (const auto& o : offers) out.push_back(o.offer);
  return out;
}

// The result points into offers, so the vector must outlive it and must not be resized meanwhile.
std::expected<const contract::DownloadableOffer*, AdapterError> find_installable_offer(
    const std::vector<contract::DownloadableOffer>& offers, std::string_view id) {
  for (const auto& o : offers) {
    if (o.offer.id != id) continue;
    if (o.offer.installable && !o.download.files.empty()) return &o;
    // The first entry with this id decides. If it is not installable the search ends, and the
    // caller gets the same message as for an unknown id.
    break;
  }
  return std::unexpected(AdapterError::msg("This community style is not available for in-app installation"));
}

// With an override set, the view refers to the stored string, so setting another one invalidates
// views handed out before.
std::string_view official_trainings_storage() {
  const auto& o = detail::trainings_storage_override();
  return o ? std::string_view(*o) : detail::kOfficialTrainingsStorage;
}

}  // namespace vorel::adapters
