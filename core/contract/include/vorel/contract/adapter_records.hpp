/*
 * Gives the adapter and style data types their JSON shape. Plain enums and records get a
 * `json_enum` or `json_record` overload that pairs JSON text with enumerators or members, and
 * records nest by using other mapped types as members. Two types have no such table,
 * `ImportedAdapterRecord` and `DownloadableOffer`, because each shares one JSON object between its
 * own keys and those of a nested struct; declared functions handle those. The structs hold data
 * only and check nothing themselves, so rules about content apply while JSON is read, not when a
 * struct is filled in code.
 */
#pragma once

// The adapter records that travel as JSON: library items (`library.json`,
// `adapters:list`, the import gesture's reply), their files and provenance,
// the curated offers and their download part, the install and style
// download progress payloads and the styles index view of the page.
//
// Plain values: copy freely, any thread. Readers never throw; a failure is
// the record mapping's message ("missing field `displayName`", ...).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "vorel/json/enum_text.hpp"
#include "vorel/json/record.hpp"
#include "vorel/json/value.hpp"

namespace vorel::contract {

// The enumerators and the texts below are paired by position alone: Safetensors is 0 and takes
// "safetensors", Peft is 1 and takes "peft". Reordering one list without the other compiles but
// changes the meaning of stored JSON, so a new enumerator and its text must go in at the same
// place. The other enums here follow the same rule.
enum class ImportedAdapterFormat : std::uint8_t { Safetensors, Peft };
// The `type_identity` argument carries no data; it lets argument-dependent lookup find this
// overload in the namespace of the enum. The return type is deduced, so the body has to stay
// visible in the header wherever the mapping is used.
constexpr auto json_enum(std::type_identity<ImportedAdapterFormat>) {
  return json::enum_texts("safetensors", "peft");
}
enum class AdapterOrigin : std::uint8_t { Imported, Downloaded, Yours };
constexpr auto json_enum(std::type_identity<AdapterOrigin>) {
  return json::enum_texts("imported", "downloaded", "yours");
}
enum class AdapterVisibility : std::uint8_t { Private, Community };
constexpr auto json_enum(std::type_identity<AdapterVisibility>) {
  return json::enum_texts("private", "community");
}
// Three answers rather than a bool, so that a base model nobody has checked stays distinct from
// one known to differ.
enum class AdapterOfferCompatibility : std::uint8_t { MatchesActivePack, DifferentModel, Unverified };
constexpr auto json_enum(std::type_identity<AdapterOfferCompatibility>) {
  return json::enum_texts("matches-active-pack", "different-model", "unverified");
}
enum class AdapterOfferRights : std::uint8_t { CommercialClaim, ResearchOnly, Unknown };
constexpr auto json_enum(std::type_identity<AdapterOfferRights>) {
  return json::enum_texts("commercial-claim", "research-only", "unknown");
}
enum class AdapterOfferLane : std::uint8_t { Community, Experimental };
constexpr auto json_enum(std::type_identity<AdapterOfferLane>) {
  return json::enum_texts("community", "experimental");
}
enum class TrainingCategory : std::uint8_t { Texture, Groove };
constexpr auto json_enum(std::type_identity<TrainingCategory>) {
  return json::enum_texts("texture", "groove");
}

struct ImportedAdapterFile {
  std::string name;
  std::string sha256;
  std::uint64_t bytes = 0;
  friend bool operator==(const ImportedAdapterFile&, const ImportedAdapterFile&) = default;
};
// Key text and member are tied only by each `field` call. Renaming a member is harmless to JSON,
// while changing the quoted key changes the format.
constexpr auto json_record(std::type_identity<ImportedAdapterFile>) {
  using namespace vorel::json;
  return record<ImportedAdapterFile>("ImportedAdapterFile", field("name", &ImportedAdapterFile::name),
                                     field("sha256", &ImportedAdapterFile::sha256),
                                     field("bytes", &ImportedAdapterFile::bytes));
}

// Only `display_name` is a plain string; the rest are optional, so an absent value stays distinct
// from an empty text or a zero version.
struct AdapterImportDetails {
  std::string display_name;
  std::optional<std::string> source_offer_id;
  std::optional<std::string> source_url;
  std::optional<std::string> source_revision;
  std::optional<std::string> claimed_license;
  std::optional<std::string> terms;
  std::optional<std::string> claimed_base_model;
  std::optional<AdapterOrigin> origin;
  std::optional<std::string> training_id;
  std::optional<AdapterVisibility> visibility;
  std::optional<std::uint64_t> training_version;
  friend bool operator==(const AdapterImportDetails&, const AdapterImportDetails&) = default;
};
constexpr auto json_record(std::type_identity<AdapterImportDetails>) {
  using namespace vorel::json;
  using D = AdapterImportDetails;
  // Optional values may be left off the end of the array form.
  constexpr unsigned kOff = kMayBeLeftOff;
  // Field order matters here, because the array form is matched by position. ["Warm", "offer-1"]
  // gives displayName and sourceOfferId and leaves the other nine absent. This works because the
  // one required field comes first; a new optional field belongs at the end, since inserting it
  // earlier would shift the positions after it.
  return record<D>("AdapterImportDetails", field("displayName", &D::display_name),
                   field("sourceOfferId", &D::source_offer_id, kOff),
                   field("sourceUrl", &D::source_url, kOff),
                   field("sourceRevision", &D::source_revision, kOff),
                   field("claimedLicense", &D::claimed_license, kOff), field("terms", &D::terms, kOff),
                   field("claimedBaseModel", &D::claimed_base_model, kOff),
                   field("origin", &D::origin, kOff), field("trainingId", &D::training_id, kOff),
                   field("visibility", &D::visibility, kOff),
                   field("trainingVersion", &D::training_version, kOff));
}

// Has no `json_record`, since a `field` for `details` would nest it under a key of its own. As the
// detail keys lie beside the record's own in one object, a new detail key must not repeat one of
// the record's keys, such as `id`, `format`, `sha256`, `bytes` or `files`.
struct ImportedAdapterRecord {
  std::string id;
  ImportedAdapterFormat format = ImportedAdapterFormat::Safetensors;
  std::string sha256;
  std::uint64_t bytes = 0;
  std::int64_t imported_at = 0;
  std::vector<ImportedAdapterFile> files;
  AdapterImportDetails details;  // written inline, between `files` and `acknowledgedAt`
  std::int64_t acknowledged_at = 0;
  // Compares every member, including the times and the details, and `files` in order: the same
  // files listed in another order make two records unequal.
  friend bool operator==(const ImportedAdapterRecord&, const ImportedAdapterRecord&) = default;
};

// The record's object: own keys, the details inline, then acknowledgedAt.
json::Value imported_adapter_record_to_value(const ImportedAdapterRecord& r);
// Reads one library item: the six own keys as the object is walked, then
// from the keys set aside `acknowledgedAt`, then the details. An enumeration
// among the set-aside keys may be {"name": {}}.
std::expected<ImportedAdapterRecord, std::string> read_imported_adapter_record(const json::Value& v);
// The page's `details` argument form (object or array).
std::expected<AdapterImportDetails, std::string> read_adapter_import_details(const json::Value& v);

// `total` starts at 0, so code that works out a share from `received` has to handle zero first.
struct AdapterInstallProgress {
  std::string offer_id;
  std::uint64_t received = 0;
  std::uint64_t total = 0;
};
constexpr auto json_record(std::type_identity<AdapterInstallProgress>) {
  using namespace vorel::json;
  using P = AdapterInstallProgress;
  return record<P>("AdapterInstallProgress", field("offerId", &P::offer_id),
                   field("received", &P::received), field("total", &P::total));
}

// A default-built offer is Unverified, of Unknown rights and not installable, so it claims nothing
// until those members are set.
struct AdapterOffer {
  std::string id;
  std::string name;
  std::string maker;
  std::string description;
  std::vector<std::string> tags;
  ImportedAdapterFormat format = ImportedAdapterFormat::Safetensors;
  std::uint64_t bytes = 0;
  std::string source_url;
  std::string source_revision;
  std::string claimed_license;
  std::string terms;
  std::string claimed_base_model;
  AdapterOfferCompatibility compatibility = AdapterOfferCompatibility::Unverified;
  AdapterOfferRights rights = AdapterOfferRights::Unknown;
  bool requires_risk_acknowledgement = false;
  bool installable = false;
  std::optional<std::string> availability_note;
  std::optional<std::string> trigger;
  // Absent means the offer names no scale, which differs from a scale of 0.
  std::optional<double> default_scale;
  AdapterOfferLane lane = AdapterOfferLane::Community;
  friend bool operator==(const AdapterOffer&, const AdapterOffer&) = default;
};
constexpr auto json_record(std::type_identity<AdapterOffer>) {
  using namespace vorel::json;
  using O = AdapterOffer;
  // The only record here that gives up the array form. Its fields are therefore matched by key on
  // reading, and their order matters only for the written text.
  return record<O>("AdapterOffer", field("id", &O::id), field("name", &O::name),
                   field("maker", &O::maker), field("description", &O::description),
                   field("tags", &O::tags), field("format", &O::format), field("bytes", &O::bytes),
                   field("sourceUrl", &O::source_url), field("sourceRevision", &O::source_revision),
                   field("claimedLicense", &O::claimed_license), field("terms", &O::terms),
                   field("claimedBaseModel", &O::claimed_base_model),
                   field("compatibility", &O::compatibility), field("rights", &O::rights),
                   field("requiresRiskAcknowledgement", &O::requires_risk_acknowledgement),
                   field("installable", &O::installable),
                   field("availabilityNote", &O::availability_note), field("trigger", &O::trigger),
                   field("defaultScale", &O::default_scale, kEcmaNumber), field("lane", &O::lane))
      .no_array_form();
}

struct DownloadableAdapterFile {
  std::string path;
  std::string url;
  std::uint64_t bytes = 0;
  std::string sha256;
  friend bool operator==(const DownloadableAdapterFile&, const DownloadableAdapterFile&) = default;
};
constexpr auto json_record(std::type_identity<DownloadableAdapterFile>) {
  using namespace vorel::json;
  using F = DownloadableAdapterFile;
  return record<F>("DownloadableAdapterFile", field("path", &F::path), field("url", &F::url),
                   field("bytes", &F::bytes), field("sha256", &F::sha256));
}

// Wraps the list in a struct of its own so that the JSON is {"files": [...]} and not a bare array.
// An empty list is a valid value of the type.
struct OfferDownload {
  std::vector<DownloadableAdapterFile> files;
  friend bool operator==(const OfferDownload&, const OfferDownload&) = default;
};
constexpr auto json_record(std::type_identity<OfferDownload>) {
  using namespace vorel::json;
  return record<OfferDownload>("OfferDownload", field("files", &OfferDownload::files));
}

// The offer's keys and `download` sit side by side in one object, so `AdapterOffer` must not gain
// a key named `download`. Unlike its two parts, this pair defines no equality.
struct DownloadableOffer {
  AdapterOffer offer;
  OfferDownload download;
};
// `download` first (while the keys are walked), then the offer from the
// keys set aside; an enumeration there may be {"name": {}}.
std::expected<DownloadableOffer, std::string> read_downloadable_offer(const json::Value& v);

// The styles view of the page.
struct StyleIndexEntryView {
  std::string id;
  std::string name;
  std::uint64_t version = 0;
  // A list, so one style can carry both categories; the type itself rules out neither an empty
  // list nor a repeated entry.
  std::vector<TrainingCategory> categories;
  std::vector<std::string> tags;
  std::uint64_t bytes = 0;
  std::uint64_t download_count = 0;
  bool has_preview = false;
  // Both times of an entry are kept as text, whereas `fetched_at` of the whole view is an integer;
  // the two cannot be compared without converting.
  std::string created_at;
  std::string updated_at;
  bool yours = false;
  // Absent when no installed adapter is named for this style. Its field below does not carry
  // `kNullWhenAbsent`, the flag with which the proof record asks for a null.
  std::optional<std::string> installed_adapter_id;
};
constexpr auto json_record(std::type_identity<StyleIndexEntryView>) {
  using namespace vorel::json;
  using E = StyleIndexEntryView;
  return record<E>("StyleIndexEntryView", field("id", &E::id), field("name", &E::name),
                   field("version", &E::version), field("categories", &E::categories),
                   field("tags", &E::tags), field("bytes", &E::bytes),
                   field("downloadCount", &E::download_count), field("hasPreview", &E::has_preview),
                   field("createdAt", &E::created_at), field("updatedAt", &E::updated_at),
                   field("yours", &E::yours), field("installedAdapterId", &E::installed_adapter_id));
}

struct StylesIndexView {
  std::vector<StyleIndexEntryView> entries;
  std::int64_t fetched_at = 0;
  bool from_cache = false;
};
constexpr auto json_record(std::type_identity<StylesIndexView>) {
  using namespace vorel::json;
  using V = StylesIndexView;
  return record<V>("StylesIndexView", field("entries", &V::entries),
                   field("fetchedAt", &V::fetched_at), field("fromCache", &V::from_cache));
}

// Unlike `AdapterInstallProgress`, carries a ready `percent` beside the two byte counts. Nothing
// here derives it from them, so whoever fills the struct must keep the three in step.
struct StylesDownloadProgress {
  std::string id;
  std::uint64_t received = 0;
  std::uint64_t total = 0;
  double percent = 0;
};
constexpr auto json_record(std::type_identity<StylesDownloadProgress>) {
  using namespace vorel::json;
  using P = StylesDownloadProgress;
  // `kEcmaNumber` makes a whole percentage such as 50.0 come out as 50; the integer counts need no
  // such flag.
  return record<P>("StylesDownloadProgress", field("id", &P::id), field("received", &P::received),
                   field("total", &P::total), field("percent", &P::percent, kEcmaNumber));
}

}  // namespace vorel::contract
