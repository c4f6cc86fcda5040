/*
 * Loads the queue's JSON document from disk, checks and repairs it, and writes it back while
 * carrying over stored members it does not know. Loading parses the text, raises format 1 to
 * format 2, checks the structure, applies the engine rules and only then builds the typed
 * document; each step relies on the one before. The resulting JSON stays in remembered_, guarded
 * by remembered_mutex_. A save merges the new document over that JSON, checks the rendered size,
 * writes the file and then makes the merged value the remembered one. Unusable text is set aside,
 * and the load reports a default queue marked corrupt.
 */
#include "vorel/queue/store.hpp"

#include "vorel/queue/error.hpp"

#include <array>
#include <map>
#include <span>
#include <type_traits>
#include <unordered_map>

#include "vorel/contract/generate_request.hpp"
#include "vorel/engine_api/engine_provider.hpp"
#include "vorel/json/codec.hpp"
#include "vorel/json/ecma.hpp"
#include "vorel/json/json.hpp"
#include "vorel/runtime/blocking.hpp"
#include "vorel/storage/atomic.hpp"
#include "vorel/storage/document.hpp"
#include "vorel/storage/log.hpp"
#include "vorel/storage/store_file.hpp"

namespace vorel::queue {

namespace {

using json::Object;
using json::Value;
namespace contract = vorel::contract;

constexpr std::string_view kStoreLogTarget = "vorel_queue::store";

// These key lists do two jobs: they fix the order in which new members are written, and they name
// the keys a new document has full say over. A listed key that the new document lacks is dropped
// from the stored object, while an unlisted one is kept. A field that gets written but is missing
// from its list could therefore never be cleared from the file.
constexpr std::array<std::string_view, 4> kRootKeys = {"version", "paused", "entries",
                                                       "pauseReason"};
constexpr std::array<std::string_view, 12> kEntryKeys = {
    "id",        "request",   "comparison", "target", "status",     "createdAt",
    "updatedAt", "startedAt", "jobId",      "job",    "finishedAt", "error"};
// Used for ordering only. A target is kept whole or replaced whole, so stored extra members do not
// survive a change of target.
constexpr std::array<std::string_view, 4> kTargetKeys = {"pluginId", "version", "protocol",
                                                         "descriptorHash"};
constexpr std::array<std::string_view, 4> kComparisonKeys = {"groupId", "blindLabel", "revealed",
                                                             "internalBlueprint"};

constexpr const char* kLegacyReason = "Earlier queued takes need review after the profile upgrade.";
// Stands for two cases in apply_engine_rules: a blueprint the engines do not accept, and a pair
// that does not have exactly one control recipe.
constexpr const char* kPairRefused = "the installed engine does not accept this comparison";

bool is_known(std::string_view key, std::span<const std::string_view> known) {
  for (std::string_view k : known) {
    if (k == key) return true;
  }
  return false;
}

// The context's known keys that the object has, in the context's order,
// then the object's other keys in their order.
Object canonical_key_order(Object o, std::span<const std::string_view> known) {
  Object out;
  out.reserve(o.size());
  for (std::string_view k : known) {
    // Only the value is moved out here. The member stays in the source object with its key intact,
    // which is how the second loop recognises it and skips it. With kTargetKeys, {descriptorHash,
    // extra, pluginId} becomes {pluginId, descriptorHash, extra}.
    if (Value* v = o.find(k)) out.push_back(std::string(k), std::move(*v));
  }
  for (json::Member& m : o) {
    if (!is_known(m.key, known)) out.push_back(std::move(m.key), std::move(m.value));
  }
  return out;
}

// The stored object with the new one merged in: known keys the new object
// lacks are dropped, every key of the new object takes its value (a stored
// key keeps its place, a new key goes to the end), other stored keys stay.
// Stored values that are replaced are never copied.
Object merge_into_stored(const Object* stored, Object fresh,
                         std::span<const std::string_view> known) {
  // With kRootKeys, stored {version, note, paused, pauseReason} and new {version, paused, entries}
  // give {version, note, paused, entries}: note is unknown and stays, pauseReason is known but
  // absent from the new object and goes, entries is appended. Without a stored object the result
  // is the new one in its own order.
  Object out;
  out.reserve((stored ? stored->size() : 0) + fresh.size());
  // Marks the new members already placed at a stored position. Their values have been moved out,
  // so the last loop must not append them again.
  std::vector<bool> used(fresh.size(), false);
  if (stored) {
    for (const json::Member& m : *stored) {
      std::size_t i = 0;
      while (i < fresh.size() && fresh.members()[i].key != m.key) ++i;
      if (i < fresh.size()) {
        used[i] = true;
        out.push_back(m.key, std::move(fresh.members()[i].value));
      } else if (!is_known(m.key, known)) {
        out.push_back(m.key, m.value);
      }
    }
  }
  for (std::size_t i = 0; i < fresh.size(); ++i) {
    if (!used[i])
      out.push_back(std::move(fresh.members()[i].key), std::move(fresh.members()[i].value));
  }
  return out;
}

// Accepts null, so the result of a find can be passed straight in; a missing member simply
// compares unequal.
bool is_number_equal(const Value* v, double x) {
  return v && v->is_number() && v->to_double() == x;
}
bool is_string(const Value* v) {
  return v && v->is_string();
}

// Both bounds are inclusive, so a range of 1 to 128 refuses the empty string and accepts a length
// of exactly 128. A missing or non-string member fails too.
bool utf16_len_in(const Value* v, std::size_t lo, std::size_t hi) {
  if (!is_string(v)) return false;
  std::size_t n = json::js_string_length(v->as_string());
  return n >= lo && n <= hi;
}

bool is_lower_hex64(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A missing or non-string status counts as neither. This matters in convert_legacy, which runs
// before the structure has been checked.
bool is_waiting_or_running(const Value& entry) {
  const Value* s = entry.find("status");
  return is_string(s) && (s->as_string() == "pending" || s->as_string() == "running");
}

// Format 1 to format 2. Nothing when the value is no format-1 document;
// an error when it is one that cannot be converted.
std::expected<std::optional<Value>, std::string> convert_legacy(
    const Value& v, const engine_api::EngineProvider& rules, std::int64_t now) {
  // An empty optional tells read_text to go on with the value as it is. Another version number
  // also ends here and is left for structurally_valid to refuse.
  if (!v.is_object() || !is_number_equal(v.find("version"), 1.0)) return std::optional<Value>();
  const Value* entries = v.find("entries");
  if (!entries || !entries->is_array())
    return std::unexpected(std::string("invalid legacy queue document"));
  json::Array out;
  out.reserve(entries->as_array().size());
  bool changed = false;
  for (const Value& e : entries->as_array()) {
    if (e.is_object() && is_waiting_or_running(e)) {
      const Value* request = e.find("request");
      // check_request returns a refusal text, or nothing when the request is acceptable. A missing
      // request is passed on as a default Value, so the engines decide about that case as well.
      if (rules.check_request(request ? *request : Value())) {
        Value copy = e;
        Object& o = copy.as_object();
        o.insert("status", Value("interrupted"));
        const Value* updated = o.find("updatedAt");
        // Copied by value before the next insert, which may move the members that the pointer
        // refers to. The take keeps its last known time, and the current time is used only if
        // updatedAt is missing or not a number.
        Value at = updated && updated->is_number() ? *updated : Value::from_i64(now);
        o.insert("updatedAt", at);
        o.insert("finishedAt", at);
        o.insert("error", Value(Object{
                              {"code", Value("legacy_queue_recipe")},
                              {"message", Value("This queued take predates reproducible runtime "
                                                "profiles and was not started.")},
                          }));
        out.push_back(std::move(copy));
        changed = true;
        continue;
      }
    }
    // Finished takes and takes the engines accept are carried over unchanged.
    out.push_back(e);
  }
  Value root = v;
  Object& o = root.as_object();
  o.insert("version", Value(2));
  // The queue is paused only if a take was interrupted. For example, one done take and one refused
  // pending take give a paused queue with a reason, while a document of done takes alone keeps its
  // paused value.
  if (changed) {
    o.insert("paused", Value(true));
    o.insert("pauseReason", Value(kLegacyReason));
  }
  o.insert("entries", Value(std::move(out)));
  return std::optional<Value>(std::move(root));
}

// The rules a document must meet whatever engines are installed.
bool structurally_valid(const Value& v) {
  // apply_engine_rules and read_document dereference the members checked here without testing them
  // again. Loosening a check means adding one there, or a damaged file leads to a null dereference
  // instead of an error.
  if (!v.is_object()) return false;
  if (!is_number_equal(v.find("version"), 2.0)) return false;
  const Value* paused = v.find("paused");
  if (!paused || !paused->is_bool()) return false;
  if (const Value* r = v.find("pauseReason"); r && !r->is_string()) return false;
  const Value* entries = v.find("entries");
  if (!entries || !entries->is_array()) return false;
  std::unordered_map<std::string, int> ids;
  std::size_t pending = 0;
  // group id -> (entry indexes) in order of first entry
  std::vector<std::pair<std::string, std::vector<const Value*>>> groups;
  for (const Value& e : entries->as_array()) {
    if (!e.is_object()) return false;
    const Value* request = e.find("request");
    // A take on its own needs only these three members with the right types. Both takes of a
    // comparison face a stricter test further down.
    if (!request || !request->is_object() || !is_string(request->find("prompt")) ||
        !is_string(request->find("preset")) || !request->find("durationSec") ||
        !request->find("durationSec")->is_number())
      return false;
    const Value* id = e.find("id");
    if (!is_string(id)) return false;
    // Ids must be unique because merge_value pairs new entries with stored ones by id alone.
    if (++ids[id->as_string()] > 1) return false;
    const Value* status = e.find("status");
    if (!is_string(status)) return false;
    static constexpr std::array<std::string_view, 6> statuses = {
        "pending", "running", "done", "failed", "cancelled", "interrupted"};
    bool known = false;
    for (auto s : statuses) known = known || s == status->as_string();
    if (!known) return false;
    // Running takes do not count towards the pending cap.
    if (status->as_string() == "pending") ++pending;
    if (const Value* t = e.find("target")) {
      if (!t->is_object() || !utf16_len_in(t->find("pluginId"), 1, 128) ||
          !utf16_len_in(t->find("version"), 1, 64))
        return false;
      if (!is_number_equal(t->find("protocol"), 1.0) && !is_number_equal(t->find("protocol"), 2.0))
        return false;
      // The hash is optional, but when present it must be exactly 64 lowercase hexadecimal digits.
      if (const Value* h = t->find("descriptorHash");
          h && !(h->is_string() && is_lower_hex64(h->as_string())))
        return false;
    }
    if (const Value* c = e.find("comparison")) {
      if (!c->is_object() || !utf16_len_in(c->find("groupId"), 1, 128)) return false;
      const Value* label = c->find("blindLabel");
      if (!is_string(label) || (label->as_string() != "A" && label->as_string() != "B"))
        return false;
      const Value* revealed = c->find("revealed");
      if (!revealed || !revealed->is_bool()) return false;
      if (const Value* b = c->find("internalBlueprint"); b && !b->is_string()) return false;
      const std::string& g = c->find("groupId")->as_string();
      // A linear search keeps the groups in order of first appearance. The pointers stored in them
      // refer into the document, which does not change during this check.
      auto it = std::find_if(groups.begin(), groups.end(), [&](auto& p) { return p.first == g; });
      if (it == groups.end()) {
        groups.emplace_back(g, std::vector<const Value*>{&e});
      } else {
        it->second.push_back(&e);
      }
    }
    const Value* created = e.find("createdAt");
    const Value* updated = e.find("updatedAt");
    if (!created || !created->is_number() || !updated || !updated->is_number()) return false;
  }
  if (pending > kPendingCap) return false;
  std::size_t unrevealed = 0;
  for (auto& [g, members] : groups) {
    // Reading the first member is enough, because a pair whose revealed flags differ is refused a
    // few lines below.
    if (!members.front()->find("comparison")->find("revealed")->as_bool()) ++unrevealed;
    // A comparison is exactly two takes, so a group with one or three entries makes the whole
    // document invalid. apply_engine_rules indexes pair[0] and pair[1] on the strength of this.
    if (members.size() != 2) return false;
    const Value& a = *members[0]->find("comparison");
    const Value& b = *members[1]->find("comparison");
    // Both requests must be fully readable, since apply_engine_rules dereferences the results of
    // the same call without checking them.
    if (!contract::read_generate_request(*members[0]->find("request")) ||
        !contract::read_generate_request(*members[1]->find("request")))
      return false;
    // At most one take of a pair may carry a blueprint; the labels must differ, and both takes
    // must be revealed or hidden together.
    if (a.find("internalBlueprint") && b.find("internalBlueprint")) return false;
    if (a.find("blindLabel")->as_string() == b.find("blindLabel")->as_string()) return false;
    if (a.find("revealed")->as_bool() != b.find("revealed")->as_bool()) return false;
  }
  // The cap counts groups, not entries: two hidden pairs are four takes but add two here.
  return unrevealed <= kUnrevealedGroupCap;
}

void interrupt_refused(Value& entry, const std::string& text, std::int64_t now) {
  Object& o = entry.as_object();
  o.insert("status", Value("interrupted"));
  o.insert("updatedAt", Value::from_i64(now));
  o.insert("finishedAt", Value::from_i64(now));
  o.insert("error", Value(Object{{"code", Value("request_refused")}, {"message", Value(text)}}));
}

// The engine side's rules on a structurally valid document. A take the
// engines refuse is marked interrupted; true when anything changed.
bool apply_engine_rules(Value& doc, const engine_api::EngineProvider& rules, std::int64_t now) {
  bool changed = false;
  json::Array& entries = doc.as_object().find("entries")->as_array();
  for (Value& e : entries) {
    // Finished takes are history and stay as they are, even if the installed engines would refuse
    // them today.
    if (!is_waiting_or_running(e)) continue;
    if (auto refusal = rules.check_request(*e.find("request"))) {
      interrupt_refused(e, *refusal, now);
      changed = true;
    }
  }
  // The second pass judges comparisons as pairs. Each group is handled once, at its first entry,
  // and later entries of the same group are skipped through this list.
  std::vector<std::string> seen;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Value* c = entries[i].find("comparison");
    if (!c) continue;
    std::string group = c->find("groupId")->as_string();
    if (std::find(seen.begin(), seen.end(), group) != seen.end()) continue;
    seen.push_back(group);
    std::vector<Value*> pair;
    for (Value& e : entries) {
      const Value* ec = e.find("comparison");
      if (ec && ec->find("groupId")->as_string() == group) pair.push_back(&e);
    }
    std::optional<std::string> refusal;
    for (Value* m : pair) {
      const Value* b = m->find("comparison")->find("internalBlueprint");
      if (b && !rules.accepts_blueprint(b->as_string())) refusal = kPairRefused;
    }
    auto ra = contract::read_generate_request(*pair[0]->find("request"));
    auto rb = contract::read_generate_request(*pair[1]->find("request"));
    bool ca = rules.is_control_recipe(*ra);
    bool cb = rules.is_control_recipe(*rb);
    if (!refusal) {
      // Exactly one of the two must be the control recipe. Two controls, or none, are refused
      // without asking for a plan.
      if (ca == cb) {
        refusal = kPairRefused;
      } else {
        // The control always goes in first, whichever position it has in the file. The result is a
        // refusal text, or nothing when the pair can be planned.
        refusal = ca ? rules.plan_comparison(*ra, *rb) : rules.plan_comparison(*rb, *ra);
      }
    }
    if (!refusal) continue;
    bool unfinished = false;
    for (Value* m : pair) {
      // A finished take keeps its result even when its pair is refused. If one take is done and
      // the other pending, only the pending one is interrupted.
      if (is_waiting_or_running(*m)) {
        interrupt_refused(*m, *refusal, now);
        unfinished = true;
      }
    }
    // The blueprint is removed from both takes, but only when this pass interrupted at least one
    // of them. A refused pair with nothing left to run is not touched and does not mark the
    // document as changed.
    if (unfinished) {
      for (Value* m : pair)
        m->as_object().find("comparison")->as_object().erase("internalBlueprint");
      changed = true;
    }
  }
  return changed;
}

// Expects a value that structurally_valid has accepted, as the finds are dereferenced directly.
// Reading an entry can still fail on members that check does not cover; the first failure rejects
// the whole document.
std::expected<QueueDocument, std::string> read_document(const Value& v) {
  QueueDocument d;
  json::Error err;
  const Object& o = v.as_object();
  if (!json::Codec<std::uint8_t>::read_value(*o.find("version"), d.version, 0, err) ||
      !json::Codec<bool>::read_value(*o.find("paused"), d.paused, 0, err))
    return std::unexpected(err.message);
  if (const Value* r = o.find("pauseReason"); r && r->is_string()) d.pause_reason = r->as_string();
  for (const Value& e : o.find("entries")->as_array()) {
    auto entry = contract::read_queue_entry(e);
    if (!entry) return std::unexpected(entry.error().message);
    d.entries.push_back(std::move(*entry));
  }
  return d;
}

}  // namespace

// A size cap error is created with an empty message, so its text has to come from here.
std::string QueueStoreError::text() const {
  return kind == Kind::SizeCap ? "queue document exceeds size cap" : message;
}

namespace {

// Serves both overloads below. For an lvalue, Doc&& collapses to an lvalue reference and the
// entries are copied; for an rvalue they are moved, which leaves the caller's document with
// moved-out entries.
template <class Doc>
json::Value write_document(Doc&& d) {
  Object o;
  o.push_back("version", Value(static_cast<unsigned>(d.version)));
  o.push_back("paused", Value(d.paused));
  // Left out when absent rather than written as null. As a known key it then also disappears from
  // the stored document during the merge.
  if (d.pause_reason) o.push_back("pauseReason", Value(*d.pause_reason));
  json::Array entries;
  entries.reserve(d.entries.size());
  for (auto& e : d.entries) {
    if constexpr (std::is_rvalue_reference_v<Doc&&>) {
      entries.push_back(contract::write_queue_entry(std::move(e)));
    } else {
      entries.push_back(contract::write_queue_entry(e));
    }
  }
  o.push_back("entries", Value(std::move(entries)));
  return Value(std::move(o));
}

}  // namespace

json::Value write_queue_document(const QueueDocument& d) {
  return write_document(d);
}
json::Value write_queue_document(QueueDocument&& d) {
  return write_document(std::move(d));
}

// Does no reading itself. The rules and the clock must both be set, because read_text uses them
// without a check.
QueueStore::QueueStore(runtime::Runtime& rt, std::filesystem::path file,
                       std::shared_ptr<const engine_api::EngineProvider> rules,
                       std::function<std::int64_t()> clock)
    : rt_(rt), path_(std::move(file)), rules_(std::move(rules)), clock_(std::move(clock)) {}

std::expected<QueueLoad, std::string> QueueStore::read_text(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected("queue document is not JSON: " + parsed.error().text());
  Value v = std::move(*parsed);
  QueueLoad out;
  // Conversion has to come first, since structurally_valid accepts version 2 only. The converted
  // document then passes through the same checks as any other.
  auto legacy = convert_legacy(v, *rules_, clock_());
  if (!legacy) return std::unexpected(legacy.error());
  if (*legacy) {
    v = std::move(**legacy);
    out.dirty = true;
  }
  if (!structurally_valid(v)) return std::unexpected(std::string("invalid queue document"));
  // Sets refused as well as dirty, so a caller can tell interrupted takes from a mere format
  // conversion, which sets dirty alone.
  if (apply_engine_rules(v, *rules_, clock_())) {
    out.dirty = true;
    out.refused = true;
  }
  auto doc = read_document(v);
  if (!doc) return std::unexpected(doc.error());
  out.document = std::move(*doc);
  std::lock_guard lk(remembered_mutex_);
  // Keeps the JSON after conversion and engine rules, unknown members included, as the base for
  // the next merge. No error path reaches this line, so rejected text is never remembered.
  remembered_ = std::move(v);
  return out;
}

boost::asio::awaitable<std::expected<QueueLoad, QueueStoreError>> QueueStore::load() {
  {
    // Forgets the previous document first, so that after a missing, unreadable or corrupt file a
    // save does not merge old members back in. The inner scope releases the lock before the first
    // co_await, as a mutex must not be held across a suspension that may resume on another thread.
    std::lock_guard lk(remembered_mutex_);
    remembered_.reset();
  }
  // Lambdas handed to co_await capture frame locals by reference: g++ 12
  // destroys by-value captures of such temporaries twice.
  std::filesystem::path path = path_;
  auto read = co_await runtime::spawn_blocking(
      rt_, [&] { return storage::read_store_file(path, kQueueDocumentCap); });
  std::optional<std::string> reason;
  if (!read) {
    // An I/O error says nothing about the content, so the file stays where it is and the load
    // fails. Other read errors count as unusable content and lead to the quarantine below.
    if (read.error().kind == storage::StoreReadError::Kind::Io) {
      co_return std::unexpected(QueueStoreError{
          QueueStoreError::Kind::Read, "queue document could not be read: " + read.error().text()});
    }
    reason = read.error().text();
  } else if (!read->has_value()) {
    // No file yet is a normal start and gives a default result, neither dirty nor corrupt.
    co_return QueueLoad{};
  } else {
    auto loaded = read_text(**read);
    if (loaded) co_return std::move(*loaded);
    reason = loaded.error();
  }
  auto moved =
      co_await runtime::spawn_blocking(rt_, [&] { return storage::quarantine_corrupt(path); });
  // If the bad file cannot be moved, the load must fail: reporting an empty queue would let the
  // next save overwrite it.
  if (!moved) {
    co_return std::unexpected(QueueStoreError{
        QueueStoreError::Kind::Read,
        "queue document is unusable and could not be set aside: " + moved.error().text()});
  }
  storage::log_warn(kStoreLogTarget, "queue document was unusable and was set aside",
                    {{"reason", *reason}, {"path", moved->string()}});
  QueueLoad out;
  out.corrupt = true;
  co_return out;
}

// Only computes the merged value; remembered_ changes in save, after the write has succeeded.
std::expected<json::Value, QueueStoreError> QueueStore::merge(const QueueDocument& document) const {
  return merge_value(write_queue_document(document));
}

std::expected<json::Value, QueueStoreError> QueueStore::merge(QueueDocument&& document) const {
  return merge_value(write_queue_document(std::move(document)));
}

std::expected<json::Value, QueueStoreError> QueueStore::merge_value(json::Value fresh) const {
  if (!fresh.is_object()) {
    return std::unexpected(
        QueueStoreError{QueueStoreError::Kind::Json, "queue document is not an object"});
  }
  // The merge reads the remembered object in place, under its lock; it is
  // short and waits for nothing.
  std::lock_guard lk(remembered_mutex_);
  const Value* stored = remembered_ && remembered_->is_object() ? &*remembered_ : nullptr;
  // The keys are views into the id strings of remembered_, and the values point at its entries.
  // Both hold only while the lock is held and remembered_ is unchanged.
  std::unordered_map<std::string_view, const Value*> twins;
  if (stored) {
    if (const Value* entries = stored->find("entries"); entries && entries->is_array()) {
      for (const Value& e : entries->as_array()) {
        if (const Value* id = e.find("id"); e.is_object() && is_string(id))
          twins[id->as_string()] = &e;
      }
    }
  }
  Object root = canonical_key_order(std::move(fresh.as_object()), kRootKeys);
  if (Value* entries = root.find("entries"); entries && entries->is_array()) {
    // The loop follows the new document's entries, so a stored entry whose id no longer appears is
    // dropped along with its unknown members.
    for (Value& e : entries->as_array()) {
      if (!e.is_object()) continue;
      const Value* twin = nullptr;
      if (const Value* id = e.find("id"); is_string(id)) {
        auto it = twins.find(id->as_string());
        if (it != twins.end()) twin = it->second;
      }
      Object entry = canonical_key_order(std::move(e.as_object()), kEntryKeys);
      if (twin) {
        const Value* tj = twin->find("job");
        // A null tj afterwards means the job is settled and skips the slower comparison of parsed
        // records.
        if (Value* nj = entry.find("job"); tj && nj && *nj == *tj) {
          // Equal values read as equal records: keep the stored form.
          *nj = *tj;
          tj = nullptr;
        }
        if (tj) {
          auto stored_job =
              tj->is_object()
                  ? contract::read_job_state(*tj)
                  : std::expected<contract::JobState, json::Error>(std::unexpected(json::Error{}));
          if (!stored_job) {
            // A stored job that cannot be read never reached the typed document, so its absence
            // there is no deletion and the stored value is put back. A readable job missing from
            // the new entry is really gone, and the merge drops it.
            if (!entry.contains("job")) entry.insert("job", *tj);
          } else if (Value* nj = entry.find("job")) {
            auto new_job = contract::read_job_state(*nj);
            // When both parse to equal records the stored JSON wins, which keeps whatever it holds
            // beyond the record. If they differ, the new job replaces it whole.
            if (new_job && contract::job_states_equal(*stored_job, *new_job)) *nj = *tj;
          }
        }
        // The error follows the same three rules as the job above.
        const Value* te = twin->find("error");
        if (Value* ne = entry.find("error"); te && ne && *ne == *te) {
          *ne = *te;
          te = nullptr;
        }
        if (te) {
          auto stored_err =
              te->is_object()
                  ? contract::read_job_error(*te)
                  : std::expected<contract::JobError, json::Error>(std::unexpected(json::Error{}));
          if (!stored_err) {
            if (!entry.contains("error")) entry.insert("error", *te);
          } else if (Value* ne = entry.find("error")) {
            auto new_err = contract::read_job_error(*ne);
            if (new_err && contract::job_errors_equal(*stored_err, *new_err)) *ne = *te;
          }
        }
      }
      // Merged member by member, unlike job and target: a blueprint missing from the new
      // comparison is dropped, while unknown stored members stay.
      if (Value* c = entry.find("comparison"); c && c->is_object()) {
        const Value* tc = twin ? twin->find("comparison") : nullptr;
        *c = Value(merge_into_stored(
            tc && tc->is_object() ? &tc->as_object() : nullptr,
            canonical_key_order(std::move(c->as_object()), kComparisonKeys), kComparisonKeys));
      }
      if (Value* t = entry.find("target")) {
        const Value* tt = twin ? twin->find("target") : nullptr;
        bool same = false;
        if (tt) {
          auto a = contract::read_queue_target(*tt);
          auto b = contract::read_queue_target(*t);
          // Two targets that both fail to parse do not count as the same, so the new one is
          // written.
          same = a && b && *a == *b;
        }
        if (same) {
          *t = *tt;
        } else if (t->is_object()) {
          *t = Value(canonical_key_order(std::move(t->as_object()), kTargetKeys));
        }
      }
      // Runs last for each entry, because it treats the members settled above as final: job,
      // error, comparison and target are taken from the new entry and set at their stored
      // positions.
      e = Value(
          merge_into_stored(twin ? &twin->as_object() : nullptr, std::move(entry), kEntryKeys));
    }
  }
  return Value(
      merge_into_stored(stored ? &stored->as_object() : nullptr, std::move(root), kRootKeys));
}

std::string QueueStore::render(const json::Value& merged) {
  return json::json_to_indented_string(merged, 1);
}

boost::asio::awaitable<std::expected<void, QueueStoreError>> QueueStore::save(
    QueueDocument document) {
  // Works on a copy of the remembered JSON, so each early return below leaves the base for the
  // next save as it was.
  auto merged = merge(std::move(document));
  if (!merged) co_return std::unexpected(merged.error());
  std::string text = render(*merged);
  // The same cap limits reading, so a file that load would turn away is not written. A text of
  // exactly the cap is allowed.
  if (text.size() > kQueueDocumentCap) {
    co_return std::unexpected(QueueStoreError{QueueStoreError::Kind::SizeCap, {}});
  }
  // The lambda below refers to path and text in the coroutine frame, which stays alive while the
  // write is awaited.
  std::filesystem::path path = path_;
  auto written =
      co_await runtime::spawn_blocking(rt_, [&]() -> std::expected<void, storage::IoError> {
        std::error_code ec;
        if (path.has_parent_path()) {
          std::filesystem::create_directories(path.parent_path(), ec);
          if (ec) return std::unexpected(storage::IoError{ec, ec.message()});
        }
        storage::AtomicWriteOptions options;
        options.unique = true;
        options.sync = true;
        return storage::write_file_atomic_blocking(path, text, options);
      });
  if (!written) {
    co_return std::unexpected(QueueStoreError{QueueStoreError::Kind::Io, written.error().text()});
  }
  std::lock_guard lk(remembered_mutex_);
  // Set only once the write has succeeded. After a failed save, the next merge still starts from
  // the last document known to be on disk.
  remembered_ = std::move(*merged);
  co_return std::expected<void, QueueStoreError>();
}

}  // namespace vorel::queue
