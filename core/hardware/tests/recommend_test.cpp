/*
 * Checks which engine setup is advised for a given computer. The tests build hardware reports by
 * hand, pass them to the recommendation functions and compare the tier, the chosen engine, its
 * speed, the alternatives and parts of the explanation. The figures sit on either side of the
 * limits, so moving a threshold by one megabyte breaks a row. The JSON form and the list of
 * accelerators a host offers are checked at the end.
 */
#include "vorel/hardware/recommend.hpp"

#include <gtest/gtest.h>

#include "vorel/json/json.hpp"

namespace vorel::hardware {
namespace {

// Builds an NVIDIA card unless told otherwise. A memory of nullopt stands for a card whose size is
// not known.
GpuDevice gpu(std::string name, std::optional<std::uint64_t> mb, std::vector<Accelerator> apis,
              GpuVendor vendor = GpuVendor::Nvidia) {
  GpuDevice d;
  d.name = std::move(name);
  d.vendor = vendor;
  d.memory_mb = mb;
  d.apis = std::move(apis);
  return d;
}

// The x64 default matters for the Mac rows, where the architecture decides between a Mac tier and
// the processor, so those rows name it themselves.
HardwareReport report(std::string os, std::uint64_t memory, std::vector<GpuDevice> gpus,
                      std::string arch = "x64") {
  HardwareReport r;
  r.os = std::move(os);
  r.arch = std::move(arch);
  r.memory_mb = memory;
  r.gpus = std::move(gpus);
  return r;
}

const auto C = Accelerator::Cuda;
const auto V = Accelerator::Vulkan;

TEST(Recommendation, Thresholds) {
  struct Case {
    HardwareReport r;
    // Card limits lie half a gigabyte below the round size: 11776 MB is 11.5 GB and reaches the 12
    // GB tier, 7680 MB is 7.5 GB and reaches the 8 GB tier. The processor tier needs 15360 MB of
    // system memory. One megabyte less is unsupported, though the text still rounds it to 15 GB. A
    // card of unknown size is passed over for a Vulkan card with 8192 MB.
    TierId tier;
    std::optional<std::string> engine;  // of the choice
    // Seconds for 30 seconds of music, or nullopt when there is no figure. The Windows processor
    // rate of 399 is 6.65 minutes, which the text gives as about 7.
    std::optional<double> speed;
    std::size_t alternatives;
    const char* reason_part;
  } cases[] = {
      {report("linux", 16384, {gpu("Big", 11776, {C})}), TierId::Nvidia12,
       "tq.vorel.engine.acestep", std::nullopt, 2, "Your Big has enough memory"},
      {report("linux", 16384, {gpu("Mid", 11775, {C})}), TierId::Nvidia8,
       "tq.vorel.engine.kelvoss-ace", 7, 2, "Your Mid has 8 GB"},
      {report("linux", 16384, {gpu("Mid", 7680, {C})}), TierId::Nvidia8,
       "tq.vorel.engine.kelvoss-ace", 7, 2, ""},
      {report("linux", 16384, {gpu("Small", 6144, {C})}), TierId::NvidiaSmall,
       "tq.vorel.engine.kelvoss-ace", 77, 1, "Your Small has less than 8 GB, which ACE-Step needs. Vorel"},
      {report("linux", 8192, {gpu("Small", 7679, {C})}), TierId::Unsupported, std::nullopt,
       std::nullopt, 1, "this computer has 8 GB."},
      {report("linux", 16384, {gpu("NoMem", std::nullopt, {C}), gpu("Vk", 8192, {V}, GpuVendor::Amd)}),
       TierId::Vulkan8, "tq.vorel.engine.kelvoss-ace", 26, 1, "Your Vk works through Vulkan."},
      {report("win32", 15360, {}), TierId::Cpu, "tq.vorel.engine.kelvoss-ace", 399, 0,
       "No graphics card with 8 GB or more was found. Vorel will use your processor. It is much "
       "slower than a graphics card, about 7 minutes"},
      {report("linux", 15360, {}), TierId::Cpu, "tq.vorel.engine.kelvoss-ace", 77, 0,
       "about 1 to 3 minutes"},
      {report("win32", 15359, {}), TierId::Unsupported, std::nullopt, std::nullopt, 0,
       "and this computer has 15 GB."},
      {report("darwin", 16384, {gpu("Apple M", 9216, {Accelerator::Metal}, GpuVendor::Apple)}, "arm64"),
       TierId::MacLarge, "tq.vorel.engine.kelvoss-ace", std::nullopt, 1, "about 9 GB to models"},
      {report("darwin", 16384, {gpu("Apple M", 9215, {Accelerator::Metal}, GpuVendor::Apple)}, "arm64"),
       TierId::MacSmall, std::nullopt, std::nullopt, 1, "about 9 GB to models. That is too little"},
      {report("darwin", 16384, {gpu("Apple M", 9216, {Accelerator::Metal}, GpuVendor::Apple)}, "x64"),
       TierId::Cpu, "tq.vorel.engine.kelvoss-ace", 77, 0, "Intel Macs have no supported graphics engine."},
      {report("darwin", 16384, {gpu("Big", 24000, {C})}, "arm64"), TierId::Cpu,
       "tq.vorel.engine.kelvoss-ace", 77, 0, "Intel Macs"},
  };
  for (const auto& c : cases) {
    auto rec = recommend_engine_setup(c.r);
    const std::string what = c.r.os + " " + c.reason_part;
    EXPECT_EQ(rec.tier, c.tier) << what;
    // A missing choice turns into nullopt here, so rows without an engine also prove that nothing
    // was chosen.
    EXPECT_EQ(rec.choice ? std::optional(rec.choice->engine_id) : std::nullopt, c.engine) << what;
    if (rec.choice) {
      EXPECT_EQ(rec.choice->seconds_per30, c.speed) << what;
    }
    EXPECT_EQ(rec.alternatives.size(), c.alternatives) << what;
    // Only a fragment is compared, which leaves the rest of the wording free to change.
    EXPECT_NE(rec.reason.find(c.reason_part), std::string::npos) << rec.reason;
  }
}

TEST(Recommendation, AlternativesAndFirstOfEqualCards) {
  // Both cards have the same memory, so the first in the report must win; a comparison that lets
  // an equal card replace the current best would name the second.
  auto rec = recommend_engine_setup(report("linux", 8192, {gpu("First", 8192, {C}), gpu("Second", 8192, {C})}));
  EXPECT_NE(rec.reason.find("Your First"), std::string::npos);
  ASSERT_EQ(rec.alternatives.size(), 2u);
  // The order of the list is part of the contract: YuE2 on the card comes before the processor
  // setup.
  EXPECT_EQ(rec.alternatives[0], yue2_choice(RecipeBackend::Cuda, 9, true));
  EXPECT_EQ(rec.alternatives[1], compact_ace_choice(RecipeBackend::Cpu, 77, true));
  auto small = recommend_engine_setup(report("win32", 8192, {gpu("S", 6144, {C})}));
  ASSERT_EQ(small.alternatives.size(), 1u);
  EXPECT_EQ(small.alternatives[0].seconds_per30, 19);
  // The second argument opens the reason as it stands. Sizes are rounded to the nearest gigabyte,
  // so 1535 MB reads as 1 GB and 1536 MB, exactly 1.5, as 2 GB.
  EXPECT_EQ(recommend_processor_setup(report("linux", 1535, {}), "N.").reason,
            "N. Making songs on the processor needs about 16 GB of memory, and this computer has "
            "1 GB. Your library, playback and editing still work.");
  EXPECT_NE(recommend_processor_setup(report("linux", 1536, {}), "N.").reason.find("has 2 GB."),
            std::string::npos);
}

TEST(Recommendation, Json) {
  auto rec = recommend_engine_setup(report("linux", 8192, {}));
  // The reason is pasted in unescaped, so this holds only while its text needs no JSON escapes. An
  // absent choice is written as null and an empty list is kept.
  EXPECT_EQ(json::to_compact_json(rec),
            R"({"tier":"unsupported","headline":"This computer is below the minimum for making songs","reason":")" +
                rec.reason + R"(","choice":null,"alternatives":[]})");
  auto big = recommend_engine_setup(report("linux", 8192, {gpu("B", 12288, {C})}));
  EXPECT_EQ(json::to_compact_json(*big.choice),
            R"({"engineId":"tq.vorel.engine.acestep","model":"ACE-Step 1.5 turbo","quantization":"Q8_0","backend":"cuda","stemsId":"tq.vorel.processor.stems-demucs","secondsPer30":null,"measured":false,"licenceNotice":false})");
  // For the 12 GB card YuE2 is the second alternative, not the first as it is for 8 GB.
  EXPECT_EQ(json::to_compact_json(big.alternatives[1]),
            R"({"engineId":"tq.vorel.engine.kelvoss-yue2","model":"YuE2 3B","quantization":"q8_0","backend":"cuda","stemsId":"tq.vorel.processor.stems-demucs","secondsPer30":9,"measured":true,"licenceNotice":true})");
}

TEST(HostAccelerators, Table) {
  // On Windows a CUDA card brings Vulkan with it even when the report does not list it; on Linux
  // only the listed APIs count. Windows without a card gets nothing.
  EXPECT_EQ(host_accelerators(report("win32", 1, {gpu("A", 1, {C})})),
            (std::vector<Accelerator>{C, V}));
  EXPECT_EQ(host_accelerators(report("linux", 1, {gpu("A", 1, {C})})), (std::vector<Accelerator>{C}));
  EXPECT_TRUE(host_accelerators(report("win32", 1, {})).empty());
  // Accelerators are kept in the order they first appear, without repeats: the first card gives
  // Vulkan, the second adds only CUDA.
  EXPECT_EQ(host_accelerators(report("linux", 1, {gpu("A", 1, {V}), gpu("B", 1, {C, V})})),
            (std::vector<Accelerator>{V, C}));
}

}  // namespace
}  // namespace vorel::hardware
