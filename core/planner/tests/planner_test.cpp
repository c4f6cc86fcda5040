/*
 * Exercises the requirement table and the job plans drawn from it, largely by comparing the exact
 * wording of errors and reasons. The table tests edit a parsed copy of the built-in table, turn it
 * back into text and expect both the checker and the planner to refuse it, while the reading test
 * feeds hand-written JSON to the looser reader underneath. The planning tests describe a computer
 * as HostFacts and compare the resulting statuses, chosen recipes and sentences. Job kinds and
 * recipes are addressed by position throughout, so reordering the table means updating the indices
 * here. The tests share no mutable state and can run in any order.
 */
#include "vorel/planner/plan.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "vorel/json/json.hpp"
#include "vorel/json/value.hpp"

namespace vorel::planner {
namespace {

using hardware::Accelerator;
using hardware::GpuDevice;

// Parses the text afresh on every call, so edits made to one returned tree cannot reach another.
// The result is dereferenced unchecked, which requires the built-in table to be valid JSON.
json::Value table_value() { return *json::parse(requirement_table_text()); }
// Returns a reference into t, so edits change the tree in place. Growing the job kind array or
// that recipe array can invalidate it. Both indices are table positions: (t, 0, 1) is
// song.kelvoss-ace.cuda and (t, 2, 0) is the loop candidate.
json::Value& recipe_of(json::Value& t, std::size_t kind, std::size_t i) {
  return (*t.find("jobKinds")).as_array()[kind].as_object().find("recipes")->as_array()[i];
}

TEST(RequirementTable, CompiledTableChecks) {
  auto t = check_requirement_table(requirement_table_text());
  ASSERT_TRUE(t) << t.error().text();
  ASSERT_EQ(t->job_kinds.size(), 6u);
  std::size_t recipes = 0;
  for (const auto& j : t->job_kinds) recipes += j.recipes.size();
  EXPECT_EQ(recipes, 10u);
  // The three recipes that were limited to one desktop target run on Linux x64.
  for (const auto& j : t->job_kinds)
    for (const auto& r : j.recipes)
      if (r.id == "song.acestep-full.cuda" || r.id == "stems.htdemucs.cuda" ||
          r.id == "stems.htdemucs.cpu") {
        // Compares the whole list, so an additional platform fails just as a missing one does.
        EXPECT_EQ(r.platforms, std::vector<std::string>{"linux-x64"}) << r.id;
      }
}

TEST(RequirementTable, MutatedCopiesGiveEachError) {
  using Mutate = std::function<void(json::Value&)>;
  auto recipes = [](json::Value& t, std::size_t k) -> json::Array& {
    return (*t.find("jobKinds")).as_array()[k].as_object().find("recipes")->as_array();
  };
  auto jobs = [](json::Value& t) -> json::Array& { return t.find("jobKinds")->as_array(); };
  // One edit of a valid table and the start of the error it must cause. Where an edit breaks two
  // rules at once, the expected text also fixes which rule is checked first.
  struct Case {
    const char* what;
    Mutate mutate;
    std::string text;
  } cases[] = {
      {"version 2", [](json::Value& t) { *t.find("version") = json::Value(2); },
       "requirement table version 2 is not supported (expected 1)"},
      {"kind twice with its recipes",
       [&](json::Value& t) { jobs(t).push_back(jobs(t)[0]); },
       "requirement table lists job kind Song more than once"},
      {"kind twice, fresh ids",
       [&](json::Value& t) {
         // The case above repeats the song entry with its recipes, so recipe ids repeat too and
         // the job kind error has to come first. Starting from an entry without recipes leaves the
         // repeated kind as the sole fault.
         json::Value copy = jobs(t)[3];  // image: no recipes
         *copy.find("kind") = json::Value("song");
         jobs(t).push_back(copy);
       },
       "requirement table lists job kind Song more than once"},
      {"missing kind", [&](json::Value& t) { jobs(t).pop_back(); },
       "requirement table has no entry for job kind VideoShot"},
      {"no recipes, no reason", [&](json::Value& t) { jobs(t)[3].as_object().erase("noRecipeReason"); },
       "job kind Image has no recipes and no noRecipeReason"},
      {"blank reason", [&](json::Value& t) { *jobs(t)[4].find("noRecipeReason") = json::Value("  "); },
       "job kind SpriteSheet has no recipes and no noRecipeReason"},
      {"id in two kinds",
       [&](json::Value& t) { *recipe_of(t, 1, 0).find("id") = json::Value("song.kelvoss-ace.cpu"); },
       "recipe id song.kelvoss-ace.cpu appears more than once"},
      {"blank source before value",
       [&](json::Value& t) {
         // The same quantity gets a blank source and a negative value. The expected text names the
         // source, so that check has to run before the one for positive numbers, and a space with
         // a tab has to count as blank.
         auto& d = recipe_of(t, 0, 0).find("disk")->as_array()[0];
         *d.find("source") = json::Value(" \t");
         *d.find("value") = json::Value(-1);
       },
       "recipe song.acestep-full.cuda: a number has no source"},
      {"zero value",
       [&](json::Value& t) { *recipe_of(t, 0, 1).find("minVram")->find("value") = json::Value(0); },
       "recipe song.kelvoss-ace.cuda: a number is not positive"},
      {"empty platforms",
       [&](json::Value& t) { *recipe_of(t, 0, 1).find("platforms") = json::Value(json::Array{}); },
       "recipe song.kelvoss-ace.cuda: platforms is empty"},
      {"windows on arm",
       [&](json::Value& t) {
         // Platforms are read as plain strings, so an unknown one gets past reading and is refused
         // by the table rules with the recipe's id. An unknown unit or job kind, by contrast,
         // already fails as a JSON reading error.
         recipe_of(t, 0, 1).find("platforms")->as_array().push_back(json::Value("win32-arm64"));
       },
       "recipe song.kelvoss-ace.cuda: unknown platform target"},
      {"candidate without reason",
       [&](json::Value& t) { recipe_of(t, 2, 0).as_object().erase("unavailableReason"); },
       "recipe sfx_loop.stable-audio-3-small.candidate: a candidate recipe needs unavailableReason"},
      {"available without plugin",
       [&](json::Value& t) { *recipe_of(t, 0, 2).find("pluginId") = json::Value(); },
       "recipe song.kelvoss-ace.metal: an available recipe needs pluginId"},
      {"cpu with vram",
       [&](json::Value& t) {
         // Borrows a valid minVram from the CUDA recipe, so the quantity itself passes and the
         // refusal comes from the rule about CPU recipes.
         recipe_of(t, 0, 4).as_object().insert("minVram", *recipe_of(t, 0, 1).find("minVram"));
       },
       "recipe song.kelvoss-ace.cpu: a CPU recipe cannot require graphics memory"},
      {"unknown field",
       [&](json::Value& t) { recipe_of(t, 0, 0).as_object().insert("extra", json::Value(1)); },
       "requirement table is not valid JSON: unknown field `extra`"},
      {"lower-case unit",
       [&](json::Value& t) { *recipe_of(t, 0, 1).find("minVram")->find("unit") = json::Value("gb"); },
       "requirement table is not valid JSON: unknown variant `gb`"},
      {"null about", [&](json::Value& t) { *t.find("about") = json::Value(); },
       "requirement table is not valid JSON: invalid type: null"},
      {"null disk", [&](json::Value& t) { *recipe_of(t, 0, 0).find("disk") = json::Value(); },
       "requirement table is not valid JSON: invalid type: null"},
      {"unknown kind", [&](json::Value& t) { *jobs(t)[0].find("kind") = json::Value("poem"); },
       "requirement table is not valid JSON: unknown variant `poem`"},
      {"recipe as string", [&](json::Value& t) { recipes(t, 0)[0] = json::Value("x"); },
       "requirement table is not valid JSON: invalid type: string \"x\", expected struct Recipe"},
  };
  // Every case starts from a newly parsed table, so edits do not add up.
  for (const auto& c : cases) {
    json::Value t = table_value();
    c.mutate(t);
    // The checker takes text, so the edited tree is serialised first. This sends it through the
    // reading step as well, which is where cases such as the unknown field and the null disk fail.
    auto r = check_requirement_table(json::to_compact_string(t));
    // Has to come before error() is read, which is valid on a failed result only. An unexpected
    // success ends the whole test here, and later cases are not run.
    ASSERT_FALSE(r) << c.what;
    if (!c.text.empty()) {
      // Searching backwards from position 0 can match at the start alone, so this is a prefix
      // test: the rest of the message, such as a list of accepted names, may vary.
      EXPECT_EQ(r.error().text().rfind(c.text, 0), 0u) << r.error().text();
    }
    // Planning must refuse the same text rather than work from a table that fails its check.
    // Default host facts are enough, since no plan is expected.
    EXPECT_FALSE(plan_with_table(json::to_compact_string(t), HostFacts{})) << c.what;
  }
}

TEST(RequirementTable, ReadingRules) {
  // Omits about, platforms and minVram and gives pluginId as null, all of which the reader must
  // accept. An absent about is therefore fine, although an explicit null there is an error in the
  // cases above.
  const std::string minimal_kinds =
      R"([{"kind":"song","label":"s","recipes":[{"id":"a","label":"a","model":"m","pluginId":null,"backend":"cpu","availability":"candidate","unavailableReason":"r","licenceNotice":false,"disk":[{"value":9,"unit":"MB","source":"s"}]}]}])";
  // Splices the version in as raw text, so spellings such as 1.0 reach the parser exactly as
  // written.
  auto with_version = [&](const std::string& v) {
    return R"({"version":)" + v + R"(,"jobKinds":)" + minimal_kinds + "}";
  };
  // Version 2 reads successfully here but is refused by check_requirement_table: reading settles
  // the shape, and checking settles whether the content is acceptable.
  auto ok = read_requirement_table(with_version("2"));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->about, "");
  EXPECT_EQ(ok->job_kinds[0].recipes[0].disk[0].value, 9.0);
  EXPECT_FALSE(ok->job_kinds[0].recipes[0].plugin_id);
  // The version has to be an unsigned 32-bit integer written as one. 4294967296 is one past the
  // largest such value, and 1.0 is refused for its form even though its value is whole.
  for (const char* bad : {"-1", "1.5", "4294967296", "1.0"})
    EXPECT_FALSE(read_requirement_table(with_version(bad))) << bad;
  // A repeated key is an error; neither the first nor the last value silently wins.
  auto dup = read_requirement_table(R"({"version":1,"version":1,"jobKinds":[]})");
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().text().find("duplicate field `version`"), std::string::npos);
  // Text after the closing brace makes the whole input invalid.
  EXPECT_FALSE(read_requirement_table(R"({"version":1,"jobKinds":[]} x)"));
}

