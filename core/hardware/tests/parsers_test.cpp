/*
 * Feeds text in the form printed by nvidia-smi, vulkaninfo and macOS's system profiler to the
 * parsers and compares the resulting devices. It also covers merging the Vulkan list into cards
 * already found, locating the tools on each platform through a FakeEnv, and the one-line summary
 * of a report. Much of the input is malformed on purpose, because the parsers must drop or blank a
 * bad field without losing the rest.
 */
#include "vorel/hardware/parsers.hpp"

#include <gtest/gtest.h>

#include "hw_test_util.hpp"

namespace vorel::hardware {
namespace {

using test::FakeEnv;

// Builds a whole device so that tests can compare by equality; a field not set here, such as
// `cores`, keeps its default and must match too.
GpuDevice card(std::string name, GpuVendor v, std::optional<std::uint64_t> mb, bool unified,
               std::vector<Accelerator> apis) {
  GpuDevice d;
  d.name = std::move(name);
  d.vendor = v;
  d.memory_mb = mb;
  d.unified_memory = unified;
  d.apis = std::move(apis);
  return d;
}

TEST(NvidiaSmiParser, DocumentedCsv) {
  auto gpus = parse_nvidia_smi_gpus(
      "NVIDIA GeForce RTX 3060, 12288\n\nNVIDIA GeForce RTX 3060, 12288\nTesla T4, [N/A]\n");
  // The blank line is skipped, but the two identical lines stay two cards, since a computer can
  // hold a pair of the same model. "[N/A]" keeps the card and leaves its memory unknown.
  ASSERT_EQ(gpus.size(), 3u);
  const auto rtx = card("NVIDIA GeForce RTX 3060", GpuVendor::Nvidia, 12288, false,
                        {Accelerator::Cuda});
  EXPECT_EQ(gpus[0], rtx);
  EXPECT_EQ(gpus[1], rtx);
  EXPECT_EQ(gpus[2], card("Tesla T4", GpuVendor::Nvidia, std::nullopt, false, {Accelerator::Cuda}));
}

TEST(NvidiaSmiParser, LinesAndFields) {
  auto gpus = parse_nvidia_smi_gpus(" , 100\r\nA100 , 40960 , extra\r\nNoMemory\n-5 , -1\n");
  // Four lines give three cards. The one with an empty name is dropped, a third field is ignored,
  // spaces and carriage returns are trimmed, and a line without a comma is a name with unknown
  // memory.
  ASSERT_EQ(gpus.size(), 3u);
  EXPECT_EQ(gpus[0].name, "A100");
  EXPECT_EQ(gpus[0].memory_mb, 40960u);
  EXPECT_EQ(gpus[1].name, "NoMemory");
  EXPECT_FALSE(gpus[1].memory_mb);
  EXPECT_FALSE(gpus[2].memory_mb);  // a negative amount is not a memory size
}

TEST(VulkanInfoParser, RealLavapipeSummary) {
  const std::string text =
      test::read_file(VOREL_SOURCE_DIR "/core/hardware/tests/fixtures/vulkaninfo_lavapipe.txt");
  auto devices = parse_vulkaninfo_devices(text);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].device_type, "PHYSICAL_DEVICE_TYPE_CPU");
  // rfind with position 0 tests for a prefix, so the version details after the bracket do not
  // matter.
  EXPECT_EQ(devices[0].name.rfind("llvmpipe (", 0), 0u);
  // The processor's software renderer is no graphics card.
  EXPECT_TRUE(merge_vulkaninfo_gpus({}, text).empty());
}

// Writes a device list in vulkaninfo's layout from pairs of type and name. An empty type leaves
// the whole type line out, which the "no type line" case relies on.
std::string summary(std::initializer_list<std::pair<const char*, const char*>> devices) {
  std::string s = "Devices:\n========\n";
  int i = 0;
  for (auto& [type, name] : devices) {
    s += "GPU" + std::to_string(i++) + ":\n";
    if (*type) s += std::string("\tdeviceType         = ") + type + "\n";
    s += std::string("\tdeviceName         = ") + name + "\n";
  }
  return s;
}

