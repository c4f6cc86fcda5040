// Parse and ECMAScript-layout write of a track library document.
//
//   vorel_json_bench generate FILE [TRACKS]   writes a library of TRACKS (10000)
//   vorel_json_bench time FILE [RUNS] [trim]  times parse and indented write
//
// By default freed memory stays with the process between runs, as it does in
// a long-running Core and in node's heap; with "trim" glibc's defaults hand
// it back to the system after each run, so every run pays the page faults of
// a fresh heap again.
//
// Prints one line per half: "parse <best ms> <median ms>" and
// "write <best ms> <median ms>" (run.sh sets them beside node's).

#include <malloc.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "vorel/json/json.hpp"
#include "vorel/json/ordered_json.hpp"

namespace json = vorel::json;

namespace {

// The mix covers UTF-8 sequences of one to four bytes, so the string code is timed on more than
// ASCII. Words are picked by index: adding, removing or moving one changes the generated document
// even with the same seed.
const char* const kWords[] = {
    "warm",  "analog",     "synth",   "pads",      "drifting",   "over",    "a",
    "slow",  "boom-bap",   "groove",  "with",      "vinyl",      "crackle", "and",
    "airy",  "vocals",     "ciel",    "étoilé",    "mélancolie", "sous",    "la",
    "pluie", "夜",         "の",      "街",        "雨",         "音",      "ночной",
    "город", "музыка",     "Straße",  "Träume",    "café",       "🎵",       "🎹",
    "🌙",     "lo-fi",      "120bpm",  "D minor",   "brushed",    "drums",   "upright",
    "bass",  "shimmering", "guitars", "cinematic", "strings",    "ñandú",   "corazón"};

// Draws exactly n numbers from the generator, one a word; words may repeat, and n = 0 gives an
// empty string.
std::string words(std::mt19937_64& rng, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    if (i > 0) s += ' ';
    s += kWords[rng() % std::size(kWords)];
  }
  return s;
}

// The hyphens go in before digits 8, 12, 16 and 20, which gives groups of 8-4-4-4-12 and 36
// characters in all. It is shaped like a UUID, but no version bits are set.
std::string hex_id(std::mt19937_64& rng) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) s += '-';
    s += kHex[rng() % 16];
  }
  return s;
}

// Builds one library record from the shared generator. Each draw moves the generator on, so
// adding, removing or reordering one changes the rest of this track and the tracks after it.
json::Value track(std::mt19937_64& rng, int index) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  // Between 30 and 240 seconds, rarely whole, so most durations are written with many digits.
  double duration = 30 + unit(rng) * 210;
  // Milliseconds since 1970, spread over 4e10 ms, about 463 days. The value is whole and far below
  // 2^53, so a double holds it exactly.
  double created = 1.69e12 + static_cast<double>(rng() % 40000000000ULL);
  std::uint64_t frames = static_cast<std::uint64_t>(duration * 48000);
  std::string id = hex_id(rng);

  // The sizes agree with each other: a 30 s track has 1,440,000 frames, 5,760,000 data bytes at 4
  // bytes a frame, and 5,760,044 bytes with the 44-byte header. The byte rate is 48000 * 4 =
  // 192000.
  json::Object audio{{"containerBytes", frames * 4 + 44},
                     {"formatTag", 1},
                     {"codecTag", 1},
                     {"codec", "pcm"},
                     {"sampleRateHz", 48000},
                     {"channels", 2},
                     {"bitsPerSample", 16},
                     {"blockAlignBytes", 4},
                     {"byteRateBytesPerSec", 192000},
                     {"dataOffset", 44},
                     {"dataBytes", frames * 4},
                     {"frames", frames},
                     {"durationSec", json::Value::from_f64(duration)}};
  // Braced lists are evaluated from left to right, so the draws inside these nested objects come
  // in a fixed order. The nesting gives the parser and the indented writer objects and arrays
  // several levels deep.
  json::Object config{
      {"engine", "ace-step"},
      {"steps", 8 + static_cast<int>(rng() % 60)},
      {"cfg", json::Value::from_f64(1 + unit(rng) * 9)},
      {"scheduler", (rng() % 2) != 0 ? "euler" : "heun"},
      {"seed", rng() % 4294967296ULL},
      {"guidance", json::Object{{"interval", json::Value::from_f64(unit(rng))},
                                {"decay", json::Value::from_f64(unit(rng) * 0.1)},
                                {"omega", json::Value::from_f64(10.0)}}},
      {"audio", json::Object{{"sampleRate", 48000},
                             {"format", "wav"},
                             {"normalize", true},
                             {"targetLufs", json::Value::from_f64(-14.0)}}},
      {"lora", json::Array{json::Object{{"id", hex_id(rng)},
                                        {"weight", json::Value::from_f64(unit(rng))}}}}};
  json::Array tags;
  // The tag count, 1 to 5, is drawn once in the initializer; in the loop condition it would be
  // drawn again on each pass.
  for (int i = 0, n = 1 + static_cast<int>(rng() % 5); i < n; ++i) tags.push_back(words(rng, 1));
  std::string lyrics;
  for (int i = 0; i < 2; ++i) lyrics += words(rng, 4) + "\n";

  // About a third of the tracks get a null preset and a quarter a null folderId, so nulls are
  // parsed and written too. The id is reused inside filePath, and updatedAt lies 5 seconds after
  // createdAt.
  return json::Object{{"id", id},
                      {"name", "Track " + std::to_string(index) + " — " + words(rng, 3)},
                      {"prompt", words(rng, 12)},
                      {"lyrics", lyrics},
                      {"filePath", "tracks/" + id + "/audio.wav"},
                      {"format", "wav"},
                      {"preset", (rng() % 3) == 0 ? json::Value() : json::Value("cinematic-v2")},
                      {"enginePluginId", "com.vorel.ace-step"},
                      {"enginePluginVersion", "1.4.2"},
                      {"requestedDurationSec", json::Value::from_f64(std::round(duration))},
                      {"durationSec", json::Value::from_f64(duration)},
                      {"seed", json::Value::from_f64(static_cast<double>(rng() % 4294967296ULL))},
                      {"createdAt", json::Value::from_f64(created)},
                      {"updatedAt", json::Value::from_f64(created + 5000)},
                      {"rating", static_cast<int>(rng() % 6)},
                      {"truePeakDbtp", json::Value::from_f64(-1 - unit(rng))},
                      {"loudnessLufs", json::Value::from_f64(-14 - unit(rng) * 4)},
                      {"tags", tags},
                      {"folderId", (rng() % 4) == 0 ? json::Value() : json::Value(hex_id(rng))},
                      {"audio", audio},
                      {"config", config}};
}

