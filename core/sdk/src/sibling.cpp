/*
 * Reads, checks and writes sibling manifests and run records. Text goes through parse_tagged,
 * which tests the JSON form and the schema tag before mapping the object onto a record. The
 * checked variants then run the matching check function and give the record only when its problem
 * list is empty; the plain parse functions and the writers skip those field rules. The file loader
 * puts a bounded read and a UTF-8 test in front of the same path. Problems are kept as a kind with
 * its values and become text in message().
 */
#include "vorel/sdk/sibling.hpp"

#include <re2/re2.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "vorel/json/json.hpp"
#include "vorel/json/utf8.hpp"
#include "vorel/sdk/validate.hpp"
#include "vorel/storage/store_file.hpp"

namespace vorel::sdk {

namespace {

using Problem = TaqenManifestProblem;
using Kind = TaqenManifestProblem::Kind;

// The arguments follow the member order of TaqenManifestProblem. Three of them are strings, so
// reordering those members would mix them up without a compile error.
Problem problem(Kind k, std::string text = {}, std::string field = {}, std::string detail = {},
                std::uint64_t number = 0) {
  return Problem{k, std::move(text), std::move(field), std::move(detail), number};
}

std::unexpected<TaqenReadError> rejected(Problem p) {
  return std::unexpected(TaqenReadError(std::vector<Problem>{std::move(p)}));
}

// Decodes one UTF-8 scalar at s[i]; the texts come from the JSON reader and
// are valid UTF-8.
char32_t next_scalar(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length and its low bits start the value. For the bytes C3 A9, n is 2,
  // C3 & 1F is 3, and 3 << 6 | 29 gives E9.
  int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  char32_t c = n == 1 ? b : n == 2 ? b & 0x1F : n == 3 ? b & 0x0F : b & 0x07;
  for (int k = 1; k < n && i + k < s.size(); ++k) {
    c = c << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  }
  // Moves by the full length even if the text ended early, so i may pass the end; callers
  // therefore loop on i < size.
  i += static_cast<std::size_t>(n);
  return c;
}

bool shown_plainly(char32_t c) {
  // The plain space is let through first because its own category, space separator, is refused
  // below. Other spaces, such as U+00A0, are escaped so that they can be told apart from it.
  if (c == ' ') return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    // A combining mark would join the character before it, even the opening quote, so it is
    // escaped instead.
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
      return false;
    default:
      return true;
  }
}

const RE2& semver_re() {
  static const RE2 re("[0-9]+\\.[0-9]+\\.[0-9]+(?:-[0-9A-Za-z.-]+)?(?:\\+[0-9A-Za-z.-]+)?");
  return re;
}
const RE2& verb_re() {
  // At least two parts are needed: "track.open" matches, while "track" and "Track.open" do not.
  static const RE2 re("[a-z]+(\\.[a-z]+)+");
  return re;
}
bool full(const RE2& re, std::string_view s) {
  return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), re);
}

// Expects ext as four lower-case characters with the dot. The size test keeps the subtraction
// below from wrapping, and the path's own ending is lower-cased, so "Logo.PNG" passes for ".png".
bool icon_ok(std::string_view path, std::string_view ext) {
  if (!is_relative_plugin_path(path) || path.size() < 4) return false;
  std::string tail(path.substr(path.size() - 4));
  for (char& c : tail) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return tail == ext;
}

// Counts scalars, not bytes, so 64 two-byte letters pass although they take 128 bytes. Control
// characters, U+007F to U+009F included, fail at once.
bool name_ok(std::string_view name) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < name.size();) {
    char32_t c = next_scalar(name, i);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    ++count;
  }
  return count >= 1 && count <= 64;
}

bool rfc3339_utc(std::string_view s) {
  // The fixed positions up to s[19] are read below, so shorter text has to leave first.
  if (s.size() < 20) return false;
  auto digits = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
    }
    return true;
  };
  if (!digits(0, 4) || s[4] != '-' || !digits(5, 7) || s[7] != '-' || !digits(8, 10) ||
      s[10] != 'T' || !digits(11, 13) || s[13] != ':' || !digits(14, 16) || s[16] != ':' ||
      !digits(17, 19)) {
    return false;
  }
  if (s.size() == 20) return s[19] == 'Z';
  // The fraction needs at least one digit. An ending of ".5Z" makes 22 characters and passes; ".Z"
  // makes 21, and without the size test it would pass too, because digits accepts an empty range.
  return s[19] == '.' && s.size() >= 22 && s.back() == 'Z' && digits(20, s.size() - 1);
}

