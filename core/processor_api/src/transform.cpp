/*
 * Turns JSON messages of version 2 of the transform protocol into typed values, or into a list of
 * problem texts. The health and start-reply parsers stop at the first fault and give one fixed
 * message, while the job event parser goes on after most faults so that one answer can name
 * several. They share the small helpers at the top, which accept a null pointer, so the result of
 * find can be passed in without a separate test for an absent member. A finished job also leans on
 * stem_role_from_name and is_bare_wav_file_name for its outputs.
 */
#include "vorel/processor_api/transform.hpp"

#include <array>
#include <cmath>

#include "vorel/json/ecma.hpp"

namespace vorel::processor_api {

namespace {

// The position is the StemRole value: stem_role_from_name casts the index, so this order and the
// enum's order must change together.
constexpr std::array<std::string_view, 6> kRoleNames = {"stem.vocals", "stem.drums",  "stem.bass",
                                                        "stem.other",  "stem.guitar", "stem.piano"};
// Equals the number of roles. Job outputs may not repeat a role, so a longer list could not pass
// there anyway.
constexpr std::size_t kMaxOutputs = 6;

// Compares as a double, so 2 and 2.0 both match, while the text "2" and an absent member do not.
bool number_equal(const json::Value* v, double expected) {
  return v != nullptr && v->is_number() && v->to_double() == expected;
}

// A non-empty string of at most `limit` UTF-16 units.
bool text_within(const json::Value* v, std::size_t limit) {
  if (v == nullptr || !v->is_string()) return false;
  const std::string& s = v->as_string();
  if (s.empty()) return false;
  // A UTF-8 text never has fewer bytes than UTF-16 units, so a byte size within the limit settles
  // it without counting. Beyond that the units decide: 32 characters of 4 bytes are 128 bytes but
  // 64 units, which still fits a limit of 64.
  return s.size() <= limit || json::js_string_length(s) <= limit;
}

// Both ends are inclusive; NaN and infinities fail even though they are numbers.
bool number_within(const json::Value* v, double lo, double hi) {
  if (v == nullptr || !v->is_number()) return false;
  double d = v->to_double();
  return std::isfinite(d) && d >= lo && d <= hi;
}

Problems one(std::string m) {
  return Problems{std::move(m)};
}

}  // namespace

// Needs the full, case-sensitive name with its "stem." prefix. Callers must handle nullopt, since
// there is no fallback role.
std::optional<StemRole> stem_role_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kRoleNames.size(); ++i) {
    if (kRoleNames[i] == name) return static_cast<StemRole>(i);
  }
  return std::nullopt;
}

// Two stages with two messages: first whether the peer speaks this protocol at all, then whether
// its capabilities can be read. A fault in the second stage discards whatever was already filled
// into h.
std::expected<TransformHealthV2, Problems> parse_transform_health(const json::Value& v) {
  const json::Value* ok = v.find("ok");
  if (!v.is_object() || ok == nullptr || !ok->is_bool() || !ok->as_bool() ||
      !number_equal(v.find("protocolVersion"), 2)) {
    return std::unexpected(one("health: not a v2 transform processor"));
  }
  auto malformed = [] { return std::unexpected(one("health: malformed stem capabilities")); };
  const json::Value* model = v.find("model");
  if (!text_within(model, 64)) return malformed();
  TransformHealthV2 h;
  h.model = model->as_string();
  const json::Value* stems = v.find("stems");
  if (stems == nullptr || !stems->is_array() || stems->as_array().empty() ||
      stems->as_array().size() > kMaxOutputs) {
    return malformed();
  }
  for (const json::Value& s : stems->as_array()) {
    // Health lists stems without the prefix, so it is added for the lookup and the short form is
    // stored. "vocals" becomes "stem.vocals" and matches; "stem.vocals" becomes "stem.stem.vocals"
    // and is refused.
    if (!s.is_string() || !stem_role_from_name("stem." + s.as_string())) return malformed();
    h.stems.push_back(s.as_string());
  }
  // The member is required but may be an empty array. Order and repeats are kept, and one unknown
  // name refuses the whole message.
  const json::Value* backends = v.find("backends");
  if (backends == nullptr || !backends->is_array()) return malformed();
  for (const json::Value& b : backends->as_array()) {
    if (b.is_string() && b.as_string() == "gpu") {
      h.backends.push_back(StemBackend::Gpu);
    } else if (b.is_string() && b.as_string() == "cpu") {
      h.backends.push_back(StemBackend::Cpu);
    } else {
      return malformed();
    }
  }
  return h;
}

