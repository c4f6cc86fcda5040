/*
 * Turns a requirement table in JSON and the facts about a host into a plan: for each job kind, the
 * recipe to run or the reason there is none. The table is decoded and checked first, and the later
 * steps lean on that check, for example for non-empty platform lists. Each recipe is then measured
 * against the host, giving either no need or the first unmet one as a sentence with a grade. Those
 * results decide the pick, the opt-in offers and the wording of the reason. The last functions
 * turn the finished plan into JSON values without deciding anything further.
 */
#include "vorel/planner/plan.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

#include "vorel/json/codec.hpp"
#include "vorel/json/json.hpp"
#include "vorel/json/utf8.hpp"
#include "vorel/json/value.hpp"

namespace vorel::planner {

namespace {

// Platform targets a recipe may name, compared as whole strings by check_requirement_table. A bare
// system name stands for any architecture, as host_matches reads it. A spelling that is not listed
// here makes the whole table fail.
constexpr std::string_view kTargets[] = {"win32",      "linux",       "darwin",
                                         "win32-x64",  "linux-x64",   "darwin-x64",
                                         "linux-arm64", "darwin-arm64"};

// Text made up of white space alone counts as missing, so a source or reason of a few spaces does
// not pass the table check.
bool blank(std::string_view s) { return json::trim_unicode_white_space(s).empty(); }

// Brings both units to MiB so that amounts can be compared and added: 11.5 GB becomes 11776, while
// 835 MB stays 835.
double quantity_mib(const Quantity& q) { return q.unit == QuantityUnit::GB ? q.value * 1024 : q.value; }

// Fills just the fields that text() reads for InvalidRecipe, the recipe id in detail and the
// sentence in message. The job kind is left at its default.
RequirementTableError invalid(const Recipe& r, std::string message) {
  RequirementTableError e;
  e.kind = RequirementTableError::Kind::InvalidRecipe;
  e.detail = r.id;
  e.message = std::move(message);
  return e;
}

// The label with its first character in upper case.
std::string capitalised(const std::string& label) {
  if (label.empty()) return label;
  std::string out = label;
  // Changes ASCII letters only. "the full ACE-Step 1.5 engine" gains a capital T, while a label
  // starting with a capital, a digit or a multi-byte character stays as it is.
  if (out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

// The card's APIs and the recipe's backend are different enum types, so they are matched through
// their printed names. The two name functions must keep the same spelling for a shared API, or no
// card would be found for that backend.
bool has_api(const hardware::GpuDevice& g, RecipeBackend b) {
  for (auto a : g.apis)
    if (hardware::accelerator_name(a) == hardware::backend_name(b)) return true;
  return false;
}

// A target without a dash matches on the system alone, so "linux" fits any architecture. With a
// dash both halves must be equal: "linux-x64" does not fit a Linux host whose arch is "arm64".
bool host_matches(const std::string& target, const HostFacts& f) {
  auto dash = target.find('-');
  if (dash == std::string::npos) return target == f.os;
  return target.substr(0, dash) == f.os && target.substr(dash + 1) == f.arch;
}

// Three labels give "A, B and C", two give "A and B". The list must hold at least one label,
// because the last one is read unconditionally; check_requirement_table refuses an empty platforms
// array for that reason among others.
std::string join_labels(const std::vector<std::string>& labels) {
  if (labels.size() == 1) return labels[0];
  std::string out;
  for (std::size_t i = 0; i + 1 < labels.size(); ++i) {
    if (i) out += ", ";
    out += labels[i];
  }
  return out + " and " + labels.back();
}

}  // namespace

// Names for error messages, which differ from the spelling in the table: the JSON kind "sfx_loop"
// appears here as "SfxLoop".
std::string_view job_kind_error_name(JobKind k) {
  switch (k) {
    case JobKind::Song: return "Song";
    case JobKind::Stems: return "Stems";
    case JobKind::SfxLoop: return "SfxLoop";
    case JobKind::Image: return "Image";
    case JobKind::SpriteSheet: return "SpriteSheet";
    case JobKind::VideoShot: return "VideoShot";
  }
  // Reached only with a value outside the enumerators, since each case above returns.
  return "Song";
}

// The kind decides which other fields are read, so code that builds an error must fill the
// matching ones: detail for a JSON fault or a recipe id, version for an unsupported version,
// job_kind for the faults about a job kind, and both detail and message for an invalid recipe.
std::string RequirementTableError::text() const {
  const std::string k(job_kind_error_name(job_kind));
  switch (kind) {
    case Kind::InvalidJson: return "requirement table is not valid JSON: " + detail;
    case Kind::UnsupportedVersion:
      return "requirement table version " + std::to_string(version) +
             " is not supported (expected 1)";
    case Kind::DuplicateJobKind: return "requirement table lists job kind " + k + " more than once";
    case Kind::MissingJobKind: return "requirement table has no entry for job kind " + k;
    case Kind::DuplicateRecipeId: return "recipe id " + detail + " appears more than once";
    case Kind::InvalidRecipe: return "recipe " + detail + ": " + message;
    case Kind::NoRecipes: return "job kind " + k + " has no recipes and no noRecipeReason";
  }
  return detail;
}

// Decodes the text and nothing more. The rules between fields, such as unique ids or a reason for
// an empty recipe list, are applied by check_requirement_table, so a table from here alone may
// still break them.
std::expected<RequirementTable, RequirementTableError> read_requirement_table(std::string_view text) {
  auto t = json::from_json_text<RequirementTable>(text);
  if (!t) {
    RequirementTableError e;
    e.kind = RequirementTableError::Kind::InvalidJson;
    e.detail = t.error().text();
    return std::unexpected(std::move(e));
  }
  return std::move(*t);
}

// Stops at the first fault, walking jobs and recipes in table order and looking for absent job
// kinds at the end. A table with several mistakes therefore reports one at a time. On success the
// decoded table itself is returned, so callers need not decode it again.
std::expected<RequirementTable, RequirementTableError> check_requirement_table(std::string_view text) {
  auto read = read_requirement_table(text);
  if (!read) return read;
  const RequirementTable& t = *read;
  using K = RequirementTableError::Kind;
  // Checked before anything else in the table, so a table of another version is reported as such
  // and not as a list of broken recipes.
  if (t.version != 1) {
    RequirementTableError e;
    e.kind = K::UnsupportedVersion;
    e.version = t.version;
    return std::unexpected(e);
  }
  std::set<JobKind> kinds;
  // Declared outside the job loop, so a recipe id must be unique across the whole table and not
  // just within its job kind.
  std::set<std::string> ids;
  for (const auto& job : t.job_kinds) {
    if (!kinds.insert(job.kind).second) {
      RequirementTableError e;
      e.kind = K::DuplicateJobKind;
      e.job_kind = job.kind;
      return std::unexpected(e);
    }
    // An empty recipe list is allowed if a reason is given, because evaluate_recipes falls back on
    // that reason when a job has nothing to try.
    if (job.recipes.empty() && (!job.no_recipe_reason || blank(*job.no_recipe_reason))) {
      RequirementTableError e;
      e.kind = K::NoRecipes;
      e.job_kind = job.kind;
      return std::unexpected(e);
    }
    for (const auto& r : job.recipes) {
      if (!ids.insert(r.id).second) {
        RequirementTableError e;
        e.kind = K::DuplicateRecipeId;
        e.detail = r.id;
        return std::unexpected(e);
      }
      // Collects pointers to all the recipe's amounts so that one loop applies the same two rules
      // to graphics memory, main memory and disk. They point into the decoded table, which stays
      // unchanged while they are used.
      std::vector<const Quantity*> amounts;
      if (r.min_vram) amounts.push_back(&*r.min_vram);
      if (r.min_ram) amounts.push_back(&*r.min_ram);
      for (const auto& d : r.disk) amounts.push_back(&d);
      for (const Quantity* q : amounts) {
        if (blank(q->source)) return std::unexpected(invalid(r, "a number has no source"));
        // Both tests are needed: infinity is greater than zero, so only isfinite refuses it, and
        // zero or a negative number is finite but fails the second half.
        if (!std::isfinite(q->value) || !(q->value > 0))
          return std::unexpected(invalid(r, "a number is not positive"));
      }
      if (r.platforms) {
        // Leaving platforms out means no restriction, whereas an empty array would match no host
        // at all and leave join_labels with nothing to join.
        if (r.platforms->empty()) return std::unexpected(invalid(r, "platforms is empty"));
        for (const auto& p : *r.platforms)
          if (std::find(std::begin(kTargets), std::end(kTargets), p) == std::end(kTargets))
            return std::unexpected(invalid(r, "unknown platform target"));
      }
      // The reason of a candidate is what the user gets to read, as describe_recipe_requirements
      // returns it as the unmet need. A recipe that can be picked must instead name its plugin,
      // which is also the key for finding out whether it is installed.
      if (r.availability == RecipeAvailability::Candidate) {
        if (!r.unavailable_reason || blank(*r.unavailable_reason))
          return std::unexpected(invalid(r, "a candidate recipe needs unavailableReason"));
      } else if (!r.plugin_id) {
        return std::unexpected(invalid(r, "an available recipe needs pluginId"));
      }
      // The graphics memory test is skipped for CPU recipes, so such a number would otherwise be
      // ignored without notice.
      if (r.backend == RecipeBackend::Cpu && r.min_vram)
        return std::unexpected(invalid(r, "a CPU recipe cannot require graphics memory"));
    }
  }
  // Together with the duplicate check above, this leaves exactly one entry for each kind in
  // kJobKinds, which plan_with_table counts on.
  for (JobKind k : kJobKinds) {
    if (!kinds.count(k)) {
      RequirementTableError e;
      e.kind = K::MissingJobKind;
      e.job_kind = k;
      return std::unexpected(e);
    }
  }
  return read;
}

// Gives whole MB below 1024 and otherwise GB with at most one decimal, cut down unless ceiling is
// set. For 12000 MiB the tenths are 120000 / 1024 = 117.19, so the text is "11.7 GB", or "11.8 GB"
// with ceiling.
std::string format_memory_mb(std::uint64_t mib, bool ceiling) {
  if (mib < 1024) return std::to_string(mib) + " MB";
  // Multiplying by ten can exceed 64 bits, and the disk check may pass UINT64_MAX, so the product
  // is held in 128 bits.
  const unsigned __int128 tenths_x = static_cast<unsigned __int128>(mib) * 10;
  auto t = static_cast<std::uint64_t>(tenths_x / 1024);
  // Used for amounts needed, while amounts present are cut down. A shortage therefore cannot print
  // the same figure on both sides of the sentence.
  if (ceiling && tenths_x % 1024 != 0) ++t;
  if (t % 10 == 0) return std::to_string(t / 10) + " GB";
  return std::to_string(t / 10) + "." + std::to_string(t % 10) + " GB";
}

// A display text replaces the number in messages but not in comparisons: a minimum of 11.5 GB with
// display "12 GB" is shown as 12 GB and tested as 11.5. Without one, two decimals are printed and
// trimmed, so 4.90 becomes "4.9 GB" and 9.00 becomes "9 GB".
std::string quantity_text(const Quantity& q) {
  if (q.display) return *q.display;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", q.value);
  std::string s = buf;
  // Zeros are stripped only if there is a decimal point, since otherwise "100" would shrink to
  // "1". The point itself can go only after the zeros behind it are gone.
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  return s + (q.unit == QuantityUnit::GB ? " GB" : " MB");
}

std::string platform_label(std::string_view text) {
  auto base = [](std::string_view os) -> std::string {
    if (os == "win32") return "Windows";
    if (os == "linux") return "Linux";
    if (os == "darwin") return "macOS";
    return std::string(os);
  };
  // The two full macOS targets come first, because the general path below would give "macOS x64".
  // Other targets keep their architecture as written, so "win32-x64" becomes "Windows x64", and an
  // unknown system name is passed through unchanged.
  if (text == "darwin-x64") return "macOS (Intel)";
  if (text == "darwin-arm64") return "macOS (Apple Silicon)";
  auto dash = text.find('-');
  if (dash == std::string_view::npos) return base(text);
  return base(text.substr(0, dash)) + " " + std::string(text.substr(dash + 1));
}

RecipeRef recipe_ref(const Recipe& r) {
  // Filled by position, so this list must follow the field order of RecipeRef. The last value,
  // installed, starts out unknown and is set in evaluate_recipes, where the host facts are at
  // hand.
  return {r.id, r.label, r.model, r.plugin_id, r.backend, r.licence_notice, std::nullopt};
}

// Returns nothing if the recipe fits the host, otherwise the first need that fails. The order is
// availability, platform, graphics card, graphics memory, main memory, disk; later needs are not
// mentioned, so a host short of both memory and disk hears about memory. The grade tells
// evaluate_recipes how to rank the need against those of other recipes.
std::optional<UnmetNeed> describe_recipe_requirements(const Recipe& r, const HostFacts& f) {
  const std::string label = capitalised(r.label);
  if (r.availability == RecipeAvailability::Candidate)
    return UnmetNeed{r.unavailable_reason.value_or(label + " is not available yet."),
                     NeedGrade::Mismatch};
  if (r.platforms) {
    bool match = std::any_of(r.platforms->begin(), r.platforms->end(),
                             [&](const std::string& t) { return host_matches(t, f); });
    if (!match) {
      std::vector<std::string> labels;
      for (const auto& t : *r.platforms) labels.push_back(platform_label(t));
      return UnmetNeed{label + " is available for " + join_labels(labels) +
                           " only; this computer is " + platform_label(f.os + "-" + f.arch) + ".",
                       NeedGrade::Mismatch};
    }
  }
  // CPU recipes go straight to the main memory test, so a host without any graphics card can still
  // run them.
  if (r.backend != RecipeBackend::Cpu) {
    const hardware::GpuDevice* device = nullptr;
    // A recipe that names a vendor takes the first card of that vendor, and the card's API list is
    // not consulted.
    if (r.gpu_vendor) {
      for (const auto& g : f.gpus)
        if (g.vendor == *r.gpu_vendor) {
          device = &g;
          break;
        }
    } else {
      for (const auto& g : f.gpus) {
        if (!has_api(g, r.backend)) continue;
        // Among cards with the right API the one with the most memory wins, and the first listed
        // wins a tie. Unknown memory counts as zero here, so a card of known size is preferred,
        // yet a card of unknown size is still taken if it is the only one.
        if (device == nullptr || g.memory_mb.value_or(0) > device->memory_mb.value_or(0)) device = &g;
      }
    }
    if (device == nullptr) {
      std::string need;
      // Comparing an unset optional with a value gives false, so a recipe without a vendor goes on
      // to the wording by backend.
      if (r.gpu_vendor == GpuVendor::Apple) {
        need = "Apple Silicon graphics";
      } else {
        switch (r.backend) {
          case RecipeBackend::Cuda: need = "an NVIDIA graphics card"; break;
          case RecipeBackend::Vulkan: need = "a graphics card that works through Vulkan"; break;
          default: need = "a graphics card that works through Metal"; break;
        }
      }
      return UnmetNeed{label + " needs " + need + ", and none was found.", NeedGrade::Mismatch};
    }
    if (r.min_vram) {
      const std::string vram = quantity_text(*r.min_vram);
      // Unknown memory counts as an unmet need rather than a pass. It is tested only if the recipe
      // sets a minimum, so a recipe without one accepts a card of unknown size.
      if (!device->memory_mb)
        return UnmetNeed{label + " needs about " + vram +
                             " of graphics memory, and Vorel could not read how much your " +
                             device->name + " has.",
                         NeedGrade::Mismatch};
      // Compares the raw value in MiB, not the display text. A minimum of 7.5 GB is 7680, so a
      // card reporting exactly 7680 passes and one reporting 6144 fails.
      if (static_cast<double>(*device->memory_mb) < quantity_mib(*r.min_vram))
        return UnmetNeed{label + " needs about " + vram + " of graphics memory, and your " +
                             device->name + " has " + format_memory_mb(*device->memory_mb, false) +
                             ".",
                         NeedGrade::Memory};
    }
  }
  if (r.min_ram && static_cast<double>(f.memory_mb) < quantity_mib(*r.min_ram))
    return UnmetNeed{label + " needs about " + quantity_text(*r.min_ram) +
                         " of memory, and this computer has " + format_memory_mb(f.memory_mb, false) +
                         ".",
                     NeedGrade::Memory};
  // With free space unknown the test is left out, and the plan says so through disk_checked.
  if (f.free_disk_mb && !r.disk.empty()) {
    bool installed = false;
    // An installed plugin already has its files on disk, so its recipe needs no further space. If
    // the list of installed plugins is unknown, the recipe counts as not installed and the space
    // is tested.
    if (f.installed && r.plugin_id)
      for (const auto& p : *f.installed)
        if (p.plugin_id == *r.plugin_id) installed = true;
    if (!installed) {
      double need = 0;
      // The parts are added before comparing. Weights of 6.19 GB and a runtime of 835 MB make
      // 6338.56 + 835 = 7173.56 MiB, which is rounded up to 7174 and shown as "7.1 GB".
      for (const auto& d : r.disk) need += quantity_mib(d);
      if (need > static_cast<double>(*f.free_disk_mb)) {
        const double up = std::ceil(need);
        // Converting a double of 2^64 or more to a 64-bit integer is undefined, so such sums are
        // capped first. The limit is written as 2^64 because UINT64_MAX has no exact double.
        const std::uint64_t need_mb =
            up >= 18446744073709551616.0 ? UINT64_MAX : static_cast<std::uint64_t>(up);
        return UnmetNeed{label + " needs about " + format_memory_mb(need_mb, true) +
                             " of free disk space, and this computer has " +
                             format_memory_mb(*f.free_disk_mb, false) + " free.",
                         NeedGrade::Disk};
      }
    }
  }
  return std::nullopt;
}

// Measures all recipes first and then walks them once in table order, which is also the order of
// preference. A fitting recipe with a licence notice is offered as opt-in and never picked; a
// recipe with an unmet need is listed as skipped, even if it stands after the pick.
JobPlan evaluate_recipes(const JobRequirements& job, const HostFacts& f) {
  JobPlan plan;
  plan.kind = job.kind;
  auto ref = [&](const Recipe& r) {
    RecipeRef out = recipe_ref(r);
    // Leaves installed unset if the host's plugin list is unknown, so readers can tell "not
    // installed" from "not known". With a known list, a recipe without a plugin id counts as not
    // installed.
    if (f.installed) {
      bool installed = false;
      if (r.plugin_id)
        for (const auto& p : *f.installed)
          if (p.plugin_id == *r.plugin_id) installed = true;
      out.installed = installed;
    }
    return out;
  };
  // Runs parallel to job.recipes by index. It must be complete before the loop below, which keeps
  // pointers into it that a later push_back could invalidate.
  std::vector<std::optional<UnmetNeed>> needs;
  for (const auto& r : job.recipes) needs.push_back(describe_recipe_requirements(r, f));

  const Recipe* pick = nullptr;
  const UnmetNeed* closest = nullptr;
  const UnmetNeed* first_candidate = nullptr;
  for (std::size_t i = 0; i < job.recipes.size(); ++i) {
    const Recipe& r = job.recipes[i];
    const auto& need = needs[i];
    if (r.licence_notice && !need) plan.opt_in.push_back(ref(r));
    if (need) plan.skipped.push_back({r.id, need->text});
    if (!pick && !r.licence_notice && !need) pick = &r;
    if (r.availability == RecipeAvailability::Available && !r.licence_notice && need) {
      // Ranks by the order of the NeedGrade enumerators, so reordering them changes which sentence
      // users see. With equal grades the later recipe wins. Recipes with a licence notice and
      // candidates are left out, so the sentence concerns something that could have been picked.
      if (closest == nullptr || need->grade >= closest->grade) closest = &*need;
    }
    // Candidates count here even with a licence notice, so their reason is still available if
    // nothing else can explain the job.
    if (r.availability == RecipeAvailability::Candidate && need && !first_candidate)
      first_candidate = &*need;
  }
  if (pick) {
    plan.recipe = ref(*pick);
    // Whether the result is degraded depends on the recipe having a downgrade text, not on its
    // place in the list.
    if (!pick->downgrade) {
      plan.status = JobPlanStatus::Runnable;
    } else {
      plan.status = JobPlanStatus::RunnableDegraded;
      plan.downgrade = *pick->downgrade;
      // Explains why the better choice was not taken. A mismatch, such as a recipe for another
      // system, would not explain that, so the general sentence about the graphics card is used
      // instead.
      plan.why = closest && closest->grade != NeedGrade::Mismatch
                     ? closest->text
                     : "No graphics card that Vorel can use for " + job.label + " was found.";
    }
  } else {
    plan.status = JobPlanStatus::NotRunnable;
    // The most useful explanation comes first: what a usable recipe lacked, then why a candidate
    // is not ready, then the table's own reason. A job whose one recipe is a candidate has no
    // closest need and so shows the candidate's reason.
    if (closest)
      plan.reason = closest->text;
    else if (first_candidate)
      plan.reason = first_candidate->text;
    else if (job.no_recipe_reason)
      plan.reason = *job.no_recipe_reason;
    else
      plan.reason = "Vorel has no recipe for " + job.label + " yet.";
  }
  return plan;
}

// The table is checked before any recipe is measured, and a fault in it yields the error instead
// of a partial plan. Jobs come out in the order of kJobKinds, whatever their order in the table.
std::expected<Plan, RequirementTableError> plan_with_table(std::string_view text,
                                                           const HostFacts& facts) {
  auto table = check_requirement_table(text);
  if (!table) return std::unexpected(table.error());
  Plan plan;
  for (JobKind k : kJobKinds) {
    for (const auto& job : table->job_kinds)
      if (job.kind == k) {
        plan.jobs.push_back(evaluate_recipes(job, facts));
        break;
      }
  }
  // These flags record which facts were known, so that a plan without a disk complaint is not
  // mistaken for one where the space was found sufficient.
  plan.disk_checked = facts.free_disk_mb.has_value();
  plan.installed_checked = facts.installed.has_value();
  return plan;
}

// The built-in table goes through the same check as any other text on each call, so a mistake made
// while editing it comes back as an error here.
std::expected<Plan, RequirementTableError> plan_job_requirements(const HostFacts& facts) {
  return plan_with_table(requirement_table_text(), facts);
}

json::Value recipe_ref_to_value(const RecipeRef& r) {
  json::Object o;
  o.insert("id", r.id);
  o.insert("label", r.label);
  o.insert("model", r.model);
  // The key is always written, with null for a recipe that has no plugin. The installed key below
  // behaves differently and is left out while the answer is unknown.
  o.insert("pluginId", r.plugin_id ? json::Value(*r.plugin_id) : json::Value());
  o.insert("backend", std::string(hardware::backend_name(r.backend)));
  o.insert("licenceNotice", r.licence_notice);
  if (r.installed) o.insert("installed", *r.installed);
  return json::Value(std::move(o));
}

// The status selects the fields that are written. Both runnable cases read the recipe without
// testing it, so a JobPlan built elsewhere must set it for those statuses, as evaluate_recipes
// does.
json::Value job_plan_to_value(const JobPlan& j) {
  json::Object o;
  o.insert("kind", json::to_value(j.kind));
  switch (j.status) {
    case JobPlanStatus::Runnable:
      o.insert("status", "runnable");
      o.insert("recipe", recipe_ref_to_value(*j.recipe));
      break;
    case JobPlanStatus::RunnableDegraded:
      o.insert("status", "runnable-degraded");
      o.insert("recipe", recipe_ref_to_value(*j.recipe));
      o.insert("downgrade", j.downgrade);
      o.insert("why", j.why);
      break;
    case JobPlanStatus::NotRunnable:
      o.insert("status", "not-runnable");
      o.insert("reason", j.reason);
      break;
  }
  // Both lists are written for each status, as empty arrays if there is nothing in them, so
  // readers need not test for the keys.
  json::Array opt;
  for (const auto& r : j.opt_in) opt.push_back(recipe_ref_to_value(r));
  o.insert("optIn", json::Value(std::move(opt)));
  json::Array skipped;
  for (const auto& s : j.skipped) {
    json::Object so;
    so.insert("recipeId", s.recipe_id);
    so.insert("reason", s.reason);
    skipped.push_back(json::Value(std::move(so)));
  }
  o.insert("skipped", json::Value(std::move(skipped)));
  return json::Value(std::move(o));
}

// Keeps the order of plan.jobs, and writes both flags even when false.
json::Value plan_to_value(const Plan& plan) {
  json::Object o;
  json::Array jobs;
  for (const auto& j : plan.jobs) jobs.push_back(job_plan_to_value(j));
  o.insert("jobs", json::Value(std::move(jobs)));
  o.insert("diskChecked", plan.disk_checked);
  o.insert("installedChecked", plan.installed_checked);
  return json::Value(std::move(o));
}

}  // namespace vorel::planner
