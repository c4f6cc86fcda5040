/*
 * Checks parsed JSON for plugin manifests, public catalogs and skins, and builds typed structs
 * from input that passes. The check functions read the raw JSON and append to one shared Problems
 * list, so a single run can report many faults, each led by the path of the field. Catalog
 * validation runs the plugin validation on each object entry, and that in turn calls the asset,
 * executable and kind-specific checks. Typed values are handed back only when the list is still
 * empty, which is why later code can read fields without testing them again.
 */
#include "vorel/sdk/validate.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>

#include "vorel/json/ecma.hpp"
#include "vorel/json/json.hpp"
#include "vorel/sdk/platform.hpp"

namespace vorel::sdk {

namespace {

using json::Object;
using json::Value;

constexpr std::string_view kRelativePathMessage =
    "expected a relative path inside the plugin folder (no \"..\", absolute, drive, or UNC "
    "paths)";

// Holds the compiled expressions that matches_pattern picks from by number. The texts must stay in
// the same order as the ManifestPattern values, because the enum value is used directly as the
// array index; adding a pattern means changing both, along with the two array sizes.
struct Patterns {
  // RE2's \s is ASCII only; the URL rule needs Unicode White_Space.
  static constexpr const char* kWhite =
      "\\t\\n\\x{0B}\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}"
      "\\x{202F}\\x{205F}\\x{3000}";
  // RE2 objects cannot be copied, so the array holds pointers that the constructor fills in.
  std::array<std::unique_ptr<RE2>, 6> re;
  Patterns() {
    const std::string url = std::string("(?i)https://[^") + kWhite + "]+";
    // None of these carry anchors because matches_pattern uses a full match. For example,
    // "1.2.3-rc.1+7" is a version but "1.2" is not, and an id needs at least one dot, so "acestep"
    // alone fails. The last text allows one character plus up to 31 more, 32 in total.
    const std::array<std::string, 6> texts = {
        "[a-z0-9]+(?:\\.[a-z0-9-]+)+",
        "[0-9]+\\.[0-9]+\\.[0-9]+(?:-[0-9A-Za-z.-]+)?(?:\\+[0-9A-Za-z.-]+)?",
        "[a-f0-9]{64}",
        url,
        "(?:LicenseRef-)?[A-Za-z0-9][A-Za-z0-9.+-]*",
        "[A-Za-z0-9][A-Za-z0-9._-]{0,31}",
    };
    for (std::size_t i = 0; i < texts.size(); ++i) {
      // Quiet keeps RE2 from logging errors about a pattern.
      re[i] = std::make_unique<RE2>(texts[i], RE2::Quiet);
    }
  }
};

// The expressions are compiled once, on the first call, and then shared. Initialisation of a local
// static is thread-safe in C++, and the object is const afterwards.
const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// Builds the path of a member, so "catalog.plugins[2]" and "channel" give
// "catalog.plugins[2].channel".
std::string at(std::string_view path, std::string_view key) {
  std::string s(path);
  s.push_back('.');
  s.append(key);
  return s;
}
std::string index_path(std::string_view path, std::size_t i) {
  return std::string(path) + "[" + std::to_string(i) + "]";
}
// Gives every problem the form "path: message", such as "catalog.plugins[2]: expected an object".
// It returns void, which lets callers write "return add(...)" to report and leave in one step.
void add(Problems& out, std::string_view path, std::string_view message) {
  std::string s(path);
  s.append(": ");
  s.append(message);
  out.push_back(std::move(s));
}

// Takes a pointer so that the result of find can be passed straight in; a missing field counts as
// a failure, just like a wrong type or an empty string.
bool is_nonempty_string(const Value* v) {
  return v && v->is_string() && !v->as_string().empty();
}

// A missing or non-string value is simply not a match. Callers for which the field is optional
// must test for its presence first.
bool is_one_of(const Value* v, std::initializer_list<std::string_view> texts) {
  if (!v || !v->is_string()) return false;
  return std::find(texts.begin(), texts.end(), v->as_string()) != texts.end();
}

// An empty array passes, since all_of is true when there is nothing to test. A missing value
// fails.
bool is_string_array(const Value* v) {
  return v && v->is_array() &&
         std::all_of(v->as_array().begin(), v->as_array().end(),
                     [](const Value& e) { return e.is_string(); });
}

// Reports one problem for each member whose key is not listed, with the key in the path, so a
// misspelt optional field is not silently ignored.
void unknown_keys(Problems& out, const Object& o, std::initializer_list<std::string_view> known,
                  std::string_view path, std::string_view message) {
  for (const json::Member& m : o) {
    if (std::find(known.begin(), known.end(), m.key) == known.end())
      add(out, at(path, m.key), message);
  }
}

// Checks one entry of the assets array and goes on after a bad field, so one asset can add several
// problems. The path, sha256, bytes and sources fields are required; executable, unpack, platforms
// and accel are tested only when present.
void check_asset(Problems& out, const Value& v, const std::string& a) {
  if (!v.is_object()) return add(out, a, "expected an object");
  const Object& o = v.as_object();
  check_relative_path_field(out, o, "path", a);
  const Value* sha = o.find("sha256");
  if (!sha || !sha->is_string() || !matches_pattern(ManifestPattern::Sha256Hex, sha->as_string())) {
    add(out, at(a, "sha256"), "expected a lowercase hex SHA-256 (64 chars)");
  }
  const Value* bytes = o.find("bytes");
  // Zero is accepted. The type test comes first because to_double is meant for numbers, and the
  // order of the conditions keeps it from being reached otherwise.
  if (!bytes || !bytes->is_number() || bytes->to_double() < 0) {
    add(out, at(a, "bytes"), "expected a non-negative number");
  }
  const Value* sources = o.find("sources");
  if (!sources || !sources->is_array() || sources->as_array().empty()) {
    add(out, at(a, "sources"), "expected a non-empty array");
  } else {
    const std::string sp = at(a, "sources");
    for (std::size_t j = 0; j < sources->as_array().size(); ++j) {
      const Value& s = sources->as_array()[j];
      const std::string sj = index_path(sp, j);
      // A source that is not an object has no fields to look at, so the loop moves on to the next
      // one.
      if (!s.is_object()) {
        add(out, sj, "expected an object");
        continue;
      }
      const Value* url = s.find("url");
      if (!url || !url->is_string() || !has_https_prefix(url->as_string())) {
        add(out, at(sj, "url"), "expected an https:// URL");
      }
      if (!is_one_of(s.find("kind"), {"vendor", "gcs", "bundled"})) {
        add(out, at(sj, "kind"), "expected one of vendor, gcs, bundled");
      }
    }
  }
  if (const Value* e = o.find("executable"); e && !e->is_bool()) {
    add(out, at(a, "executable"), "expected a boolean");
  }
  if (const Value* u = o.find("unpack"); u && !(u->is_string() && u->as_string() == "zip")) {
    add(out, at(a, "unpack"), "expected 'zip'");
  }
  check_platforms_field(out, o, a);
  if (const Value* accel = o.find("accel")) {
    // The shape must hold before duplicates are looked for, because the loop below calls as_string
    // on each element without testing its type.
    bool shape =
        accel->is_array() && !accel->as_array().empty() &&
        std::all_of(accel->as_array().begin(), accel->as_array().end(), [](const Value& e) {
          return is_one_of(&e, {"cuda", "vulkan", "metal"});
        });
    if (!shape) {
      add(out, at(a, "accel"), "expected a non-empty array of cuda, vulkan, metal");
    } else {
      // Stops at the first repeat, so ["cuda", "cuda", "metal", "metal"] gives one problem rather
      // than two.
      std::vector<std::string> seen;
      for (const Value& e : accel->as_array()) {
        if (std::find(seen.begin(), seen.end(), e.as_string()) != seen.end()) {
          add(out, at(a, "accel"), "expected distinct accelerators");
          break;
        }
        seen.push_back(e.as_string());
      }
    }
  }
}

// Checks the executable section and then its per-platform overrides. Only bin is required at the
// top level. Unknown keys are reported for overrides but not for the executable object itself.
void check_executable(Problems& out, const Value& v, const std::string& e) {
  if (!v.is_object()) return add(out, e, "expected an object");
  const Object& o = v.as_object();
  check_relative_path_field(out, o, "bin", e);
  if (const Value* args = o.find("args"); args && !is_string_array(args)) {
    add(out, at(e, "args"), "expected an array of strings");
  }
  for (std::string_view k : {"portArg", "sessionEnv", "healthPath"}) {
    check_optional_string_field(out, o, k, e);
  }
  for (std::string_view k : {"healthTimeoutMs", "idleUnloadMinutes"}) {
    if (const Value* n = o.find(k); n && !n->is_number()) add(out, at(e, k), "expected a number");
  }
  const Value* overrides = o.find("platforms");
  // Without overrides there is nothing left to check, so anything added for the executable as a
  // whole has to go above this point.
  if (!overrides) return;
  if (!overrides->is_array() || overrides->as_array().empty()) {
    return add(out, at(e, "platforms"), "expected a non-empty array");
  }
  const std::string op = at(e, "platforms");
  for (std::size_t i = 0; i < overrides->as_array().size(); ++i) {
    const Value& ov = overrides->as_array()[i];
    const std::string oi = index_path(op, i);
    if (!ov.is_object()) {
      add(out, oi, "expected an object");
      continue;
    }
    const Object& oo = ov.as_object();
    unknown_keys(out, oo, {"bin", "args", "platforms"}, oi, "unknown field");
    // check_platforms_field accepts a missing field, so the requirement that an override says
    // which targets it is for has to be enforced here.
    if (!oo.contains("platforms")) add(out, at(oi, "platforms"), "required");
    check_platforms_field(out, oo, oi);
    // The bin of an override is optional, but check_relative_path_field reports a missing field as
    // a problem, hence the test for its presence.
    if (oo.contains("bin")) check_relative_path_field(out, oo, "bin", oi);
    if (const Value* args = oo.find("args"); args && !is_string_array(args)) {
      add(out, at(oi, "args"), "expected an array of strings");
    }
  }
}

// A `model` value as the distinctness walk compares it.
struct ModelKey {
  enum Type { Missing, Null, Bool, Number, String } type;
  bool b = false;
  double d = 0;
  std::string s;
  bool operator==(const ModelKey& o) const {
    if (type != o.type) return false;
    switch (type) {
      case Bool:
        return b == o.b;
      case Number:
        return d == o.d;
      case String:
        return s == o.s;
      // Missing and Null carry no payload, so equal tags are enough.
      default:
        return true;
    }
  }
};

// Checks the list in two passes: first the fields of each notice, then whether the model names
// differ across notices. The second pass runs even when the first found problems, so it must cope
// with entries of any type.
void check_model_licenses(Problems& out, const Value& v, const std::string& m) {
  if (!v.is_array() || v.as_array().empty()) return add(out, m, "expected a non-empty array");
  const json::Array& list = v.as_array();
  // More than eight notices is reported, yet the entries are still checked so that their own
  // problems show up too.
  if (list.size() > 8) add(out, m, "at most 8 notices");
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::string n = index_path(m, i);
    if (!list[i].is_object()) {
      add(out, n, "expected an object");
      continue;
    }
    const Object& o = list[i].as_object();
    unknown_keys(out, o, {"spdx", "model", "summary", "termsUrl", "revision"}, n,
                 "unknown model licence field");
    for (std::string_view k : {"spdx", "model", "summary", "termsUrl", "revision"}) {
      check_nonempty_string_field(out, o, k, n);
    }
    // Returns null for a missing or non-string field. The required-field loop above has already
    // reported those, so the length and pattern checks below can skip them.
    auto text = [&](std::string_view k) -> const std::string* {
      const Value* x = o.find(k);
      return x && x->is_string() ? &x->as_string() : nullptr;
    };
    for (std::string_view k : {"spdx", "model", "termsUrl", "revision"}) {
      // Length is measured with js_string_length, not with the byte count of the std::string, so
      // text outside ASCII may have more bytes than the limit.
      if (const std::string* s = text(k); s && json::js_string_length(*s) > 120) {
        add(out, at(n, k), "must be at most 120 characters");
      }
    }
    // An empty id was already reported as a missing non-empty string, so the pattern check leaves
    // it out to avoid a second message. The revision check does the same.
    if (const std::string* s = text("spdx");
        s && !s->empty() && !matches_pattern(ManifestPattern::SpdxId, *s)) {
      add(out, at(n, "spdx"), "expected an SPDX id or LicenseRef-*");
    }
    if (const std::string* s = text("revision");
        s && !s->empty() && !matches_pattern(ManifestPattern::RevisionToken, *s)) {
      add(out, at(n, "revision"), "expected a short revision token");
    }
    if (const std::string* s = text("summary"); s && json::js_string_length(*s) > 600) {
      add(out, at(n, "summary"), "must be at most 600 characters");
    }
    // There is no test for empty here, so an empty termsUrl gets two messages: one for being empty
    // and one for not being an https URL.
    if (const std::string* s = text("termsUrl");
        s && !matches_pattern(ManifestPattern::HttpsUrl, *s)) {
      add(out, at(n, "termsUrl"), "expected an https:// URL");
    }
  }
  // Compares the model values of all notices. Those without a model share the Missing key, as do
  // entries that are not objects, so two such notices are reported as not distinct.
  std::vector<ModelKey> seen;
  for (const Value& e : list) {
    ModelKey key{ModelKey::Missing};
    const Value* model = e.is_object() ? e.find("model") : nullptr;
    if (model) {
      // Arrays and objects have no ModelKey form, so they are left out of the comparison; the
      // first pass has already reported them as not being strings.
      if (model->is_array() || model->is_object()) continue;
      if (model->is_null()) key.type = ModelKey::Null;
      if (model->is_bool()) key = ModelKey{ModelKey::Bool, model->as_bool()};
      if (model->is_number()) key = ModelKey{ModelKey::Number, false, model->to_double()};
      if (model->is_string()) key = ModelKey{ModelKey::String, false, 0, model->as_string()};
    }
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
      add(out, m, "model names must be distinct");
      // One message covers the whole list, so the walk ends at the first repeat.
      return;
    }
    seen.push_back(std::move(key));
  }
}