// Tells three outcomes apart: accepted, refused with a reason, and unreadable. A refusal is a
// successful parse, so callers must look inside the returned variant before treating the job as
// started.
std::expected<TransformStartReplyV2, Problems> parse_transform_accepted(const json::Value& v,
                                                                        std::string_view job_id) {
  auto malformed = [] { return std::unexpected(one("accepted: malformed response")); };
  if (!v.is_object() || !number_equal(v.find("protocolVersion"), 2)) return malformed();
  const json::Value* id = v.find("jobId");
  const json::Value* accepted = v.find("accepted");
  if (id == nullptr || !id->is_string() || id->as_string() != job_id || accepted == nullptr ||
      !accepted->is_bool()) {
    return malformed();
  }
  // An error member next to accepted: true is ignored. With accepted: false it is mandatory, 1 to
  // 500 units long, otherwise the reply counts as malformed rather than as a refusal.
  if (accepted->as_bool()) return TransformStartReplyV2{TransformAccepted{}};
  const json::Value* error = v.find("error");
  if (!text_within(error, 500)) return malformed();
  return TransformStartReplyV2{TransformRefused{error->as_string()}};
}

// Reads one job state. Problems are appended in the order of the checks, and callers can see that
// order in the returned list. Apart from a non-object, which ends the parse at once, a fault in
// the common members does not stop the checks that depend on the status.
std::expected<TransformJobStateV2, Problems> parse_transform_job_event(const json::Value& v,
                                                                       std::string_view job_id) {
  using Status = TransformJobStateV2::Status;
  if (!v.is_object()) return std::unexpected(one("state: expected an object"));
  Problems problems;
  TransformJobStateV2 s;
  if (!number_equal(v.find("protocolVersion"), 2)) {
    problems.push_back("protocolVersion: expected 2");
  }
  const json::Value* id = v.find("jobId");
  if (id == nullptr || !id->is_string() || id->as_string() != job_id) {
    problems.push_back("jobId: does not match the request");
  }
  const json::Value* progress = v.find("progress");
  bool progress_ok = number_within(progress, 0, 1);
  if (progress_ok) {
    s.progress = progress->to_double() + 0.0;  // -0 counts as 0
  } else {
    problems.push_back("progress: expected 0..1");
  }
  // Absence is fine and leaves the optional empty, but a member that is present must be proper
  // text: an explicit null or "" is reported.
  auto short_text = [&](std::string_view name, std::size_t limit, std::optional<std::string>& out) {
    const json::Value* t = v.find(name);
    if (t == nullptr) return;
    if (text_within(t, limit)) {
      out = t->as_string();
    } else {
      problems.push_back(std::string(name) + ": expected short text");
    }
  };
  short_text("stage", 32, s.stage);
  short_text("backend", 32, s.backend);
  short_text("notice", 500, s.notice);

  const json::Value* status = v.find("status");
  // A missing or non-text status becomes an empty name, which matches no branch below and ends as
  // "status: unknown". The view points into v, which outlives it.
  std::string_view name = status != nullptr && status->is_string()
                              ? std::string_view(status->as_string())
                              : std::string_view();
  // Captures by reference, so it returns the state and problems as they stand when called; each
  // branch must set its status before calling it.
  auto finish = [&]() -> std::expected<TransformJobStateV2, Problems> {
    if (progress_ok && problems.empty()) return s;
    return std::unexpected(std::move(problems));
  };
  if (name == "queued" || name == "running" || name == "cancelled") {
    s.status = name == "queued"    ? Status::Queued
               : name == "running" ? Status::Running
                                   : Status::Cancelled;
    return finish();
  }
  // A failed job must say why. Without a usable message the parse fails, still carrying the
  // problems gathered earlier.
  if (name == "error") {
    const json::Value* error = v.find("error");
    if (!text_within(error, 500)) {
      problems.push_back("error: expected a message");
      return std::unexpected(std::move(problems));
    }
    s.status = Status::Error;
    s.message = error->as_string();
    return finish();
  }
  if (name != "done") {
    problems.push_back("status: unknown");
    return std::unexpected(std::move(problems));
  }

  s.status = Status::Done;
  // A done state reports progress 0 whatever was sent. The sent value was range-checked above all
  // the same, so 0.5 gives 0 while 1.5 fails the event.
  s.progress = 0;
  const json::Value* outputs = v.find("outputs");
  if (outputs == nullptr || !outputs->is_array() || outputs->as_array().empty() ||
      outputs->as_array().size() > kMaxOutputs) {
    problems.push_back("outputs: expected 1.." + std::to_string(kMaxOutputs) + " stems");
  } else {
    const json::Array& items = outputs->as_array();
    for (std::size_t i = 0; i < items.size(); ++i) {
      std::string prefix = "outputs[" + std::to_string(i) + "]";
      if (!items[i].is_object()) {
        problems.push_back(prefix + ": expected an object");
        continue;
      }
      const json::Value& item = items[i];
      // Tracks this item alone, so its faults are all listed before it is dropped and the loop
      // moves on.
      bool valid = true;
      TransformOutputV2 out;
      const json::Value* role = item.find("role");
      std::optional<StemRole> r = role != nullptr && role->is_string()
                                      ? stem_role_from_name(role->as_string())
                                      : std::nullopt;
      if (r) {
        out.role = *r;
      } else {
        problems.push_back(prefix + ".role: unknown stem role");
        valid = false;
      }
      const json::Value* path = item.find("path");
      if (path != nullptr && path->is_string() && is_bare_wav_file_name(path->as_string())) {
        out.path = path->as_string();
      } else {
        problems.push_back(prefix + ".path: expected a bare lower-case .wav file name");
        valid = false;
      }
      const json::Value* peak = item.find("peakDb");
      if (number_within(peak, -200, 60)) {
        out.peak_db = peak->to_double();
      } else {
        problems.push_back(prefix + ".peakDb: expected dB in -200..60");
        valid = false;
      }
      const json::Value* rms = item.find("rmsDb");
      if (number_within(rms, -200, 60)) {
        out.rms_db = rms->to_double();
      } else {
        problems.push_back(prefix + ".rmsDb: expected dB in -200..60");
        valid = false;
      }
      // An item with a fault of its own is neither stored nor compared, so it cannot cause a
      // duplicate message here or for a later item.
      if (!valid) continue;
      bool duplicate = false;
      for (const TransformOutputV2& earlier : s.outputs) {
        duplicate = duplicate || earlier.role == out.role || earlier.path == out.path;
      }
      // The duplicate is still stored, so later items are compared with it too; the list is
      // cleared below because a problem now exists.
      if (duplicate) problems.push_back(prefix + ": duplicate role or file");
      s.outputs.push_back(std::move(out));
    }
  }
  // Reacts to problems from the common members as well as from the outputs. The metrics are still
  // checked afterwards so that their faults join the same answer.
  if (!problems.empty()) s.outputs.clear();

  bool metrics_ok = true;
  const json::Value* metrics = v.find("metrics");
  if (metrics == nullptr || !metrics->is_object()) {
    problems.push_back("metrics: expected an object");
    metrics_ok = false;
  } else {
    struct Bound {
      std::string_view name;
      double lo, hi;
      double TransformMetricsV2::*member;
    };
    // Ties each JSON name to its inclusive range and its target member. Problems come out in this
    // order, not in the order of the JSON. The frames limit is the highest rate times the longest
    // duration, 192000 * 3600 = 691200000, but each value is checked on its own and not against
    // the others.
    static constexpr std::array<Bound, 5> kBounds = {{
        {"sampleRate", 8000, 192000, &TransformMetricsV2::sample_rate},
        {"frames", 1, 691200000, &TransformMetricsV2::frames},
        {"seconds", 0, 3600, &TransformMetricsV2::seconds},
        {"residualDb", -200, 60, &TransformMetricsV2::residual_db},
        {"computeMs", 0, 604800000, &TransformMetricsV2::compute_ms},
    }};
    for (const Bound& b : kBounds) {
      const json::Value* m = metrics->find(b.name);
      // An absent or non-numeric member lands in the same "out of range" message.
      if (number_within(m, b.lo, b.hi)) {
        s.metrics.*b.member = m->to_double();
      } else {
        problems.push_back("metrics." + std::string(b.name) + ": out of range");
        metrics_ok = false;
      }
    }
  }
  if (metrics_ok && problems.empty()) return s;
  return std::unexpected(std::move(problems));
}

// Accepts 1 to 64 ASCII letters, digits, '-' or '_'. The ranges are spelled out so that the locale
// has no say, and bytes of non-ASCII characters fail.
bool is_valid_short_id(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The length of 5 to 36 is a stem of 1 to 32 characters plus the 4 of ".wav". Since neither '.'
// nor a slash is allowed in the stem, a name cannot carry a directory or a second extension.
bool is_bare_wav_file_name(std::string_view s) {
  if (s.size() < 5 || s.size() > 36 || !s.ends_with(".wav")) return false;
  if (s[0] < 'a' || s[0] > 'z') return false;
  // Starts after the first letter and stops before the extension: for "a.wav" (size 5) 1 + 4 < 5
  // is false and nothing is left to check.
  for (std::size_t i = 1; i + 4 < s.size(); ++i) {
    char c = s[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace vorel::processor_api