// Reads `text` as one JSON object whose `schema` must equal `schema`, then
// maps it onto R.
template <class R>
std::expected<R, TaqenReadError> parse_tagged(std::string_view text, std::string_view schema) {
  auto v = json::parse(text);
  if (!v) return rejected(problem(Kind::NotAValidManifest, v.error().text()));
  if (!v->is_object()) return rejected(problem(Kind::NotAValidManifest, "expected an object"));
  const json::Value* tag = v->find("schema");
  // The tag is compared before the mapping, so a document of another schema is reported as
  // WrongSchema and not as a list of missing or mistyped fields.
  if (!tag || !tag->is_string() || tag->as_string() != schema) {
    WrongSchema w;
    // found stays empty when the tag is absent or not a string, which lets a caller tell these
    // cases from a different tag.
    if (tag && tag->is_string()) w.found = tag->as_string();
    return std::unexpected(TaqenReadError(std::move(w)));
  }
  auto record = json::from_value<R>(*v);
  if (!record) return rejected(problem(Kind::NotAValidManifest, record.error().message));
  return std::move(*record);
}

template <class R>
std::expected<R, TaqenReadError> checked(std::expected<R, TaqenReadError> r,
                                         std::vector<Problem> (*check)(const R&)) {
  // A failed parse passes through unchanged; the check needs a record to look at.
  if (!r) return r;
  auto problems = check(*r);
  if (!problems.empty()) return std::unexpected(TaqenReadError(std::move(problems)));
  return r;
}

}  // namespace

std::string quote_taqen_value(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    std::size_t start = i;
    // Moves i past the scalar, so the continue statements below go straight on to the next one and
    // skip the plain-text test after the switch.
    char32_t c = next_scalar(s, i);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case 0:
        out += "\\0";
        continue;
      default:
        break;
    }
    if (shown_plainly(c)) {
      // Copies the original bytes, so nothing has to be encoded again.
      out.append(s.substr(start, i - start));
    } else {
      std::ostringstream hex;
      hex << std::hex << static_cast<std::uint32_t>(c);
      out += "\\u{" + hex.str() + "}";
    }
  }
  out.push_back('"');
  return out;
}

std::string TaqenManifestProblem::message() const {
  switch (kind) {
    case Kind::CannotRead:
      return "cannot read the file: " + text;
    case Kind::NotAValidManifest:
      return "not a valid manifest: " + text;
    case Kind::BadId:
      return "id " + quote_taqen_value(text) +
             " is not a reverse-DNS app id (letters, digits, '.', '_', '+', '-'; no \"..\")";
    case Kind::BadName:
      return "name must be 1-64 printable characters";
    case Kind::BadVersion:
      return "version " + quote_taqen_value(text) + " is not a SemVer string";
    case Kind::Unsupported:
      // The text is printed as it is, because check_taqen_plugin has already put it in its shown
      // form: a bare number for apiVersion, a quoted string for coreApi.
      return field + " " + text + " is not supported (this app speaks " + detail + ")";
    case Kind::LaunchPathNotAbsolute:
      return "launch.path " + quote_taqen_value(text) + " must be an absolute path";
    case Kind::ReadyTimeoutOutOfRange:
      return "launch.readyTimeoutMs " + std::to_string(number) + " is outside 1000-30000";
    case Kind::BadIpc:
      return "ipc must be {transport: \"http-loopback\", basePath: \"/v1/taqen\"}";
    case Kind::BadVerbName:
      return "verb name " + quote_taqen_value(text) +
             " must look like \"noun.action\" (lowercase letters and dots)";
    case Kind::UndefinedVerb:
      return "verb " + quote_taqen_value(text) + " v" + std::to_string(number) +
             " is not defined by taqen-plugin/1";
    case Kind::BadIconPath:
      // The field serves twice, as the icon's name and as the extension it must have.
      return "icon " + field + " " + quote_taqen_value(text) + " must be a ." + field +
             " file inside the app folder";
    case Kind::BadSignatureAlg:
      return "signature alg " + quote_taqen_value(text) + " is not ed25519";
    case Kind::RunAdvertInvalid:
      return "run advert " + field + " is invalid: " + text;
  }
  return text;
}