// Enforces the rules that tie a section to the plugin kind, such as evaluation being for
// processors only. A null kind matches none of them, so a manifest with a missing or non-string
// kind also gets "only allowed" messages for cloudProvider, evaluation or engine when it has them.
void check_kind_sections(Problems& out, const Object& o, const std::string* kind,
                         const std::string& p) {
  auto is_kind = [&](std::string_view k) { return kind && *kind == k; };
  const std::string c = at(p, "cloudProvider"), v = at(p, "evaluation"), g = at(p, "engine"),
                    m = at(p, "modelLicenses");
  const Value* cloud = o.find("cloudProvider");
  if (cloud) {
    if (!cloud->is_object()) {
      add(out, c, "expected an object");
    } else if (!is_one_of(cloud->find("id"), {"openrouter", "imagerouter"})) {
      add(out, at(c, "id"), "expected \"openrouter\" or \"imagerouter\"");
    }
  }
  // Together these two lines mean that cloudProvider is present exactly when the kind is
  // cloud-provider. Whether its content is valid is a separate matter, handled above.
  if (is_kind("cloud-provider") && !cloud) add(out, c, "required for cloud-provider plugins");
  if (!is_kind("cloud-provider") && cloud) add(out, c, "only allowed for cloud-provider plugins");

  const Value* eval = o.find("evaluation");
  if (eval) {
    // The wrong kind is reported but the content is still checked, so both sorts of problem come
    // out in the same run.
    if (!is_kind("processor")) add(out, v, "only allowed for processor plugins");
    if (!eval->is_object()) {
      add(out, v, "expected an object");
    } else {
      const Object& e = eval->as_object();
      unknown_keys(
          out, e,
          {"status", "distribution", "codeLicense", "modelLicense", "dependencyLicenses",
           "termsUrl", "noticePath", "upstreamRevision", "acknowledgement", "releaseBlocker"},
          v, "unknown evaluation field");
      if (!is_one_of(e.find("status"),
                     {"commercial-candidate", "evaluation-only", "licence-required", "blocked"})) {
        add(out, at(v, "status"),
            "expected one of commercial-candidate, evaluation-only, licence-required, blocked");
      }
      if (!is_one_of(e.find("distribution"),
                     {"public-catalog", "private-lab", "vendor-direct-only"})) {
        add(out, at(v, "distribution"),
            "expected one of public-catalog, private-lab, vendor-direct-only");
      }
      for (std::string_view k :
           {"codeLicense", "termsUrl", "upstreamRevision", "acknowledgement"}) {
        check_nonempty_string_field(out, e, k, v);
      }
      // termsUrl is also in the non-empty loop above, so a missing or empty one is reported twice,
      // each time with a different message.
      const Value* terms = e.find("termsUrl");
      if (!terms || !terms->is_string() || !has_https_prefix(terms->as_string())) {
        add(out, at(v, "termsUrl"), "expected an https:// URL");
      }
      check_relative_path_field(out, e, "noticePath", v);
      const Value* deps = e.find("dependencyLicenses");
      // The array must exist but may be empty, which lets a processor state that it has no
      // dependency licences. Each entry that is there must be a non-empty string.
      bool deps_ok = deps && deps->is_array() &&
                     std::all_of(deps->as_array().begin(), deps->as_array().end(),
                                 [](const Value& x) { return is_nonempty_string(&x); });
      if (!deps_ok) add(out, at(v, "dependencyLicenses"), "expected an array of non-empty strings");
      // These two may be left out, but once present they must not be empty.
      for (std::string_view k : {"modelLicense", "releaseBlocker"}) {
        if (const Value* x = e.find(k); x && !is_nonempty_string(x)) {
          add(out, at(v, k), "expected a non-empty string");
        }
      }
    }
  }

  if (const Value* engine = o.find("engine")) {
    if (!is_kind("engine")) add(out, g, "only allowed for engine plugins");
    if (!engine->is_object()) {
      add(out, g, "expected an object");
    } else {
      const Object& e = engine->as_object();
      unknown_keys(out, e, {"protocolVersion", "descriptorAsset", "execution", "adapterIngress"}, g,
                   "unknown field");
      const Value* pv = e.find("protocolVersion");
      // The comparison is on the numeric value, so 2 and 2.0 are treated alike, while the string
      // "2" fails the type test.
      if (!pv || !pv->is_number() || pv->to_double() != 2) {
        add(out, at(g, "protocolVersion"), "expected 2");
      }
      if (!is_one_of(e.find("execution"), {"local-sidecar"})) {
        add(out, at(g, "execution"), "expected \"local-sidecar\"");
      }
      // Unlike the two fields before it, adapterIngress may be absent; only a wrong value is a
      // problem.
      if (const Value* ai = e.find("adapterIngress"); ai && !is_one_of(ai, {"vorel-root-v1"})) {
        add(out, at(g, "adapterIngress"), "expected \"vorel-root-v1\"");
      }
      check_relative_path_field(out, e, "descriptorAsset", g);
      if (const Value* d = e.find("descriptorAsset"); d && d->is_string()) {
        const Value* assets = o.find("assets");
        // The descriptor must be equal, character for character, to the path of an entry in
        // assets. No path is normalised, so "./engine.json" does not match an asset declared as
        // "engine.json". The raw assets array is read here, so each step tests the type again.
        bool declared =
            assets && assets->is_array() &&
            std::any_of(assets->as_array().begin(), assets->as_array().end(), [&](const Value& a) {
              const Value* path = a.is_object() ? a.find("path") : nullptr;
              return path && path->is_string() && path->as_string() == d->as_string();
            });
        if (!declared) add(out, at(g, "descriptorAsset"), "must name a declared asset path");
      }
    }
  }

  // Model licences are allowed for any kind, so no kind test is made.
  if (const Value* notices = o.find("modelLicenses")) check_model_licenses(out, *notices, m);

  // A processor may go without an evaluation section unless it lists bpm-detect or key-detect
  // among its capabilities. The capabilities value may be malformed at this point, so its shape is
  // tested again.
  if (is_kind("processor") && !eval) {
    const Value* caps = o.find("capabilities");
    bool detector =
        caps && caps->is_array() &&
        std::any_of(caps->as_array().begin(), caps->as_array().end(), [](const Value& x) {
          return is_one_of(&x, {"bpm-detect", "key-detect"});
        });
    if (detector) add(out, v, "required for BPM/key processor plugins");
  }
}

}  // namespace

