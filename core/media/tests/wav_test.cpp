/*
 * Builds WAV files in memory, valid ones and ones with a single deliberate defect, and checks what
 * the header parser reports for them. Small builders write the RIFF and chunk sizes, so a test can
 * damage one field while the rest stays consistent. A table pins the exact code and message of
 * each refusal, and with them the order of the parser's checks. Later tests cover accepted
 * layouts, a container followed by extra bytes, thousands of seeded random mutations, and
 * agreement between parsing from memory and from a descriptor.
 */
#include "vorel/media/wav.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "media_support.hpp"
#include "vorel/media/analysis.hpp"
#include "vorel/media/level/level.hpp"
#include "vorel/test_support/temp_dir.hpp"

namespace vorel::media {
namespace {

using testing::Format;
using testing::put16;
using testing::put32;
using testing::put_chunk;
using Bytes = std::vector<std::uint8_t>;

// With the default format the size is 44 + 4 * frames bytes, so 100 frames give the 444 that the
// expected messages mention.
Bytes canonical(std::uint32_t frames = 100, testing::WavSpec spec = {Format::Pcm16, 44100, 2}) {
  return testing::encode_wav(spec, std::vector<double>(frames * spec.channels, 0.25));
}

// fmt + data chunks with a hand-edited fmt payload.
Bytes with_fmt(std::function<void(Bytes&)> edit, std::uint32_t data_bytes = 400,
               testing::WavSpec spec = {Format::Pcm16, 44100, 2}) {
  // The payload is edited before it is wrapped, so the chunk and RIFF sizes fit even a payload
  // that edit made longer or shorter. data_bytes is not adjusted to the edited format.
  Bytes fmt = testing::fmt_payload(spec);
  edit(fmt);
  Bytes chunks;
  put_chunk(chunks, "fmt ", fmt);
  put_chunk(chunks, "data", Bytes(data_bytes, 0));
  return testing::riff_wave(chunks);
}

// Writes the low byte first, as RIFF requires, over bytes that must already exist. Bits above the
// sixteenth are dropped.
void set16(Bytes& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void set32(Bytes& b, std::size_t at, std::uint32_t v) {
  set16(b, at, v & 0xFFFF);
  set16(b, at + 2, v >> 16);
}

// One damaged file and its expected refusal. The bytes come from a function, so they are built
// when the test runs and not when the table is set up.
struct Refusal {
  const char* name;
  std::function<Bytes()> make;
  const char* code;
  const char* message;
};

class WavRefusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(WavRefusals, GiveTheCodeAndMessage) {
  const Refusal& r = GetParam();
  auto facts = parse_wav_facts(r.make());
  ASSERT_FALSE(facts.has_value()) << r.name;
  EXPECT_EQ(facts.error().code, r.code) << r.name;
  EXPECT_EQ(facts.error().message, r.message) << r.name;
  // The formatted error is the message alone, without the code.
  EXPECT_EQ(fmt_wav_error(facts.error()), r.message);
  EXPECT_FALSE(read_wav_facts(r.make()).has_value());
}

// The size field is written as given, whatever the real length. It counts the bytes after the
// first eight, so a consistent file has size = total - 8: size 4 with 12 bytes is a valid
// container without chunks.
Bytes riff_with_size(std::uint32_t size, std::size_t total) {
  Bytes b;
  testing::put_id(b, "RIFF");
  put32(b, size);
  testing::put_id(b, "WAVE");
  b.resize(total, 0);
  return b;
}

// Wraps whatever add wrote in a RIFF header of matching size, so the container check passes and
// the parser gets as far as the chunks.
Bytes chunks_file(std::function<void(Bytes&)> add) {
  Bytes chunks;
  add(chunks);
  return testing::riff_wave(chunks);
}

Bytes fmt_only() {
  return testing::fmt_payload({Format::Pcm16, 44100, 2});
}

// Each row passes the checks that come before the one it is about; where a file breaks two rules,
// the expected code shows which is tested first. The messages are compared in full, numbers
// included. In the last row 1001 bytes at 4 bytes a frame leave one byte over.
const Refusal kRefusals[] = {
    {"11 bytes", [] { return Bytes(11, 0); }, "header_too_short",
     "WAV header is shorter than 12 bytes"},
    {"not RIFF",
     [] {
       auto b = canonical();
       b[0] = 'X';
       return b;
     },
     "not_riff", "WAV container does not start with RIFF"},
    {"not WAVE",
     [] {
       auto b = canonical();
       b[8] = 'A';
       return b;
     },
     "not_wave", "RIFF container is not WAVE"},
    {"streaming RIFF size", [] { return riff_with_size(0xFFFFFFFF, 64); }, "streaming_size",
     "RIFF length was never finalized"},
    {"RIFF size 3", [] { return riff_with_size(3, 12); }, "bad_riff_size",
     "RIFF payload is too short: 3"},
    {"truncated",
     [] {
       // The size field still says 436, which with the eight bytes before it declares 444.
       auto b = canonical();
       b.resize(b.size() - 1);
       return b;
     },
     "truncated_container", "RIFF declares 444 bytes; received 443"},
    {"trailing",
     [] {
       auto b = canonical();
       b.push_back(0);
       return b;
     },
     "trailing_bytes", "RIFF declares 444 bytes; received 445"},
    {"no chunks", [] { return riff_with_size(4, 12); }, "missing_fmt",
     "WAV has no supported fmt chunk"},
    {"chunk header cut",
     [] {
       return chunks_file([](Bytes& c) {
         put_chunk(c, "fmt ", fmt_only());
         // Five bytes are left where a chunk header needs eight.
         c.resize(c.size() + 5, 0);
       });
     },
     "truncated_chunk_header", "RIFF chunk header is truncated"},
    {"streaming chunk size",
     [] {
       return chunks_file([](Bytes& c) {
         testing::put_id(c, "data");
         // The unfinished size is recognised before it is compared with the container. Otherwise
         // this would be reported as a chunk past the end.
         put32(c, 0xFFFFFFFF);
         c.resize(c.size() + 16, 0);
       });
     },
     "streaming_size", "RIFF chunk length was never finalized"},
    {"chunk past the end",
     [] {
       return chunks_file([](Bytes& c) {
         put_chunk(c, "fmt ", fmt_only());
         testing::put_id(c, "data");
         put32(c, 0x7FFFFFF0);  // huge declared size, never allocated
         c.resize(c.size() + 8, 0);
       });
     },
     "truncated_chunk", "RIFF chunk payload exceeds container"},
    {"odd LIST without pad",
     [] {
       return chunks_file([](Bytes& c) {
         put_chunk(c, "fmt ", fmt_only());
         put_chunk(c, "data", Bytes(400, 0));
         // The container ends right after the fifth byte. The pad is required even for the last
         // chunk, and even though fmt and data have already been found.
         put_chunk(c, "LIST", Bytes(5, 'x'), /*pad=*/false);
       });
     },
     "missing_chunk_pad", "Odd RIFF chunk is missing its pad byte"},
    {"two fmt, second short",
     [] {
       return chunks_file([](Bytes& c) {
         put_chunk(c, "fmt ", fmt_only());
         // This second fmt is also too short, but being a duplicate is reported first.
         put_chunk(c, "fmt ", Bytes(4, 0));
         put_chunk(c, "data", Bytes(400, 0));
       });
     },
     "duplicate_fmt", "WAV contains more than one fmt chunk"},
    {"short fmt", [] { return chunks_file([](Bytes& c) { put_chunk(c, "fmt ", Bytes(14, 0)); }); },
     "bad_fmt", "WAV fmt chunk is shorter than 16 bytes"},
    {"format tag 2", [] { return with_fmt([](Bytes& f) { set16(f, 0, 2); }); }, "unsupported_codec",
     "WAV codec tag 2 is not supported"},
    {"extensible 39 bytes",
     [] {
       // The extensible payload is 40 bytes long, so this cuts off the last byte of the subformat
       // GUID.
       return with_fmt([](Bytes& f) { f.resize(39); }, 400, {Format::Pcm16, 44100, 2, true});
     },
     "bad_extensible_fmt", "WAVE_FORMAT_EXTENSIBLE fmt chunk is too short"},
    {"extension size 21",
     [] {
       // The extension length sits at offset 16 and must be at least 22, the bytes from offset 18
       // to 40.
       return with_fmt([](Bytes& f) { set16(f, 16, 21); }, 400, {Format::Pcm16, 44100, 2, true});
     },
     "bad_extensible_fmt", "WAVE_FORMAT_EXTENSIBLE extension length is invalid"},
    {"extension past payload",
     [] {
       // Large enough this time, but 18 + 23 = 41 runs past the 40-byte payload.
       return with_fmt([](Bytes& f) { set16(f, 16, 23); }, 400, {Format::Pcm16, 44100, 2, true});
     },
     "bad_extensible_fmt", "WAVE_FORMAT_EXTENSIBLE extension length is invalid"},
    {"wrong GUID tail",
     [] {
       // Changes the last GUID byte and leaves the codec number at its start intact: the tail has
       // to match as well.
       return with_fmt([](Bytes& f) { f[39] ^= 1; }, 400, {Format::Pcm16, 44100, 2, true});
     },
     "unsupported_codec", "WAVE_FORMAT_EXTENSIBLE subformat is not PCM or IEEE float"},
    {"subformat 2",
     [] {
       // The reverse case: the tail is right, but the codec number in the first four GUID bytes is
       // neither 1 nor 3.
       return with_fmt([](Bytes& f) { set32(f, 24, 2); }, 400, {Format::Pcm16, 44100, 2, true});
     },
     "unsupported_codec", "WAVE_FORMAT_EXTENSIBLE subformat is not PCM or IEEE float"},
    {"two data",
     [] {
       return chunks_file([](Bytes& c) {
         // There is no fmt chunk either. The duplicate is found while walking the chunks, before
         // the parser asks what is missing.
         put_chunk(c, "data", Bytes(4, 0));
         put_chunk(c, "data", Bytes(4, 0));
       });
     },
     "duplicate_data", "WAV contains more than one data chunk"},
    {"no data", [] { return chunks_file([](Bytes& c) { put_chunk(c, "fmt ", fmt_only()); }); },
     "missing_data", "WAV has no data chunk"},
    {"data only", [] { return chunks_file([](Bytes& c) { put_chunk(c, "data", Bytes(4, 0)); }); },
     "missing_fmt", "WAV has no supported fmt chunk"},
    {"zero channels", [] { return with_fmt([](Bytes& f) { set16(f, 2, 0); }); }, "bad_channels",
     "WAV channel count must be positive"},
    {"zero rate", [] { return with_fmt([](Bytes& f) { set32(f, 4, 0); }); }, "bad_sample_rate",
     "WAV sample rate must be positive"},
    {"12-bit pcm", [] { return with_fmt([](Bytes& f) { set16(f, 14, 12); }); }, "bad_bit_depth",
     "pcm WAV bit depth 12 is not supported"},
    {"16-bit float",
     [] {
       return with_fmt([](Bytes& f) {
         // Tag 3 is IEEE float. The other fields still fit two 16-bit channels, so the depth is
         // the one thing wrong.
         set16(f, 0, 3);
         set16(f, 14, 16);
       });
     },
     "bad_bit_depth", "ieee-float WAV bit depth 16 is not supported"},
    {"valid bits 0",
     [] {
       return with_fmt([](Bytes& f) { set16(f, 18, 0); }, 400, {Format::Pcm16, 44100, 2, true});
     },
     "bad_valid_bits", "WAV valid-bits value is outside its sample container"},
    {"valid bits 17",
     [] {
       // One more valid bit than the 16-bit container can hold; the row above tests the lower end
       // with 0.
       return with_fmt([](Bytes& f) { set16(f, 18, 17); }, 400, {Format::Pcm16, 44100, 2, true});
     },
     "bad_valid_bits", "WAV valid-bits value is outside its sample container"},
    {"block align 6", [] { return with_fmt([](Bytes& f) { set16(f, 12, 6); }); }, "bad_block_align",
     "WAV block alignment 6 does not match 4"},
    {"byte rate 176400 mono",
     [] {
       // Mono 16-bit audio at 44100 Hz is 44100 * 2 = 88200 bytes a second; 176400 would be the
       // stereo figure.
       return with_fmt([](Bytes& f) { set32(f, 8, 176400); }, 400, {Format::Pcm16, 44100, 1});
     },
     "bad_byte_rate", "WAV byte rate 176400 does not match 88200"},
    {"empty data", [] { return with_fmt([](Bytes&) {}, 0); }, "empty_data",
     "WAV data chunk is empty"},
    {"1001 bytes stereo 16-bit", [] { return with_fmt([](Bytes&) {}, 1001); }, "unaligned_data",
     "WAV data length is not an exact number of sample frames"},
};

INSTANTIATE_TEST_SUITE_P(Table, WavRefusals, ::testing::ValuesIn(kRefusals), [](const auto& info) {
  std::string n;
  for (char ch : std::string(info.param.name)) {
    // Test names allow letters, digits and underscores, so "12-bit pcm" becomes "12_bit_pcm". Row
    // names must stay distinct after this. The cast is needed because isalnum is undefined for a
    // negative char.
    n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  }
  return n;
});

TEST(WavFacts, CanonicalFile) {
  auto facts = parse_wav_facts(canonical(100));
  ASSERT_TRUE(facts.has_value()) << facts.error().message;
  EXPECT_EQ(facts->container_bytes, 444u);
  EXPECT_EQ(facts->format_tag, 1u);
  EXPECT_EQ(facts->codec_tag, 1u);
  EXPECT_EQ(facts->codec, WavCodec::Pcm);
  EXPECT_EQ(facts->sample_rate_hz, 44100u);
  EXPECT_EQ(facts->channels, 2u);
  EXPECT_EQ(facts->bits_per_sample, 16u);
  EXPECT_FALSE(facts->valid_bits_per_sample.has_value());
  EXPECT_FALSE(facts->channel_mask.has_value());
  EXPECT_EQ(facts->block_align_bytes, 4u);
  EXPECT_EQ(facts->byte_rate_bytes_per_sec, 176400u);
  // 12 bytes of RIFF header, 8 + 16 of fmt and 8 of data chunk header.
  EXPECT_EQ(facts->data_offset, 44u);
  EXPECT_EQ(facts->data_bytes, 400u);
  EXPECT_EQ(facts->frames, 100u);
  EXPECT_DOUBLE_EQ(facts->duration_sec, 100.0 / 44100.0);
}

TEST(WavFacts, ExtensibleWith24ValidBitsInA32BitContainer) {
  const testing::WavSpec spec{Format::Pcm32, 48000, 2, true};
  Bytes bytes = with_fmt(
      [](Bytes& f) {
        // Offset 18 holds the valid bits and offset 20 the channel mask. Frames are still sized by
        // the container: 2 channels * 4 bytes = 8, and 800 / 8 = 100 frames.
        set16(f, 18, 24);
        set32(f, 20, 0x3);
      },
      800, spec);
  auto facts = parse_wav_facts(bytes);
  ASSERT_TRUE(facts.has_value()) << facts.error().message;
  // format_tag keeps the tag from the header, 0xFFFE for extensible, while codec_tag is the one
  // read from the subformat.
  EXPECT_EQ(facts->format_tag, 65534u);
  EXPECT_EQ(facts->codec_tag, 1u);
  EXPECT_EQ(facts->codec, WavCodec::Pcm);
  EXPECT_EQ(facts->valid_bits_per_sample, 24u);
  EXPECT_EQ(facts->channel_mask, 3u);
  EXPECT_EQ(facts->frames, 100u);
}

TEST(WavFacts, DataBeforeFmtAndPaddedChunksAfterData) {
  Bytes chunks;
  // The data chunk comes before the format that describes it, so its length can be checked against
  // the frame size only once the chunk walk is done. Its payload starts at 12 + 8 = 20.
  put_chunk(chunks, "data", Bytes(400, 0));
  put_chunk(chunks, "LIST", Bytes(5, 'x'));  // odd, with its pad byte
  put_chunk(chunks, "fmt ", Bytes(fmt_only()));
  put_chunk(chunks, "junk", Bytes(3, 0));
  auto facts = parse_wav_facts(testing::riff_wave(chunks));
  ASSERT_TRUE(facts.has_value()) << facts.error().message;
  EXPECT_EQ(facts->data_offset, 20u);
  EXPECT_EQ(facts->frames, 100u);
}

TEST(WavFacts, EighteenByteFmtWithZeroExtensionIsAccepted) {
  // Appends a zero extension length, growing the payload from 16 to 18 bytes and moving the
  // samples from offset 44 to 46.
  Bytes bytes = with_fmt([](Bytes& f) { put16(f, 0); });
  auto facts = parse_wav_facts(bytes);
  ASSERT_TRUE(facts.has_value()) << facts.error().message;
  EXPECT_EQ(facts->data_offset, 12u + 8 + 18 + 8);
}

TEST(WavFacts, OneSecondIsAWholeDuration) {
  auto facts = parse_wav_facts(canonical(48000, {Format::Pcm16, 48000, 1}));
  ASSERT_TRUE(facts.has_value());
  EXPECT_EQ(facts->duration_sec, 1.0);
}

TEST(WavContainerPrefix, KeepsExactlyTheContainer) {
  Bytes bytes = canonical(11014);  // 44 + 44056 = 44100 bytes
  ASSERT_EQ(bytes.size(), 44100u);
  // Adds 100 bytes after the declared end. The strict parser refuses them; the prefix parser
  // reports the range of the container and leaves them out of it.
  bytes.resize(44200, 0xAB);
  auto whole = parse_wav_facts(bytes);
  ASSERT_FALSE(whole.has_value());
  EXPECT_EQ(whole.error().code, "trailing_bytes");
  EXPECT_EQ(whole.error().message, "RIFF declares 44100 bytes; received 44200");
  auto prefix = parse_wav_container_prefix(bytes);
  ASSERT_TRUE(prefix.has_value()) << prefix.error().message;
  EXPECT_EQ(prefix->range.offset, 0u);
  EXPECT_EQ(prefix->range.length, 44100u);
  EXPECT_EQ(prefix->facts.container_bytes, 44100u);

  // Now 100 bytes short of the declared end. Extra bytes are tolerated by the prefix parser,
  // missing ones are not.
  bytes.resize(44000);
  auto cut = parse_wav_container_prefix(bytes);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().code, "truncated_container");
  EXPECT_EQ(parse_wav_facts(bytes).error().code, "truncated_container");
}

TEST(WavContainerPrefix, HeaderFailuresComeFirst) {
  // The file is also shorter than it declares, but the unfinished size is reported first.
  EXPECT_EQ(parse_wav_container_prefix(riff_with_size(0xFFFFFFFF, 12)).error().code,
            "streaming_size");
  EXPECT_EQ(parse_wav_container_prefix(Bytes(5, 0)).error().code, "header_too_short");
}

TEST(HostileFiles, MutatedFilesAreRefusedOrReadSafely) {
  Bytes chunks;
  put_chunk(chunks, "fmt ", fmt_only());
  put_chunk(chunks, "LIST", Bytes(9, 'i'));
  put_chunk(chunks, "data",
            testing::encode_samples({Format::Pcm16, 44100, 2}, std::vector<double>(800, 0.3)));
  const Bytes base = testing::riff_wave(chunks);
  // A fixed seed and plain remainders make the mutations the same on every platform; the standard
  // distributions would not promise that.
  std::mt19937 rng(1234);
  int accepted = 0;
  for (int round = 0; round < 3000; ++round) {
    Bytes b = base;
    for (int e = 1 + static_cast<int>(rng() % 4); e > 0; --e) {
      // The headers take up the first 62 bytes: 12 for RIFF, 24 for fmt, 18 for the padded LIST
      // and 8 for data. Offsets below 80 hit them and the first few samples.
      const std::size_t at = rng() % 80;
      if (rng() % 3 == 0 && at + 4 <= b.size()) {
        // Half of these are close to 2^32, where adding an offset in 32 bits would wrap around to
        // a small number; the other half are small and plausible.
        set32(b, at, rng() % 2 ? 0xFFFFFFF0u - rng() % 64 : rng() % 1024);  // sizes
      } else {
        b[at] = static_cast<std::uint8_t>(rng());
      }
    }
    // A quarter of the rounds also cut the file, possibly down to nothing.
    if (rng() % 4 == 0) b.resize(rng() % b.size());
    auto facts = parse_wav_facts(b);
    if (!facts) {
      EXPECT_FALSE(facts.error().code.empty());
      continue;
    }
    ++accepted;
    EXPECT_EQ(facts->container_bytes, b.size());
    EXPECT_LE(facts->data_offset + facts->data_bytes, facts->container_bytes);
    // Division leaves no remainder in an accepted file, so frames can be used to walk the data
    // without running over its end.
    EXPECT_EQ(facts->frames * facts->block_align_bytes, facts->data_bytes);
    // Whatever the facts say, reading the samples stays inside the buffer.
    auto level = measure_level(b);
    auto wave = waveform_buckets(b, 64);
    if (!level) {
      // Measuring may still fail on the samples themselves, but not with a header error, since the
      // same bytes have just parsed.
      EXPECT_FALSE(level.error().is_wav());
    }
    if (!wave) {
      EXPECT_FALSE(wave.error().is_wav());
    }
  }
  // Without at least one accepted file the checks on facts and samples would not have run at all.
  EXPECT_GT(accepted, 0);
}

TEST(WavFactsFile, ReasonIsTheParsersMessageOrTheReadersText) {
  test_support::TempDir dir("vorel-wavfd");
  const Bytes good = canonical();
  Bytes tail = good;
  tail.insert(tail.end(), 8, 0);
  Bytes odd_frame = canonical();
  // Two bytes are half a frame. Both sizes are then corrected, RIFF to 438 and data to 402, so the
  // container is consistent and the refusal is about alignment: 402 / 4 leaves 2.
  odd_frame.push_back(0);
  odd_frame.push_back(0);
  set32(odd_frame, 4, static_cast<std::uint32_t>(odd_frame.size() - 8));
  set32(odd_frame, 40, static_cast<std::uint32_t>(odd_frame.size() - 44));
  const std::vector<Bytes> files = {good, Bytes(good.begin(), good.end() - 3), tail, odd_frame,
                                    Bytes{'R', 'I', 'F'}, Bytes(64, 0x5a)};
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto path = dir.path() / ("f" + std::to_string(i) + ".wav");
    // The temporary stream is flushed and closed at the end of the statement, before the file is
    // opened for reading.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(files[i].data()), static_cast<std::streamsize>(files[i].size()));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The descriptor stays with the caller, who closes it after the parse.
    auto from_file = parse_wav_facts_fd(fd);
    ::close(fd);
    auto from_memory = parse_wav_facts(files[i]);
    ASSERT_EQ(from_file.has_value(), from_memory.has_value()) << i;
    if (from_memory) {
      EXPECT_EQ(*from_file, *from_memory) << i;
    } else {
      // The descriptor version returns plain text instead of a coded error, so it is compared with
      // the formatted message.
      EXPECT_EQ(from_file.error(), fmt_wav_error(from_memory.error())) << i;
    }
  }
  // A descriptor that is not a regular file: the reader says so.
  const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  // A folder can be opened but not read as a file, so this error comes from the reader and has no
  // counterpart in the in-memory parser.
  auto refused = parse_wav_facts_fd(folder);
  ::close(folder);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "cannot read WAV file: not a regular file");
}

}  // namespace
}  // namespace vorel::media
