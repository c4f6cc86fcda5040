/*
 * Converts stem jobs and stem settings between records and JSON. A job has a wire form, which is
 * written and read back here, and a view form, which is only written and lacks the provider
 * version and source hash. Decoding a job is strict and reports the first bad field as text, while
 * reading settings does not fail and makes do with what it can use. A settings change takes two
 * steps: parse_stem_settings_patch turns JSON into a patch, then apply_stem_settings_patch merges
 * it into existing settings.
 */
#include "vorel/contract/stem_records.hpp"

#include <cmath>
#include <limits>

#include "vorel/json/ecma.hpp"

namespace vorel::contract {

namespace {

json::Value text(std::string_view s) { return json::Value(std::string(s)); }

// JSON has no number for NaN or infinity, so a progress that is not finite goes out as null.
json::Value progress_value(double p) {
  return std::isfinite(p) ? json::js_number_to_json(p) : json::Value(nullptr);
}

// Reads an optional text member: missing or null is absent.
bool read_opt_text(const json::Object& o, std::string_view key, std::optional<std::string>& out,
                   std::string& err) {
  const json::Value* v = o.find(key);
  // out is left as it was and not reset, so the caller must pass an optional that starts empty, as
  // decode_stem_job does with its new job.
  if (!v || v->is_null()) return true;
  if (!v->is_string()) {
    err = "invalid type for `" + std::string(key) + "`: expected a string";
    return false;
  }
  out = v->as_string();
  return true;
}

bool read_text(const json::Object& o, std::string_view key, std::string& out, std::string& err) {
  const json::Value* v = o.find(key);
  if (!v) {
    err = "missing field `" + std::string(key) + "`";
    return false;
  }
  if (!v->is_string()) {
    err = "invalid type for `" + std::string(key) + "`: expected a string";
    return false;
  }
  out = v->as_string();
  return true;
}

bool read_i64(const json::Object& o, std::string_view key, std::int64_t& out, std::string& err) {
  const json::Value* v = o.find(key);
  if (!v) {
    err = "missing field `" + std::string(key) + "`";
    return false;
  }
  if (v->kind() == json::Kind::I64) {
    out = v->as_i64();
    return true;
  }
  // An integer may also be held as U64. It is compared with the i64 maximum before the cast, so
  // 9223372036854775807 passes and 9223372036854775808 is refused instead of turning negative.
  if (v->kind() == json::Kind::U64 &&
      v->as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(v->as_u64());
    return true;
  }
  err = "invalid type for `" + std::string(key) + "`: expected i64";
  return false;
}

template <class E>
bool read_enum(const json::Object& o, std::string_view key, E& out, std::string& err) {
  std::string s;
  // Going through read_text gives a missing or non-string enum the same messages as a plain text
  // field; just an unknown name needs its own.
  if (!read_text(o, key, s, err)) return false;
  auto e = json::enum_from_text<E>(s);
  if (!e) {
    err = "unknown variant `" + s + "` for `" + std::string(key) + "`";
    return false;
  }
  out = *e;
  return true;
}

}  // namespace

// Keys are inserted in a fixed order that differs from write_stem_job_view: here the timestamps
// come before runningOn, there they come last.
json::Value serialize_stem_job_as_wire(const StemJob& job) {
  const StemJobView& v = job.view;
  json::Object o;
  o.insert("id", text(v.id));
  o.insert("trackId", text(v.track_id));
  o.insert("providerId", text(v.provider_id));
  o.insert("providerName", text(v.provider_name));
  o.insert("providerVersion", text(job.provider_version));
  o.insert("backend", text(json::enum_text(v.backend)));
  o.insert("sourceSha256", text(job.source_sha256));
  o.insert("status", text(json::enum_text(v.status)));
  o.insert("progress", progress_value(v.progress));
  if (v.stage) o.insert("stage", text(*v.stage));
  o.insert("createdAt", json::Value::from_i64(v.created_at));
  o.insert("updatedAt", json::Value::from_i64(v.updated_at));
  if (v.running_on) o.insert("runningOn", text(*v.running_on));
  if (v.notice) o.insert("notice", text(*v.notice));
  if (v.error) o.insert("error", text(*v.error));
  return json::Value(std::move(o));
}

std::expected<StemJob, std::string> decode_stem_job(const json::Value& value) {
  if (!value.is_object()) return std::unexpected(std::string("invalid type: expected an object"));
  const json::Object& o = value.as_object();
  StemJob job;
  StemJobView& v = job.view;
  std::string err;
  const json::Value* progress = o.find("progress");
  // The && chain stops at the first failure, so err describes one field, and the order here
  // decides which. A value lacking both providerVersion and id reports providerVersion.
  bool ok = read_text(o, "providerVersion", job.provider_version, err) &&
            read_text(o, "sourceSha256", job.source_sha256, err) &&
            read_text(o, "id", v.id, err) && read_text(o, "trackId", v.track_id, err) &&
            read_text(o, "providerId", v.provider_id, err) &&
            read_text(o, "providerName", v.provider_name, err) &&
            read_enum(o, "backend", v.backend, err) && read_enum(o, "status", v.status, err);
  if (ok) {
    // The pointer was looked up earlier but is judged only now, so a bad id or status is reported
    // ahead of a bad progress.
    if (!progress) {
      err = "missing field `progress`";
      ok = false;
    } else if (!progress->is_number()) {
      err = "invalid type for `progress`: expected f64";
      ok = false;
    } else {
      v.progress = progress->to_double();
    }
  }
  // ok leads the chain so that an earlier failure skips these reads and keeps its message in err.
  ok = ok && read_opt_text(o, "stage", v.stage, err) &&
       read_opt_text(o, "runningOn", v.running_on, err) &&
       read_opt_text(o, "notice", v.notice, err) && read_opt_text(o, "error", v.error, err) &&
       read_i64(o, "createdAt", v.created_at, err) && read_i64(o, "updatedAt", v.updated_at, err);
  if (!ok) return std::unexpected(err);
  return job;
}

json::Value write_stem_job_view(const StemJobView& v) {
  json::Object o;
  o.insert("id", text(v.id));
  o.insert("trackId", text(v.track_id));
  o.insert("providerId", text(v.provider_id));
  o.insert("providerName", text(v.provider_name));
  o.insert("backend", text(json::enum_text(v.backend)));
  o.insert("status", text(json::enum_text(v.status)));
  o.insert("progress", progress_value(v.progress));
  if (v.stage) o.insert("stage", text(*v.stage));
  if (v.running_on) o.insert("runningOn", text(*v.running_on));
  if (v.notice) o.insert("notice", text(*v.notice));
  if (v.error) o.insert("error", text(*v.error));
  o.insert("createdAt", json::Value::from_i64(v.created_at));
  o.insert("updatedAt", json::Value::from_i64(v.updated_at));
  return json::Value(std::move(o));
}

StemSettingsPatch parse_stem_settings_patch(const json::Value& v) {
  StemSettingsPatch p;
  if (!v.is_object()) return p;
  // A backend that is missing, not a string or not a known name leaves p.backend empty, and
  // applying the patch then keeps the stored one.
  if (const json::Value* b = v.find("backend"); b && b->is_string())
    p.backend = json::enum_from_text<StemBackend>(b->as_string());
  // An absent defaultProvider leaves p.provider at its initial value. A present one acts: null, a
  // number or "" clears the provider, and other text sets it after the cut to 128.
  if (const json::Value* d = v.find("defaultProvider")) {
    if (d->is_string()) {
      std::string cut(json::js_truncate(d->as_string(), 128));
      if (cut.empty()) {
        p.provider = StemSettingsPatch::Provider::Clear;
      } else {
        p.provider = StemSettingsPatch::Provider::Set;
        p.provider_value = std::move(cut);
      }
    } else {
      p.provider = StemSettingsPatch::Provider::Clear;
    }
  }
  return p;
}

void apply_stem_settings_patch(StemSettings& s, const StemSettingsPatch& p) {
  if (p.backend) s.backend = *p.backend;
  // With neither Clear nor Set, default_provider is left alone, which is how a patch can change
  // the backend by itself.
  if (p.provider == StemSettingsPatch::Provider::Clear) s.default_provider.reset();
  if (p.provider == StemSettingsPatch::Provider::Set) s.default_provider = p.provider_value;
}

// Holds the same members as write_stem_settings_wire, but inserts the provider before the backend.
json::Value write_stem_settings_page(const StemSettings& s) {
  json::Object o;
  if (s.default_provider) o.insert("defaultProvider", text(*s.default_provider));
  o.insert("backend", text(json::enum_text(s.backend)));
  return json::Value(std::move(o));
}

json::Value write_stem_settings_wire(const StemSettings& s) {
  json::Object o;
  o.insert("backend", text(json::enum_text(s.backend)));
  if (s.default_provider) o.insert("defaultProvider", text(*s.default_provider));
  return json::Value(std::move(o));
}

// Accepts a null pointer as well as a value that is not an object; both give default settings.
StemSettings read_stem_settings_wire(const json::Value* settings) {
  StemSettings s;
  if (!settings || !settings->is_object()) return s;
  if (const json::Value* b = settings->find("backend"); b && b->is_string()) {
    // The match is exact, so "GPU" or an unknown name keeps the default backend.
    if (b->as_string() == "gpu") s.backend = StemBackend::Gpu;
    if (b->as_string() == "cpu") s.backend = StemBackend::Cpu;
  }
  // An empty provider string counts as unset, in line with the patch, where "" clears it.
  if (const json::Value* d = settings->find("defaultProvider");
      d && d->is_string() && !d->as_string().empty())
    s.default_provider = d->as_string();
  return s;
}

// A value that is not a string yields an empty string, so a caller cannot tell it from "".
std::string json_string_clip_128(const json::Value& v) {
  if (!v.is_string()) return {};
  return std::string(json::js_truncate(v.as_string(), 128));
}

}  // namespace vorel::contract
