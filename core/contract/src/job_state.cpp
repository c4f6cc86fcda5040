/*
 * Converts job states, results and errors between parsed JSON values and records, and compares
 * them. The readers for state, result and error require an object, hand its members to walk with a
 * lambda that knows the field names, then check that the required ones were seen. Members with
 * unknown names land in the record's extra, and the writers put them after the known fields, so
 * they are carried from a read to a later write. A failure comes back as the error side of
 * std::expected and the half-filled record is dropped.
 */
#include "vorel/contract/job_state.hpp"

#include <array>

#include "read_fields.hpp"
#include "vorel/json/ecma.hpp"
#include "vorel/json/read_error.hpp"

namespace vorel::contract {

namespace {

json::Error failure(std::string m) {
  return json::Error{std::move(m), 0, 0};
}

// Walks an object's members: `named` is asked to read a member it knows
// (returning false when the key is not one of its fields), the rest go to
// `extra`. Required fields are checked by the caller.
template <class F>
bool walk(const json::Object& o, json::Object& extra, F named, json::Error& err) {
  for (const json::Member& m : o) {
    // The sign of r carries the outcome: below zero is a failure already stored in err and stops
    // the walk, zero is an unknown key to be kept in extra, and above zero means the member was
    // consumed. Returning 0 for a handled key would store it both in its field and in extra.
    int r = named(m, err);
    if (r < 0) return false;
    if (r == 0) extra.insert(m.key, m.value);
  }
  return true;
}

void put_extra(json::Object& o, const json::Object& extra) {
  // The normalized result is separate from the const extra, so its keys and values can be moved
  // out while the record keeps its own.
  for (json::Member& m : json::js_normalize_json_map(extra)) {
    o.insert(std::move(m.key), std::move(m.value));
  }
}

bool objects_equal(const json::Object& a, const json::Object& b) {
  return json::Value(a) == json::Value(b);
}

}  // namespace

std::expected<JobStatus, json::Error> read_job_status(const json::Value& v) {
  return json::from_value<JobStatus>(v);
}

std::expected<GenerationTraceEventName, json::Error> parse_trace_event_name(std::string_view s) {
  if (auto e = json::enum_from_text<GenerationTraceEventName>(s)) return *e;
  return std::unexpected(
      failure(json::unknown_variant(s, json::kEnumTexts<GenerationTraceEventName>)));
}

std::expected<JobResult, json::Error> read_job_result(const json::Value& v) {
  if (!v.is_object()) return std::unexpected(failure(json::invalid_type_of(v, "struct JobResult")));
  JobResult r;
  bool track = false, format = false;
  json::Error err;
  // The lambda sets track and format by reference for the checks after the walk. The form `return
  // (e = ..., -1)` stores the error and yields the stop code in one expression.
  bool ok = walk(
      v.as_object(), r.extra,
      [&](const json::Member& m, json::Error& e) -> int {
        std::string* out = nullptr;
        if (m.key == "trackId") {
          if (track) return (e = failure(json::duplicate_field("trackId")), -1);
          track = true;
          out = &r.track_id;
        } else if (m.key == "format") {
          if (format) return (e = failure(json::duplicate_field("format")), -1);
          format = true;
          out = &r.format;
        } else if (m.key == "lyrics") {
          // Lyrics may be null, so this branch returns at once; the string check further down
          // would refuse null.
          return detail::read_opt_string(m.value, r.lyrics, e) ? 1 : -1;
        } else {
          return 0;
        }
        if (!m.value.is_string())
          return (e = failure(json::invalid_type_of(m.value, "a string")), -1);
        *out = m.value.as_string();
        return 1;
      },
      err);
  if (!ok) return std::unexpected(err);
  // The flags decide what is missing, not the content, so an empty trackId string passes while an
  // absent one fails.
  if (!track) return std::unexpected(failure(json::missing_field("trackId")));
  if (!format) return std::unexpected(failure(json::missing_field("format")));
  return r;
}

std::expected<JobError, json::Error> read_job_error(const json::Value& v) {
  if (!v.is_object()) return std::unexpected(failure(json::invalid_type_of(v, "struct JobError")));
  JobError r;
  bool code = false, message = false;
  json::Error err;
  bool ok = walk(
      v.as_object(), r.extra,
      [&](const json::Member& m, json::Error& e) -> int {
        bool* seen = nullptr;
        std::string* out = nullptr;
        if (m.key == "code") {
          seen = &code;
          out = &r.code;
        } else if (m.key == "message") {
          seen = &message;
          out = &r.message;
        } else {
          return 0;
        }
        // Both keys share this path: seen and out point at the flag and string chosen above. The
        // flag is tested before it is set, so a second "code" member stops the walk.
        if (*seen) return (e = failure(json::duplicate_field(m.key)), -1);
        *seen = true;
        if (!m.value.is_string())
          return (e = failure(json::invalid_type_of(m.value, "a string")), -1);
        *out = m.value.as_string();
        return 1;
      },
      err);
  if (!ok) return std::unexpected(err);
  if (!code) return std::unexpected(failure(json::missing_field("code")));
  if (!message) return std::unexpected(failure(json::missing_field("message")));
  return r;
}

std::expected<JobState, json::Error> read_job_state(const json::Value& v) {
  if (!v.is_object()) return std::unexpected(failure(json::invalid_type_of(v, "struct JobState")));
  JobState s;
  std::array<bool, 4> seen{};
  json::Error err;
  bool ok = walk(
      v.as_object(), s.extra,
      [&](const json::Member& m, json::Error& e) -> int {
        static constexpr std::array<std::string_view, 4> keys = {"status", "progress", "result",
                                                                 "error"};
        // i is the key's place in keys and also picks its flag in seen and its case in the switch,
        // so all three must keep the same order. "result" stops the loop at 2, which is case 2; an
        // unknown key runs to 4 and goes to extra.
        std::size_t i = 0;
        while (i < keys.size() && keys[i] != m.key) ++i;
        if (i == keys.size()) return 0;
        if (seen[i]) return (e = failure(json::duplicate_field(keys[i])), -1);
        seen[i] = true;
        switch (i) {
          case 0: {
            auto st = read_job_status(m.value);
            if (!st) return (e = st.error(), -1);
            s.status = *st;
            return 1;
          }
          case 1:
            if (!m.value.is_number())
              return (e = failure(json::invalid_type_of(m.value, "f64")), -1);
            s.progress = m.value.to_double();
            return 1;
          case 2: {
            // Null means no result, the same as leaving the member out. The answer is 1 and not 0,
            // so the null is not kept in extra as well.
            if (m.value.is_null()) return (s.result.reset(), 1);
            auto r = read_job_result(m.value);
            // The inner error is passed on unchanged, so its text speaks of the nested struct or
            // field and not of "result".
            if (!r) return (e = r.error(), -1);
            s.result = std::move(*r);
            return 1;
          }
          default: {
            if (m.value.is_null()) return (s.error.reset(), 1);
            auto r = read_job_error(m.value);
            if (!r) return (e = r.error(), -1);
            s.error = std::move(*r);
            return 1;
          }
        }
      },
      err);
  if (!ok) return std::unexpected(err);
  // Slots 0 and 1 are status and progress; result and error may be absent, so their slots serve
  // just to catch duplicates.
  if (!seen[0]) return std::unexpected(failure(json::missing_field("status")));
  if (!seen[1]) return std::unexpected(failure(json::missing_field("progress")));
  return s;
}

json::Value write_job_status(JobStatus s) {
  return json::Value(json::enum_text(s));
}

json::Value write_job_result(const JobResult& r) {
  json::Object o;
  o.push_back("trackId", json::Value(r.track_id));
  o.push_back("format", json::Value(r.format));
  if (r.lyrics) o.push_back("lyrics", json::Value(*r.lyrics));
  put_extra(o, r.extra);
  return json::Value(std::move(o));
}

json::Value write_job_error(const JobError& e) {
  json::Object o;
  o.push_back("code", json::Value(e.code));
  o.push_back("message", json::Value(e.message));
  put_extra(o, e.extra);
  return json::Value(std::move(o));
}

json::Value write_job_state(const JobState& s) {
  json::Object o;
  o.push_back("status", write_job_status(s.status));
  o.push_back("progress", json::js_number_to_json(s.progress));
  // Unset optionals are left out, not written as null. A state read with "result": null is
  // therefore written without that key, and reads back the same.
  if (s.result) o.push_back("result", write_job_result(*s.result));
  if (s.error) o.push_back("error", write_job_error(*s.error));
  put_extra(o, s.extra);
  return json::Value(std::move(o));
}

bool job_errors_equal(const JobError& a, const JobError& b) {
  return a.code == b.code && a.message == b.message && objects_equal(a.extra, b.extra);
}

bool job_states_equal(const JobState& a, const JobState& b) {
  // NaN is not equal to itself, so a state with a NaN progress differs even from its own copy.
  if (a.status != b.status || !(a.progress == b.progress)) return false;
  // Presence is compared first, so once a.result is known to be set, b.result can be dereferenced
  // too. The error check below relies on the same order.
  if (a.result.has_value() != b.result.has_value()) return false;
  if (a.result &&
      (a.result->track_id != b.result->track_id || a.result->format != b.result->format ||
       a.result->lyrics != b.result->lyrics || !objects_equal(a.result->extra, b.result->extra)))
    return false;
  if (a.error.has_value() != b.error.has_value()) return false;
  if (a.error && !job_errors_equal(*a.error, *b.error)) return false;
  return objects_equal(a.extra, b.extra);
}

}  // namespace vorel::contract
