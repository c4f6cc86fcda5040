/*
 * Runs one engine compatibility proof for an imported adapter and keeps its evidence under the
 * adapters root. Control starts in run_compatibility_proof: the active engine pack is checked,
 * prepare_run verifies the executable, captures its help text and copies the adapter into a fresh
 * working root, and then the engine is measured without and with that adapter. run_comparison
 * renders one take each way, the ordinary engine is restarted, and only then is proof.json
 * written. A full run restarts the engine five times, in a fixed order, because later steps use
 * the properties, adapter name and blueprint that earlier ones returned. Progress also goes into
 * the caller's CompatibilityProofRunState, which shows after a failure how far the run came. File
 * and child process work runs on the blocking pool.
 */
#include "vorel/adapters/compatibility_proof.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <cerrno>
#include <csignal>
#include <cmath>
#include <cstdlib>

#include "vorel/adapters/import.hpp"
#include "vorel/contract/adapter_proof.hpp"
#include "vorel/json/codec.hpp"
#include "vorel/json/json.hpp"
#include "vorel/runtime/async_mutex.hpp"
#include "vorel/runtime/blocking.hpp"
#include "vorel/runtime/process.hpp"
#include "vorel/runtime/serialized.hpp"
#include "vorel/storage/atomic.hpp"
#include "vorel/storage/hash.hpp"
#include "vorel/storage/random.hpp"
#include "vorel/storage/regular_file.hpp"

namespace vorel::adapters {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// check_proof_engine_pack compares the manifest's arguments with this list as a whole, so a
// missing, extra or reordered argument refuses the pack. proof_engine_launch_args appends to the
// same list.
const std::vector<std::string>& expected_args() {
  static const std::vector<std::string> args{"--models", ".", "--host", "127.0.0.1", "--keep-loaded"};
  return args;
}

std::string m1() {
  return "Engine compatibility proof requires active " + std::string(kProofPluginId) + "@" +
         std::string(kProofPackVersion);
}
constexpr std::string_view kM2 = "The active engine manifest is not the expected signed ACE-Step 0.1.4 pack";
constexpr std::string_view kM3 = "The active engine manifest has no valid executable integrity record";

// Upper case is refused because the digest is later compared as plain text with the one computed
// from the executable.
bool is_lower_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string help_failed(std::string_view detail) { return "ACE-Step --help failed: " + std::string(detail); }

// The lead byte's length and the range its second byte must fall in.
bool utf8_lead(unsigned char b, int& len, unsigned char& lo, unsigned char& hi) {
  // The usual range of a continuation byte; the four special leads below narrow it for the second
  // byte only.
  lo = 0x80;
  hi = 0xBF;
  // C0 and C1 are left out since they could only start overlong forms of ASCII.
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    // E0 followed by less than A0 would be an overlong form of a two-byte character.
    if (b == 0xE0) lo = 0xA0;
    // ED followed by A0 or more would encode a UTF-16 surrogate, which UTF-8 does not allow.
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    // F0 followed by less than 90 would be an overlong form of a three-byte character.
    if (b == 0xF0) lo = 0x90;
    // F4 followed by 90 or more would lie above U+10FFFF.
    if (b == 0xF4) hi = 0x8F;
  } else {
    // A stray continuation byte, C0, C1 or F5 and above: the caller replaces this one byte and
    // goes on with the next.
    return false;
  }
  return true;
}

void append_fffd(std::string& out) { out += "\xEF\xBF\xBD"; }

// UTF-8 with each maximal invalid subpart replaced by one U+FFFD.
std::string utf8_lossy_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    int len = 0;
    unsigned char lo = 0, hi = 0;
    if (!utf8_lead(b, len, lo, hi)) {
      append_fffd(out);
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    int got = 1;
    while (got < len && j < s.size()) {
      auto c = static_cast<unsigned char>(s[j]);
      // Only the second byte has the lead's own range. ED A0 80 stops at A0, so ED is replaced
      // alone, and A0 and 80 then fail as leads: three U+FFFD in all.
      unsigned char l = got == 1 ? lo : 0x80, h = got == 1 ? hi : 0xBF;
      if (c < l || c > h) break;
      ++j;
      ++got;
    }
    if (got == len) {
      out.append(s.substr(i, j - i));
    } else {
      append_fffd(out);
    }
    // Resumes at the byte that broke the sequence, which may itself be good text. E2 82 41 gives
    // one U+FFFD for E2 82 and then keeps "A". j is at least i + 1, so the loop always advances.
    i = j;
  }
  return out;
}