TEST(PlannerText, Helpers) {
  // Amounts below 1024 MiB stay in MB and larger ones are divided by 1024: 1023 gives "1023 MB",
  // 1024 gives "1 GB" and 7680 gives "7.5 GB".
  struct Mem {
    std::uint64_t mib;
    // Chooses the rounding direction at one decimal. 10340 MiB is about 10.098 GB, which becomes
    // 10.1 with the ceiling and 10 without it; an exact 2048 gives "2 GB" either way.
    bool ceiling;
    const char* want;
  } mems[] = {{512, false, "512 MB"},  {1023, false, "1023 MB"}, {1024, false, "1 GB"},
              {7680, false, "7.5 GB"}, {10340, false, "10 GB"},  {10340, true, "10.1 GB"},
              {2048, true, "2 GB"},    {2048, false, "2 GB"}};
  for (const auto& m : mems) EXPECT_EQ(format_memory_mb(m.mib, m.ceiling), m.want) << m.mib;
  // The last field is a ready-made display text and replaces the number, so 7.5 is shown as "8
  // GB". Without it the value keeps its own decimals, as 6.19 does below.
  EXPECT_EQ(quantity_text({7.5, QuantityUnit::GB, "s", std::nullopt, "8 GB"}), "8 GB");
  EXPECT_EQ(quantity_text({835, QuantityUnit::MB, "s", std::nullopt, std::nullopt}), "835 MB");
  EXPECT_EQ(quantity_text({6.19, QuantityUnit::GB, "s", std::nullopt, std::nullopt}), "6.19 GB");
  EXPECT_EQ(quantity_text({11.5, QuantityUnit::GB, "s", std::nullopt, std::nullopt}), "11.5 GB");
  EXPECT_EQ(quantity_text({12, QuantityUnit::GB, "s", std::nullopt, std::nullopt}), "12 GB");
  // Unknown systems fall through unchanged apart from the hyphen, which becomes a space:
  // "beos-ppc" gives "beos ppc".
  struct Label {
    const char* text;
    const char* want;
  } labels[] = {{"win32", "Windows"},       {"linux", "Linux"},
                {"darwin", "macOS"},        {"darwin-x64", "macOS (Intel)"},
                {"darwin-arm64", "macOS (Apple Silicon)"}, {"win32-x64", "Windows x64"},
                {"linux-arm64", "Linux arm64"}, {"beos", "beos"}, {"beos-ppc", "beos ppc"}};
  for (const auto& l : labels) EXPECT_EQ(platform_label(l.text), l.want) << l.text;
}

