/*
 * Runs the adoption job, its record checks and the restore on a small profile in a temporary
 * folder, with real files but a host whose free space, environment and sleeps are scripted. The
 * expected sizes and kinds are worked out from the files the fixture lays down. A hook that throws
 * at a link or a step stands for a killed process; the tests then look at what is on disk and call
 * the functions that resume, finish or discard. Most backups start at a fixed time, so their
 * folder names can be spelled out.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "files.hpp"
#include "vorel/adopt/inventory.hpp"
#include "vorel/adopt/job.hpp"
#include "vorel/adopt/records.hpp"
#include "vorel/adopt/restore.hpp"
#include "vorel/json/codec.hpp"
#include "vorel/storage/hash.hpp"
#include "vorel/test_support/temp_dir.hpp"

namespace vorel::adopt {
namespace {

using test_support::TempDir;

// Writes into an existing file in place, so every hard link to it sees the new bytes. To replace a
// linked file, a test must write a new one and rename it over the old.
void put(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}
// A missing file reads as an empty string, so a test that expects emptiness needs a separate check
// that the file exists.
std::string get(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// Gives 0 when the file cannot be examined, which no existing file in these tests has as its link
// count.
nlink_t links(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_nlink : 0;
}

// The Linux host with a chosen free space, a sleep counter, and a hook that
// can stop a run part way (by throwing) to stand for a killed process.
class TestHost : public LinuxAdoptHost {
 public:
  // Starts at 2 to the power 40 bytes, far above what the fixture needs. An empty value makes the
  // measurement fail.
  std::optional<std::uint64_t> free = std::uint64_t{1} << 40;
  int sleeps = 0;
  // Stands in for the process environment, so variables set on the machine running the tests have
  // no effect.
  std::map<std::string, std::string> env;
  std::function<void()> on_link;
  std::function<void(AdoptStep)> on_step;
  void step_reached(AdoptStep step, std::uint64_t) override {
    if (on_step) on_step(step);
  }
  std::expected<std::uint64_t, IoError> free_space(const fs::path& f) override {
    // Asks the real host about a path that does not exist, so the error text is the one that host
    // really produces.
    if (!free) return LinuxAdoptHost::free_space("/nonexistent/" + f.string());
    return *free;
  }
  std::optional<std::string> data_dir_override() override { return env_text("VOREL_DATA_DIR"); }
  std::optional<std::string> env_text(const std::string& n) override {
    auto it = env.find(n);
    if (it == env.end()) return std::nullopt;
    return it->second;
  }
  // Counts the waits without waiting, so retry loops finish at once.
  void sleep(std::uint64_t, std::uint32_t) override { ++sleeps; }
  std::expected<void, IoError> hard_link(const fs::path& a, const fs::path& b) override {
    // The hook runs before the link is made, so a throw leaves no new link behind.
    if (on_link) on_link();
    return LinuxAdoptHost::hard_link(a, b);
  }
};

// Each case gives a path as its components and the treatment expected. Within one folder, the
// file's name and its parents both matter: audio.wav is linked under tracks/t1, copied under
// tracks/.t2.deleting, and skipped below a .staging folder.
TEST(Classify, Table) {
  struct Case {
    std::vector<std::string> c;
    EntryKind kind;
  } cases[] = {
      {{"Local State"}, EntryKind::Copy},
      {{"install-id"}, EntryKind::Copy},
      {{"cloud-provider-keys.json"}, EntryKind::Copy},
      {{"diag-level"}, EntryKind::Copy},
      {{"tracks.json.corrupt"}, EntryKind::Copy},
      {{"stem-jobs.json.tmp"}, EntryKind::Skip},
      {{"notes.txt"}, EntryKind::Skip},
      {{"lockfile"}, EntryKind::Skip},
      {{"logs", "main.log"}, EntryKind::Tail},
      {{"logs", "main.log.part"}, EntryKind::Skip},
      {{"logs", "old", "x.log"}, EntryKind::Skip},
      {{"tracks", "library.json"}, EntryKind::Copy},
      {{"tracks", "D\xc3\xa9mo take.wav"}, EntryKind::Link},
      {{"tracks", "t1", "audio.wav"}, EntryKind::Link},
      {{"tracks", "t1", "generation.json"}, EntryKind::Copy},
      {{"tracks", "t1", "stems", "s1", "vocals.wav"}, EntryKind::Link},
      {{"tracks", "t1", "stems", ".staging", "x.wav"}, EntryKind::Skip},
      {{"tracks", ".t2.deleting", "audio.wav"}, EntryKind::Copy},
      {{"training", "index.json"}, EntryKind::Copy},
      {{"training", "run", "data.bin"}, EntryKind::Link},
      {{"training", "probe-1", "data.bin"}, EntryKind::Skip},
      {{"plugins", "p", "manifest.json"}, EntryKind::Copy},
      {{"plugins", "p", "1.0", "bin"}, EntryKind::Link},
      {{"plugins", "p", "1.0.staging", "bin"}, EntryKind::Skip},
      {{"adapters", "items", "a", "w.safetensors"}, EntryKind::Link},
      {{"adapters", "items", "a", "meta.json"}, EntryKind::Copy},
      {{"adapters", "index.json"}, EntryKind::Copy},
      {{"adapters", ".staging", "x"}, EntryKind::Skip},
      {{"cache", "x"}, EntryKind::Skip},
  };
  // On failure this prints only the last component, such as audio.wav, which several rows share.
  for (const auto& c : cases) EXPECT_EQ(classify_path(c.c), c.kind) << c.c.back();
  EXPECT_TRUE(is_skipped_folder({"cache"}));
  EXPECT_FALSE(is_skipped_folder({"tracks"}));
  // A nested folder can be skipped as a whole while its parent is still walked.
  EXPECT_TRUE(is_skipped_folder({"adapters", "engine-root"}));
}

TEST(Names, StampsAndFolders) {
  EXPECT_TRUE(is_adopt_folder_name("shell-adopt-20250312T101500"));
  // The date here has seven digits instead of eight; the next name has an X where the T belongs.
  EXPECT_FALSE(is_adopt_folder_name("shell-adopt-2025031T101500"));
  EXPECT_FALSE(is_adopt_folder_name("shell-adopt-20250312X101500"));
  // The milliseconds show in the RFC 3339 text but are dropped from the folder stamp, which has
  // whole seconds.
  auto t = Clock::time_point(std::chrono::milliseconds(1741774500123));
  EXPECT_EQ(rfc3339_utc_millis(t), "2025-03-12T10:15:00.123Z");
  EXPECT_EQ(folder_stamp(t), "20250312T101500");
  // The last entry passes its length of 3 explicitly; built from the literal alone, the view would
  // end at the zero byte and test just "a".
  for (std::string_view bad : {std::string_view(""), std::string_view("/a"), std::string_view("a//b"), std::string_view("a/./b"), std::string_view("../x"), std::string_view("a/.."), std::string_view("a\0b", 3)})
    EXPECT_FALSE(is_safe_rel(bad)) << bad;
  EXPECT_TRUE(is_safe_rel("tracks/t1/audio.wav"));
}

// Compares whole sentences, so a change of wording, punctuation or argument order shows up here.
TEST(Errors, Texts) {
  EXPECT_EQ(AdoptError::classic_running("lockfile is open").message(),
            "Vorel (classic) is running (lockfile is open). Close Vorel (classic) and try again.");
  EXPECT_EQ(adopt_error_text(AdoptError::overlap("VOREL_TRACKS_DIR", "/x")),
            "VOREL_TRACKS_DIR points to /x, which overlaps another Vorel data folder. Unset it or "
            "point it elsewhere. Then quit and reopen Vorel.");
  EXPECT_EQ(AdoptError::not_enough_space(10, 5, "/v").message(),
            "Not enough free space for the backup in /v: 10 bytes needed, 5 bytes free.");
  EXPECT_EQ(AdoptError::io("/", "no parent folder").message(), "/: no parent folder");
}


// A small classic profile beside its future backup folders.
struct Profile {
  TempDir dir{"vorel-adopt"};
  fs::path p = dir / "shell";
  TestHost host;
  Profile() {
    put(p / "Local State", "{}");
    put(p / "cloud-provider-keys.json", "{\"k\":\"secret\"}");
    put(p / "notes.txt", "not taken");
    // The log is kTailBytes + 10 bytes long, 10 more than a tail holds, so the backup must lose
    // exactly the first 10 x characters.
    put(p / "logs" / "main.log", std::string(kTailBytes + 5, 'x') + "tail!");
    put(p / "tracks" / "library.json", "{\"tracks\":[]}");
    put(p / "tracks" / "t1" / "audio.wav", "RIFFaudio");
    put(p / "tracks" / "t1" / "generation.json", "{\"g\":1}");
    put(p / "tracks" / "loose.wav", "RIFFloose");
  }
  // The start time decides the backup folder's name: second 0 gives 20250312T101500 and second 1
  // gives 20250312T101501.
  AdoptOptions options(int second = 0) {
    AdoptOptions o;
    o.app_version = "0.1.0";
    o.started_at = Clock::time_point(std::chrono::seconds(1741774500 + second));
    return o;
  }
};

TEST(Inventory, WalkOrderKindsAndSizes) {
  Profile f;
  ::symlink("/etc", (f.p / "stray-link").c_str());
  // The stray symbolic link made above must be left out without failing the walk, unlike a link in
  // place of the tracks folder, which the next test expects to be refused.
  auto inv = inventory_adopt_roots(f.p, f.host);
  ASSERT_TRUE(inv) << inv.error().message();
  std::vector<std::string> rels;
  for (const auto& e : inv->entries) rels.push_back(e.rel);
  // The order is by byte value, so the capital L sorts before the lower-case names. notes.txt is
  // missing because its kind is Skip.
  EXPECT_EQ(rels, (std::vector<std::string>{"Local State", "cloud-provider-keys.json", "logs/main.log",
                                            "tracks/library.json", "tracks/loose.wav",
                                            "tracks/t1/audio.wav", "tracks/t1/generation.json"}));
  // Only copied bytes count: 2 for Local State, 14 for the keys file, a full tail of the log, 13
  // for library.json and 7 for generation.json. The two wav files are linked and add nothing.
  EXPECT_EQ(bytes_needed_for_root(*inv, RootKey::P), 2 + 14 + kTailBytes + 13 + 7);
  EXPECT_EQ(roots_present(*inv), std::vector<RootKey>{RootKey::P});
}

TEST(Inventory, Refusals) {
  Profile f;
  // An override inside the profile itself overlaps it. Each case below first clears the cause of
  // the one before, so that one reason at a time can refuse.
  f.host.env["VOREL_TRACKS_DIR"] = (f.p / "other").string();
  auto inv = inventory_adopt_roots(f.p, f.host);
  ASSERT_FALSE(inv);
  EXPECT_EQ(inv.error().kind, AdoptError::Kind::Overlap);
  f.host.env.clear();
  put(f.p / "storage-location.json", "{\"dataPath\":\"/x\",\"defaultPath\":\"/y\",\"pendingDataPath\":\"/z\"}");
  inv = inventory_adopt_roots(f.p, f.host);
  ASSERT_FALSE(inv);
  EXPECT_EQ(inv.error().message(), "Open Vorel (classic) once to finish its storage move to /z.");
  // The storage file now names a data folder that does not exist, as when a drive is not attached.
  put(f.p / "storage-location.json", "{\"dataPath\":\"" + (f.dir / "gone").string() + "\"}");
  inv = inventory_adopt_roots(f.p, f.host);
  ASSERT_FALSE(inv);
  EXPECT_EQ(inv.error().kind, AdoptError::Kind::Reconnect);
  fs::remove(f.p / "storage-location.json");
  // The folder's contents stay reachable through the link, so the refusal comes from the link
  // itself and not from missing files.
  fs::rename(f.p / "tracks", f.dir / "real-tracks");
  fs::create_directory_symlink(f.dir / "real-tracks", f.p / "tracks");
  inv = inventory_adopt_roots(f.p, f.host);
  ASSERT_FALSE(inv);
  EXPECT_EQ(inv.error().kind, AdoptError::Kind::SymbolicLink);
}

TEST(Job, AdoptsSealsMarksAndRestores) {
  Profile f;
  auto out = begin_adopt(f.p, f.options(), f.host);
  ASSERT_TRUE(out) << out.error().message();
  fs::path b = f.dir / "shell-adopt-20250312T101500";
  EXPECT_EQ(out->backup, b);
  // The plan exists only while the job runs; a finished backup keeps just its manifest.
  EXPECT_FALSE(fs::exists(b / kPlanName));
  auto m = load_adopt_manifest(b, f.p);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(out->marker.sealed, m->sealed);
  EXPECT_EQ(read_marker_file(f.p)->backup, b.string());
  // One name in the profile and one in the backup, so the audio was linked and not copied.
  EXPECT_EQ(links(f.p / "tracks" / "t1" / "audio.wav"), 2u);
  // The log had kTailBytes + 5 x characters before "tail!". Dropping 10 bytes leaves kTailBytes -
  // 5 of them, and with the 5 bytes of "tail!" the copy is kTailBytes long.
  EXPECT_EQ(get(b / "logs" / "main.log"), std::string(kTailBytes - 5, 'x') + "tail!");
  EXPECT_EQ(get(b / "cloud-provider-keys.json"), get(f.p / "cloud-provider-keys.json"));
  EXPECT_FALSE(fs::exists(b / "notes.txt"));
  struct stat st {};
  ::stat((b / "Local State").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::stat(b.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(read_marker(f.p, f.host).kind, AdoptionCheck::Kind::Adopted);

  // After adoption: a copied document changes, a linked file is replaced.
  put(f.p / "tracks" / "library.json", "{\"tracks\":[\"new\"]}");
  // Written beside the old file and renamed over it, so the live name gets a new inode. Writing in
  // place would also change the backup's linked copy.
  put(f.p / "tracks" / "t1" / "audio.wav.new", "RIFFother");
  fs::rename(f.p / "tracks" / "t1" / "audio.wav.new", f.p / "tracks" / "t1" / "audio.wav");
  put(f.p / "tracks" / "t9" / "audio.wav", "made after");
  // This is 100 seconds after the start, so 10:15:00 becomes 10:16:40 in the folder name below.
  auto asides = restore_adopt_backup(b, f.p, Clock::time_point(std::chrono::seconds(1741774600)), f.host);
  ASSERT_TRUE(asides) << asides.error().message();
  // The fixture has no separate heavy backup and no overrides, so only P's folder is made.
  ASSERT_EQ(asides->size(), 1u);
  fs::path aside = (*asides)[0];
  EXPECT_EQ(aside.filename(), "shell-pre-restore-20250312T101640");
  EXPECT_EQ(get(f.p / "tracks" / "library.json"), "{\"tracks\":[]}");
  EXPECT_EQ(get(f.p / "tracks" / "t1" / "audio.wav"), "RIFFaudio");
  EXPECT_EQ(get(aside / "tracks" / "t1" / "audio.wav"), "RIFFother");
  EXPECT_EQ(get(aside / "tracks" / "library.json"), "{\"tracks\":[\"new\"]}");
  // The restore walks the manifest's records, so a file made after adoption has no record and
  // stays where it is.
  EXPECT_EQ(get(f.p / "tracks" / "t9" / "audio.wav"), "made after");
  auto list = read_restore_list(aside);
  ASSERT_TRUE(list);
  // A linked file is listed only if it was replaced, which the rename above made true for this
  // one.
  EXPECT_NE(std::find(list->files.begin(), list->files.end(), "tracks/t1/audio.wav"), list->files.end());
  EXPECT_FALSE(read_marker_file(f.p));
  EXPECT_FALSE(restore_pending(f.p));
  auto check = read_marker(f.p, f.host);
  EXPECT_EQ(check.kind, AdoptionCheck::Kind::NotAdopted);
  // The sealed backup is still found after the restore, although the profile no longer counts as
  // adopted.
  EXPECT_EQ(check.sealed, b);

  // The set-aside files, then (after adopting again) the backup.
  EXPECT_EQ(list_set_aside_folders(f.p, f.host), std::vector<fs::path>{aside});
  put(aside / "user-added.txt", "keep");
  auto gone = delete_set_aside_files(aside);
  ASSERT_TRUE(gone);
  // False means the folder itself is still there, held by the user's own file.
  EXPECT_FALSE(*gone);
  EXPECT_EQ(get(aside / "user-added.txt"), "keep");
  EXPECT_FALSE(fs::exists(aside / "tracks"));
  // The folder remains on disk but has lost its list, so it is no longer reported.
  EXPECT_TRUE(list_set_aside_folders(f.p, f.host).empty());
  // Writes the marker again for the existing sealed backup, which find_usable_backup needs.
  ASSERT_TRUE(finish_sealed_adopt(f.p, b, Clock::now(), f.host));
  ASSERT_EQ(find_usable_backup(f.p), b);
  auto kept = delete_sealed_backup(b, f.p);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_FALSE(*kept);
  EXPECT_FALSE(fs::exists(b));
  // Deleting the backup takes away one name of the linked file; the live name keeps the data.
  EXPECT_EQ(get(f.p / "tracks" / "t1" / "audio.wav"), "RIFFaudio");
  EXPECT_EQ(find_usable_backup(f.p).error(), "There is no backup to use.");
}

TEST(Job, ClassicRunningAndSpace) {
  Profile f;
  put(f.p / "lockfile", "");
  int fd = ::open((f.p / "lockfile").c_str(), O_RDONLY);
  // The lock belongs to this open file description, so opening the file again inside the job meets
  // a real conflict.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  // A lock taken by another open file description of this process counts too.
  auto out = begin_adopt(f.p, f.options(), f.host);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(),
            "Vorel (classic) is running (lockfile is open). Close Vorel (classic) and try again.");
  ::close(fd);
  // The file is still there once the descriptor is closed; it is the lock that counts, not the
  // file's presence.
  EXPECT_EQ(f.host.classic_running(f.p).text, "lockfile is not held");

  std::uint64_t need = 2 + 14 + kTailBytes + 13 + 7;
  // The job asks for two fixed amounts on top of the copied bytes, 1 GiB and 64 MiB. One byte less
  // must fail, and the exact sum must pass at the end of the test.
  std::uint64_t exact = need + 1073741824 + 67108864;
  f.host.free = exact - 1;
  out = begin_adopt(f.p, f.options(), f.host);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, AdoptError::Kind::NotEnoughSpace);
  EXPECT_EQ(out.error().needed, exact);
  // The space check comes before any folder is made, so a refusal leaves nothing to clean up.
  EXPECT_TRUE(list_backup_folders(f.dir.path()).empty());
  f.host.free = std::nullopt;
  out = begin_adopt(f.p, f.options(), f.host);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "free space of " + f.dir.path().string() +
                                       ": cannot measure free space in /nonexistent/" +
                                       f.dir.path().string());
  f.host.free = exact;
  EXPECT_TRUE(begin_adopt(f.p, f.options(), f.host));
}

TEST(Copy, RetriesThenUnreadableAndOffsets) {
  Profile f;
  auto r = detail::copy_file_hashed(f.p, "missing.json", f.dir / "out", "missing.json", 0, f.host);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, AdoptError::Kind::Unreadable);
  // A missing source is tried repeatedly before it is given up as unreadable; the counter shows
  // nine waits between the attempts.
  EXPECT_EQ(f.host.sleeps, 9);
  EXPECT_FALSE(fs::exists(f.dir / "out" / "missing.json.part"));
  // Offset 100 lies past the end of the 2-byte file. That is an empty copy and not an error, with
  // the hash of no bytes.
  auto beyond = detail::copy_file_hashed(f.p, "Local State", f.dir.path(), "out/x", 100, f.host);
  ASSERT_TRUE(beyond);
  EXPECT_EQ(beyond->bytes, 0u);
  EXPECT_EQ(beyond->sha256, storage::sha256_hex(""));
  ::mkfifo((f.p / "fifo.json").c_str(), 0600);
  // Opening a FIFO for reading normally waits for a writer, and there is none here, so a plain
  // open would hang the test.
  auto fifo = detail::copy_file_hashed(f.p, "fifo.json", f.dir.path(), "out/y", 0, f.host);
  EXPECT_FALSE(fifo);  // never blocks on a FIFO
}

TEST(Records, SealAndLoadChecks) {
  Profile f;
  ASSERT_TRUE(begin_adopt(f.p, f.options(), f.host));
  fs::path b = f.dir / "shell-adopt-20250312T101500";
  std::string text = get(b / kManifestName);
  // Reformatted (compact, extra key): still loads.
  auto v = json::parse(text);
  // The seal covers the manifest's known content and not its text, so neither the layout nor an
  // unknown key breaks it.
  v->as_object().insert("extra", json::Value(1));
  put(b / kManifestName, json::to_compact_string(*v));
  EXPECT_TRUE(load_adopt_manifest(b, f.p));
  // Each edit starts from the untouched text. The first changes a sealed value; the second renames
  // the seal's key, so the seal reads as absent.
  struct Edit {
    std::string from, to, reason;
  } edits[] = {
      {"\"tauriVersion\": \"0.1.0\"", "\"tauriVersion\": \"0.1.1\"", "the manifest does not match its seal"},
      {"\"sealed\": \"", "\"sealedX\": \"", "the backup was never sealed"},
  };
  for (const auto& e : edits) {
    std::string t = text;
    // The searched text must occur as written, spacing included; if it did not, replace would
    // throw for the position that find returns.
    t.replace(t.find(e.from), e.from.size(), e.to);
    put(b / kManifestName, t);
    auto m = load_adopt_manifest(b, f.p);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), "The backup at " + b.string() + " is damaged: " + e.reason);
  }
  auto m = json::from_json_text<Manifest>(text);
  m->sealed = std::string(*m->sealed);
  // The seal is compared as written, so the same digits in upper case are refused.
  for (auto& c : *m->sealed) c = static_cast<char>(std::toupper(c));
  put(b / kManifestName, manifest_text(*m));
  EXPECT_FALSE(load_adopt_manifest(b, f.p));
  // Array form too short names its shape.
  auto short_form = json::from_json_text<Manifest>("[1, \"t\"]");
  ASSERT_FALSE(short_form);
  EXPECT_NE(short_form.error().text().find("struct Manifest with 6 elements"), std::string::npos);
  // A manifest copied into another folder.
  fs::path other = f.dir / "shell-adopt-20250312T101501";
  fs::create_directory(other);
  put(other / kManifestName, text);
  // The text and its seal are unchanged, so only the check of the folder's own path can catch
  // this.
  EXPECT_EQ(load_adopt_manifest(other, f.p).error().reason, "the manifest names another folder");
}

TEST(Records, CraftedListsTouchNothingOutside) {
  Profile f;
  put(f.dir / "victim", "precious");
  fs::path b = f.dir / "shell-adopt-20250312T101500";
  fs::create_directory(b);
  Manifest plan;
  // P and H are the same folder here, with no heavy backup and no overrides, so the file record is
  // the only thing wrong with this plan.
  plan.roots = {f.p.string(), f.p.string(), b.string(), std::nullopt, std::nullopt};
  plan.files.push_back({RootKey::P, "../victim", 0, std::nullopt, CopyMode::Copy, std::nullopt, std::nullopt});
  put(b / kPlanName, manifest_text(plan));
  EXPECT_FALSE(is_interrupted_backup(b, f.p));
  auto r = discard_interrupted_backup(b, f.p);
  ASSERT_FALSE(r);
  // The victim lies one level above both the profile and the backup folder, so following the path
  // from either root would reach it.
  EXPECT_EQ(r.error().reason, "the list names a path outside its folders: ../victim");
  EXPECT_EQ(get(f.dir / "victim"), "precious");
  // An absolute heavy backup somewhere else.
  plan.files.clear();
  // The file list is now empty, so the refusal has to come from the roots alone.
  plan.roots.h = (f.dir / "data").string();
  plan.roots.heavy_backup = "/tmp";
  put(b / kPlanName, manifest_text(plan));
  EXPECT_FALSE(discard_interrupted_backup(b, f.p));
  // A restore list naming ../x.
  fs::path aside = f.dir / "shell-pre-restore-20250312T101500";
  put(aside / kRestoreListName, "{\"version\": 7, \"files\": [\"../victim\"]}");
  auto d = delete_set_aside_files(aside);
  // The list is refused as a whole before any removal.
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().reason, "the restore list names a path outside its folder: ../victim");
  EXPECT_EQ(get(f.dir / "victim"), "precious");
  // A link inside a backup folder is never followed by a removal.
  fs::create_directory(f.dir / "elsewhere");
  put(f.dir / "elsewhere" / "library.json", "keep");
  fs::create_directory_symlink(f.dir / "elsewhere", b / "tracks");
  plan = Manifest{};
  plan.roots = {f.p.string(), f.p.string(), b.string(), std::nullopt, std::nullopt};
  // The path is harmless as text; only the link at tracks inside the backup would lead the removal
  // elsewhere.
  plan.files.push_back({RootKey::P, "tracks/library.json", 0, std::nullopt, CopyMode::Copy, std::nullopt, std::nullopt});
  put(b / kPlanName, manifest_text(plan));
  auto link = discard_interrupted_backup(b, f.p);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().kind, AdoptError::Kind::SymbolicLink);
  EXPECT_EQ(get(f.dir / "elsewhere" / "library.json"), "keep");
}

TEST(Job, InterruptedBackupIsDiscardedAndSealedOneFinished) {
  Profile f;
  // Stop the job at its first link (after the plan and the first copies).
  f.host.on_link = [] { throw std::runtime_error("killed"); };
  EXPECT_THROW(begin_adopt(f.p, f.options(), f.host), std::runtime_error);
  f.host.on_link = nullptr;
  fs::path b = f.dir / "shell-adopt-20250312T101500";
  ASSERT_TRUE(fs::exists(b / kPlanName));
  // A file the plan does not name must survive the discard, which therefore cannot simply delete
  // the folder.
  put(b / "user-file", "x");
  auto check = read_marker(f.p, f.host);
  ASSERT_EQ(check.kind, AdoptionCheck::Kind::Broken);
  EXPECT_TRUE(is_interrupted_backup(b, f.p));
  auto aside = discard_unsealed_backup(b, f.p);
  ASSERT_TRUE(aside) << aside.error().message();
  EXPECT_EQ(*aside, fs::path(b.string() + ".abandoned"));
  // The folder was renamed with the remaining file inside, and the copies the job had made are
  // gone from it.
  EXPECT_EQ(fs::directory_iterator(**aside)->path().filename(), "user-file");
  EXPECT_EQ(read_marker(f.p, f.host).kind, AdoptionCheck::Kind::NotAdopted);
  // The hook threw before the first link was made, so the live file never gained a second name.
  EXPECT_EQ(links(f.p / "tracks" / "t1" / "audio.wav"), 1u);
  auto out = begin_adopt(f.p, f.options(1), f.host);
  ASSERT_TRUE(out);
  // Removing the marker by hand leaves a sealed backup that the profile does not point to. It must
  // be offered for finishing and not be discarded as interrupted.
  fs::remove(f.p / kMarkerName);
  check = read_marker(f.p, f.host);
  ASSERT_EQ(check.kind, AdoptionCheck::Kind::NotAdopted);
  EXPECT_EQ(check.sealed, out->backup);
  EXPECT_EQ(discard_unsealed_backup(out->backup, f.p).error().reason,
            "this backup is sealed, not interrupted");
}

TEST(Job, StoppedAfterTheSealFinishesWithoutThePlan) {
  Profile f;
  // Stops between the seal and the marker, when the backup is complete but still has its plan
  // beside the manifest.
  f.host.on_step = [](AdoptStep s) {
    if (s == AdoptStep::Sealed) throw std::runtime_error("killed");
  };
  EXPECT_THROW(begin_adopt(f.p, f.options(), f.host), std::runtime_error);
  f.host.on_step = nullptr;
  fs::path b = f.dir / "shell-adopt-20250312T101500";
  ASSERT_TRUE(fs::exists(b / kPlanName));
  auto check = read_marker(f.p, f.host);
  ASSERT_EQ(check.kind, AdoptionCheck::Kind::NotAdopted);
  ASSERT_EQ(check.sealed, b);
  ASSERT_TRUE(finish_sealed_adopt(f.p, b, Clock::now(), f.host));
  EXPECT_FALSE(fs::exists(b / kPlanName));
  EXPECT_EQ(read_marker(f.p, f.host).kind, AdoptionCheck::Kind::Adopted);
  // Nothing but the backup's own files is left, so it deletes cleanly.
  auto gone = delete_sealed_backup(b, f.p);
  ASSERT_TRUE(gone) << gone.error().message();
  // An empty result means nothing was left over. A plan file still in the folder would have shown
  // up as a remainder.
  EXPECT_FALSE(*gone);
}

TEST(Restore, InterruptedRestoreIsFinished) {
  Profile f;
  ASSERT_TRUE(begin_adopt(f.p, f.options(), f.host));
  fs::path b = f.dir / "shell-adopt-20250312T101500";
  put(f.p / "tracks" / "library.json", "{\"tracks\":[\"new\"]}");
  // With the live file gone, the restore has to make a new link, and that is where the hook stops
  // it. The unchanged loose.wav needs no link and does not set the hook off.
  fs::remove(f.p / "tracks" / "t1" / "audio.wav");
  f.host.on_link = [] { throw std::runtime_error("killed"); };
  EXPECT_THROW(restore_adopt_backup(b, f.p, Clock::now(), f.host), std::runtime_error);
  f.host.on_link = nullptr;
  ASSERT_TRUE(restore_pending(f.p));
  // The marker goes only after all files are back, so a restore stopped at a link still has both
  // marker and journal.
  ASSERT_TRUE(read_marker_file(f.p));
  auto resumed = resume_restore(f.p, f.host);
  ASSERT_TRUE(resumed) << resumed.error().message();
  EXPECT_EQ(*resumed, b);
  EXPECT_EQ(get(f.p / "tracks" / "library.json"), "{\"tracks\":[]}");
  EXPECT_EQ(get(f.p / "tracks" / "t1" / "audio.wav"), "RIFFaudio");
  EXPECT_FALSE(read_marker_file(f.p));
  EXPECT_FALSE(restore_pending(f.p));
  auto folders = list_set_aside_folders(f.p, f.host);
  // The resumed run used the folder of the stopped one and did not make a second.
  ASSERT_EQ(folders.size(), 1u);
  // The user's version is still the one set aside. Without the hash check on resume, the
  // library.json already restored could have been moved there in its place.
  EXPECT_EQ(get(folders[0] / "tracks" / "library.json"), "{\"tracks\":[\"new\"]}");
}

}  // namespace
}  // namespace vorel::adopt