// What one engine start showed. An empty vram_mb means that the host gave no figure, which does
// not fail the run.
struct EngineSnapshot {
  engine_ace::AceServerProps props;
  std::optional<double> vram_mb;
  double startup_ms = 0;
};

// The braces fill the record by position, so a change in the order of its fields must be repeated
// here.
contract::AdapterProofEngineSnapshot snapshot_record(const EngineSnapshot& s) {
  return {s.startup_ms, s.vram_mb, s.props.lm_models, s.props.synth_models, s.props.adapters};
}

// One rendered take: the digest of its audio, and the blueprint the engine returned, which
// run_comparison hands from the first take to the second.
struct TakeResult {
  std::string sha256;
  std::optional<std::string> blueprint;
};

// Passed by reference through the coroutines of one run. It refers to the runtime and the host
// without owning them, so both must outlive the run; progress may be empty, and report then does
// nothing.
struct RunContext {
  runtime::Runtime& rt;
  ProofEngineHost& host;
  AdapterClock clock;
  ProofProgressFn progress;
};

void report(const RunContext& ctx, std::string_view stage, std::string_view detail) {
  if (ctx.progress) ctx.progress(AdapterProofProgress{std::string(stage), std::string(detail)});
}

// Restarts the engine with the given manifest and then asks for its properties and the GPU memory
// together. A failed restart or property query ends the capture with the host's own text.
asio::awaitable<std::expected<EngineSnapshot, std::string>> capture_engine_snapshot(RunContext& ctx,
                                                                                   sdk::PluginManifest manifest) {
  using namespace asio::experimental::awaitable_operators;
  const std::int64_t t0 = ctx.clock();
  // Taken before the manifest is moved into the restart, since the property query still needs the
  // id.
  std::string id = manifest.id;
  auto restart_op = ctx.host.restart_engine(std::move(manifest));
  auto restarted = co_await std::move(restart_op);
  if (!restarted) co_return std::unexpected(restarted.error());
  auto props_op = ctx.host.engine_properties(id);
  auto vram_op = ctx.host.gpu_memory_used_mb();
  auto both_op = std::move(props_op) && std::move(vram_op);
  auto both = co_await runtime::serialized(std::move(both_op));
  auto& props = std::get<0>(both);
  if (!props) co_return std::unexpected(props.error());
  const std::int64_t t1 = ctx.clock();
  EngineSnapshot snap;
  snap.props = std::move(*props);
  snap.vram_mb = std::get<1>(both);
  // The time covers the restart and both queries, not the restart alone. With t0 = 1000 and t1 =
  // 5200 it is 4200; a wall clock set back in between gives 0 rather than a negative time.
  snap.startup_ms = t1 > t0 ? static_cast<double>(t1 - t0) : 0.0;
  co_return snap;
}

// Renders one take, stores it as `label`.wav and returns the digest of the same bytes. audio_dir
// must exist already, and a file of that name left by an earlier run with the same proof id makes
// the take fail.
asio::awaitable<std::expected<TakeResult, AdapterError>> render_proof_take(RunContext& ctx, fs::path audio_dir,
                                                                           std::string label,
                                                                           contract::GenerateRequest request,
                                                                           std::optional<std::string> blueprint) {
  auto op = ctx.host.render_comparison(std::move(request), std::move(blueprint));
  auto take = co_await std::move(op);
  if (!take) co_return std::unexpected(AdapterError::msg(take.error()));
  // Shared between the write job and this coroutine, so the audio is not copied and is still there
  // for the digest once the job is done.
  auto audio = std::make_shared<std::string>(std::move(take->audio));
  fs::path file = audio_dir / (label + ".wav");
  auto write_job = [file, audio]() -> std::expected<void, AdapterError> {
    // O_EXCL: a file made here and now, never an entry that was there.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(AdapterError::io_errno(errno));
    std::size_t off = 0;
    while (off < audio->size()) {
      ssize_t n = ::write(fd, audio->data() + off, audio->size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // errno is saved first because close may overwrite it.
        int e = errno;
        ::close(fd);
        return std::unexpected(AdapterError::io_errno(e));
      }
      // write may take only part of the buffer; the loop continues from the first byte not yet
      // written.
      off += static_cast<std::size_t>(n);
    }
    // The evidence must be on the device before proof.json names its digest.
    if (::fsync(fd) != 0) {
      int e = errno;
      ::close(fd);
      return std::unexpected(AdapterError::io_errno(e));
    }
    if (::close(fd) != 0) return std::unexpected(AdapterError::io_errno(errno));
    return {};
  };
  auto written_op = runtime::spawn_blocking(ctx.rt, std::move(write_job));
  auto written = co_await std::move(written_op);
  if (!written) co_return std::unexpected(written.error());
  // Reached only after the write, sync and close have succeeded, so a digest never goes into the
  // record for a file that was not stored.
  co_return TakeResult{storage::sha256_hex(*audio), std::move(take->blueprint)};
}