// The whole text must match, not just a part of it. The pattern value must be a valid index into
// the array, as no range check is made.
bool matches_pattern(ManifestPattern p, std::string_view text) {
  return RE2::FullMatch(re2::StringPiece(text.data(), text.size()),
                        *patterns().re[static_cast<std::size_t>(p)]);
}

// Decides by text alone, without touching the file system. It refuses an empty string, a leading
// slash, and any backslash, colon or NUL, which rules out drive and UNC forms; then it walks the
// segments between slashes. "bin/run" passes, while "bin/../run" fails at its second segment.
bool is_relative_plugin_path(std::string_view s) {
  if (s.empty() || s.front() == '/') return false;
  // The length is given explicitly because the set contains a NUL, which would otherwise end the
  // literal after two characters.
  if (s.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = s.find('/', start);
    std::string_view seg =
        s.substr(start, slash == std::string_view::npos ? s.npos : slash - start);
    if (seg == "..") return false;
    // Windows drops trailing dots and spaces from names, so a segment such as "run." or ".. "
    // could end up meaning something other than its text. A single "." and an empty segment, as in
    // "a//b", are let through.
    if (!seg.empty() && seg != "." && (seg.back() == ' ' || seg.back() == '.')) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool has_https_prefix(std::string_view s) {
  // Guards the indexing below, which reads eight characters.
  if (s.size() < 8) return false;
  constexpr std::string_view kScheme = "https://";
  for (std::size_t i = 0; i < 8; ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return false;
  }
  return true;
}

void check_nonempty_string_field(Problems& out, const Object& o, std::string_view key,
                                 std::string_view path) {
  if (!is_nonempty_string(o.find(key))) add(out, at(path, key), "expected a non-empty string");
}

// The field is required: missing, of the wrong type and badly formed all give the same single
// message.
void check_semver_field(Problems& out, const Object& o, std::string_view key,
                        std::string_view path) {
  const Value* v = o.find(key);
  if (!v || !v->is_string() || !matches_pattern(ManifestPattern::Semver, v->as_string())) {
    add(out, at(path, key), "expected a SemVer string");
  }
}

// Absence is fine and so is an empty string; only a value of another type is reported.
void check_optional_string_field(Problems& out, const Object& o, std::string_view key,
                                 std::string_view path) {
  const Value* v = o.find(key);
  if (v && !v->is_string()) add(out, at(path, key), "expected a string");
}

// Reports at most one problem: a missing, non-string or empty value ends the check before the path
// rules are applied. The field is therefore required, and callers with an optional path must test
// for it first.
void check_relative_path_field(Problems& out, const Object& o, std::string_view key,
                               std::string_view path) {
  const Value* v = o.find(key);
  if (!is_nonempty_string(v)) return add(out, at(path, key), "expected a non-empty string");
  if (!is_relative_plugin_path(v->as_string())) add(out, at(path, key), kRelativePathMessage);
}

// Accepts a missing field. If present, it must be a non-empty array of known targets without
// repeats. One problem at most is added, whichever rule fails first.
void check_platforms_field(Problems& out, const Object& o, std::string_view path) {
  const Value* v = o.find("platforms");
  if (!v) return;
  bool shape = v->is_array() && !v->as_array().empty() &&
               std::all_of(v->as_array().begin(), v->as_array().end(), [](const Value& e) {
                 return e.is_string() && is_known_platform_target(e.as_string());
               });
  if (!shape) {
    return add(out, at(path, "platforms"),
               "expected a non-empty array of targets like \"darwin-arm64\" or \"win32\"");
  }
  const json::Array& a = v->as_array();
  // Compares each target with those before it, so for ["win32", "win32"] the repeat is found at i
  // = 1, j = 0. The shape test above makes as_string valid for each element.
  for (std::size_t i = 0; i < a.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (a[i].as_string() == a[j].as_string()) {
        return add(out, at(path, "platforms"), "expected distinct targets");
      }
    }
  }
}

// Works in three stages: checks on the raw JSON that gather as many problems as they can,
// conversion to PluginManifest, and target coverage on the typed result. Each stage runs only if
// the one before it found nothing. The prefix starts each path, which lets the catalog code point
// at the entry concerned.
std::expected<PluginManifest, Problems> validate_plugin_manifest(const Value& v,
                                                                 std::string_view prefix) {
  Problems out;
  const std::string p(prefix);
  if (!v.is_object()) {
    add(out, p, "expected an object");
    return std::unexpected(std::move(out));
  }
  const Object& o = v.as_object();
  const Value* kind = o.find("kind");
  // Stays null unless kind is a string. It points into the input value, so it is valid only as
  // long as that value lives.
  const std::string* k = kind && kind->is_string() ? &kind->as_string() : nullptr;

  const Value* id = o.find("id");
  if (!id || !id->is_string() || !matches_pattern(ManifestPattern::ReverseDnsId, id->as_string())) {
    add(out, at(p, "id"), "expected a reverse-DNS id (e.g. tq.vorel.engine.acestep)");
  }
  check_nonempty_string_field(out, o, "name", p);
  check_semver_field(out, o, "version", p);
  // A missing kind, one that is not a string and one that is not in PluginKind all end in this
  // message.
  if (!k || !json::enum_from_text<PluginKind>(*k)) add(out, at(p, "kind"), "unknown plugin kind");
  check_semver_field(out, o, "hostMinVersion", p);
  check_nonempty_string_field(out, o, "license", p);
  check_platforms_field(out, o, p);
  // The field is required, though an empty array will do.
  if (!is_string_array(o.find("capabilities"))) {
    add(out, at(p, "capabilities"), "expected an array of strings");
  }
  const Value* assets = o.find("assets");
  if (!assets || !assets->is_array()) {
    add(out, at(p, "assets"), "expected an array");
  } else {
    const std::string ap = at(p, "assets");
    for (std::size_t i = 0; i < assets->as_array().size(); ++i) {
      check_asset(out, assets->as_array()[i], index_path(ap, i));
    }
  }
  const Value* author = o.find("author");
  if (!author || !author->is_object()) {
    add(out, at(p, "author"), "expected an object");
  } else {
    const std::string ap = at(p, "author");
    check_nonempty_string_field(out, author->as_object(), "name", ap);
    check_optional_string_field(out, author->as_object(), "url", ap);
  }
  if (const Value* slots = o.find("slots")) {
    const std::string sp = at(p, "slots");
    if (!slots->is_array()) {
      add(out, sp, "expected an array");
    } else {
      for (std::size_t i = 0; i < slots->as_array().size(); ++i) {
        const Value& s = slots->as_array()[i];
        const std::string l = index_path(sp, i);
        if (!s.is_object()) {
          add(out, l, "expected an object");
          continue;
        }
        const Value* slot = s.find("slot");
        if (!slot || !slot->is_string() || !json::enum_from_text<SlotId>(slot->as_string())) {
          add(out, at(l, "slot"), "unknown slot id");
        }
        check_relative_path_field(out, s.as_object(), "entry", l);
        if (const Value* pr = s.find("priority"); pr && !pr->is_number()) {
          add(out, at(l, "priority"), "expected a number");
        }
      }
    }
  }
  // The sections from here to configSchema are optional, but when present they must have the right
  // shape.
  if (const Value* exe = o.find("executable")) check_executable(out, *exe, at(p, "executable"));
  if (const Value* presets = o.find("presets")) {
    const std::string rp = at(p, "presets");
    if (!presets->is_array()) {
      add(out, rp, "expected an array");
    } else {
      for (std::size_t i = 0; i < presets->as_array().size(); ++i) {
        const Value& r = presets->as_array()[i];
        const std::string ri = index_path(rp, i);
        if (!r.is_object()) {
          add(out, ri, "expected an object");
          continue;
        }
        check_nonempty_string_field(out, r.as_object(), "id", ri);
        check_nonempty_string_field(out, r.as_object(), "name", ri);
        const Value* vram = r.find("minVramMb");
        if (!vram || !vram->is_number()) add(out, at(ri, "minVramMb"), "expected a number");
      }
    }
  }
  if (const Value* cs = o.find("configSchema"); cs && !cs->is_object()) {
    add(out, at(p, "configSchema"), "expected an object");
  }
  // Runs after the general checks because it relates fields to each other; it is called whatever
  // they found.
  check_kind_sections(out, o, k, p);
  check_optional_string_field(out, o, "bugUrl", p);
  // Conversion starts only from JSON that passed the checks above. This lets the caller see the
  // detailed messages instead of the single one that a failed conversion would give.
  if (!out.empty()) return std::unexpected(std::move(out));

  auto manifest = plugin_manifest_from_value(v);
  // Conversion can still refuse the value, and its message is then reported under the prefix as a
  // whole.
  if (!manifest) {
    add(out, p, manifest.error().message);
    return std::unexpected(std::move(out));
  }
  // Coverage is checked on the typed manifest. The list out is known to be empty here, so
  // returning coverage on its own loses nothing.
  Problems coverage = validate_platform_targets(*manifest, p);
  if (!coverage.empty()) return std::unexpected(std::move(coverage));
  return std::move(*manifest);
}

// Checks the catalog header and then each entry, adding the problems of every entry to one list.
// The result is all or nothing: a single problem anywhere means no catalog is returned.
std::expected<ValidatedCatalog, Problems> validate_public_catalog(const Value& doc) {
  Problems out;
  const std::string root = "catalog";
  if (!doc.is_object()) {
    add(out, root, "expected an object");
    return std::unexpected(std::move(out));
  }
  ValidatedCatalog catalog;
  const Object& o = doc.as_object();
  const Value* schema = o.find("schemaVersion");
  if (!schema || !schema->is_number() || schema->to_double() != 1) {
    add(out, "catalog.schemaVersion", "expected 1");
  }
  const Value* generated = o.find("generatedAt");
  if (!generated || !generated->is_string()) {
    add(out, "catalog.generatedAt", "expected an ISO string");
  } else {
    catalog.generated_at = generated->as_string();
  }
  const Value* plugins = o.find("plugins");
  if (!plugins || !plugins->is_array()) {
    add(out, "catalog.plugins", "expected an array");
  } else {
    const json::Array& list = plugins->as_array();
    catalog.plugins.reserve(list.size());
    // Stands in for a missing manifest, so that validate_plugin_manifest has a value to refer to
    // and reports the problem under the entry's manifest path.
    static const Value kNull;
    for (std::size_t i = 0; i < list.size(); ++i) {
      const std::string e = index_path("catalog.plugins", i);
      if (!list[i].is_object()) {
        add(out, e, "expected an object");
        continue;
      }
      const Object& entry = list[i].as_object();
      const Value* mv = entry.find("manifest");
      auto manifest = validate_plugin_manifest(mv ? *mv : kNull, at(e, "manifest"));
      if (!manifest) {
        out.insert(out.end(), manifest.error().begin(), manifest.error().end());
      } else if (manifest->evaluation &&
                 (manifest->evaluation->distribution !=
                      json::EvaluationDistribution::PublicCatalog ||
                  manifest->evaluation->status != json::EvaluationStatus::CommercialCandidate)) {
        add(out, at(at(e, "manifest"), "evaluation"),
            "restricted processor evaluation metadata is not allowed in the public catalog");
      }
      const Value* channel = entry.find("channel");
      if (channel && !is_one_of(channel, {"stable", "beta"})) {
        add(out, at(e, "channel"), "expected \"stable\" or \"beta\"");
      }
      const Value* published = entry.find("publishedAt");
      if (published && !published->is_string())
        add(out, at(e, "publishedAt"), "expected an ISO string");
      // Once anything has gone wrong, in this entry, an earlier one or the header, the catalog
      // will not be returned, so building entries would be wasted work. The loop still goes on in
      // order to report problems in later entries.
      if (!manifest || !out.empty()) continue;
      CatalogEntry ce;
      ce.manifest = std::move(*manifest);
      // A valid manifest means mv was found and is an object, so it can be dereferenced here. The
      // raw JSON is kept next to the typed form.
      ce.manifest_json = mv->as_object();
      if (channel) {
        // The list of problems is empty, so the channel is known to be one of two strings and
        // anything but "stable" must be "beta".
        ce.channel =
            channel->as_string() == "stable" ? CatalogChannel::Stable : CatalogChannel::Beta;
      }
      if (published) ce.published_at = published->as_string();
      static constexpr std::array<std::string_view, 3> kEntryKeys = {"manifest", "channel",
                                                                     "publishedAt"};
      // Fields that the code does not know are not errors in a catalog entry; they are set aside
      // here and written out again by validated_catalog_to_json.
      ce.extra = object_without_keys(entry, kEntryKeys);
      catalog.plugins.push_back(std::move(ce));
    }
  }
  if (!out.empty()) return std::unexpected(std::move(out));
  static constexpr std::array<std::string_view, 3> kDocKeys = {"schemaVersion", "generatedAt",
                                                               "plugins"};
  catalog.extra = object_without_keys(o, kDocKeys);
  return catalog;
}

// Writes a catalog back to JSON, with the known fields first and the extra ones after them. The
// manifest comes from the typed struct, not from manifest_json, so a change to the struct shows up
// in the output.
json::Value validated_catalog_to_json(const ValidatedCatalog& c) {
  json::Array plugins;
  plugins.reserve(c.plugins.size());
  for (const CatalogEntry& e : c.plugins) {
    Object o;
    o.push_back("manifest", plugin_manifest_to_json(e.manifest));
    // An unset channel or publishedAt is left out instead of being written as null, so the output
    // does not gain fields that the input lacked.
    if (e.channel) o.push_back("channel", *e.channel == CatalogChannel::Stable ? "stable" : "beta");
    if (e.published_at) o.push_back("publishedAt", *e.published_at);
    for (const json::Member& m : e.extra) o.insert(m.key, m.value);
    plugins.push_back(Value(std::move(o)));
  }
  Object doc;
  // Validation requires schemaVersion to be 1 but does not copy it, so what is written is whatever
  // the struct member holds.
  doc.push_back("schemaVersion", c.schema_version);
  doc.push_back("generatedAt", c.generated_at);
  doc.push_back("plugins", std::move(plugins));
  for (const json::Member& m : c.extra) doc.insert(m.key, m.value);
  return Value(std::move(doc));
}

// Tests a name against the fixed list by exact, case-sensitive comparison.
bool is_skin_token_name(std::string_view name) {
  // Keep the size equal to the number of names. If it were larger, the remaining elements would be
  // empty views and an empty name would count as a token.
  static constexpr std::array<std::string_view, 60> kTokens = {"color.bg.base",
                                                               "color.bg.elevated",
                                                               "color.bg.subtle",
                                                               "color.bg.inset",
                                                               "color.text.primary",
                                                               "color.text.secondary",
                                                               "color.text.muted",
                                                               "color.text.inverse",
                                                               "color.border.subtle",
                                                               "color.border.default",
                                                               "color.border.strong",
                                                               "color.accent",
                                                               "color.state.danger",
                                                               "color.state.warning",
                                                               "color.state.success",
                                                               "color.state.info",
                                                               "radius.none",
                                                               "radius.sm",
                                                               "radius.md",
                                                               "radius.lg",
                                                               "radius.full",
                                                               "shadow.sm",
                                                               "shadow.md",
                                                               "shadow.lg",
                                                               "space.0",
                                                               "space.1",
                                                               "space.2",
                                                               "space.3",
                                                               "space.4",
                                                               "space.5",
                                                               "space.6",
                                                               "space.8",
                                                               "space.12",
                                                               "font.family.ui",
                                                               "font.family.mono",
                                                               "font.family.display",
                                                               "font.size.xs",
                                                               "font.size.sm",
                                                               "font.size.body",
                                                               "font.size.md",
                                                               "font.size.lg",
                                                               "font.size.xl",
                                                               "font.size.display",
                                                               "font.weight.regular",
                                                               "font.weight.medium",
                                                               "font.weight.semibold",
                                                               "font.weight.bold",
                                                               "motion.duration-fast",
                                                               "motion.duration-base",
                                                               "motion.ease-standard",
                                                               "wave.fg",
                                                               "wave.bg",
                                                               "wave.peak",
                                                               "wave.playhead",
                                                               "stem.vocals",
                                                               "stem.drums",
                                                               "stem.bass",
                                                               "stem.other",
                                                               "stem.guitar",
                                                               "stem.piano"};
  return std::find(kTokens.begin(), kTokens.end(), name) != kTokens.end();
}

// Builds the descriptor while checking, but copies the required strings only once the list of
// problems is known to be empty. Theme, extends and css are optional; unknown top-level fields are
// ignored.
std::expected<SkinDescriptor, Problems> validate_skin_manifest(const Value& doc,
                                                               std::string_view prefix) {
  Problems out;
  const std::string p(prefix);
  if (!doc.is_object()) {
    add(out, p, "expected an object");
    return std::unexpected(std::move(out));
  }
  const Object& o = doc.as_object();
  check_nonempty_string_field(out, o, "id", p);
  check_nonempty_string_field(out, o, "name", p);
  check_semver_field(out, o, "version", p);
  check_optional_string_field(out, o, "extends", p);
  check_optional_string_field(out, o, "css", p);
  SkinDescriptor skin;
  if (const Value* theme = o.find("theme")) {
    if (!is_one_of(theme, {"dark", "light"})) {
      add(out, at(p, "theme"), "expected \"dark\" or \"light\"");
    } else {
      skin.theme = theme->as_string() == "dark" ? SkinTheme::Dark : SkinTheme::Light;
    }
  }
  // Tokens are filtered, not rejected: an unknown name, a non-string value or a value longer than
  // 200 by js_string_length is dropped without a message. With {"color.accent": "red", "foo": "x"}
  // only color.accent is kept.
  if (const Value* tokens = o.find("tokens"); tokens && tokens->is_object()) {
    for (const json::Member& m : tokens->as_object()) {
      if (is_skin_token_name(m.key) && m.value.is_string() &&
          json::js_string_length(m.value.as_string()) <= 200) {
        skin.tokens.insert_or_assign(m.key, m.value.as_string());
      }
    }
  }
  // Covers a missing or non-object tokens field as well as one from which every member was
  // dropped.
  if (skin.tokens.empty())
    add(out, at(p, "tokens"), "expected at least one known SkinContract token");
  if (!out.empty()) return std::unexpected(std::move(out));
  // The checks above have shown that these three fields exist and are strings, so the results of
  // find are used without a null test.
  skin.id = o.find("id")->as_string();
  skin.name = o.find("name")->as_string();
  skin.version = o.find("version")->as_string();
  if (const Value* x = o.find("extends")) skin.extends = x->as_string();
  if (const Value* x = o.find("css")) skin.css = x->as_string();
  return skin;
}

}  // namespace vorel::sdk
