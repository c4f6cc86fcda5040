/*
 * Converts imported adapter records and downloadable offers between structs and JSON in which two
 * C++ records share one flat object. Each flat reader splits that object: it decodes its own keys
 * itself, gathers the rest in `aside` in the order they stood, and decodes `aside` as the nested
 * record. The record writer does the reverse, splicing the nested members in among its own. The
 * first failure ends a read and comes back as message text, so the order of the steps decides
 * which message the caller gets.
 */
#include "vorel/contract/adapter_records.hpp"

#include <algorithm>
#include <array>

#include "vorel/json/codec.hpp"
#include "vorel/json/read_error.hpp"

namespace vorel::contract {

namespace {

// The six keys a library item reads itself.
struct OwnPart {
  std::string id;
  ImportedAdapterFormat format = ImportedAdapterFormat::Safetensors;
  std::string sha256;
  std::uint64_t bytes = 0;
  std::int64_t imported_at = 0;
  std::vector<ImportedAdapterFile> files;
};
// Decoded from the whole library item, so keys it does not name must be passed over: refusing
// unknown keys here would reject every complete record, since `acknowledgedAt` is required but not
// listed.
constexpr auto json_record(std::type_identity<OwnPart>) {
  using namespace vorel::json;
  return record<OwnPart>("ImportedAdapterRecord", field("id", &OwnPart::id),
                         field("format", &OwnPart::format), field("sha256", &OwnPart::sha256),
                         field("bytes", &OwnPart::bytes), field("importedAt", &OwnPart::imported_at),
                         field("files", &OwnPart::files))
      .no_array_form();
}

// Must name the same keys as the mapping of OwnPart; a key missing here would also be handed on to
// the details.
constexpr std::array<std::string_view, 6> kOwnKeys = {"id",    "format",     "sha256",
                                                      "bytes", "importedAt", "files"};

// A set-aside enumeration may be written {"name": {}}: read it as the name
// (the name is still looked up first, so an unknown one keeps its message).
json::Value set_aside_value(const json::Value& v) {
  // Only a sole member holding an empty object is unwrapped: {"x": {}} becomes "x", while {"x":
  // null} and {"x": {"y": 1}} pass through unchanged.
  if (v.is_object() && v.as_object().size() == 1) {
    const json::Member& m = *v.as_object().begin();
    if (m.value.is_object() && m.value.as_object().empty()) return json::Value(m.key);
  }
  return v;
}

template <class T>
std::expected<T, std::string> from_value_text(const json::Value& v) {
  auto r = json::from_value<T>(v);
  if (!r) return std::unexpected(r.error().text());
  return std::move(*r);
}

}  // namespace

json::Value imported_adapter_record_to_value(const ImportedAdapterRecord& r) {
  json::Object o;
  o.push_back("id", json::Value(r.id));
  o.push_back("format", json::to_value(r.format));
  o.push_back("sha256", json::Value(r.sha256));
  o.push_back("bytes", json::Value(r.bytes));
  o.push_back("importedAt", json::Value::from_i64(r.imported_at));
  o.push_back("files", json::to_value(r.files));
  json::Value details = json::to_value(r.details);
  // `details` is a local value, so its keys and values can be moved out; they land between `files`
  // and `acknowledgedAt`.
  for (json::Member& m : details.as_object()) o.push_back(std::move(m.key), std::move(m.value));
  o.push_back("acknowledgedAt", json::Value::from_i64(r.acknowledged_at));
  return json::Value(std::move(o));
}

std::expected<ImportedAdapterRecord, std::string> read_imported_adapter_record(const json::Value& v) {
  if (!v.is_object()) return std::unexpected(json::invalid_type_of(v, "struct ImportedAdapterRecord"));
  // Read first, so a bad own key is reported ahead of a missing `acknowledgedAt` or bad details.
  auto own = from_value_text<OwnPart>(v);
  if (!own) return std::unexpected(own.error());
  json::Object aside;
  for (const json::Member& m : v.as_object()) {
    if (std::find(kOwnKeys.begin(), kOwnKeys.end(), m.key) != kOwnKeys.end()) continue;
    if (m.key == "origin" || m.key == "visibility") {
      aside.push_back(m.key, set_aside_value(m.value));
    } else {
      aside.push_back(m.key, m.value);
    }
  }
  ImportedAdapterRecord out;
  const json::Value* ack = aside.find("acknowledgedAt");
  if (ack == nullptr) return std::unexpected(json::missing_field("acknowledgedAt"));
  // Decoded before `aside` is moved from below, because `ack` points into it.
  auto ack_value = from_value_text<std::int64_t>(*ack);
  if (!ack_value) return std::unexpected(ack_value.error());
  auto details = from_value_text<AdapterImportDetails>(json::Value(std::move(aside)));
  if (!details) return std::unexpected(details.error());
  out.id = std::move(own->id);
  out.format = own->format;
  out.sha256 = std::move(own->sha256);
  out.bytes = own->bytes;
  out.imported_at = own->imported_at;
  out.files = std::move(own->files);
  out.details = std::move(*details);
  out.acknowledged_at = *ack_value;
  return out;
}

std::expected<AdapterImportDetails, std::string> read_adapter_import_details(const json::Value& v) {
  return from_value_text<AdapterImportDetails>(v);
}

std::expected<DownloadableOffer, std::string> read_downloadable_offer(const json::Value& v) {
  if (!v.is_object()) return std::unexpected(json::invalid_type_of(v, "struct DownloadableOffer"));
  DownloadableOffer out;
  bool have_download = false;
  json::Object aside;
  for (const json::Member& m : v.as_object()) {
    if (m.key == "download") {
      auto d = from_value_text<OfferDownload>(m.value);
      if (!d) return std::unexpected(d.error());
      out.download = std::move(*d);
      // Tells a missing `download` from a default one; the check after the loop comes before the
      // offer is decoded, so a missing `download` is reported ahead of a bad offer key.
      have_download = true;
    } else if (m.key == "format" || m.key == "compatibility" || m.key == "rights" ||
               m.key == "lane") {
      aside.push_back(m.key, set_aside_value(m.value));
    } else {
      aside.push_back(m.key, m.value);
    }
  }
  if (!have_download) return std::unexpected(json::missing_field("download"));
  auto offer = from_value_text<AdapterOffer>(json::Value(std::move(aside)));
  if (!offer) return std::unexpected(offer.error());
  out.offer = std::move(*offer);
  return out;
}

}  // namespace vorel::contract