// The adapter copy, run on the blocking pool while the library's lock is held.
std::expected<contract::ImportedAdapterRecord, AdapterError> copy_adapter_locked(const AdapterLibrary& lib,
                                                                                 const std::string& adapter_id,
                                                                                 const fs::path& adapters_dir) {
  // Checked before the id is used in a path, both for the source folder and, with a Peft adapter,
  // for the destination.
  if (!is_valid_adapter_id(adapter_id)) return std::unexpected(AdapterError::msg("adapter identity is invalid"));
  auto doc = read_adapter_library(lib);
  if (!doc) return std::unexpected(doc.error());
  // Points into `doc`, which therefore has to stay alive and unchanged until the record is copied
  // out at the end.
  const contract::ImportedAdapterRecord* found = nullptr;
  for (const auto& r : doc->adapters) {
    if (r.id == adapter_id) {
      found = &r;
      break;
    }
  }
  if (!found) return std::unexpected(AdapterError::msg("unknown adapter " + adapter_id));
  const fs::path source = adapter_item_dir(lib, adapter_id);
  struct stat st{};
  // lstat does not follow a link, so a link in place of the adapter's folder fails the directory
  // check below.
  if (::lstat(source.c_str(), &st) != 0) return std::unexpected(AdapterError::io_errno(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(AdapterError::msg("adapter files are unavailable"));
  // A Peft adapter gets a folder of its own named by its id; files of other formats go directly
  // into the adapters folder.
  const fs::path dest =
      found->format == contract::ImportedAdapterFormat::Peft ? adapters_dir / adapter_id : adapters_dir;
  std::error_code ec;
  fs::create_directories(dest, ec);
  if (ec) return std::unexpected(AdapterError::io_errno(ec.value()));
  std::vector<contract::ImportedAdapterFile> copied;
  for (const auto& f : found->files) {
    const std::uint64_t cap = f.name == "adapter_config.json" ? kMaxAdapterConfigBytes : kMaxAdapterFileBytes;
    auto src = inspect_source_file(source / f.name, cap);
    if (!src) return std::unexpected(src.error());
    // A cheap check that refuses a changed file before up to a gigabyte is copied.
    if (src->size != f.bytes) return std::unexpected(AdapterError::msg("adapter bytes no longer match its record"));
    auto copy = copy_hashing(src->fd.get(), dest / f.name, cap);
    if (!copy) return std::unexpected(copy.error());
    // The digest is taken from the bytes as they are copied, so it speaks for the file the engine
    // will load and not for an earlier reading of the source.
    if (copy->sha256 != f.sha256 || copy->bytes != f.bytes)
      return std::unexpected(AdapterError::msg("adapter bytes no longer match their recorded hash"));
    copied.push_back({f.name, copy->sha256, copy->bytes});
  }
  // Each file has matched its own entry by now; this also ties the whole set to the id. A record
  // whose file list was altered consistently, sizes and hashes included, would pass the loop but
  // should not yield the same id.
  if (hash_adapter_source(found->format, copied) != found->id)
    return std::unexpected(AdapterError::msg("adapter identity no longer matches its managed bytes"));
  return *found;
}

// One random byte per character, reduced to an index into the 62 characters: byte 200 gives 200 %
// 62 = 14, the letter "o". The unsigned cast keeps bytes of 128 and above from becoming negative
// indexes.
std::string random_alnum(std::size_t n) {
  static constexpr std::string_view kChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string bytes = storage::random_bytes(n);
  std::string out;
  for (char c : bytes) out.push_back(kChars[static_cast<unsigned char>(c) % kChars.size()]);
  return out;
}

// Makes the working root; its path, or the system's error.
std::expected<fs::path, AdapterError> make_working_root(const fs::path& adapters_root) {
  std::error_code ec;
  // The error is not looked at here: if the root could not be made, the mkdir below fails and
  // reports the cause.
  fs::create_directories(adapters_root, ec);
  for (;;) {
    fs::path candidate = adapters_root / ("adapter-proof-" + random_alnum(6));
    if (::mkdir(candidate.c_str(), 0777) == 0) return candidate;
    // Only a name already taken is worth another try with new random characters; any other error
    // would repeat forever.
    if (errno != EEXIST) return std::unexpected(AdapterError::io_errno(errno));
  }
}

// The two working folders must be new, so plain mkdir fails if they exist. The audio folder lies
// in the lasting proof folder, whose parents may be missing or already there, so
// create_directories is used for it.
std::expected<void, AdapterError> make_proof_folders(const fs::path& empty, const fs::path& adapters,
                                                     const fs::path& audio) {
  if (::mkdir(empty.c_str(), 0777) != 0) return std::unexpected(AdapterError::io_errno(errno));
  if (::mkdir(adapters.c_str(), 0777) != 0) return std::unexpected(AdapterError::io_errno(errno));
  std::error_code ec;
  fs::create_directories(audio, ec);
  if (ec) return std::unexpected(AdapterError::io_errno(ec.value()));
  return {};
}

// Renders the take without the adapter first and the one with it second, since the second reuses
// the first one's blueprint. The coin decides only which take is stored as A, not the order of
// rendering. The properties come from the two earlier snapshots and are not read again after the
// restarts here.
asio::awaitable<std::expected<std::pair<TakeResult, TakeResult>, AdapterError>> run_comparison(
    RunContext& ctx, const VerifiedEnginePack& pack, fs::path empty_root, fs::path adapter_root, fs::path audio_dir,
    const EngineSnapshot& empty, const EngineSnapshot& loaded, std::string selected, bool coin) {
  sdk::PluginManifest empty_launch = proof_engine_launch_args(pack, empty_root);
  auto r1_op = ctx.host.restart_engine(std::move(empty_launch));
  auto r1 = co_await std::move(r1_op);
  if (!r1) co_return std::unexpected(AdapterError::msg(r1.error()));
  // With coin true the take without the adapter is A and the one with it is B; with coin false the
  // names are swapped.
  const std::string off_label = coin ? "A" : "B";
  const std::string on_label = coin ? "B" : "A";
  contract::GenerateRequest off_request = build_proof_comparison_request(empty.props, "");
  auto off_op = render_proof_take(ctx, audio_dir, off_label, std::move(off_request), std::nullopt);
  auto off = co_await std::move(off_op);
  if (!off) co_return std::unexpected(off.error());
  // Without a blueprint the second take could not be built on the same plan, and the two would
  // differ by more than the adapter.
  if (!off->blueprint || off->blueprint->empty())
    co_return std::unexpected(AdapterError::msg("The empty-root comparison did not return a reusable LM blueprint"));
  sdk::PluginManifest adapter_launch = proof_engine_launch_args(pack, adapter_root);
  auto r2_op = ctx.host.restart_engine(std::move(adapter_launch));
  auto r2 = co_await std::move(r2_op);
  if (!r2) co_return std::unexpected(AdapterError::msg(r2.error()));
  contract::GenerateRequest on_request = build_proof_comparison_request(loaded.props, selected);
  auto on_op = render_proof_take(ctx, audio_dir, on_label, std::move(on_request), off->blueprint);
  auto on = co_await std::move(on_op);
  if (!on) co_return std::unexpected(on.error());
  // The pair is always (A, B), whichever take used the adapter, so the caller can store the
  // digests as first and second.
  if (coin) co_return std::pair(std::move(*off), std::move(*on));
  co_return std::pair(std::move(*on), std::move(*off));
}

}  // namespace

std::expected<fs::path, std::string> compatibility_proof_dir(const fs::path& adapters_root,
                                                             std::string_view proof_id) {
  // Requires 36 characters, each a hex digit or a dash; the places of the dashes are not checked.
  // As neither a slash nor a dot can occur, the id stays a single path component below
  // "engine-compatibility".
  bool ok = proof_id.size() == 36;
  for (char c : proof_id) {
    ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-');
  }
  if (!ok) return std::unexpected(std::string("proof identity is invalid"));
  return adapters_root / "engine-compatibility" / std::string(proof_id);
}

std::expected<fs::path, std::string> proof_audio_path(const fs::path& adapters_root, std::string_view proof_id) {
  // The id check happens in compatibility_proof_dir, and its error is passed on as it is.
  auto dir = compatibility_proof_dir(adapters_root, proof_id);
  if (!dir) return dir;
  return *dir / "audio" / "A.wav";
}

std::string capture_text_capped(std::string_view bytes) {
  // The cut is made in bytes before the conversion, so a character split at the cap ends as
  // U+FFFD. Replacement can lengthen the text, so the result may exceed kCaptureCap when the input
  // holds invalid bytes.
  return utf8_lossy_text(bytes.substr(0, std::min(bytes.size(), kCaptureCap)));
}

// Accepts the active pack only if its version, kind, executable name and arguments are the
// expected ones and it lists that executable as an asset with a usable digest and size. The result
// carries what later steps need, so they do not ask the host for the manifest again.
std::expected<VerifiedEnginePack, std::string> check_proof_engine_pack(ProofEngineHost& host) {
  auto version = host.active_plugin_version(kProofPluginId);
  if (!version || *version != kProofPackVersion) return std::unexpected(m1());
  auto manifest = host.load_active_plugin(kProofPluginId, kProofPackVersion);
  // The host's own reason is dropped; a manifest that fails to load and one with unexpected
  // content give the same message.
  if (!manifest) return std::unexpected(std::string(kM2));
  const auto& m = *manifest;
  if (!m.executable || !m.executable->args || *m.executable->args != expected_args() ||
      m.kind != sdk::PluginKind::Engine || m.executable->bin != kProofExecutable)
    return std::unexpected(std::string(kM2));
  const sdk::PluginAsset* asset = nullptr;
  for (const auto& a : m.assets) {
    if (a.path == kProofExecutable) {
      asset = &a;
      break;
    }
  }
  if (!asset || !is_lower_hex64(asset->sha256)) return std::unexpected(std::string(kM3));
  // The size arrives as a double. It must be finite, whole and from 0 to 2^53 - 1, the range in
  // which each integer is exact, before the cast to an integer below; 1.5, -1 and NaN are refused.
  const double b = asset->bytes;
  if (!std::isfinite(b) || b < 0 || std::floor(b) != b || b > 9007199254740991.0)
    return std::unexpected(std::string(kM3));
  return VerifiedEnginePack{*m.executable, m, asset->sha256, static_cast<std::uint64_t>(b)};
}

// Works on copies, so the pack keeps its manifest without "--adapters", and the end of the run can
// start the ordinary engine from it.
sdk::PluginManifest proof_engine_launch_args(const VerifiedEnginePack& pack, const fs::path& folder) {
  sdk::ExecutableSpec exe = pack.executable;
  std::vector<std::string> args = exe.args.value_or(std::vector<std::string>{});
  args.push_back("--adapters");
  args.push_back(utf8_lossy_text(folder.native()));
  exe.args = std::move(args);
  sdk::PluginManifest m = pack.manifest;
  m.executable = std::move(exe);
  return m;
}

// Builds the request for either take. Prompt, length and both seeds are fixed and the rest comes
// from the engine's properties, so that the adapter is meant to be the one difference between the
// takes.
contract::GenerateRequest build_proof_comparison_request(const engine_ace::AceServerProps& props,
                                                         std::string_view adapter_name) {
  contract::GenerateRequest r;
  r.prompt = "instrumental compatibility reference, short neutral rhythm";
  r.preset = "turbo-validated";
  r.duration_sec = 8.0;
  r.seed = kProofSeed;
  contract::GenerateConfig c;
  if (props.turbo) {
    c.steps = props.turbo->inference_steps;
    c.guidance = props.turbo->guidance_scale;
    c.shift = props.turbo->shift;
  } else {
    // Used when the engine reports no turbo values of its own.
    c.steps = 8.0;
    c.guidance = 1.0;
    c.shift = 3.0;
  }
  c.temperature = props.lm_temperature;
  c.adapter_scale = props.adapter_scale;
  c.lm_model = props.default_lm_model;
  c.synth_model = props.default_synth_model;
  c.time_signature = props.default_time_signature;
  c.rewrite_prompt = props.use_cot_caption;
  c.solver = props.solver;
  c.auto_lyrics = false;
  c.lm_seed = kProofLmSeed;
  // An empty name leaves the field unset, which is how the take without the adapter is asked for.
  if (!adapter_name.empty()) c.adapter = std::string(adapter_name);
  r.config = std::move(c);
  return r;
}

// Hashes the installed file through one descriptor and compares size and digest with the
// manifest's record. The returned digest goes into the proof.
std::expected<std::string, AdapterError> verify_engine_executable(const fs::path& exe, std::uint64_t bytes,
                                                                  std::string_view sha256) {
  // A pipe or a device in the executable's place is refused, not waited on.
  auto opened = storage::open_regular_file(exe, storage::LinkRule::Follow);
  if (!opened) return std::unexpected(AdapterError::io(opened.error()));
  const int fd = opened->fd();
  storage::Sha256 hash;
  std::vector<char> buf(kExecutableChunk);
  std::uint64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return std::unexpected(AdapterError::io_errno(errno));
    }
    if (n == 0) break;
    hash.update(buf.data(), static_cast<std::size_t>(n));
    total += static_cast<std::uint64_t>(n);
    // Stops as soon as the file is longer than recorded, so a huge or still growing file is not
    // read to its end.
    if (total > bytes)
      return std::unexpected(
          AdapterError::msg("Engine executable bytes exceed the signed manifest"));
  }
  if (total != bytes) return std::unexpected(AdapterError::msg("Engine executable bytes differ from the signed manifest"));
  std::string hex = hash.finish_hex();
  if (hex != sha256)
    return std::unexpected(AdapterError::msg("The installed ACE-Step executable does not match the signed manifest"));
  return hex;
}