// Leaves free disk space and installed packs unset, so a plan for this host reports both as
// unchecked. Memory is in MiB: 16384 is the 16 GB the song processor recipe asks for.
HostFacts linux_host(std::uint64_t memory, std::vector<GpuDevice> gpus = {}) {
  HostFacts f;
  f.os = "linux";
  f.arch = "x64";
  f.memory_mb = memory;
  f.gpus = std::move(gpus);
  return f;
}

// An absent mb stands for a card whose memory could not be read. The vendor defaults to NVIDIA, so
// AMD cards must pass theirs.
GpuDevice card(std::string name, std::optional<std::uint64_t> mb, std::vector<Accelerator> apis,
               hardware::GpuVendor v = hardware::GpuVendor::Nvidia) {
  GpuDevice d;
  d.name = std::move(name);
  d.vendor = v;
  d.memory_mb = mb;
  d.apis = std::move(apis);
  return d;
}

TEST(Planning, LinuxWithoutGraphicsCard) {
  auto plan = plan_job_requirements(linux_host(16384));
  ASSERT_TRUE(plan);
  // Stops the test before the fixed indices below could run past the end of the list.
  ASSERT_EQ(plan->jobs.size(), 6u);
  EXPECT_FALSE(plan->disk_checked);
  EXPECT_FALSE(plan->installed_checked);
  const auto& song = plan->jobs[0];
  EXPECT_EQ(song.status, JobPlanStatus::RunnableDegraded);
  EXPECT_EQ(song.recipe->id, "song.kelvoss-ace.cpu");
  EXPECT_EQ(song.downgrade.rfind("Songs are made on the processor", 0), 0u);
  // With no usable card at all, the explanation is one general sentence. A card that is present
  // but too small gets a specific shortfall instead, as the last test shows.
  EXPECT_EQ(song.why, "No graphics card that Vorel can use for making songs was found.");
  EXPECT_TRUE(song.opt_in.empty());
  ASSERT_EQ(song.skipped.size(), 6u);
  EXPECT_EQ(song.skipped[0].recipe_id, "song.acestep-full.cuda");
  EXPECT_EQ(song.skipped[0].reason,
            "The full ACE-Step 1.5 engine needs an NVIDIA graphics card, and none was found.");
  // The platform is judged before the graphics hardware, so on Linux this recipe is refused for
  // its platform and not for lacking Apple graphics.
  EXPECT_EQ(song.skipped[2].reason,
            "ACE-Step on Apple Silicon is available for macOS (Apple Silicon) only; this computer "
            "is Linux x64.");
  EXPECT_EQ(song.skipped[5].recipe_id, "song.kelvoss-yue2.metal");
  const auto& stems = plan->jobs[1];
  EXPECT_EQ(stems.status, JobPlanStatus::RunnableDegraded);
  EXPECT_EQ(stems.recipe->id, "stems.htdemucs.cpu");
  EXPECT_EQ(stems.why, "No graphics card that Vorel can use for splitting stems was found.");
  EXPECT_EQ(plan->jobs[2].status, JobPlanStatus::NotRunnable);
  EXPECT_EQ(plan->jobs[2].reason.rfind("Vorel has no engine for loops", 0), 0u);
  EXPECT_EQ(plan->jobs[3].reason.rfind("Vorel cannot make images yet.", 0), 0u);
  EXPECT_EQ(plan->jobs[5].reason, "Vorel cannot make video yet. No recipe for it exists.");
}

