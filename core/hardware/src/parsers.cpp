/*
 * Turns the text printed by nvidia-smi, vulkaninfo and system_profiler into GPU records, finds the
 * first two tools on disk, and writes the one-line summary of a finished report. The parsers are
 * pure functions over text, and a line or entry they cannot read costs that entry or field, not
 * the whole result. NVIDIA records are meant to be built first, because the Vulkan step then adds
 * its API to records with the same name and appends the others. Sizes are held in MB and capped
 * before a double becomes an integer.
 */
#include "vorel/hardware/parsers.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "vorel/hardware/host_env.hpp"
#include "vorel/hardware/js.hpp"
#include "vorel/json/ecma.hpp"
#include "vorel/json/json.hpp"
#include "vorel/json/utf8.hpp"
#include "vorel/json/value.hpp"

namespace vorel::hardware {

namespace {

std::string_view trim(std::string_view s) { return json::trim_unicode_white_space(s); }

// Length of the Unicode white space at `i` (0 when there is none).
std::size_t space_at(std::string_view s, std::size_t i) {
  if (i >= s.size()) return 0;
  json::Utf8Char c = json::decode_utf8(s, i);
  return c.valid && json::is_unicode_white_space(c.cp) ? c.size : 0;
}

// Stops at the end of the text too, since space_at gives 0 there.
std::size_t skip_spaces(std::string_view s, std::size_t i) {
  while (std::size_t n = space_at(s, i)) i += n;
  return i;
}

// "<key>\s*=\s*" found anywhere in the line: the position after it.
std::optional<std::size_t> after_key(std::string_view line, std::string_view key) {
  // An occurrence of the key without "=" after it does not end the search; later ones on the same
  // line are tried.
  for (std::size_t at = line.find(key); at != std::string_view::npos;
       at = line.find(key, at + 1)) {
    std::size_t i = skip_spaces(line, at + key.size());
    if (i < line.size() && line[i] == '=') return skip_spaces(line, i + 1);
  }
  return std::nullopt;
}

// deviceType\s*=\s*(\S+)
std::optional<std::string> device_type_of(std::string_view line) {
  for (std::size_t at = line.find("deviceType"); at != std::string_view::npos;
       at = line.find("deviceType", at + 1)) {
    std::size_t i = skip_spaces(line, at + 10);
    if (i >= line.size() || line[i] != '=') continue;
    // \s* backtracks so that \S+ gets at least one character.
    std::size_t j = skip_spaces(line, i + 1);
    std::size_t end = j;
    while (end < line.size() && space_at(line, end) == 0) {
      // The step is at least one byte, so a malformed sequence with a decoded size of 0 cannot
      // stall the loop. Such bytes stay in the result.
      end += std::max<std::size_t>(json::decode_utf8(line, end).size, 1);
    }
    if (end > j) return std::string(line.substr(j, end - j));
  }
  return std::nullopt;
}

// Written as !(v > 0) so that NaN also gives 0. At 2^64 and above the cast would be undefined, so
// the largest value is returned instead.
std::uint64_t saturating_u64(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

void add_api(GpuDevice& d, Accelerator a) {
  if (std::find(d.apis.begin(), d.apis.end(), a) == d.apis.end()) d.apis.push_back(a);
}

}  // namespace

// The views point into `text`, which must outlive them. "a\r\nb\n" gives "a", "b" and a last empty
// line, and empty text gives one empty line, so callers have to cope with blanks.
std::vector<std::string_view> split_tool_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = text.find('\n', start);
    std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

// Trailing separators are dropped from the base first, so "C:\Windows\" and "C:\Windows" both lead
// to "C:\Windows\System32" with a single backslash.
std::string join_windows_path(std::string_view base, const std::vector<std::string>& components) {
  while (!base.empty() && (base.back() == '\\' || base.back() == '/')) base.remove_suffix(1);
  std::string out(base);
  for (const auto& c : components) {
    out += '\\';
    out += c;
  }
  return out;
}

// Candidates are tried in order and the first existing path wins. Platforms other than win32 and
// linux have no candidates and give nullopt.
std::optional<std::string> find_vulkaninfo(const HostEnv& env) {
  const std::string platform = env.platform();
  std::vector<std::string> candidates;
  if (platform == "win32") {
    candidates.push_back(join_windows_path(env.env_var("SystemRoot").value_or("C:\\Windows"),
                                           {"System32", "vulkaninfo.exe"}));
  } else if (platform == "linux") {
    candidates = {"/usr/bin/vulkaninfo", "/usr/local/bin/vulkaninfo"};
  }
  for (const auto& c : candidates)
    if (env.path_exists(c)) return c;
  return std::nullopt;
}

std::optional<std::string> find_nvidia_smi(const HostEnv& env) {
  const std::string platform = env.platform();
  if (platform == "win32") {
    const std::string candidates[] = {
        join_windows_path(env.env_var("SystemRoot").value_or("C:\\Windows"),
                          {"System32", "nvidia-smi.exe"}),
        join_windows_path(env.env_var("ProgramFiles").value_or("C:\\Program Files"),
                          {"NVIDIA Corporation", "NVSMI", "nvidia-smi.exe"})};
    for (const auto& c : candidates)
      if (env.path_exists(c)) return c;
    return std::nullopt;
  }
  if (platform == "darwin") return std::nullopt;
  // The bare name is returned without a check that it exists, so a result here does not prove that
  // the tool is installed; running it may still fail.
  return std::string("nvidia-smi");
}

// Expects "name, memory" lines, such as "GeForce X, 24576". A line without a name is dropped, but
// a device whose memory is absent or unreadable is kept with memory_mb unset, so the GPU still
// shows up.
std::vector<GpuDevice> parse_nvidia_smi_gpus(std::string_view output) {
  std::vector<GpuDevice> out;
  for (std::string_view line : split_tool_lines(output)) {
    std::size_t comma = line.find(',');
    std::string_view name = trim(line.substr(0, comma));
    if (name.empty()) continue;
    std::string_view memory;
    if (comma != std::string_view::npos) {
      std::string_view rest = line.substr(comma + 1);
      memory = trim(rest.substr(0, rest.find(',')));
    }
    GpuDevice d;
    d.name = std::string(name);
    d.vendor = GpuVendor::Nvidia;
    if (auto v = parse_int_prefix(memory); v && std::isfinite(*v) && *v >= 0)
      d.memory_mb = saturating_u64(std::trunc(*v));
    d.unified_memory = false;
    d.apis = {Accelerator::Cuda};
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<VulkanInfoDevice> parse_vulkaninfo_devices(std::string_view output) {
  std::vector<VulkanInfoDevice> out;
  std::string current_type;
  for (std::string_view line : split_tool_lines(output)) {
    // The type is remembered until the next deviceName line, which uses it up. This relies on
    // deviceType coming before deviceName within each device; clearing it afterwards keeps one
    // device's type from passing to the next.
    if (auto t = device_type_of(line)) current_type = *t;
    if (auto at = after_key(line, "deviceName")) {
      // (.+)$: at least one character after the spaces that \s* may give back.
      std::size_t start = *at;
      if (start >= line.size()) {
        // Nothing after "=" but spaces: .+ takes the last of them.
        std::size_t eq = line.find('=', line.find("deviceName"));
        // With nothing at all after "=" no device is recorded and the pending type is kept. With
        // only spaces after it, a device with an empty name is recorded.
        if (eq + 1 >= line.size()) continue;
      }
      out.push_back({std::string(trim(line.substr(std::min(start, line.size())))), current_type});
      current_type.clear();
    }
  }
  return out;
}

// Devices are matched by exact name. The search covers entries appended during this same loop, so
// two unmatched Vulkan devices with one name end as a single record. Missing or empty output
// returns the list unchanged.
std::vector<GpuDevice> merge_vulkaninfo_gpus(std::vector<GpuDevice> gpus,
                                             const std::optional<std::string>& output) {
  if (!output || output->empty()) return gpus;
  for (const auto& dev : parse_vulkaninfo_devices(*output)) {
    // Checked before the name lookup, so a Vulkan device that runs on the CPU neither becomes a
    // GPU nor adds an API to one.
    if (dev.device_type == "PHYSICAL_DEVICE_TYPE_CPU") continue;
    auto it = std::find_if(gpus.begin(), gpus.end(),
                           [&](const GpuDevice& g) { return g.name == dev.name; });
    if (it != gpus.end()) {
      add_api(*it, Accelerator::Vulkan);
      continue;
    }
    GpuDevice d;
    d.name = dev.name;
    d.vendor = gpu_vendor_from_name(dev.name);
    // The type text is the only hint for shared memory here; a device listed without a type counts
    // as not unified. No memory size is set, as the parsed lines hold none.
    d.unified_memory = contains(dev.device_type, "INTEGRATED");
    d.apis = {Accelerator::Vulkan};
    gpus.push_back(std::move(d));
  }
  return gpus;
}

// The order of the tests decides for names that match more than one. Apple must be at the start of
// the name, while the other words may stand anywhere in it.
GpuVendor gpu_vendor_from_name(std::string_view name) {
  const std::string lower = json::js_to_lower_case(name);
  if (contains(lower, "nvidia") || contains(lower, "geforce") || contains(lower, "rtx"))
    return GpuVendor::Nvidia;
  if (lower.rfind("apple", 0) == 0) return GpuVendor::Apple;
  if (contains(lower, "amd") || contains(lower, "radeon")) return GpuVendor::Amd;
  if (contains(lower, "intel")) return GpuVendor::Intel;
  return GpuVendor::Other;
}

namespace {

// (?i)([\d.]+)\s*(GB|MB): the first match's number text and unit.
std::optional<std::pair<std::string, bool>> find_memory_amount(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!(s[i] == '.' || (s[i] >= '0' && s[i] <= '9'))) continue;
    std::size_t end = i;
    while (end < s.size() && (s[end] == '.' || (s[end] >= '0' && s[end] <= '9'))) ++end;
    // A shorter run starting at i cannot match where the full one fails:
    // the unit must follow a digit or point directly or after spaces.
    std::size_t j = skip_spaces(s, end);
    if (j + 2 <= s.size()) {
      // Setting bit 0x20 folds ASCII capitals to small letters, so "GB", "Gb" and "gb" all match.
      char a = static_cast<char>(s[j] | 0x20), b = static_cast<char>(s[j + 1] | 0x20);
      if ((a == 'g' || a == 'm') && b == 'b')
        return std::make_pair(std::string(s.substr(i, end - i)), a == 'g');
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<GpuDevice> parse_system_profiler_displays(std::string_view output,
                                                      std::uint64_t host_memory_mb) {
  std::vector<GpuDevice> out;
  auto doc = json::parse(output);
  if (!doc || !doc->is_object()) return out;
  const json::Value* list = doc->find("SPDisplaysDataType");
  if (list == nullptr || !list->is_array()) return out;
  // Apple GPUs have no memory size of their own here, so they get a share of host memory: two
  // thirds up to 36864 MB, three quarters above. 16384 MB gives 10922 and 65536 MB gives 49152.
  const double factor = host_memory_mb > 36864 ? 0.75 : 0.6666666666666666;
  const std::uint64_t share =
      saturating_u64(std::floor(static_cast<double>(host_memory_mb) * factor));
  for (const json::Value& el : list->as_array()) {
    if (!el.is_object()) continue;
    const json::Value* model = el.find("sppci_model");
    if (model == nullptr || !model->is_string() || model->as_string().empty()) continue;
    GpuDevice d;
    d.name = model->as_string();
    d.vendor = gpu_vendor_from_name(d.name);
    const json::Value* vram = el.find("spdisplays_vram");
    // The shared figure is used only when the first key is absent or null. A first value that is
    // present but not a string leaves the memory unknown.
    if (vram == nullptr || vram->is_null()) vram = el.find("spdisplays_vram_shared");
    std::optional<std::uint64_t> memory;
    if (vram != nullptr && vram->is_string()) {
      if (auto m = find_memory_amount(vram->as_string())) {
        if (auto n = parse_decimal_prefix(m->first)) {
          double mb = m->second ? *n * 1024 : *n;
          // Rounds half up to whole MB, so "1.5 GB" becomes 1536.
          memory = saturating_u64(std::floor(mb + 0.5));
        }
      }
    }
    if (const json::Value* cores = el.find("sppci_cores"); cores && cores->is_string()) {
      // Zero, negative or unreadable counts leave the field unset. The cap comes before the cast
      // because a larger double would not fit 32 bits.
      if (auto c = parse_int_prefix(cores->as_string()); c && std::isfinite(*c) && *c > 0)
        d.cores = static_cast<std::uint32_t>(std::min(*c, 4294967295.0));
    }
    d.apis = {Accelerator::Metal};
    if (d.vendor == GpuVendor::Apple) {
      d.memory_mb = share;
      d.unified_memory = true;
    } else {
      d.memory_mb = memory;
      d.unified_memory = false;
    }
    out.push_back(std::move(d));
  }
  return out;
}

// Unlike the prefix readers, this one rejects the text if anything but a number is in it: "12abc"
// and "1e" give nullopt, "1e3" gives 1000. Zero, negative and overflowing values are refused too.
std::optional<double> parse_positive_number(std::string_view text) {
  std::string_view t = trim(text);
  if (std::none_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // Optional sign, digits with an optional point, optional exponent; nothing else.
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < t.size() && (t[j] == '+' || t[j] == '-')) ++j;
    std::size_t k = j;
    while (k < t.size() && t[k] >= '0' && t[k] <= '9') ++k;
    if (k == j) return std::nullopt;
    i = k;
  }
  if (i != t.size()) return std::nullopt;
  // strtod would also take forms such as "inf" or hex, so the syntax is checked by hand first. The
  // copy supplies the ending null that a view need not have.
  double v = std::strtod(std::string(t).c_str(), nullptr);
  if (!std::isfinite(v) || !(v > 0)) return std::nullopt;
  return v;
}

std::string hardware_report_notes(const HardwareReport& report) {
  std::vector<std::string> notes;
  for (const auto& g : report.gpus) {
    // Integrated GPUs on other systems also have unified_memory set, but take the bracketed form
    // below. On darwin, 16384 MB of host memory and a 10922 MB share read as "16 GB unified
    // memory, ~10.7 GB for models".
    if (g.unified_memory && report.os == "darwin") {
      std::string cores =
          g.cores && *g.cores != 0 ? " (" + std::to_string(*g.cores) + "-core GPU)" : "";
      notes.push_back(g.name + cores + ", " + vram_gb_text(report.memory_mb) +
                      " unified memory, ~" + vram_gb_text(g.memory_mb.value_or(0)) + " for models");
    } else {
      std::string n = g.name;
      if (g.memory_mb) n += ", " + vram_gb_text(*g.memory_mb);
      n += " [";
      for (std::size_t i = 0; i < g.apis.size(); ++i) {
        if (i) n += "+";
        n += accelerator_name(g.apis[i]);
      }
      n += "]";
      notes.push_back(std::move(n));
    }
  }
  if (report.rosetta) notes.push_back("running the Intel build under Rosetta 2");
  std::string out;
  for (std::size_t i = 0; i < notes.size(); ++i) {
    if (i) out += "; ";
    out += notes[i];
  }
  return out;
}

}  // namespace vorel::hardware