// Runs the executable with "--help" and returns its standard output, a line break and its error
// output, capped together. It blocks until the child has ended, the limit has passed or
// `abandoned` is set; a null `abandoned` means the run cannot be called off.
std::expected<std::string, std::string> capture_engine_help(const fs::path& exe, const fs::path& cwd,
                                                            std::chrono::milliseconds limit,
                                                            const std::shared_ptr<std::atomic<bool>>& abandoned) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  runtime::ProcessSpec spec;
  spec.program = exe.native();
  spec.args = {"--help"};
  spec.working_dir = cwd;
  auto spawned = runtime::spawn_child(spec);
  if (!spawned) return std::unexpected(capture_text_capped(spawned.error().text()));
  runtime::Child child = std::move(*spawned);
  // From here this function owns both descriptors; -1 marks one that is already closed, so
  // close_fds can run at any time without closing one twice.
  int fds[2] = {child.release_stdout(), child.release_stderr()};
  std::string kept[2];
  char buf[65536];
  bool late = false;
  auto close_fds = [&] {
    for (int& fd : fds) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  };
  // Both outputs to their ends; each keeps what the cap can use and drops
  // the rest, so a chatty engine never blocks on a full pipe.
  while (fds[0] >= 0 || fds[1] >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Being called off and running out of time take the same way out: the child is killed and the
    // same message is returned.
    if (left <= 0 || (abandoned && abandoned->load())) {
      late = true;
      break;
    }
    pollfd p[2];
    int n = 0;
    // Maps a poll slot back to its stream. Once standard output is closed, slot 0 holds the error
    // output and which[0] is 1.
    int which[2];
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0) continue;
      p[n] = {fds[i], POLLIN, 0};
      which[n++] = i;
    }
    // Short waits so that an abandoned run is noticed promptly.
    int r = ::poll(p, static_cast<nfds_t>(n), static_cast<int>(std::min<long long>(left, 200)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    for (int k = 0; k < n; ++k) {
      if (p[k].revents == 0) continue;
      int i = which[k];
      ssize_t got = ::read(fds[i], buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // End of file and a real read error both finish this stream; the other one is still read to
      // its end.
      if (got <= 0) {
        ::close(fds[i]);
        fds[i] = -1;
        continue;
      }
      // With a cap of 100, 90 bytes kept and 30 read, room is 10: ten bytes are kept and twenty
      // dropped. The comparison comes first so that the unsigned subtraction cannot wrap.
      std::size_t room = kCaptureCap > kept[i].size() ? kCaptureCap - kept[i].size() : 0;
      kept[i].append(buf, std::min<std::size_t>(room, static_cast<std::size_t>(got)));
    }
  }
  // Reached with descriptors still open when the loop ended early, on a timeout, a call-off or a
  // failed poll.
  close_fds();
  std::optional<runtime::ExitStatus> status;
  // A child may close its outputs and keep running, so its exit is awaited separately, under the
  // same deadline. The pidfd becomes readable when the child ends, which cuts the wait short.
  while (!late && !status) {
    status = child.try_wait();
    if (status) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || (abandoned && abandoned->load())) {
      late = true;
      break;
    }
    pollfd p{child.pidfd(), POLLIN, 0};
    (void)::poll(&p, 1, static_cast<int>(std::min<long long>(left, 200)));
  }
  if (late) {
    // The whole group is killed and the child then reaped, so a timed-out run leaves no zombie
    // behind.
    child.signal_group(SIGKILL);
    (void)child.wait();
    return std::unexpected(std::string("the engine did not answer --help in time"));
  }
  // Whatever the engine started is ended with it.
  child.signal_group(SIGKILL);
  // A missing or nonzero exit code is a failure, explained by the error output alone.
  if (!status->code || *status->code != 0) return std::unexpected(capture_text_capped(kept[1]));
  // Each stream is converted before the two are joined, so a character cut off at the end of the
  // first cannot merge with what follows. If standard output alone fills the cap, none of the
  // error output appears.
  return capture_text_capped(utf8_lossy_text(kept[0]) + "\n" + utf8_lossy_text(kept[1]));
}