// Cards are matched by exact name. A match gains Vulkan and keeps its memory size, and an unknown
// name is appended with no size. Unlike the nvidia-smi list, a repeated name here gives one card.
// An integrated type marks the memory as unified, and a CPU type is dropped.
TEST(VulkanInfoMerge, Table) {
  const auto rtx_cuda =
      card("NVIDIA GeForce RTX 3060", GpuVendor::Nvidia, 12288, false, {Accelerator::Cuda});
  struct Case {
    const char* what;
    std::vector<GpuDevice> in;
    std::optional<std::string> output;
    std::vector<GpuDevice> want;
  } cases[] = {
      {"discrete card seen by both tools",
       {rtx_cuda},
       summary({{"PHYSICAL_DEVICE_TYPE_DISCRETE_GPU", "NVIDIA GeForce RTX 3060"}}),
       {card("NVIDIA GeForce RTX 3060", GpuVendor::Nvidia, 12288, false,
             {Accelerator::Cuda, Accelerator::Vulkan})}},
      {"integrated AMD",
       {},
       summary({{"PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU", "AMD Radeon Graphics (RADV RENOIR)"}}),
       {card("AMD Radeon Graphics (RADV RENOIR)", GpuVendor::Amd, std::nullopt, true,
             {Accelerator::Vulkan})}},
      {"one device listed twice",
       {},
       summary({{"PHYSICAL_DEVICE_TYPE_DISCRETE_GPU", "Intel Arc A770"},
                {"PHYSICAL_DEVICE_TYPE_DISCRETE_GPU", "Intel Arc A770"}}),
       {card("Intel Arc A770", GpuVendor::Intel, std::nullopt, false, {Accelerator::Vulkan})}},
      {"a CPU device",
       {rtx_cuda},
       summary({{"PHYSICAL_DEVICE_TYPE_CPU", "llvmpipe (LLVM 15.0.6, 256 bits)"}}),
       {rtx_cuda}},
      {"name differing in case is another card",
       {rtx_cuda},
       summary({{"PHYSICAL_DEVICE_TYPE_DISCRETE_GPU", "nvidia geforce rtx 3060"}}),
       {rtx_cuda, card("nvidia geforce rtx 3060", GpuVendor::Nvidia, std::nullopt, false,
                       {Accelerator::Vulkan})}},
      {"no type line", {}, summary({{"", "Mystery GPU"}}),
       {card("Mystery GPU", GpuVendor::Other, std::nullopt, false, {Accelerator::Vulkan})}},
      {"absent output", {rtx_cuda}, std::nullopt, {rtx_cuda}},
      {"empty output", {rtx_cuda}, std::string(), {rtx_cuda}},
  };
  for (auto& c : cases) EXPECT_EQ(merge_vulkaninfo_gpus(c.in, c.output), c.want) << c.what;
}

TEST(VulkanInfoParser, TypeBelongsToTheNextNameOnly) {
  auto d = parse_vulkaninfo_devices(
      "deviceType = PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU\ndeviceName = A\ndeviceName = B  \n");
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0], (VulkanInfoDevice{"A", "PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU"}));
  // The type is used up by the first name after it, so B gets an empty type instead of inheriting
  // A's.
  EXPECT_EQ(d[1], (VulkanInfoDevice{"B", ""}));
}

