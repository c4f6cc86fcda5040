/*
 * Checks the JSON form of hardware reports and of the wider host facts, in both directions.
 * Writing is compared as exact text, so key order and the handling of absent values are fixed.
 * Reading goes through hardware_report_from_value, which yields facts and names the problem when
 * it refuses the input; one test feeds written facts straight back to it.
 */
#include "vorel/hardware/records.hpp"

#include <gtest/gtest.h>

#include "vorel/json/json.hpp"

namespace vorel::hardware {
namespace {

// The result is unwrapped without a check, so callers must pass valid JSON.
json::Value parse(const char* text) { return *json::parse(text); }

TEST(HardwareRecords, ReportWritesEveryKeyInOrder) {
  HardwareReport r;
  r.os = "linux";
  r.arch = "x64";
  r.memory_mb = 16384;
  EXPECT_EQ(json::to_compact_string(hardware_report_to_value(r)),
            R"({"os":"linux","arch":"x64","cpu":null,"memoryMb":16384,"rosetta":false,"gpus":[]})");
  GpuDevice g;
  g.name = "A";
  g.vendor = GpuVendor::Nvidia;
  g.apis = {Accelerator::Cuda, Accelerator::Vulkan};
  r.gpus = {g};
  r.cpu = "X";
  EXPECT_EQ(json::to_compact_string(hardware_report_to_value(r)),
            R"({"os":"linux","arch":"x64","cpu":"X","memoryMb":16384,"rosetta":false,"gpus":[)"
            R"({"name":"A","vendor":"nvidia","memoryMb":null,"unifiedMemory":false,"apis":["cuda","vulkan"]}]})");
  // An unknown memory or processor is written as null, but cores is left out until it has a value,
  // and then comes last.
  r.gpus[0].cores = 10;
  r.gpus[0].memory_mb = 8;
  EXPECT_NE(json::to_compact_string(hardware_report_to_value(r)).find(R"("memoryMb":8,"unifiedMemory":false,"apis":["cuda","vulkan"],"cores":10)"),
            std::string::npos);
}

TEST(HardwareRecords, FactsRoundTrip) {
  HostFacts f;
  f.os = "linux";
  f.arch = "arm64";
  f.memory_mb = 1;
  GpuDevice g;
  g.name = "G";
  g.apis = {};
  g.cores = 3;
  f.gpus = {g};
  EXPECT_EQ(json::to_compact_string(host_facts_to_value(f)),
            R"({"os":"linux","arch":"arm64","cpu":null,"memoryMb":1,"rosetta":false,"gpus":[{"name":"G","vendor":"other","memoryMb":null,"unifiedMemory":false,"apis":[],"cores":3}],"freeDiskMb":null,"installed":null})");
  auto back = hardware_report_from_value(host_facts_to_value(f));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, f);
  // Zero free space and an empty pack list are real answers, and must come back as such and not
  // turn into "not known".
  f.free_disk_mb = 0;
  f.installed = std::vector<InstalledPack>{};
  back = hardware_report_from_value(host_facts_to_value(f));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, f);
  EXPECT_TRUE(back->installed.has_value());
}

TEST(HardwareRecords, ReadingFacts) {
  // Left without braces so that a case can append more keys; the loop adds the braces.
  const std::string base = R"("os":"linux","arch":"x64","memoryMb":16384,"gpus":[])";
  struct Case {
    // Rosetta may be left out but not be null, and an unknown key such as hostname is ignored
    // whatever its type. Whole numbers must be written as such: 16384.0 is refused although its
    // value is whole. Vendor names are case-sensitive. A pack may also be an array of its values
    // in field order, and a card needs apis but may leave out its memory.
    std::string body;
    bool ok;
    const char* error_part;
  } cases[] = {
      {base, true, ""},
      {base + R"(,"rosetta":true)", true, ""},
      {base + R"(,"rosetta":null)", false, "expected a boolean"},
      {base + R"(,"freeDiskMb":1024.5)", false, "invalid type"},
      {base + R"(,"freeDiskMb":-1)", false, "invalid value"},
      {base + R"(,"installed":{})", false, "a sequence"},
      {base + R"(,"installed":[{"pluginId":"a"}])", false, "missing field `activeVersion`"},
      {base + R"(,"installed":[["tq.vorel.training.acestep","1.0.0"]])", true, ""},
      {base + R"(,"hostname":5,"cpu":null)", true, ""},
      {R"("os":"linux","arch":"x64","memoryMb":16384.0,"gpus":[])", false, "invalid type"},
      {R"("os":"linux","arch":"x64","gpus":[])", false, "missing field `memoryMb`"},
      {R"("os":"linux","arch":"x64","memoryMb":1,"gpus":[{"name":"a","vendor":"NVIDIA","unifiedMemory":false,"apis":[]}])",
       false, "unknown variant"},
      {R"("os":"linux","arch":"x64","memoryMb":1,"gpus":[{"name":"a","vendor":"amd","unifiedMemory":false}])",
       false, "missing field `apis`"},
      {R"("os":"linux","arch":"x64","memoryMb":1,"gpus":[{"name":"a","vendor":"amd","unifiedMemory":false,"apis":["vulkan"],"extra":1,"cores":null}])",
       true, ""},
  };
  for (const auto& c : cases) {
    auto r = hardware_report_from_value(parse(("{" + c.body + "}").c_str()));
    EXPECT_EQ(r.has_value(), c.ok) << c.body;
    if (!r) {
      EXPECT_NE(r.error().text().find(c.error_part), std::string::npos) << r.error().text();
    }
  }
  auto plain = hardware_report_from_value(parse(("{" + base + "}").c_str()));
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->rosetta);
  EXPECT_FALSE(plain->cpu);
  // Absent facts stay absent instead of becoming zero or an empty list.
  EXPECT_FALSE(plain->free_disk_mb);
  EXPECT_FALSE(plain->installed);
  EXPECT_FALSE(hardware_report_from_value(json::Value("text")));
  // Read directly as facts, without the reader's default, rosetta is required.
  EXPECT_FALSE(json::from_value<HostFacts>(parse(("{" + base + "}").c_str())));
}

}  // namespace
}  // namespace vorel::hardware