std::expected<void, storage::IoError> write_proof_document(const fs::path& folder, const json::Value& value) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(storage::IoError{ec, ec.message()});
  std::string text = json::to_indented_string(value, 2);
  storage::AtomicWriteOptions options;
  options.unique = true;
  return storage::write_file_atomic_blocking(folder / "proof.json", text, options);
}

namespace {

// Steps 4 to 10: executable, help, folders and the adapter copy.
struct Prepared {
  std::string executable_sha256;
  std::string help;
  // The first two lie in the working root; audio_dir lies in the lasting proof folder.
  fs::path empty_root, adapter_root, audio_dir;
  contract::ImportedAdapterRecord adapter;
};

// Each step returns at its first failure. `library` and `state` are references and must outlive
// the coroutine.
asio::awaitable<std::expected<Prepared, AdapterError>> prepare_run(RunContext& ctx, const AdapterLibrary& library,
                                                                   const std::string& proof_id,
                                                                   const std::string& adapter_id,
                                                                   CompatibilityProofRunState& state,
                                                                   std::chrono::milliseconds help_limit) {
  Prepared out;
  const VerifiedEnginePack pack = *state.verified_pack;
  fs::path exe = ctx.host.installed_plugin_dir(kProofPluginId, kProofPackVersion) / std::string(kProofExecutable);
  // The digest is checked before the executable is started for its help text, so a file that
  // differs from the manifest is not run.
  auto digest_job = [exe, bytes = pack.bytes, sha = pack.sha256] { return verify_engine_executable(exe, bytes, sha); };
  auto digest_op = runtime::spawn_blocking(ctx.rt, std::move(digest_job));
  auto digest = co_await std::move(digest_op);
  if (!digest) co_return std::unexpected(digest.error());
  out.executable_sha256 = *digest;

  report(ctx, "help", kDetailHelp);
  fs::path cwd = ctx.host.installed_plugin_dir(pack.manifest.id, pack.manifest.version);
  fs::path help_exe = cwd / pack.executable.bin;
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  // Sets the flag whenever this coroutine's frame goes away, also when it is destroyed while
  // waiting. The help job cannot be interrupted from outside, but it looks at the flag at least
  // about every 200 ms and then kills the child. It shares ownership of the flag, so it may
  // outlive the frame.
  struct Abandon {
    std::shared_ptr<std::atomic<bool>> flag;
    ~Abandon() { flag->store(true); }
  } abandon{abandoned};
  auto help_job = [help_exe, cwd, help_limit, abandoned] {
    return capture_engine_help(help_exe, cwd, help_limit, abandoned);
  };
  auto help_op = runtime::spawn_blocking(ctx.rt, std::move(help_job));
  auto help = co_await std::move(help_op);
  if (!help) co_return std::unexpected(AdapterError::msg(help_failed(help.error())));
  out.help = std::move(*help);

  const fs::path root = library.root;
  auto working_job = [root] { return make_working_root(root); };
  auto working_op = runtime::spawn_blocking(ctx.rt, std::move(working_job));
  auto working = co_await std::move(working_op);
  if (!working) co_return std::unexpected(working.error());
  // Recorded as soon as the folder exists, so its path is known to the caller even if a later step
  // fails.
  state.working_root = *working;
  out.empty_root = *working / "empty";
  out.adapter_root = *working / "adapters";
  auto folder = compatibility_proof_dir(root, proof_id);
  if (!folder) co_return std::unexpected(AdapterError::msg(folder.error()));
  out.audio_dir = *folder / "audio";
  auto made_job = [e = out.empty_root, a = out.adapter_root, d = out.audio_dir] { return make_proof_folders(e, a, d); };
  auto made_op = runtime::spawn_blocking(ctx.rt, std::move(made_job));
  auto made = co_await std::move(made_op);
  if (!made) co_return std::unexpected(made.error());

  auto lock_op = library.lock->lock();
  // The guard is held until this coroutine returns, so no import or removal can change the adapter
  // during the copy. The engine runs that follow use the copy and do not need the lock.
  auto guard = co_await std::move(lock_op);
  auto copy_job = [&library, adapter_id, dest = out.adapter_root] { return copy_adapter_locked(library, adapter_id, dest); };
  auto copy_op = runtime::spawn_blocking(ctx.rt, std::move(copy_job));
  auto copied = co_await std::move(copy_op);
  if (!copied) co_return std::unexpected(copied.error());
  out.adapter = std::move(*copied);
  co_return out;
}

}  // namespace