TEST(SystemProfilerParser, Displays) {
  const std::string doc = R"({"SPDisplaysDataType":[
    {"sppci_model":"Apple M2","spdisplays_vram":"8 GB","sppci_cores":"10"},
    {"sppci_model":""},
    {"spdisplays_vram":"1 GB"},
    {"sppci_model":"AMD Radeon Pro 5500M","spdisplays_vram":null,"spdisplays_vram_shared":"1.5 GB","sppci_cores":"0"},
    {"sppci_model":"Intel UHD","spdisplays_vram":"1536 MB","sppci_cores":"-4"},
    {"sppci_model":"Other X","spdisplays_vram":"8 gb","sppci_cores":12},
    {"sppci_model":"Other Y","spdisplays_vram":4096}
  ]})";
  auto gpus = parse_system_profiler_displays(doc, 16384);
  // Seven entries give five devices: the one with an empty model and the one with no model are
  // left out.
  ASSERT_EQ(gpus.size(), 5u);
  EXPECT_EQ(gpus[0].vendor, GpuVendor::Apple);
  EXPECT_EQ(gpus[0].memory_mb, 10922u);  // the unified share, not the string
  EXPECT_TRUE(gpus[0].unified_memory);
  EXPECT_EQ(gpus[0].cores, 10u);
  EXPECT_EQ(gpus[0].apis, std::vector<Accelerator>{Accelerator::Metal});
  // A null `spdisplays_vram` falls back to the shared amount: 1.5 GB times 1024 is 1536. The core
  // count "0" is treated as unknown, as is "-4" in the next entry.
  EXPECT_EQ(gpus[1].memory_mb, 1536u);
  EXPECT_FALSE(gpus[1].cores);
  EXPECT_EQ(gpus[2].memory_mb, 1536u);
  EXPECT_FALSE(gpus[2].cores);
  // The unit is read in either case. The core count is the number 12 rather than a string, and is
  // ignored, just like the numeric memory size of the last entry.
  EXPECT_EQ(gpus[3].memory_mb, 8192u);
  EXPECT_FALSE(gpus[3].cores);
  EXPECT_FALSE(gpus[4].memory_mb);
  EXPECT_TRUE(parse_system_profiler_displays("not json", 16384).empty());
  EXPECT_TRUE(parse_system_profiler_displays(R"({"SPDisplaysDataType":{}})", 16384).empty());
  const std::string apple = R"({"SPDisplaysDataType":[{"sppci_model":"Apple M3"}]})";
  // Up to 36864 MiB the share for models is two thirds, and above that three quarters, rounded
  // down: 36864 gives 24576, while 36865 gives 27648.75 and so 27648.
  EXPECT_EQ(parse_system_profiler_displays(apple, 36864)[0].memory_mb, 24576u);
  EXPECT_EQ(parse_system_profiler_displays(apple, 36865)[0].memory_mb, 27648u);
  EXPECT_EQ(parse_system_profiler_displays(apple, 65536)[0].memory_mb, 49152u);
}

// The whole trimmed text must be a number above zero, so "16 GB" gives nothing, where the prefix
// parsers would read 16.
TEST(PositiveNumber, Table) {
  struct Case {
    const char* text;
    std::optional<double> want;
  } cases[] = {{"17179869184", 17179869184.0}, {" 42 \n", 42}, {"1e3", 1000}, {"abc", {}},
               {"16 GB", {}}, {"0", {}}, {"-5", {}}, {"", {}}, {"1.5", 1.5}};
  for (const auto& c : cases) EXPECT_EQ(parse_positive_number(c.text), c.want) << c.text;
}

// "Apple" inside a name is not enough, as "My Apple GPU" shows, while "GeForce" or "Quadro" stands
// for NVIDIA without the vendor's own name.
TEST(GpuVendorFromName, Table) {
  struct Case {
    const char* name;
    GpuVendor want;
  } cases[] = {{"NVIDIA Tesla", GpuVendor::Nvidia},   {"GeForce GTX", GpuVendor::Nvidia},
               {"Quadro RTX 4000", GpuVendor::Nvidia}, {"Apple M1", GpuVendor::Apple},
               {"Radeon RX", GpuVendor::Amd},          {"AMD Instinct", GpuVendor::Amd},
               {"Intel Arc", GpuVendor::Intel},        {"Matrox", GpuVendor::Other},
               {"My Apple GPU", GpuVendor::Other}};
  for (const auto& c : cases) EXPECT_EQ(gpu_vendor_from_name(c.name), c.want) << c.name;
}

