/*
 * Checks what an engine reports about itself and its jobs: the state of a job, the files a job
 * lists, and the descriptor it presents live. The two JSON validators gather problems and convert
 * to typed values only when there are none, while the live check starts from typed descriptors and
 * returns just the problems. Job state and job outputs are separate steps: the first decides
 * whether an outputs field may be present, the second judges its entries against one operation's
 * declaration. Path rules work on text alone and do not touch the file system.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <map>

#include "vorel/engine_api/v2_checks.hpp"
#include "vorel/json/ecma.hpp"
#include "vorel/json/json.hpp"

namespace vorel::engine_api {

namespace {

using json::Value;

// Bounds are inclusive byte counts, and an absent or non-string value gives false. Type and length
// are tested, not which characters the text contains.
bool bounded_string(const Value* v, std::size_t lo, std::size_t hi) {
  return v && v->is_string() && v->as_string().size() >= lo && v->as_string().size() <= hi;
}

constexpr std::array<std::string_view, 7> kStateKeys = {"protocolVersion", "jobId", "status",
                                                        "progress",        "phase", "error",
                                                        "outputs"};
constexpr std::array<std::string_view, 5> kStatuses = {"queued", "running", "done", "error",
                                                       "cancelled"};

}  // namespace

// descriptor may be null; the phase is then checked for length but not against the declared
// phases.
std::expected<EngineJobStateV2, Problems> validate_job_state_json(
    const json::Value& v, const EngineDescriptorV2* descriptor) {
  const std::string p = "job";
  if (!v.is_object()) return std::unexpected(Problems{p + ": expected an object"});
  Problems out;
  // No required-field pass follows, because phase, error and outputs are conditional. Each
  // mandatory field is tested for absence by its own rule instead.
  check_unknown_fields(v.as_object(), kStateKeys, p, out);
  const Value* pv = v.find("protocolVersion");
  if (!pv || !pv->is_number() || pv->to_double() != 2.0) out.push_back(p + ".protocolVersion: expected 2");
  if (!bounded_string(v.find("jobId"), 1, 128)) out.push_back(p + ".jobId: expected a bounded id");
  const Value* st = v.find("status");
  std::string status;
  // status is set only to a known name, so an empty string afterwards means missing, mistyped or
  // unknown.
  if (st && st->is_string())
    for (auto s : kStatuses)
      if (s == st->as_string()) status = s;
  if (status.empty()) {
    out.push_back(p + ".status: unknown status");
    // The rules for error and outputs, and one of those for progress, depend on the status, so
    // checking stops here without one.
    return std::unexpected(std::move(out));
  }
  const Value* pr = v.find("progress");
  bool progress_ok = pr && pr->is_number() && std::isfinite(pr->to_double()) &&
                     pr->to_double() >= 0 && pr->to_double() <= 1;
  if (!progress_ok) out.push_back(p + ".progress: expected a finite value from 0 through 1");
  // A done job must report exactly 1, but the reverse does not hold: a running job may report 1
  // too. A done job at 0.5 gets this message alone, and one without progress gets both.
  if (status == "done" && !(pr && pr->is_number() && pr->to_double() == 1.0))
    out.push_back(p + ".progress: done requires 1");
  if (const Value* ph = v.find("phase")) {
    if (!bounded_string(ph, 1, 64)) {
      out.push_back(p + ".phase: expected a bounded id");
    } else if (descriptor) {
      const auto& phases = descriptor->phases;
      if (std::find(phases.begin(), phases.end(), ph->as_string()) == phases.end())
        out.push_back(p + ".phase: engine did not declare this phase");
    }
  }
  const Value* err = v.find("error");
  // error must be present for failed jobs and absent for the rest, so a queued job that sends
  // error as null is still reported.
  if (status != "error") {
    if (err) out.push_back(p + ".error: only failed jobs carry an error");
  } else if (!err || !err->is_object()) {
    out.push_back(p + ".error: expected an object for a failed job");
  } else {
    static constexpr std::array<std::string_view, 2> f = {"code", "message"};
    check_unknown_fields(err->as_object(), f, p + ".error", out);
    if (!bounded_string(err->find("code"), 1, 64)) out.push_back(p + ".error.code: expected a bounded code");
    if (!bounded_string(err->find("message"), 1, 1024))
      out.push_back(p + ".error.message: expected a bounded message");
  }
  // Only presence is judged here, and a done job without outputs passes. validate_job_outputs_json
  // is the check that insists on at least one.
  if (status != "done" && v.find("outputs"))
    out.push_back(p + ".outputs: only completed jobs carry outputs");
  if (!out.empty()) return std::unexpected(std::move(out));
  auto typed = job_state_from_value(v);
  if (!typed) return std::unexpected(Problems{p + ": " + typed.error()});
  return std::move(*typed);
}

// Expects a relative, slash-separated path and returns the reasons it fails, or an empty list when
// it passes. Rules overlap, so one path can collect several messages: /a is absolute and also has
// an empty first segment.
std::vector<std::string> output_path_problems(std::string_view path) {
  // The early return also protects path.front() below, which is undefined on an empty view.
  if (path.empty()) return {"output path is empty"};
  std::vector<std::string> out;
  if (path.size() > 512) out.push_back("output path is too long");
  for (unsigned char c : path)
    if (c < 0x20 || c == 0x7f) {
      out.push_back("output path has control characters");
      break;
    }
  if (path.find('\\') != std::string_view::npos) out.push_back("output path uses backslashes");
  if (path.find(':') != std::string_view::npos) out.push_back("output path has a drive or stream separator");
  if (path.front() == '/') out.push_back("output path is absolute");
  bool bad_segment = false, bad_end = false;
  std::size_t start = 0;
  // The last piece is visited before the loop ends, so a trailing slash counts as an empty
  // segment: a/ yields a and then an empty piece. In a//b it is the middle piece that is empty.
  while (true) {
    std::size_t slash = path.find('/', start);
    std::string_view piece = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (piece.empty() || piece == "." || piece == "..") bad_segment = true;
    // A lone dot is left out because the segment rule covers it, but .. sets both flags. Windows
    // drops trailing dots and spaces from names, so mix.wav. and mix.wav can mean one file there.
    if (!piece.empty() && piece != "." && (piece.back() == ' ' || piece.back() == '.')) bad_end = true;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (bad_segment) out.push_back("output path has empty, dot, or parent segments");
  if (bad_end) out.push_back("output path has a name ending in a dot or space");
  return out;
}

// op supplies the declared roles and their maximum counts. The limit of 16 spans all roles
// together and applies on top of those.
std::expected<std::vector<EngineJobOutputV2>, Problems> validate_job_outputs_json(
    const json::Value* outputs, const EngineOperationV2& op) {
  const std::string p = "outputs";
  if (!outputs || !outputs->is_array() || outputs->as_array().empty() ||
      outputs->as_array().size() > 16)
    return std::unexpected(Problems{p + ": expected 1 through 16 outputs"});
  Problems out;
  std::map<EngineOutputRoleV2, std::uint32_t> counts;
  std::vector<std::string> seen;
  const auto& a = outputs->as_array();
  for (std::size_t i = 0; i < a.size(); ++i) {
    std::string o = p + "[" + std::to_string(i) + "]";
    const Value& e = a[i];
    if (!e.is_object()) {
      out.push_back(o + ": expected an object");
      continue;
    }
    static constexpr std::array<std::string_view, 2> f = {"role", "path"};
    check_unknown_fields(e.as_object(), f, o, out);
    const Value* role_v = e.find("role");
    std::optional<EngineOutputRoleV2> role;
    if (role_v && role_v->is_string()) role = output_role_of(role_v->as_string());
    // An entry with an unknown or undeclared role is dropped before the path checks, so its path
    // is neither judged nor remembered for the duplicate test.
    if (!role) {
      out.push_back(o + ".role: unknown output role");
      continue;
    }
    const EngineOperationOutputV2* claim = nullptr;
    for (const auto& c : op.outputs)
      if (c.role == *role) claim = &c;
    std::string role_text(wire_text(*role));
    if (!claim) {
      out.push_back(o + ".role: operation does not declare " + role_text + " outputs");
      continue;
    }
    // A new role starts at zero and is incremented before the comparison, so with max_count 2 the
    // third entry gives 3 > 2 and is reported, as is each one after it.
    if (++counts[*role] > claim->max_count)
      out.push_back(o + ".role: more " + role_text + " outputs than declared");
    const Value* pv = e.find("path");
    // A missing or non-string path becomes empty text, which output_path_problems answers with a
    // single message.
    std::string path_text = pv && pv->is_string() ? pv->as_string() : std::string();
    for (auto& problem : output_path_problems(path_text)) out.push_back(o + ".path: " + problem);
    // The key is taken from the raw value and not from path_text, so a missing path has a key as
    // well, and a second missing one is also reported as a duplicate.
    std::string key = json::js_value_key(pv ? std::optional<Value>(*pv) : std::nullopt);
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
      out.push_back(o + ".path: duplicate output path");
    } else {
      seen.push_back(key);
    }
  }
  if (!out.empty()) return std::unexpected(std::move(out));
  auto typed = job_outputs_from_value(*outputs);
  if (!typed) return std::unexpected(Problems{p + ": " + typed.error()});
  return std::move(*typed);
}

// --- live against signed ----------------------------------------------------

void push_broadening(std::string location, Problems& out) {
  out.push_back(std::move(location) + ": live descriptor broadens the signed claim");
}

// s is the signed descriptor and l the live one. The loops run over the live side and look up the
// signed side, so dropping a model or an operation is accepted while adding one is reported. An
// empty result means that no mismatch was found.
Problems check_live_descriptor(const EngineDescriptorV2& s, const EngineDescriptorV2& l) {
  Problems out;
  const std::string p = "live";
  if (l.engine_family != s.engine_family)
    out.push_back(p + ".engineFamily: does not match the signed descriptor");
  for (const auto& m : l.models) {
    bool found = false;
    // Both parts must match on the same signed entry, so a known model id with a new revision
    // counts as broadening.
    for (const auto& sm : s.models)
      if (sm.id == m.id && sm.revision == m.revision) found = true;
    if (!found) push_broadening(p + ".models." + m.id + "@" + m.revision, out);
  }
  for (const auto& pr : l.profiles) {
    bool found = false;
    for (const auto& sp : s.profiles)
      if (sp.id == pr.id) found = true;
    if (!found) push_broadening(p + ".profiles." + pr.id, out);
  }
  for (const auto& ph : l.phases)
    if (std::find(s.phases.begin(), s.phases.end(), ph) == s.phases.end())
      push_broadening(p + ".phases." + ph, out);
  for (const auto& L : l.operations) {
    std::string op = p + ".operations." + std::string(wire_text(L.id));
    const EngineOperationV2* S = nullptr;
    for (const auto& so : s.operations)
      if (so.id == L.id) S = &so;
    // Without a signed counterpart there are no limits to compare with, so one message stands for
    // the whole operation.
    if (!S) {
      push_broadening(op, out);
      continue;
    }
    for (const auto& in : L.inputs) {
      std::string ip = op + ".inputs." + std::string(wire_text(in.role));
      const EngineOperationInputV2* sc = nullptr;
      for (const auto& si : S->inputs)
        if (si.role == in.role) sc = &si;
      if (!sc) {
        push_broadening(ip, out);
        continue;
      }
      // The break gives one message per input, however many formats are extra.
      for (auto f : in.formats)
        if (std::find(sc->formats.begin(), sc->formats.end(), f) == sc->formats.end()) {
          push_broadening(ip + ".formats", out);
          break;
        }
      if (in.max_duration_sec > sc->max_duration_sec) push_broadening(ip + ".maxDurationSec", out);
      if (in.max_ranges > sc->max_ranges) push_broadening(ip + ".maxRanges", out);
    }
    if (L.prompt) {
      if (!S->prompt) push_broadening(op + ".prompt", out);
      else if (L.prompt->max_bytes > S->prompt->max_bytes) push_broadening(op + ".prompt.maxBytes", out);
    }
    if (L.lyrics) {
      if (!S->lyrics) push_broadening(op + ".lyrics", out);
      else if (L.lyrics->max_bytes > S->lyrics->max_bytes) push_broadening(op + ".lyrics.maxBytes", out);
    }
    // The live window has to lie inside the signed one. Against a signed 10 to 240, a live 30 to
    // 120 passes and a live 5 to 240 does not. If no duration was signed, the test succeeds before
    // the signed bounds are read.
    if (L.duration && (!S->duration || S->duration->min_sec > L.duration->min_sec ||
                       L.duration->max_sec > S->duration->max_sec))
      push_broadening(op + ".duration", out);
    for (const auto& o : L.outputs) {
      const EngineOperationOutputV2* sc = nullptr;
      for (const auto& so : S->outputs)
        if (so.role == o.role) sc = &so;
      // Equal counts pass; an undeclared role and a larger count share one message.
      if (!sc || sc->max_count < o.max_count)
        push_broadening(op + ".outputs." + std::string(wire_text(o.role)), out);
    }
    for (auto c : L.common_controls)
      if (std::find(S->common_controls.begin(), S->common_controls.end(), c) ==
          S->common_controls.end())
        push_broadening(op + ".commonControls." + std::string(wire_text(c)), out);
    for (const auto& c : L.advanced_controls) {
      const auto& id = engine_control_key(c);
      const EngineAdvancedControlV2* sc = nullptr;
      for (const auto& x : S->advanced_controls)
        if (engine_control_key(x) == id) sc = &x;
      std::string cp = op + ".advancedControls." + id;
      // The kind test also guards the std::get calls below, which throw when the variant holds
      // another record type. A control that is neither numeric nor enum has nothing further
      // compared after this.
      if (!sc || sc->kind != c.kind) {
        push_broadening(cp, out);
        continue;
      }
      if (const auto* ln = std::get_if<EngineNumericControlV2>(&c.record)) {
        const auto& sn = std::get<EngineNumericControlV2>(sc->record);
        // A signed range of 0 to 10 admits a live 2 to 8 but not a live 0 to 11.
        if (sn.min > ln->min || ln->max > sn.max) push_broadening(cp + ".range", out);
      } else if (const auto* le = std::get_if<EngineEnumControlV2>(&c.record)) {
        const auto& se = std::get<EngineEnumControlV2>(sc->record);
        bool broader = false;
        for (const auto& x : le->values)
          if (std::find(se.values.begin(), se.values.end(), x) == se.values.end()) broader = true;
        if (broader) push_broadening(cp + ".values", out);
      }
    }
    // Unlike formats, each extra profile id gets a message of its own that names it.
    for (const auto& id : L.profile_ids)
      if (std::find(S->profile_ids.begin(), S->profile_ids.end(), id) == S->profile_ids.end())
        push_broadening(op + ".profileIds." + id, out);
    if (L.adapters) {
      if (!S->adapters) {
        push_broadening(op + ".adapters", out);
      } else {
        if (L.adapters->max_active > S->adapters->max_active)
          push_broadening(op + ".adapters.maxActive", out);
        for (const auto& f : L.adapters->families)
          if (std::find(S->adapters->families.begin(), S->adapters->families.end(), f) ==
              S->adapters->families.end())
            push_broadening(op + ".adapters.families." + f, out);
      }
    }
    // Going from a seeded mode to None narrows the claim and passes; only the opposite direction
    // is reported.
    if (L.seed != EngineSeedModeV2::None && S->seed == EngineSeedModeV2::None)
      push_broadening(op + ".seed", out);
    if (L.cancellation && !S->cancellation) push_broadening(op + ".cancellation", out);
  }
  return out;
}

}  // namespace vorel::engine_api