TEST(Planning, SmallMemoryIsTheReason) {
  auto plan = plan_job_requirements(linux_host(8192));
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->jobs[0].status, JobPlanStatus::NotRunnable);
  // Several recipes fail here for different reasons, but the job reports the processor recipe's
  // memory shortage rather than the missing graphics card.
  EXPECT_EQ(plan->jobs[0].reason,
            "ACE-Step on your processor needs about 16 GB of memory, and this computer has 8 GB.");
}

TEST(Planning, EightGigabyteNvidiaCard) {
  auto plan = plan_job_requirements(
      linux_host(16384, {card("NVIDIA GeForce RTX 3070", 8192, {Accelerator::Cuda, Accelerator::Vulkan})}));
  ASSERT_TRUE(plan);
  const auto& song = plan->jobs[0];
  EXPECT_EQ(song.status, JobPlanStatus::Runnable);
  EXPECT_EQ(song.recipe->id, "song.kelvoss-ace.cuda");
  ASSERT_FALSE(song.skipped.empty());
  EXPECT_EQ(song.skipped[0].reason,
            "The full ACE-Step 1.5 engine needs about 12 GB of graphics memory, and your NVIDIA "
            "GeForce RTX 3070 has 8 GB.");
  // This recipe is offered beside the chosen one instead of being picked. The list is empty on the
  // host without a card, so it depends on what the computer can run.
  ASSERT_EQ(song.opt_in.size(), 1u);
  EXPECT_EQ(song.opt_in[0].id, "song.kelvoss-yue2.cuda");
  EXPECT_EQ(plan->jobs[1].status, JobPlanStatus::Runnable);
  EXPECT_EQ(plan->jobs[1].recipe->id, "stems.htdemucs.cuda");
}

