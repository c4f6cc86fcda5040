/*
 * Reads and writes queue entries as JSON and builds the snapshot that lists them. The readers loop
 * over an object's members, set a flag for each required key they meet, and afterwards report the
 * first flag still unset. These records have no place for unknown keys, so those are skipped and
 * do not appear in a later write. An entry nests a job state, a job error, a comparison and a
 * target, which go through their own readers and writers.
 */
#include "vorel/contract/queue_records.hpp"

#include "vorel/json/codec.hpp"
#include "vorel/json/read_error.hpp"

namespace vorel::contract {

namespace {

json::Error queue_failure(std::string m) {
  return json::Error{std::move(m), 0, 0};
}

// One field read through its codec; null leaves an optional empty.
template <class T>
bool read_as(const json::Value& v, T& out, json::Error& err) {
  // The codec for T decides which JSON kinds and values are accepted; callers choose just the key
  // and the field.
  return json::Codec<T>::read_value(v, out, 0, err);
}

}  // namespace

// The ending statuses are listed by name, so an enumerator added later counts as unfinished until
// it is put here.
bool is_finished(QueueEntryStatus s) {
  return s == QueueEntryStatus::Done || s == QueueEntryStatus::Failed ||
         s == QueueEntryStatus::Cancelled || s == QueueEntryStatus::Interrupted;
}

std::expected<QueueTarget, json::Error> read_queue_target(const json::Value& v) {
  if (!v.is_object())
    return std::unexpected(queue_failure(json::invalid_type_of(v, "struct QueueTarget")));
  QueueTarget t;
  bool plugin = false, version = false, protocol = false;
  json::Error err;
  // Repeats are not an error: a key that comes twice is read twice into the same field. A key
  // without a branch leaves ok true and is passed over.
  for (const json::Member& m : v.as_object()) {
    bool ok = true;
    if (m.key == "pluginId") {
      ok = read_as(m.value, t.plugin_id, err);
      // The flag is set even if the read failed. That has no effect, because the test of ok at the
      // end of the loop body returns before the flags are looked at.
      plugin = true;
    } else if (m.key == "version") {
      ok = read_as(m.value, t.version, err);
      version = true;
    } else if (m.key == "protocol") {
      ok = read_as(m.value, t.protocol, err);
      protocol = true;
    } else if (m.key == "descriptorHash") {
      // No flag here, since a missing descriptorHash is allowed.
      ok = read_as(m.value, t.descriptor_hash, err);
    }
    if (!ok) return std::unexpected(err);
  }
  if (!plugin) return std::unexpected(queue_failure(json::missing_field("pluginId")));
  if (!version) return std::unexpected(queue_failure(json::missing_field("version")));
  if (!protocol) return std::unexpected(queue_failure(json::missing_field("protocol")));
  return t;
}

std::expected<QueueComparison, json::Error> read_queue_comparison(const json::Value& v) {
  if (!v.is_object())
    return std::unexpected(queue_failure(json::invalid_type_of(v, "struct QueueComparison")));
  QueueComparison c;
  bool group = false, label = false, revealed = false;
  json::Error err;
  for (const json::Member& m : v.as_object()) {
    bool ok = true;
    if (m.key == "groupId") {
      ok = read_as(m.value, c.group_id, err);
      group = true;
    } else if (m.key == "blindLabel") {
      ok = read_as(m.value, c.blind_label, err);
      label = true;
    } else if (m.key == "revealed") {
      ok = read_as(m.value, c.revealed, err);
      revealed = true;
    } else if (m.key == "internalBlueprint") {
      ok = read_as(m.value, c.internal_blueprint, err);
    }
    if (!ok) return std::unexpected(err);
  }
  // The order of these checks fixes which key is named when several are missing: an empty object
  // reports groupId, wherever the others would have stood.
  if (!group) return std::unexpected(queue_failure(json::missing_field("groupId")));
  if (!label) return std::unexpected(queue_failure(json::missing_field("blindLabel")));
  if (!revealed) return std::unexpected(queue_failure(json::missing_field("revealed")));
  return c;
}

std::expected<QueueEntry, json::Error> read_queue_entry(const json::Value& v) {
  if (!v.is_object())
    return std::unexpected(queue_failure(json::invalid_type_of(v, "struct QueueEntry")));
  QueueEntry e;
  bool id = false, request = false, status = false, created = false, updated = false;
  json::Error err;
  for (const json::Member& m : v.as_object()) {
    bool ok = true;
    const std::string& k = m.key;
    if (k == "id") {
      ok = read_as(m.value, e.id, err);
      id = true;
    } else if (k == "request") {
      // The request is kept as raw JSON with no look at its shape, so even a null counts as
      // present and this branch cannot fail.
      e.request = m.value;
      request = true;
    } else if (k == "status") {
      ok = read_as(m.value, e.status, err);
      status = true;
    } else if (k == "createdAt") {
      ok = read_as(m.value, e.created_at, err);
      created = true;
    } else if (k == "updatedAt") {
      ok = read_as(m.value, e.updated_at, err);
      updated = true;
    } else if (k == "startedAt") {
      ok = read_as(m.value, e.started_at, err);
    } else if (k == "finishedAt") {
      ok = read_as(m.value, e.finished_at, err);
    } else if (k == "jobId") {
      ok = read_as(m.value, e.job_id, err);
    } else if (k == "job") {
      // A job that is not an object, or that read_job_state refuses, is dropped and the entry
      // still loads. The reset comes first so that a bad repeat of the key does not leave the
      // earlier job in place.
      e.job.reset();
      if (m.value.is_object()) {
        if (auto s = read_job_state(m.value)) e.job = std::move(*s);
      }
    } else if (k == "error") {
      // As lenient as job: the failure from read_job_error is discarded and the entry simply has
      // no error.
      e.error.reset();
      if (m.value.is_object()) {
        if (auto s = read_job_error(m.value)) e.error = std::move(*s);
      }
    } else if (k == "comparison") {
      // Comparison and target are strict, unlike job and error: null clears them, but a malformed
      // value, such as a comparison without groupId, fails the whole entry.
      if (m.value.is_null()) {
        e.comparison.reset();
      } else if (auto c = read_queue_comparison(m.value)) {
        e.comparison = std::move(*c);
      } else {
        return std::unexpected(c.error());
      }
    } else if (k == "target") {
      if (m.value.is_null()) {
        e.target.reset();
      } else if (auto t = read_queue_target(m.value)) {
        e.target = std::move(*t);
      } else {
        return std::unexpected(t.error());
      }
    }
    if (!ok) return std::unexpected(err);
  }
  // These five keys alone make a complete entry; the other seven known keys are optional and have
  // no check here.
  if (!id) return std::unexpected(queue_failure(json::missing_field("id")));
  if (!request) return std::unexpected(queue_failure(json::missing_field("request")));
  if (!status) return std::unexpected(queue_failure(json::missing_field("status")));
  if (!created) return std::unexpected(queue_failure(json::missing_field("createdAt")));
  if (!updated) return std::unexpected(queue_failure(json::missing_field("updatedAt")));
  return e;
}

json::Value write_queue_target(const QueueTarget& t) {
  json::Object o;
  o.push_back("pluginId", json::Value(t.plugin_id));
  o.push_back("version", json::Value(t.version));
  o.push_back("protocol", json::Value(static_cast<unsigned>(t.protocol)));
  if (t.descriptor_hash) o.push_back("descriptorHash", json::Value(*t.descriptor_hash));
  return json::Value(std::move(o));
}

json::Value write_queue_comparison(const QueueComparison& c) {
  json::Object o;
  o.push_back("groupId", json::Value(c.group_id));
  o.push_back("blindLabel", json::Value(json::enum_text(c.blind_label)));
  o.push_back("revealed", json::Value(c.revealed));
  if (c.internal_blueprint) o.push_back("internalBlueprint", json::Value(*c.internal_blueprint));
  return json::Value(std::move(o));
}

namespace {

// Shared by both overloads of write_queue_entry. The request is a separate argument so that the
// caller decides whether it is copied or moved, and e.request must not be read here because it may
// already have been moved from.
json::Value write_entry(const QueueEntry& e, json::Value request) {
  json::Object o;
  // Five required and seven optional members make 12, the size of a full entry, so raise the
  // number when a field is added.
  o.reserve(12);
  o.push_back("id", json::Value(e.id));
  o.push_back("request", std::move(request));
  o.push_back("status", json::Value(json::enum_text(e.status)));
  o.push_back("createdAt", json::Value::from_i64(e.created_at));
  o.push_back("updatedAt", json::Value::from_i64(e.updated_at));
  if (e.started_at) o.push_back("startedAt", json::Value::from_i64(*e.started_at));
  if (e.finished_at) o.push_back("finishedAt", json::Value::from_i64(*e.finished_at));
  if (e.job_id) o.push_back("jobId", json::Value(*e.job_id));
  if (e.job) o.push_back("job", write_job_state(*e.job));
  if (e.error) o.push_back("error", write_job_error(*e.error));
  if (e.comparison) o.push_back("comparison", write_queue_comparison(*e.comparison));
  if (e.target) o.push_back("target", write_queue_target(*e.target));
  return json::Value(std::move(o));
}

}  // namespace

json::Value write_queue_entry(const QueueEntry& e) {
  return write_entry(e, e.request);
}

// For callers that are done with the entry. The request is moved out, while the other fields are
// still read through a const reference, so the caller's entry stays intact apart from its request.
json::Value write_queue_entry(QueueEntry&& e) {
  json::Value request = std::move(e.request);
  return write_entry(e, std::move(request));
}

json::Value write_queue_snapshot(const QueueSnapshot& s) {
  json::Object o;
  o.push_back("version", json::Value(static_cast<unsigned>(s.version)));
  o.push_back("paused", json::Value(s.paused));
  if (s.pause_reason) o.push_back("pauseReason", json::Value(*s.pause_reason));
  json::Array entries;
  entries.reserve(s.entries.size());
  // e is a const reference, so this picks the copying overload and the snapshot keeps its
  // requests.
  for (const QueueEntry& e : s.entries) entries.push_back(write_queue_entry(e));
  // An empty queue still writes entries, as [], while pauseReason and activeId disappear when
  // unset.
  o.push_back("entries", json::Value(std::move(entries)));
  if (s.active_id) o.push_back("activeId", json::Value(*s.active_id));
  o.push_back("pendingCount", json::Value(s.pending_count));
  return json::Value(std::move(o));
}

}  // namespace vorel::contract
