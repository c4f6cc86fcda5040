/*
 * Picks a music engine setup for a computer from its hardware report, with a tier, text for the
 * user and, on several paths, alternatives. recommend_engine_setup tries macOS, then CUDA, then
 * Vulkan and returns from the first branch that fits, so branch order is priority. Paths without a
 * big enough card go through recommend_processor_setup, which leaves the choice unset when memory
 * is short. host_accelerators works separately and lists graphics APIs.
 */
#include "vorel/hardware/recommend.hpp"

#include <algorithm>
#include <cmath>

namespace vorel::hardware {

namespace {

constexpr const char* kStems = "tq.vorel.processor.stems-demucs";

bool is_win32(const HardwareReport& r) { return r.os == "win32"; }

// MiB to whole GB, halves up.
std::string gb_text(std::uint64_t mb) {
  // Adding 0.5 before the floor rounds to nearest: 12282 MiB is 11.99 GB and prints 12, and 1536
  // MiB is 1.5 GB and prints 2.
  return std::to_string(static_cast<std::uint64_t>(std::floor(static_cast<double>(mb) / 1024.0 + 0.5)));
}

SetupChoice full_engine() {
  return {"tq.vorel.engine.acestep", "ACE-Step 1.5 turbo", "Q8_0", RecipeBackend::Cuda, kStems,
          std::nullopt, false, false};
}

SetupChoice ace_cuda() { return compact_ace_choice(RecipeBackend::Cuda, 7, true); }
SetupChoice yue2_cuda(const HardwareReport& r) {
  return yue2_choice(RecipeBackend::Cuda, is_win32(r) ? 19 : 9, true);
}
// 399 seconds is the "about 7 minutes" and 77 seconds falls within the "1 to 3 minutes" that
// recommend_processor_setup tells the user, so these numbers and that text must change together.
SetupChoice ace_cpu(const HardwareReport& r) {
  return compact_ace_choice(RecipeBackend::Cpu, is_win32(r) ? 399 : 77, true);
}

bool has_api(const GpuDevice& g, Accelerator a) {
  return std::find(g.apis.begin(), g.apis.end(), a) != g.apis.end();
}

// The device with the most memory among those with `api`; the first on a tie.
const GpuDevice* largest_with(const HardwareReport& r, Accelerator api) {
  const GpuDevice* best = nullptr;
  for (const auto& g : r.gpus) {
    if (!has_api(g, api)) continue;
    // Unknown memory counts as 0, so a card with a known size replaces it. A lone card of unknown
    // size is still returned, so callers must check memory_mb.
    if (best == nullptr || g.memory_mb.value_or(0) > best->memory_mb.value_or(0)) best = &g;
  }
  return best;
}

}  // namespace

SetupChoice compact_ace_choice(RecipeBackend backend, std::optional<double> seconds_per30,
                               bool measured) {
  return {"tq.vorel.engine.kelvoss-ace", "ACE-Step 1.5 turbo", "q8_0", backend, kStems,
          seconds_per30, measured, false};
}

SetupChoice yue2_choice(RecipeBackend backend, std::optional<double> seconds_per30, bool measured) {
  return {"tq.vorel.engine.kelvoss-yue2", "YuE2 3B", "q8_0", backend, kStems, seconds_per30,
          measured, true};
}

SetupBackendRecommendation recommend_processor_setup(const HardwareReport& report,
                                                     const std::string& note) {
  SetupBackendRecommendation r;
  // 15360 MiB is 15 GB, one below the 16 GB in the text, so a machine that reports a little under
  // 16384 still qualifies.
  if (report.memory_mb >= 15360) {
    r.tier = TierId::Cpu;
    r.headline = "ACE-Step on your processor";
    r.reason = note + " Vorel will use your processor. It is much slower than a graphics card, " +
               (is_win32(report) ? "about 7 minutes" : "about 1 to 3 minutes") +
               " per 30 seconds of music, but it works on any computer with 16 GB of memory.";
    r.choice = ace_cpu(report);
  } else {
    r.tier = TierId::Unsupported;
    r.headline = "This computer is below the minimum for making songs";
    r.reason = note +
               " Making songs on the processor needs about 16 GB of memory, and this computer has " +
               gb_text(report.memory_mb) + " GB. Your library, playback and editing still work.";
  }
  return r;
}

SetupBackendRecommendation recommend_engine_setup(const HardwareReport& report) {
  if (report.os == "darwin") {
    const GpuDevice* apple = nullptr;
    for (const auto& g : report.gpus)
      if (g.vendor == GpuVendor::Apple) {
        apple = &g;
        break;
      }
    if (apple == nullptr || report.arch != "arm64")
      return recommend_processor_setup(report, "Intel Macs have no supported graphics engine.");
    const std::uint64_t m = apple->memory_mb.value_or(0);
    SetupBackendRecommendation r;
    // 9216 MiB (9 GB) and up gets ACE-Step, so a share of 10922 qualifies. An unreported amount
    // became 0 above and lands in the small tier.
    if (m > 9215) {
      r.tier = TierId::MacLarge;
      r.headline = "ACE-Step on Apple Silicon";
      r.reason = "Your Mac can give about " + gb_text(m) +
                 " GB to models, enough for ACE-Step on the graphics cores. Speed on Macs has not "
                 "been measured yet.";
      r.choice = compact_ace_choice(RecipeBackend::Metal, std::nullopt, false);
    } else {
      r.tier = TierId::MacSmall;
      r.headline = "YuE2 on Apple Silicon";
      r.reason = "Your Mac can give about " + gb_text(m) +
                 " GB to models. That is too little for ACE-Step, so the smaller YuE2 model is the "
                 "option. It has its own licence, which Vorel shows before downloading.";
    }
    r.alternatives = {yue2_choice(RecipeBackend::Metal, std::nullopt, false)};
    return r;
  }

  // A CUDA card of known size settles the result inside this block, even when a Vulkan card has
  // more memory. With no size known, control falls through to the Vulkan check.
  if (const GpuDevice* cuda = largest_with(report, Accelerator::Cuda); cuda && cuda->memory_mb) {
    const std::uint64_t m = *cuda->memory_mb;
    SetupBackendRecommendation r;
    // The limits sit half a GB under the nominal sizes, so cards that report slightly less still
    // pass: 11776 is 11.5 GB and admits a 12282 MiB card, and 7680 below is 7.5 GB.
    if (m >= 11776) {
      r.tier = TierId::Nvidia12;
      r.headline = "ACE-Step 1.5 on your NVIDIA card";
      r.reason = "Your " + cuda->name +
                 " has enough memory for the full ACE-Step engine, the fastest option Vorel offers.";
      r.choice = full_engine();
      r.alternatives = {ace_cuda(), yue2_cuda(report)};
      return r;
    }
    if (m >= 7680) {
      r.tier = TierId::Nvidia8;
      r.headline = "ACE-Step budget mode on your NVIDIA card";
      r.reason = "Your " + cuda->name +
                 " has 8 GB, so Vorel uses the compact ACE-Step build with memory saving on. It "
                 "makes about 30 seconds of music in 7 seconds.";
      r.choice = ace_cuda();
      r.alternatives = {yue2_cuda(report), ace_cpu(report)};
      return r;
    }
    r = recommend_processor_setup(report,
                                  "Your " + cuda->name + " has less than 8 GB, which ACE-Step needs.");
    // The processor result supplies the text and choice, but its tier is replaced. With less than
    // 15360 MiB of main memory the choice is empty and the tier is Unsupported, though YuE2 is
    // still listed as an alternative.
    r.tier = r.choice ? TierId::NvidiaSmall : TierId::Unsupported;
    r.alternatives = {yue2_cuda(report)};
    return r;
  }

  const GpuDevice* vk = largest_with(report, Accelerator::Vulkan);
  if (vk == nullptr || !vk->memory_mb || *vk->memory_mb < 7680)
    return recommend_processor_setup(report, "No graphics card with 8 GB or more was found.");
  SetupBackendRecommendation r;
  r.tier = TierId::Vulkan8;
  r.headline = "ACE-Step on your graphics card";
  r.reason = "Your " + vk->name +
             " works through Vulkan. Vorel uses the compact ACE-Step build, about 30 seconds of "
             "music in 26 seconds on an 8 GB card.";
  r.choice = compact_ace_choice(RecipeBackend::Vulkan, 26, true);
  r.alternatives = {ace_cpu(report)};
  return r;
}

std::vector<Accelerator> host_accelerators(const HardwareReport& report) {
  std::vector<Accelerator> out;
  for (const auto& g : report.gpus)
    for (Accelerator a : g.apis)
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  // On Windows, Vulkan is appended when there is a graphics device but none reported it: {Cuda}
  // becomes {Cuda, Vulkan}, while an empty device list stays empty.
  if (report.os == "win32" && !report.gpus.empty() &&
      std::find(out.begin(), out.end(), Accelerator::Vulkan) == out.end())
    out.push_back(Accelerator::Vulkan);
  return out;
}

}  // namespace vorel::hardware
