/*
 * Checks the writing half of the plugin library: pointer changes, rollback, pruning, staging,
 * archive unpacking, licence records and skins. Small helpers put plugin versions with minimal
 * manifests into a temporary store, and each test then calls the library and looks at the
 * resulting files. Within a test the steps build on each other, since later checks rely on the
 * pointers, folders and documents left by earlier ones. Where another program defines the right
 * answer, the tests run it and compare, using unzip for unpacked trees and node for JSON text.
 * They therefore need a Unix shell with zip, unzip, python3 and node.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "fixtures.hpp"
#include "vorel/json/json.hpp"
#include "vorel/plugins/archive.hpp"
#include "vorel/plugins/manifest_order.hpp"
#include "vorel/plugins/model_licenses.hpp"
#include "vorel/plugins/registry.hpp"
#include "vorel/plugins/skins.hpp"
#include "vorel/plugins/staging.hpp"
#include "vorel/test_support/temp_dir.hpp"

namespace vorel::plugins {
namespace {

using namespace fixtures;

// The extra text is placed just before the closing brace, so it must be empty or start with a
// comma. Nothing is escaped, so the id and version must not need JSON escapes.
std::string manifest_text(std::string_view id, std::string_view version, std::string_view extra = "") {
  return std::string(R"({"id":")") + std::string(id) + R"(","name":"P","version":")" +
         std::string(version) +
         R"(","kind":"skin","hostMinVersion":"0.1.0","capabilities":[],"assets":[],"license":"MIT","author":{"name":"a"})" +
         std::string(extra) + "}";
}

// The minimum host version is set by replacing the first "0.1.0" in the text. The version member
// comes earlier, so a version containing "0.1.0" would be changed instead. The current pointer is
// not written; callers do that when they need one.
void install_version(const fs::path& root, std::string_view id, std::string_view version,
                     std::string_view min_host = "0.1.0") {
  std::string text = manifest_text(id, version);
  auto pos = text.find("0.1.0");
  text.replace(pos, 5, min_host);
  write_file(root / id / version / "manifest.json", text);
}

// With host 1.0.0 the default minimum of 0.1.0 passes and the 9.0.0 used for one version below
// does not.
PluginStoreContext ctx_of(const fs::path& root) {
  return PluginStoreContext{root, PluginHostInfo{"1.0.0", std::nullopt, true}};
}

TEST(Registry, PointerRollbackPruneRemove) {
  test_support::TempDir dir;
  auto root = dir.path();
  for (auto v : {"1.0.0", "1.1.0", "2.0.0"}) install_version(root, "p", v);
  ASSERT_TRUE(write_current_pointer(root, "p", "2.0.0").has_value());
  EXPECT_EQ(read_file(root / "p" / "current.txt"), "2.0.0\n");
  EXPECT_EQ(mode_of(root / "p" / "current.txt"), 0600u);
  // Rollback picks the newest installed version other than the current one, so from 2.0.0 it goes
  // to 1.1.0.
  auto r = rollback_plugin(ctx_of(root), "p");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r->current, "1.1.0");
  // By the same rule a second rollback returns to 2.0.0 instead of stepping down to 1.0.0.
  r = rollback_plugin(ctx_of(root), "p");
  EXPECT_EQ(*r->current, "2.0.0");
  // No pointer: the newest version.
  fs::remove(root / "p" / "current.txt");
  // With no current version to leave out, the newest one is chosen. The call also writes the
  // pointer again, which the file check further down relies on.
  EXPECT_EQ(*rollback_plugin(ctx_of(root), "p")->current, "2.0.0");
  // A version without a manifest leaves the pointer alone.
  fs::remove(root / "p" / "1.1.0" / "manifest.json");
  // The candidate is chosen by its folder before its manifest is read, so a broken 1.1.0 ends the
  // rollback and 1.0.0 is not tried instead.
  auto bad = rollback_plugin(ctx_of(root), "p");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "installed manifest is missing or unreadable for p@1.1.0");
  EXPECT_EQ(read_file(root / "p" / "current.txt"), "2.0.0\n");
  // A version that needs a newer host is refused.
  install_version(root, "q", "1.0.0", "9.0.0");
  install_version(root, "q", "2.0.0");
  ASSERT_TRUE(write_current_pointer(root, "q", "2.0.0").has_value());
  // The only candidate is 1.0.0, as 2.0.0 is current, and the host check runs before the pointer
  // is changed.
  EXPECT_EQ(rollback_plugin(ctx_of(root), "q").error().text(),
            "P 1.0.0 requires Vorel 9.0.0 or newer; this host is 1.0.0");
  install_version(root, "one", "1.0.0");
  ASSERT_TRUE(write_current_pointer(root, "one", "1.0.0").has_value());
  EXPECT_EQ(rollback_plugin(ctx_of(root), "one").error().text(),
            "no other version to roll back to for one");

  // Pruning: keep 2 with current 1.2.0.
  for (auto v : {"1.0.0", "1.1.0", "1.2.0", "1.3.0-beta"}) install_version(root, "r", v);
  ASSERT_TRUE(write_current_pointer(root, "r", "1.2.0").has_value());
  // The four versions sort as 1.0.0, 1.1.0, 1.2.0, 1.3.0-beta. The current 1.2.0 takes one of the
  // two places and the newest other version takes the second, so the two oldest go.
  auto removed = prune_plugin_versions(root, "r", 2);
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(*removed, (std::vector<std::string>{"1.0.0", "1.1.0"}));
  EXPECT_TRUE(prune_plugin_versions(root, "r", 2)->empty());
  // No pointer, keep 2: only the newest.
  fs::remove(root / "r" / "current.txt");
  // The place for the current version is not handed to another one when there is no pointer, so
  // 1.2.0 goes although only two versions were left.
  EXPECT_EQ(*prune_plugin_versions(root, "r", 2), (std::vector<std::string>{"1.2.0"}));

  EXPECT_EQ(json::to_compact_string(installed_plugin_to_value(*installed_plugin(root, "r"))),
            R"({"id":"r","activeVersion":null,"versions":["1.3.0-beta"]})");
  ASSERT_TRUE(remove_plugin(ctx_of(root), "r").has_value());
  EXPECT_FALSE(fs::exists(root / "r"));
  // Removing a plugin that is already gone counts as success, so a repeated removal does no harm.
  EXPECT_TRUE(remove_plugin(ctx_of(root), "r").has_value());
  EXPECT_EQ(remove_plugin(ctx_of(root), "../x").error().text(), "invalid plugin id");
}

TEST(Staging, JoinUnderRootTable) {
  fs::path root = "/s";
  struct Case {
    const char* in;
    const char* out;  // null: unsafe
  };
  // The path may step up as long as it stays inside the root: "a/.." ends at the root itself,
  // while "a/../../x" would leave it. Absolute paths, a leading backslash and drive letters are
  // refused on Linux too, where the last two would be ordinary file names.
  const Case cases[] = {{"bin/tool.exe", "/s/bin/tool.exe"}, {"a/./b/../c", "/s/a/c"}, {"", "/s"},
                        {"a/..", "/s"},  {"../x", nullptr}, {"a/../../x", nullptr}, {"/etc/x", nullptr},
                        {"\\x", nullptr}, {"C:x", nullptr}, {"C:\\x", nullptr}};
  for (const auto& c : cases) {
    auto r = join_under_root(root, c.in);
    if (c.out) {
      ASSERT_TRUE(r.has_value()) << c.in;
      // Both sides are normalised first, so the test fixes the place the path leads to and not its
      // spelling.
      EXPECT_EQ(r->lexically_normal(), fs::path(c.out).lexically_normal()) << c.in;
    } else {
      ASSERT_FALSE(r.has_value()) << c.in;
      // The message repeats the path just as it was passed in.
      EXPECT_EQ(r.error().text(), std::string("unsafe asset path: ") + c.in);
    }
  }
}

TEST(Staging, ReuseSiblingAssetByHardLink) {
  test_support::TempDir dir;
  auto root = dir.path();
  // Three siblings hold the same bytes in separate files, so the inode shows which of them was
  // used.
  write_file(root / "p" / "1.0.0" / "bin" / "x", "same");
  write_file(root / "p" / "2.0.0" / "bin" / "x", "same");
  write_file(root / "p" / "3.0.0.staging" / "bin" / "x", "same");
  PluginAsset asset;
  asset.path = "bin/x";
  asset.sha256 = storage::sha256_hex("same");
  asset.bytes = 4;
  // The folders above the destination do not exist yet, so a successful call has to create them.
  auto dest = root / "p" / "4.0.0.staging" / "bin" / "x";
  ASSERT_TRUE(reuse_sibling_asset(root, "p", "4.0.0", asset, dest));
  // Equal inodes prove that the file was linked and not copied, and that 1.0.0 was the source.
  EXPECT_EQ(inode_of(dest), inode_of(root / "p" / "1.0.0" / "bin" / "x"));
  // The hash still matches, but the declared size of 5 does not fit the 4 bytes on disk, so there
  // is nothing to reuse.
  asset.bytes = 5;
  EXPECT_FALSE(reuse_sibling_asset(root, "p", "4.0.0", asset, root / "p" / "5.staging" / "y"));
  asset.bytes = 0;
  asset.sha256 = storage::sha256_hex("other");
  EXPECT_FALSE(reuse_sibling_asset(root, "p", "4.0.0", asset, root / "p" / "5.staging" / "z"));
}

TEST(ManifestOrder, TemplatePlacesMembersRecordFillsTheRest) {
  auto m = parse_plugin_manifest(manifest_text("p", "1.0.0", R"(,"bugUrl":"https://b")"));
  ASSERT_TRUE(m.has_value());
  // The values differ from the record's on purpose, so that any value leaking from the template
  // would show up in the output.
  auto tmpl = json::parse(R"({"name":"x","id":"y","absent":1,"version":"z"})");
  auto text = manifest_json_bytes(*m, *tmpl);
  ASSERT_TRUE(text.has_value());
  // Searching backwards from position 0 is a test for a prefix. The kind member is not in the
  // template and so follows the members that are.
  EXPECT_EQ(text->rfind("{\n  \"name\": \"P\",\n  \"id\": \"p\",\n  \"version\": \"1.0.0\",\n  \"kind\"", 0), 0u)
      << *text;
  // A member that only the template has is not added to the output.
  EXPECT_EQ(text->find("absent"), std::string::npos);
  EXPECT_NE(text->back(), '\n');
  // Without a template object the members come out in the record's own order, with id before name.
  auto plain = manifest_json_bytes(*m, json::Value());
  EXPECT_EQ(plain->rfind("{\n  \"id\": \"p\",\n  \"name\"", 0), 0u);
  // Values are the record's; only member order follows the template.
  auto v = reorder_like_template(*json::parse(R"({"a":[{"y":1,"x":1}],"b":1})"),
                                 *json::parse(R"({"b":2,"a":[{"x":2,"y":2}],"c":3})"));
  // The order is applied at depth as well: a moves ahead of b, y ahead of x inside the array
  // element, and c, unknown to the template, goes last.
  EXPECT_EQ(json::to_compact_string(v), R"({"a":[{"y":2,"x":2}],"b":2,"c":3})");
  // node writes the same text for the same value.
  test_support::TempDir dir;
  write_file(dir / "m.json", *text);
  // Node parses the file and prints it again with an indent of two. Equality shows that spacing,
  // escapes and number format all agree with JSON.stringify.
  auto node = sh("node -e 'const fs=require(\"fs\");const t=fs.readFileSync(process.argv[1],\"utf8\");"
                 "process.stdout.write(JSON.stringify(JSON.parse(t),null,2)===t?\"same\":\"differs\")' " +
                 (dir / "m.json").string());
  EXPECT_EQ(node, "same");
}

// One archive recipe and its expected outcome. An error of just "zip:" means that only the error
// kind is compared; other non-empty texts must match in full.
struct ZipCase {
  std::string name;
  std::string make;   // shell run in the work folder; makes pack.zip
  std::string error;  // empty: unpacks and equals unzip's tree
};

TEST(Archive, UnpackTable) {
  // This opens a double-quoted shell argument that each row using it has to close, so the Python
  // code in those rows keeps to single quotes.
  const char* py = "/usr/bin/python3 -c \"import zipfile,sys;z=zipfile.ZipFile('pack.zip','w');";
  // The first rows cover stored, deflated, ZIP64 and DOS-made archives; most others hold one entry
  // that must be refused. In the backslash row the eight characters in the source become four in
  // the C++ string, two after the shell and one in the entry name.
  const ZipCase cases[] = {
      {"stored", "mkdir -p t/a && echo hi > t/a/x && printf bin > t/b && cd t && zip -q -0 -r ../pack.zip .", ""},
      {"deflate", "mkdir -p t/a && seq 1 5000 > t/a/x && cd t && zip -q -9 -r ../pack.zip .", ""},
      {"zip64", "mkdir -p t && seq 1 100 > t/x && cd t && zip -q -fz -r ../pack.zip .", ""},
      {"msdos", std::string(py) + "i=zipfile.ZipInfo('dos.txt');i.create_system=0;i.external_attr=0x01;z.writestr(i,'d');z.close()\"", ""},
      {"dotdot", std::string(py) + "z.writestr('../x','x');z.close()\"", "archive entry \"../x\" has an unsafe name"},
      {"abs", std::string(py) + "z.writestr('/abs.txt','x');z.close()\"", "archive entry \"/abs.txt\" has an unsafe name"},
      {"climb", std::string(py) + "z.writestr('a/../../b','x');z.close()\"", "archive entry \"a/../../b\" has an unsafe name"},
      {"symlink", "mkdir t && ln -s /etc/passwd t/l && cd t && zip -q -y ../pack.zip l", "archive entry \"l\" is a symlink"},
      {"backslash", std::string(py) + "z.writestr('bin\\\\\\\\tool.exe','x');z.close()\"", "archive entry \"bin\\\\tool.exe\" has an unsafe name"},
      {"drive", std::string(py) + "z.writestr('C:x','x');z.close()\"", "archive entry \"C:x\" has an unsafe name"},
      {"con", std::string(py) + "z.writestr('CON','x');z.close()\"", "archive entry \"CON\" has an unsafe name"},
      {"nul", std::string(py) + "z.writestr('nul.txt','x');z.close()\"", "archive entry \"nul.txt\" has an unsafe name"},
      {"com1", std::string(py) + "z.writestr('Com1.dll','x');z.close()\"", "archive entry \"Com1.dll\" has an unsafe name"},
      {"prn", std::string(py) + "z.writestr('x/prn/y','x');z.close()\"", "archive entry \"x/prn/y\" has an unsafe name"},
      {"not-zip", "echo hello > pack.zip", "zip:"},
  };
  for (const auto& c : cases) {
    test_support::TempDir dir;
    // Each recipe gets a fresh folder, since they all use the same names. A recipe that fails ends
    // the test, because there would be no archive to judge.
    ASSERT_EQ(std::system(("cd " + dir.path().string() + " && " + c.make).c_str()), 0) << c.name;
    auto out = dir / "out";
    fs::create_directories(out);
    // The last argument is the number of free bytes, here 2^40, far above any of these archives,
    // so the size check does not decide a case.
    auto r = unpack_zip_archive(dir / "pack.zip", out, 1ull << 40);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().text();
      fs::create_directories(dir / "ref");
      sh("cd " + (dir / "ref").string() + " && unzip -q ../pack.zip");
      // The comparison covers names and contents in both directions. The word is printed only if
      // diff finds no difference, so any difference makes the output unequal.
      EXPECT_EQ(sh("diff -r " + (dir / "ref").string() + " " + out.string() + " && echo same"), "same\n")
          << c.name;
    } else if (c.error == "zip:") {
      ASSERT_FALSE(r.has_value()) << c.name;
      // The wording for a file that is no archive is left open, and only the kind is fixed.
      EXPECT_EQ(r.error().kind, PluginError::Kind::Zip) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().text(), c.error) << c.name;
      // Looks for files newer than the archive anywhere outside the output folder. A count of 0
      // shows that no entry was written elsewhere before the refusal.
      EXPECT_EQ(sh("find " + dir.path().string() + " -newer " + (dir / "pack.zip").string() +
                   " -type f | grep -v /out/ | wc -l"),
                "0\n")
          << c.name;
    }
  }
}

TEST(Archive, ModesDuplicatesCaseAndHardLinkedTargets) {
  test_support::TempDir dir;
  // The tool carries mode 4755, which includes the setuid bit. The names A and a differ only in
  // case, so the test needs a file system that tells them apart.
  ASSERT_EQ(std::system(("cd " + dir.path().string() +
                         " && mkdir t && echo run > t/tool && chmod 4755 t/tool && echo a > t/A && echo b > t/a"
                         " && cd t && zip -q ../pack.zip tool A a")
                            .c_str()),
            0);
  // Adds a second entry named A to the archive. Python warns about the duplicate name, and that
  // warning is dropped.
  sh("cd " + dir.path().string() +
     " && /usr/bin/python3 -c \"import zipfile;z=zipfile.ZipFile('pack.zip','a');z.writestr('A','later');z.close()\" 2>/dev/null");
  auto out = dir / "out";
  fs::create_directories(out);
  // A sibling version's file hard-linked where an entry lands stays intact.
  write_file(dir / "sibling" / "a", "installed");
  // Both names now share one inode. Opening the target and truncating it would also change the
  // sibling's file, so the unpacker has to put a new file in its place.
  ASSERT_EQ(::link((dir / "sibling" / "a").c_str(), (out / "a").c_str()), 0);
  auto r = unpack_zip_archive(dir / "pack.zip", out, 1ull << 40);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  // Of the stored mode only the owner's execute bit has an effect: 4755 gives 0700, and a file
  // that is not executable gives 0600.
  EXPECT_EQ(mode_of(out / "tool"), 0700u);  // never setuid
  EXPECT_EQ(mode_of(out / "a"), 0600u);
  // When a name occurs twice, the later entry wins.
  EXPECT_EQ(read_file(out / "A"), "later");
  EXPECT_EQ(read_file(out / "a"), "b\n");
  EXPECT_EQ(read_file(dir / "sibling" / "a"), "installed");
}

TEST(Archive, LimitsAndCorruption) {
  test_support::TempDir dir;
  auto p = dir.path().string();
  // Over the free-space limit: refused before any file.
  ASSERT_EQ(std::system(("cd " + p + " && head -c 2000000 /dev/zero > big && zip -q -9 big.zip big").c_str()), 0);
  fs::create_directories(dir / "o1");
  // The zeros compress to a tiny file, so the refusal has to come from the declared unpacked size
  // of 2000000 and not from the size of the archive.
  auto r = unpack_zip_archive(dir / "big.zip", dir / "o1", 1000000);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "archive would unpack to 2000000 bytes; 1000000 bytes are free");
  EXPECT_TRUE(fs::is_empty(dir / "o1"));
  // Too many entries (stored, empty, with ZIP64 end records).
  {
    std::string local, central;
    auto put16 = [](std::string& o, unsigned v) { o.push_back(char(v & 0xFF)); o.push_back(char(v >> 8)); };
    auto put32 = [&](std::string& o, std::uint32_t v) { put16(o, v & 0xFFFF); put16(o, v >> 16); };
    auto put64 = [&](std::string& o, std::uint64_t v) { put32(o, std::uint32_t(v)); put32(o, std::uint32_t(v >> 32)); };
    const std::uint32_t n = 100001;
    for (std::uint32_t i = 0; i < n; ++i) {
      std::string name = "f" + std::to_string(i);
      std::uint32_t offset = std::uint32_t(local.size());
      put32(local, 0x04034b50); put16(local, 20); put16(local, 0); put16(local, 0); put32(local, 0);
      put32(local, 0); put32(local, 0); put32(local, 0); put16(local, unsigned(name.size())); put16(local, 0);
      local += name;
      put32(central, 0x02014b50); put16(central, 0x031E); put16(central, 20); put16(central, 0);
      put16(central, 0); put32(central, 0); put32(central, 0); put32(central, 0); put32(central, 0);
      put16(central, unsigned(name.size())); put16(central, 0); put16(central, 0); put16(central, 0);
      put16(central, 0); put32(central, 0100644u << 16); put32(central, offset);
      central += name;
    }
    std::string tail;
    std::uint64_t cd_offset = local.size(), eocd64 = local.size() + central.size();
    put32(tail, 0x06064b50); put64(tail, 44); put16(tail, 45); put16(tail, 45); put32(tail, 0); put32(tail, 0);
    put64(tail, n); put64(tail, n); put64(tail, central.size()); put64(tail, cd_offset);
    put32(tail, 0x07064b50); put32(tail, 0); put64(tail, eocd64); put32(tail, 1);
    put32(tail, 0x06054b50); put16(tail, 0); put16(tail, 0); put16(tail, 0xFFFF); put16(tail, 0xFFFF);
    put32(tail, std::uint32_t(central.size())); put32(tail, std::uint32_t(cd_offset)); put16(tail, 0);
    write_file(dir / "many.zip", local + central + tail);
  }
  // An entry that inflates past its declared size (the size fields lowered).
  sh("cd " + p + " && /usr/bin/python3 - <<'PY'\n"
     "import zipfile,struct\n"
     "z=zipfile.ZipFile('lie.zip','w',zipfile.ZIP_DEFLATED);z.writestr('x','A'*100000);z.close()\n"
     "b=bytearray(open('lie.zip','rb').read())\n"
     "i=b.find(b'PK\\x03\\x04');struct.pack_into('<I',b,i+22,10)\n"
     "j=b.find(b'PK\\x01\\x02');struct.pack_into('<I',b,j+24,10)\n"
     "open('lie.zip','wb').write(b)\nPY");
  fs::create_directories(dir / "o3");
  // The size fields in the local header and in the central record both say 10, while the data
  // inflates to 100000 bytes. The reader therefore has to count what it really produces.
  r = unpack_zip_archive(dir / "lie.zip", dir / "o3", 1ull << 40);
  ASSERT_FALSE(r.has_value());
  // Either the unpacker's own count or the read itself may notice the excess first, so both errors
  // are accepted.
  EXPECT_TRUE(r.error().text() == "archive entry \"x\" is larger than it declares" ||
              r.error().kind == PluginError::Kind::Io)
      << r.error().text();
  // A flipped byte inside the data: the CRC check fails while reading.
  sh("cd " + p + " && seq 1 20000 > s && zip -q -0 crc.zip s && /usr/bin/python3 -c \"b=bytearray(open('crc.zip','rb').read());b[200]^=1;open('crc.zip','wb').write(b)\"");
  fs::create_directories(dir / "o4");
  // The file is stored without compression, so the changed byte at offset 200 still reads as
  // ordinary data and only the checksum can reveal it.
  r = unpack_zip_archive(dir / "crc.zip", dir / "o4", 1ull << 40);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, PluginError::Kind::Io) << r.error().text();
}

TEST(ModelLicenses, DocumentFormRecordingAndCorruptFiles) {
  test_support::TempDir dir;
  // The app folder does not exist yet, so the first recorded acknowledgement also has to create
  // it.
  auto path = dir / "app" / "model-licenses.json";
  auto m = parse_plugin_manifest(manifest_text(
      "p", "1.0.0",
      R"(,"modelLicenses":[{"spdx":"A","model":"m1","summary":"s","termsUrl":"https://t","revision":"r1"},)"
      R"({"spdx":"B","model":"m2","summary":"s","termsUrl":"https://t","revision":"r2"}])"));
  ASSERT_TRUE(m.has_value());
  ModelLicenseStore store(path);
  // The message names each open notice with its model and licence, in manifest order.
  EXPECT_EQ(*store.license_acknowledgement_required(*m),
            "license-acknowledgement-required: read and acknowledge the licence for m1 (A), m2 (B) before downloading");
  // An acknowledgement for a revision the manifest does not carry is not an error; it just records
  // nothing.
  EXPECT_TRUE(store.acknowledge_notices(*m, {{"m1", "other"}}, 5)->empty());
  ASSERT_EQ(store.acknowledge_notices(*m, {{"m1", "r1"}}, 1.5)->size(), 1u);
  ASSERT_EQ(store.acknowledge_notices(*m, {{"m2", "r2"}}, 1700000000000)->size(), 1u);
  // The requirement ends only now that both models are acknowledged, which took two separate
  // calls.
  EXPECT_FALSE(store.license_acknowledgement_required(*m).has_value());
  auto text = read_file(path);
  // The document is indented by one space per level, unlike the manifest text, which uses two.
  EXPECT_EQ(text.rfind("{\n \"version\": 1,\n \"acknowledgements\": [\n  {\n   \"pluginId\": \"p\"", 0), 0u) << text;
  auto node = sh("node -e 'const fs=require(\"fs\");const t=fs.readFileSync(process.argv[1],\"utf8\");"
                 "process.stdout.write(JSON.stringify(JSON.parse(t),null,1)===t?\"same\":\"differs\")' " +
                 path.string());
  EXPECT_EQ(node, "same");
  // Times are written as JavaScript would print them: fractions are kept, and a large whole number
  // has neither an exponent nor a decimal part.
  EXPECT_NE(text.find("\"acknowledgedAt\": 1.5"), std::string::npos);
  EXPECT_NE(text.find("\"acknowledgedAt\": 1700000000000"), std::string::npos);

  // A version-2 document loads empty and is set aside before the next write.
  write_file(path, R"({"version":2,"acknowledgements":[]})");
  // A new store on the same path has to take its state from the file, so this shows how the
  // document is loaded.
  ModelLicenseStore second(path);
  EXPECT_TRUE(second.list_acknowledgements().empty());
  // It is this write that moves the unreadable document aside, so its content is not lost when the
  // new one takes its place.
  ASSERT_TRUE(second.acknowledge_notices(*m, {{"m1", "r1"}}, 7).has_value());
  int corrupt = 0;
  for (auto& e : fs::directory_iterator(dir / "app"))
    if (e.path().filename().string().rfind("model-licenses.json.corrupt-", 0) == 0) {
      ++corrupt;
      EXPECT_EQ(read_file(e.path()), R"({"version":2,"acknowledgements":[]})");
    }
  // One copy is expected, as only one document was ever set aside.
  EXPECT_EQ(corrupt, 1);
  // A read error other than "not found" fails recordings and leaves the file.
  fs::remove(path);
  fs::create_directories(path);  // reading a folder fails with EISDIR
  ModelLicenseStore third(path);
  auto failed = third.acknowledge_notices(*m, {{"m1", "r1"}}, 8);
  ASSERT_FALSE(failed.has_value());
  // Only the start of the message is fixed, because the rest is the system's own error text.
  EXPECT_EQ(failed.error().rfind("could not read model-licenses.json: ", 0), 0u) << failed.error();
  // 513 distinct acknowledgements keep the newest 512.
  fs::remove_all(path);
  ModelLicenseStore fourth(path);
  std::vector<ModelLicenseAcknowledgement> many;
  // The last value rises with the index, so m0 is the oldest record and the one that has to go.
  for (int i = 0; i < 513; ++i) many.push_back({"p", "m" + std::to_string(i), "r", "A", double(i)});
  ASSERT_TRUE(fourth.record_acknowledgements(many).has_value());
  auto list = fourth.list_acknowledgements();
  ASSERT_EQ(list.size(), 512u);
  // The list runs from oldest to newest, so after the cut m1 stands first.
  EXPECT_EQ(list.front().model, "m1");
}

TEST(Skins, CssCleaningAndListing) {
  // The keyword is matched in any case, and everything up to and including the semicolon is
  // replaced, with the media list of the second rule.
  EXPECT_EQ(clean_skin_css("a{} @IMPORT url(a.css); b{} @import 'x.css' screen;"),
            "a{} /* remote import stripped */ b{} /* remote import stripped */");
  // Without a closing semicolon the rule is left as it is.
  EXPECT_EQ(clean_skin_css("@import url(a.css)"), "@import url(a.css)");
  EXPECT_EQ(clean_skin_css("@media screen {}"), "@media screen {}");
  EXPECT_EQ(clean_skin_css(std::string(70000, 'a')).size(), 65536u);
  std::string astral;
  for (int i = 0; i < 40000; ++i) astral += "\xF0\x9F\x98\x80";
  // The limit counts UTF-16 units, not bytes. Each of these characters takes two units and four
  // UTF-8 bytes, so 65536 units hold 32768 characters, and no character is cut in half.
  EXPECT_EQ(clean_skin_css(astral).size(), 32768u * 4);

  test_support::TempDir dir;
  auto root = dir.path();
  // Installs a skin as a normal plugin version. The empty assets member, 11 characters long, is
  // replaced by one entry that points at the descriptor, and the pointer is set so that the
  // version counts as current.
  auto skin = [&](std::string id, std::string asset, std::string descriptor) {
    write_file(root / id / "1.0.0" / "manifest.json",
               manifest_text(id, "1.0.0").replace(manifest_text(id, "1.0.0").find("\"assets\":[]"), 11,
                                                 "\"assets\":[{\"path\":\"" + asset + "\",\"sha256\":\"\",\"bytes\":0,\"sources\":[]}]"));
    write_file(root / id / "1.0.0" / asset, descriptor);
    (void)write_current_pointer(root, id, "1.0.0");
  };
  skin("a.skin", "theme/skin.json",
       R"({"id":"a.skin","name":"Aqua","version":"1.0.0","theme":"dark","extends":"","css":"x.css","tokens":{"wave.fg":"#fff"}})");
  // The stylesheet lies in the version folder while the descriptor is in theme, so the css name is
  // resolved from the version folder.
  write_file(root / "a.skin" / "1.0.0" / "x.css", "@import url(evil.css); body{}");
  skin("b.skin", "skin.json", "not json");
  // No theme, extends or css: exactly four members; tokens in byte order of their names.
  skin("c.skin", "skin.json",
       R"({"id":"c.skin","name":"Cee","version":"1.0.0","tokens":{"color.text.primary":"#fff","color.bg.base":"#000"}})");
  auto list = read_installed_skins(ctx_of(root));
  // The skin whose descriptor is not JSON is left out without failing the whole listing.
  ASSERT_EQ(list.as_array().size(), 2u) << json::to_compact_string(list);
  // The two tokens were given in the opposite order, so this also shows that they are sorted.
  EXPECT_EQ(json::to_compact_string(list.as_array()[1]),
            R"({"id":"c.skin","name":"Cee","version":"1.0.0",)"
            R"("tokens":{"color.bg.base":"#000","color.text.primary":"#fff"}})");
  auto text = json::to_compact_string(list.as_array()[0]);
  EXPECT_NE(text.find("\"name\":\"Aqua\""), std::string::npos) << text;
  EXPECT_EQ(text.find("extends"), std::string::npos) << text;
  // The stylesheet's text is placed in the listing itself, after the same cleaning that was
  // checked above.
  EXPECT_NE(text.find("/* remote import stripped */ body{}"), std::string::npos) << text;
}

}  // namespace
}  // namespace vorel::plugins