// Read in binary, so the string's size is the file's size, which the check at the end of main
// relies on. A file that cannot be opened gives an empty string.
std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Sorts its own copy, then prints the fastest run and the middle one, the upper of the two for an
// even count. It needs at least one time.
void report(const char* name, std::vector<double> times) {
  std::sort(times.begin(), times.end());
  std::printf("%s %.2f %.2f\n", name, times.front(), times[times.size() / 2]);
}

}  // namespace

// "generate" writes the document that "time" later reads, so the two modes share the writer and
// its indent of 1. In "time", each run parses the same text and writes the parsed value back to a
// string, with no file access inside the timed spans.
int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s generate FILE [TRACKS] | time FILE [RUNS]\n", argv[0]);
    return 2;
  }
  std::string mode = argv[1];
  if (mode == "generate") {
    int tracks = argc > 3 ? std::atoi(argv[3]) : 10000;
    // The seed is fixed, so the same track count gives the same document again with the same
    // standard library.
    std::mt19937_64 rng(7);
    json::Array list;
    list.reserve(tracks);
    for (int i = 0; i < tracks; ++i) list.push_back(track(rng, i));
    json::Value doc = json::Object{{"version", 1},
                                   {"tracks", std::move(list)},
                                   {"folders", json::Array{}},
                                   {"prompts", json::Array{}}};
    // The indent must match the one used in "time", or the size comparison there would report a
    // difference.
    std::string text = json::json_to_indented_string(doc, 1);
    std::ofstream(argv[2], std::ios::binary) << text;
    std::printf("wrote %zu bytes\n", text.size());
    return 0;
  }
  if (mode != "time") return 2;
  int runs = argc > 3 ? std::atoi(argv[3]) : 10;
  // "trim" is read as the fourth argument, so RUNS has to be given before it.
  if (argc <= 4 || std::string(argv[4]) != "trim") {
    // 1 << 30 is 1 GiB: free memory at the top of the heap goes back to the system only beyond
    // that. This has to come before the document is read and the runs begin, so that they all work
    // under the same setting.
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
  }
  std::string text = read_file(argv[2]);
  std::vector<double> parse_ms, write_ms;
  std::size_t out_size = 0;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto v = json::parse_ordered_json(text);
    // The time is taken before the result is checked. The parsed value lives until the end of the
    // pass, so freeing it falls in neither figure.
    parse_ms.push_back(ms_since(t0));
    if (!v) {
      std::fprintf(stderr, "%s\n", v.error().text().c_str());
      return 1;
    }
    t0 = std::chrono::steady_clock::now();
    std::string out = json::json_to_indented_string(*v, 1);
    write_ms.push_back(ms_since(t0));
    // Keeps the size past the end of the pass, where the string itself is freed outside the timed
    // span.
    out_size = out.size();
  }
  // A cheap check that the writer gave back as many bytes as it was fed; it compares lengths, not
  // content. A difference is a warning on stderr, and the times are still printed.
  if (out_size != text.size()) std::fprintf(stderr, "written size differs from the file\n");
  report("parse", parse_ms);
  report("write", write_ms);
  return 0;
}
