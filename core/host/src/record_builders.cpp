/*
 * Turns host records into the JSON rows that callers send on, touching neither disk nor network.
 * Apart from the single setting text, each builder gives one row per input in input order, filling
 * absent optional fields with fixed fallbacks. Upload entries are built first and then feed the
 * part objects.
 */
#include "vorel/host/record_builders.hpp"

#include "vorel/json/ecma.hpp"
#include "vorel/json/json.hpp"

namespace vorel::host {

// Digest and size are copied from the training record and the path is only composed, so nothing
// here proves that the file exists.
std::vector<UploadFileEntry> upload_file_entries(const std::filesystem::path& job_dir,
                                                 const std::vector<TrainedFile>& files) {
  std::vector<UploadFileEntry> out;
  out.reserve(files.size());
  for (const auto& f : files)
    out.push_back({f.name, job_dir / "output" / f.name, f.sha256, f.size});
  return out;
}

json::Array upload_part_objects(const std::vector<UploadFileEntry>& entries) {
  json::Array out;
  out.reserve(entries.size());
  for (const auto& e : entries) {
    // Division rounded up, with an empty file still counting as one part. Exactly two part sizes
    // give 2, one byte more gives 2 + 1 = 3. Adding the remainder test avoids the overflow that
    // adding to `bytes` first could cause.
    std::uint64_t parts =
        e.bytes == 0 ? 1 : e.bytes / kUploadPartBytes + (e.bytes % kUploadPartBytes != 0);
    json::Object o;
    o.push_back("name", e.name);
    o.push_back("bytes", json::Value::from_u64(e.bytes));
    o.push_back("sha256", e.sha256);
    o.push_back("parts", json::Value::from_u64(parts));
    out.emplace_back(std::move(o));
  }
  return out;
}

json::Array benchmark_providers(const std::vector<ProcessorProviderRecord>& providers) {
  json::Array out;
  out.reserve(providers.size());
  for (const auto& p : providers) {
    json::Array caps;
    for (const auto& c : p.capabilities) caps.emplace_back(c);
    json::Object o;
    o.push_back("id", p.id);
    o.push_back("name", p.name.value_or(p.id));
    o.push_back("version", p.version);
    o.push_back("capabilities", std::move(caps));
    // The first status present wins: legal, then evaluation, then the fixed text.
    o.push_back("legalStatus", p.legal_status.value_or(p.evaluation_status.value_or("unreviewed")));
    out.emplace_back(std::move(o));
  }
  return out;
}

json::Array queued_install_rows(const std::vector<QueuedInstall>& queued, bool install_active) {
  json::Array out;
  out.reserve(queued.size());
  // A running install takes position 0, so two queued ones get 1 and 2; with none running they get
  // 0 and 1.
  std::uint64_t position = install_active ? 1 : 0;
  for (const auto& q : queued) {
    json::Object o;
    o.push_back("id", q.id);
    o.push_back("version", q.version);
    o.push_back("phase", "queued");
    o.push_back("position", json::Value::from_u64(position++));
    out.emplace_back(std::move(o));
  }
  return out;
}

// Builds one JSON member without braces: `steps` and `20` give `"steps":20`. The number is copied
// unchecked, so it must already be valid JSON; its digits are kept exactly.
std::string numeric_setting_text(std::string_view name, std::string_view number_text) {
  std::string out;
  json::write_string(out, name);
  out += ':';
  out += number_text;
  return out;
}

json::Array skipped_file_rows(const json::Array& skipped) {
  json::Array out;
  out.reserve(skipped.size());
  for (const auto& entry : skipped) {
    // Missing members get fallback texts, while a present value that is not a string is converted
    // to text.
    const json::Value* name = entry.find("name");
    const json::Value* reason = entry.find("reason");
    json::Object o;
    o.push_back("name", name ? json::js_string_of_value(*name) : std::string("unknown"));
    o.push_back("reason", reason ? json::js_string_of_value(*reason) : std::string("unsupported"));
    out.emplace_back(std::move(o));
  }
  return out;
}

json::Array style_index_rows(const std::vector<StyleIndexEntry>& entries,
                             std::string_view installation_digest,
                             const AdapterByDigest& adapter_by_digest) {
  constexpr std::string_view kWeights = ".safetensors";
  json::Array out;
  out.reserve(entries.size());
  for (const auto& e : entries) {
    std::optional<std::string> installed;
    for (const auto& f : e.files) {
      // 12 is the length of the suffix, so a file named just `.safetensors` still counts.
      if (f.name.size() < 12 || !f.name.ends_with(kWeights)) continue;
      if (adapter_by_digest) installed = adapter_by_digest(f.sha256);
      break;  // only the first weights file counts
    }
    json::Object o;
    o.push_back("id", e.id);
    o.push_back("name", e.name);
    o.push_back("version", e.version);
    o.push_back("categories", e.categories);
    o.push_back("tags", e.tags);
    // Negative counts become 0; a bare cast would turn -1 into 18446744073709551615.
    o.push_back("bytes",
                json::Value::from_u64(e.bytes < 0 ? 0 : static_cast<std::uint64_t>(e.bytes)));
    o.push_back("downloadCount",
                json::Value::from_u64(
                    e.download_count < 0 ? 0 : static_cast<std::uint64_t>(e.download_count)));
    o.push_back("hasPreview", e.has_preview);
    o.push_back("createdAt", e.created_at);
    o.push_back("updatedAt", e.updated_at);
    // An entry without an owner digest is not `yours`, whatever the installation digest is.
    o.push_back("yours", e.owner_digest.has_value() && *e.owner_digest == installation_digest);
    // Left out, not null, when there is no weights file, no lookup function or no match.
    if (installed) o.push_back("installedAdapterId", *installed);
    out.emplace_back(std::move(o));
  }
  return out;
}

}  // namespace vorel::host