TEST(Planning, DiskAndInstalledPacks) {
  auto host = linux_host(16384, {card("NVIDIA GeForce RTX 3060", 12288, {Accelerator::Cuda})});
  host.free_disk_mb = 1024;
  auto plan = plan_job_requirements(host);
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->disk_checked);
  const auto& song = plan->jobs[0];
  // Every song recipe that could run wants more disk; the closest (last of
  // the disk grade) is the processor build.
  EXPECT_EQ(song.status, JobPlanStatus::NotRunnable);
  // The card's 12288 MiB meets the graphics memory need, so disk space is what stops this recipe:
  // 1024 MiB is reported as 1 GB free.
  EXPECT_EQ(song.skipped[0].reason,
            "The full ACE-Step 1.5 engine needs about 9.5 GB of free disk space, and this computer "
            "has 1 GB free.");
  EXPECT_EQ(song.reason,
            "ACE-Step on your processor needs about 6.2 GB of free disk space, and this computer "
            "has 1 GB free.");
  // Installed: no disk needed for the pack, and the flag is set.
  host.installed = std::vector<hardware::InstalledPack>{{"tq.vorel.engine.acestep", "1.0.0"}};
  // Free disk space is still 1024 MiB, so the installed pack alone turns the first recipe from
  // refused into chosen.
  plan = plan_job_requirements(host);
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->installed_checked);
  EXPECT_EQ(plan->jobs[0].status, JobPlanStatus::Runnable);
  EXPECT_EQ(plan->jobs[0].recipe->id, "song.acestep-full.cuda");
  EXPECT_EQ(plan->jobs[0].recipe->installed, true);
  EXPECT_EQ(plan->jobs[2].skipped[0].recipe_id, "sfx_loop.stable-audio-3-small.candidate");
  const std::string text = json::to_compact_string(plan_to_value(*plan));
  // Matching one long piece of text fixes the key order too. With optIn directly after recipe, a
  // fully runnable job has no downgrade or explanation between them.
  EXPECT_NE(text.find(R"("recipe":{"id":"song.acestep-full.cuda","label":"the full ACE-Step 1.5 engine","model":"ACE-Step 1.5 turbo","pluginId":"tq.vorel.engine.acestep","backend":"cuda","licenceNotice":false,"installed":true},"optIn":[)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"({"kind":"image","status":"not-runnable","reason":"Vorel cannot make images yet.)"),
            std::string::npos);
  EXPECT_NE(text.find(R"("diskChecked":true,"installedChecked":true})"), std::string::npos);
}

TEST(Planning, DeviceChoiceAndEdges) {
  // Exactly the floor passes; one MiB less fails with the memory grade.
  auto at = [](std::uint64_t mb) {
    return plan_job_requirements(linux_host(16384, {card("Card", mb, {Accelerator::Cuda})}));
  };
  // The floor is 11.5 GB, and 11.5 x 1024 = 11776 MiB, although the messages round it to "about 12
  // GB". At 11775 the planner falls back to the compact CUDA build.
  EXPECT_EQ(at(11776)->jobs[0].recipe->id, "song.acestep-full.cuda");
  EXPECT_EQ(at(11775)->jobs[0].recipe->id, "song.kelvoss-ace.cuda");
  // A card without a memory figure.
  auto unknown = plan_job_requirements(linux_host(16384, {card("Mystery", std::nullopt, {Accelerator::Cuda})}));
  // Unreadable memory counts as a refusal with its own wording, not as zero and not as enough.
  EXPECT_EQ(unknown->jobs[0].skipped[0].reason,
            "The full ACE-Step 1.5 engine needs about 12 GB of graphics memory, and Vorel could "
            "not read how much your Mystery has.");
  // Vulkan takes the card with the most memory; an 8 GB AMD card runs the Vulkan build.
  auto vk = plan_job_requirements(linux_host(
      16384, {card("Small", 2048, {Accelerator::Vulkan}, hardware::GpuVendor::Amd),
              card("AMD Radeon RX 7600", 8192, {Accelerator::Vulkan}, hardware::GpuVendor::Amd)}));
  // The 2048 MiB card is listed first, so this also shows that list order does not decide which
  // card is used.
  EXPECT_EQ(vk->jobs[0].recipe->id, "song.kelvoss-ace.vulkan");
  // A Mac is refused by platform for the Linux-only recipes.
  HostFacts mac;
  mac.os = "darwin";
  mac.arch = "arm64";
  mac.memory_mb = 16384;
  auto m = plan_job_requirements(mac);
  // The Mac has no NVIDIA card either, yet the platform is the reason given. The Metal recipe
  // below passes the platform check and so reaches the graphics one.
  EXPECT_EQ(m->jobs[0].skipped[1].reason,
            "The compact ACE-Step build on your NVIDIA card is available for Windows and Linux "
            "only; this computer is macOS (Apple Silicon).");
  EXPECT_EQ(m->jobs[0].skipped[2].reason,
            "ACE-Step on Apple Silicon needs Apple Silicon graphics, and none was found.");
}

TEST(Planning, DegradedWhyNamesTheMemoryShortfall) {
  // Only the processor build of stems runs when the card is too small.
  auto plan = plan_job_requirements(linux_host(16384, {card("Tiny", 512, {Accelerator::Cuda})}));
  const auto& stems = plan->jobs[1];
  EXPECT_EQ(stems.status, JobPlanStatus::RunnableDegraded);
  // Each figure picks its own unit, so a need in GB can stand beside 512 MB.
  EXPECT_EQ(stems.why,
            "HTDemucs on your NVIDIA card needs about 0.7 GB of graphics memory, and your Tiny has "
            "512 MB.");
}

}  // namespace
}  // namespace vorel::planner