// `host` and `state` are references and must outlive the coroutine. An early return does not
// restart the ordinary engine here; state.engine_change_started without state.engine_restored
// tells the caller that the engine may still be in a proof setup.
asio::awaitable<std::expected<json::Value, AdapterError>> run_compatibility_proof(
    runtime::Runtime& rt, ProofEngineHost& host, AdapterLibrary library, std::string proof_id,
    std::string adapter_id, ProofProgressFn progress, CompatibilityProofRunState& state,
    CompatibilityProofOptions options) {
  RunContext ctx{rt, host, options.clock ? options.clock : new_system_clock(), std::move(progress)};
  report(ctx, "validating", kDetailValidating);
  auto begin_op = host.begin_engine_change();
  auto begun = co_await std::move(begin_op);
  if (!begun) co_return std::unexpected(AdapterError::msg(begun.error()));
  state.engine_change_started = true;
  auto pack = check_proof_engine_pack(host);
  if (!pack) co_return std::unexpected(AdapterError::msg(pack.error()));
  // Stored before prepare_run, which reads the pack from the state.
  state.verified_pack = *pack;

  auto prepared_op = prepare_run(ctx, library, proof_id, adapter_id, state, options.help_limit);
  auto prepared = co_await std::move(prepared_op);
  if (!prepared) co_return std::unexpected(prepared.error());

  report(ctx, "empty-engine", kDetailEmpty);
  sdk::PluginManifest empty_launch = proof_engine_launch_args(*pack, prepared->empty_root);
  auto empty_op = capture_engine_snapshot(ctx, std::move(empty_launch));
  auto empty = co_await std::move(empty_op);
  if (!empty) co_return std::unexpected(AdapterError::msg(empty.error()));
  report(ctx, "adapter-engine", kDetailAdapter);
  sdk::PluginManifest adapter_launch = proof_engine_launch_args(*pack, prepared->adapter_root);
  auto loaded_op = capture_engine_snapshot(ctx, std::move(adapter_launch));
  auto loaded = co_await std::move(loaded_op);
  if (!loaded) co_return std::unexpected(AdapterError::msg(loaded.error()));
  // The working root holds a single adapter, so any other count means the engine read it
  // differently or not at all. The engine's own name for it is used in the request, not the
  // library's id.
  if (loaded->props.adapters.size() != 1 || loaded->props.adapters[0].empty())
    co_return std::unexpected(
        AdapterError::msg("The engine did not expose exactly one adapter from the temporary proof root"));
  const std::string selected = loaded->props.adapters[0];

  report(ctx, "comparison", kDetailComparison);
  // Without a supplied coin, the lowest bit of one random byte decides: 0x07 gives true, so the
  // take without the adapter becomes A.
  bool coin = options.coin ? options.coin() : (static_cast<unsigned char>(storage::random_bytes(1)[0]) & 1) != 0;
  auto takes_op = run_comparison(ctx, *pack, prepared->empty_root, prepared->adapter_root, prepared->audio_dir, *empty,
                                 *loaded, selected, coin);
  auto takes = co_await std::move(takes_op);
  if (!takes) co_return std::unexpected(takes.error());

  report(ctx, "restoring", kDetailRestoring);
  // The manifest as the host loaded it, without the "--adapters" argument of the proof launches.
  sdk::PluginManifest ordinary = pack->manifest;
  auto restore_op = host.restart_engine(std::move(ordinary));
  auto restored = co_await std::move(restore_op);
  if (!restored) co_return std::unexpected(AdapterError::msg(restored.error()));
  // Set before the record is built, so a failure to save the proof still leaves the engine marked
  // as restored.
  state.engine_restored = true;

  contract::AdapterCompatibilityProof proof;
  proof.proof_id = proof_id;
  proof.completed_at = ctx.clock();
  proof.adapter = {prepared->adapter.id, prepared->adapter.sha256, prepared->adapter.format};
  proof.engine = {std::string(kProofPluginId), std::string(kProofPackVersion), prepared->executable_sha256,
                  prepared->help, true};
  proof.empty = snapshot_record(*empty);
  proof.loaded = snapshot_record(*loaded);
  proof.selected_adapter = selected;
  // First is A and second is B. The coin itself is not put into the record here.
  proof.audio.first_sha256 = takes->first.sha256;
  proof.audio.second_sha256 = takes->second.sha256;
  json::Value record = json::to_value(proof);

  auto folder = compatibility_proof_dir(library.root, proof_id);
  if (!folder) co_return std::unexpected(AdapterError::msg(folder.error()));
  auto save_job = [dir = *folder, record] { return write_proof_document(dir, record); };
  auto save_op = runtime::spawn_blocking(rt, std::move(save_job));
  auto saved = co_await std::move(save_op);
  // "complete" is reported only once proof.json has been written, and the returned value is the
  // same one that was saved.
  if (!saved) co_return std::unexpected(AdapterError::io(saved.error()));
  report(ctx, "complete", kDetailComplete);
  co_return record;
}

}  // namespace vorel::adapters