TEST(Locators, ByPlatform) {
  FakeEnv env;
  env.os = "linux";
  EXPECT_EQ(find_nvidia_smi(env), "nvidia-smi");  // bare name, not checked
  EXPECT_FALSE(find_vulkaninfo(env));
  env.paths = {"/usr/local/bin/vulkaninfo"};
  EXPECT_EQ(find_vulkaninfo(env), "/usr/local/bin/vulkaninfo");
  env.paths.insert("/usr/bin/vulkaninfo");
  // With both files present /usr/bin wins, so the result follows the search order and not the
  // order in which they were added.
  EXPECT_EQ(find_vulkaninfo(env), "/usr/bin/vulkaninfo");

  env.os = "darwin";
  EXPECT_FALSE(find_nvidia_smi(env));
  EXPECT_FALSE(find_vulkaninfo(env));

  env.os = "win32";
  // SystemRoot is not set yet, so the lookup uses C:\Windows. nvidia-smi is missing from System32
  // here and is found in its Program Files folder instead.
  env.paths = {"C:\\Windows\\System32\\vulkaninfo.exe",
               "C:\\Program Files\\NVIDIA Corporation\\NVSMI\\nvidia-smi.exe"};
  EXPECT_EQ(find_vulkaninfo(env), "C:\\Windows\\System32\\vulkaninfo.exe");
  EXPECT_EQ(find_nvidia_smi(env), "C:\\Program Files\\NVIDIA Corporation\\NVSMI\\nvidia-smi.exe");
  env.vars["SystemRoot"] = "D:\\Win\\";
  env.paths = {"D:\\Win\\System32\\nvidia-smi.exe"};
  // The trailing backslash of SystemRoot does not become a double one in the joined path.
  EXPECT_EQ(find_nvidia_smi(env), "D:\\Win\\System32\\nvidia-smi.exe");
  // Separators at the end of the base are stripped, whichever way they lean, and each part is
  // added after a backslash. An empty base therefore still gives a leading one.
  EXPECT_EQ(join_windows_path("\\/", {"a"}), "\\a");
  EXPECT_EQ(join_windows_path("", {"a", "b"}), "\\a\\b");
}

TEST(ReportNotes, Forms) {
  HardwareReport r;
  r.os = "linux";
  r.memory_mb = 16384;
  EXPECT_EQ(hardware_report_notes(r), "");
  r.rosetta = true;
  EXPECT_EQ(hardware_report_notes(r), "running the Intel build under Rosetta 2");
  r.rosetta = false;
  r.gpus.push_back(card("GeForce A", GpuVendor::Nvidia, 12282, false,
                        {Accelerator::Cuda, Accelerator::Vulkan}));
  r.gpus.push_back(card("Radeon iGPU", GpuVendor::Amd, std::nullopt, true, {Accelerator::Vulkan}));
  // Devices are joined by semicolons, and one without a known size goes straight from name to
  // APIs.
  EXPECT_EQ(hardware_report_notes(r), "GeForce A, 12 GB [cuda+vulkan]; Radeon iGPU [vulkan]");
  HardwareReport mac;
  mac.os = "darwin";
  mac.memory_mb = 16384;
  auto apple = card("Apple B", GpuVendor::Apple, 10922, true, {Accelerator::Metal});
  apple.cores = 10;
  mac.gpus = {apple};
  // Here the 16 GB is the computer's whole memory, and the 10.7 GB is the device's own 10922 MiB.
  EXPECT_EQ(hardware_report_notes(mac),
            "Apple B (10-core GPU), 16 GB unified memory, ~10.7 GB for models");
}

}  // namespace
}  // namespace vorel::hardware