// Lengths are in bytes, from 1 to 128. "com.example.app" passes; "app" has no dot, "a..b" has an
// empty part and "a.b." ends in a dot, so these fail. The first-character test also rules out a
// leading dot.
bool is_reverse_dns_app_id(std::string_view s) {
  if (s.empty() || s.size() > 128) return false;
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (!alnum(s[0])) return false;
  for (char c : s) {
    if (!alnum(c) && c != '.' && c != '_' && c != '+' && c != '-') return false;
  }
  return s.find('.') != s.npos && s.find("..") == s.npos && s.back() != '.';
}

// Takes drive paths and slash paths alike, whatever system this runs on. "C:\x" and "C:/x" pass
// and "C:x" fails; "/" and "/opt/x" pass, while "//host" and a relative path fail.
bool is_absolute_path_text(std::string_view s) {
  if (s.empty() || s.find('\0') != s.npos) return false;
  const bool letter = (s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z');
  if (s.size() >= 3 && letter && s[1] == ':') return s[2] == '\\' || s[2] == '/';
  return s[0] == '/' && (s.size() == 1 || s[1] != '/');
}

std::expected<TaqenPlugin, TaqenReadError> parse_taqen_plugin(std::string_view text,
                                                              std::string_view schema) {
  return parse_tagged<TaqenPlugin>(text, schema);
}

// Runs each rule even after one has failed, so the list can hold several problems, in the order of
// the tests. The schema member is not looked at here, as parse_tagged compares it before a record
// exists.
std::vector<Problem> check_taqen_plugin(const TaqenPlugin& p) {
  std::vector<Problem> out;
  if (!is_reverse_dns_app_id(p.id)) out.push_back(problem(Kind::BadId, p.id));
  if (!name_ok(p.name)) out.push_back(problem(Kind::BadName));
  if (!full(semver_re(), p.version)) out.push_back(problem(Kind::BadVersion, p.version));
  if (p.api_version != 1) {
    out.push_back(problem(Kind::Unsupported, std::to_string(p.api_version), "apiVersion", "1"));
  }
  if (p.core_api != "v1") {
    out.push_back(problem(Kind::Unsupported, quote_taqen_value(p.core_api), "coreApi", "\"v1\""));
  }
  if (!icon_ok(p.icon.png, ".png")) out.push_back(problem(Kind::BadIconPath, p.icon.png, "png"));
  if (p.icon.svg && !icon_ok(*p.icon.svg, ".svg")) {
    out.push_back(problem(Kind::BadIconPath, *p.icon.svg, "svg"));
  }
  if (!is_absolute_path_text(p.launch.path)) {
    out.push_back(problem(Kind::LaunchPathNotAbsolute, p.launch.path));
  }
  // Both ends are allowed, and the record's default of 15000 lies between them.
  if (p.launch.ready_timeout_ms < 1000 || p.launch.ready_timeout_ms > 30000) {
    out.push_back(problem(Kind::ReadyTimeoutOutOfRange, {}, {}, {}, p.launch.ready_timeout_ms));
  }
  if (p.ipc.transport != "http-loopback" || p.ipc.base_path != "/v1/taqen") {
    out.push_back(problem(Kind::BadIpc));
  }
  auto verb = [&](const std::string& name, std::uint32_t v) {
    // Returning here gives a misspelt name one problem instead of two. A well-formed name goes on
    // to the next test, where "track.open" with v 2 becomes an UndefinedVerb carrying the number
    // 2.
    if (!full(verb_re(), name)) return out.push_back(problem(Kind::BadVerbName, name));
    if (!((name == "analysis.result" || name == "track.open") && v == 1)) {
      out.push_back(problem(Kind::UndefinedVerb, name, {}, {}, v));
    }
  };
  for (const VerbOffer& o : p.verbs.offers) verb(o.verb, o.v);
  for (const VerbAccept& a : p.verbs.accepts) verb(a.verb, a.v);
  if (p.signature && p.signature->alg != "ed25519") {
    out.push_back(problem(Kind::BadSignatureAlg, p.signature->alg));
  }
  return out;
}

std::expected<TaqenPlugin, TaqenReadError> parse_taqen_plugin_checked(std::string_view text) {
  return checked<TaqenPlugin>(parse_taqen_plugin(text, "taqen-plugin/1"), &check_taqen_plugin);
}

std::expected<TaqenPlugin, TaqenReadError> load_taqen_plugin_file(const std::filesystem::path& p) {
  auto cannot_read = [](std::string text) { return rejected(problem(Kind::CannotRead, std::move(text))); };
  auto os_error = [&](int code) {
    return cannot_read(std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")");
  };
  // Other programs write the registration folder: what lies at the path is
  // read without waiting, only when it is a regular file, and only up to
  // the cap.
  auto read = storage::read_store_file(p, kTaqenPluginFileCap);
  if (!read) {
    const auto& e = read.error();
    // strerror knows only the system's own error numbers, so an error of another category, or one
    // that is not an I/O error, is shown by its own text instead.
    if (e.kind == storage::StoreReadError::Kind::Io && e.io.code.category() == std::system_category())
      return os_error(e.io.code.value());
    return cannot_read(e.text());
  }
  // The read can succeed and still hold nothing, which means there is no file. It is reported as
  // ENOENT so that it reads like any other system error.
  if (!*read) return os_error(ENOENT);
  const std::string& text = **read;
  // This has to come before parsing: next_scalar, used by the checks and by the quoting, relies on
  // valid UTF-8.
  if (!json::is_valid_utf8(text)) {
    return rejected(problem(Kind::CannotRead, "stream did not contain valid UTF-8"));
  }
  return parse_taqen_plugin_checked(text);
}

json::Value taqen_plugin_to_json(const TaqenPlugin& p) {
  return json::to_value(p);
}

std::expected<TaqenRun, TaqenReadError> parse_taqen_run(std::string_view text,
                                                        std::string_view schema) {
  return parse_tagged<TaqenRun>(text, schema);
}

std::vector<Problem> check_taqen_run(const TaqenRun& r) {
  std::vector<Problem> out;
  // The reason goes into text and the field name into field, so the two arguments change places in
  // the call to problem.
  auto invalid = [&](const char* field, const char* reason) {
    out.push_back(problem(Kind::RunAdvertInvalid, reason, field));
  };
  if (!is_reverse_dns_app_id(r.id)) out.push_back(problem(Kind::BadId, r.id));
  // pid and port are unsigned and port has 16 bits, so zero is the one value each of these two
  // tests has to refuse.
  if (r.pid == 0) invalid("pid", "must be a process id above 0");
  if (!is_absolute_path_text(r.exe)) invalid("exe", "must be an absolute path");
  if (r.port == 0) invalid("port", "must be 1-65535");
  // Bytes, not characters, whatever the reason says.
  if (r.instance_id.empty() || r.instance_id.size() > 64) {
    invalid("instanceId", "must be 1-64 characters");
  }
  if (!rfc3339_utc(r.started_at)) invalid("startedAt", "must be an RFC 3339 UTC time");
  // Two digits stand for a byte, so 32 bytes make 64 characters; upper-case digits are refused.
  const bool hex = r.intro_secret.size() == 64 &&
                   std::all_of(r.intro_secret.begin(), r.intro_secret.end(), [](char c) {
                     return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                   });
  if (!hex) invalid("introSecret", "must be 32 bytes as lowercase hex");
  return out;
}

std::expected<TaqenRun, TaqenReadError> parse_taqen_run_checked(std::string_view text) {
  return checked<TaqenRun>(parse_taqen_run(text, "taqen-run/1"), &check_taqen_run);
}

// No rule is checked on the way out: a record with pid 0 is written as it stands.
json::Value taqen_run_to_json(const TaqenRun& r) {
  return json::to_value(r);
}

}  // namespace vorel::sdk
