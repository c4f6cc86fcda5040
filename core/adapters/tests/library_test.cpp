/*
 * Exercises the adapter library on real files in a temporary folder: parsing its document,
 * importing, removing, and mirroring adapters into the folder an engine reads. An import checks
 * the source, stages a copy, moves it into an item folder named by a content-derived id and saves
 * the document, and the tests look at the disk after such steps as well as at the returned record.
 * The fixture shares one library handle and runtime per test, while the parallel test opens a
 * separate handle for every operation. Small helpers build valid weight files, so each refusal can
 * be traced to one defect.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <future>
#include <sstream>

#include "vorel/adapters/engine_root.hpp"
#include "vorel/adapters/import.hpp"
#include "vorel/adapters/library.hpp"
#include "vorel/json/json.hpp"
#include "vorel/runtime/block_on.hpp"
#include "vorel/runtime/runtime.hpp"
#include "vorel/storage/hash.hpp"
#include "vorel/test_support/temp_dir.hpp"

namespace vorel::adapters {
namespace {

namespace fs = std::filesystem;
using contract::AdapterImportDetails;

// Writes the number as eight bytes, lowest first: 300 is 0x12C and becomes 2C 01 followed by six
// zero bytes. A safetensors file starts with its header length in this form.
std::string le64(std::uint64_t n) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return s;
}

// A valid single-tensor file whose data bytes carry `tag`.
std::string weights(const std::string& tag) {
  // U8 takes one byte per element, so the shape and the end offset both equal the tag length:
  // "hello" gives shape [5] and offsets [0,5]. Tags of equal length share a header and differ only
  // in their data, which is enough to change the hash.
  std::string header = R"({"t":{"dtype":"U8","shape":[)" + std::to_string(tag.size()) +
                       R"(],"data_offsets":[0,)" + std::to_string(tag.size()) + "]}}";
  return le64(header.size()) + header + tag;
}

// Creates missing parent folders and replaces earlier content. The stream is a temporary that
// closes at the end of its statement, so the bytes are in place when the next call reads them.
void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// A file that cannot be opened reads as no bytes, so a comparison with expected content fails
// instead of throwing.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

AdapterImportDetails named(std::string name) {
  AdapterImportDetails d;
  d.display_name = std::move(name);
  return d;
}

// Each through its own handle: the coroutine owns its arguments.
boost::asio::awaitable<std::expected<void, std::string>> import_text(runtime::Runtime& rt, fs::path root,
                                                                    fs::path source) {
  auto r = co_await import_adapter(rt, new_adapter_library(root), source, named("n"), 5);
  // The record is dropped and the error flattened to text, so that imports and removals return the
  // same type and their futures fit in one vector.
  if (!r) co_return std::unexpected(r.error().text());
  co_return std::expected<void, std::string>();
}
boost::asio::awaitable<std::expected<void, std::string>> remove_text(runtime::Runtime& rt, fs::path root,
                                                                    std::string id) {
  auto r = co_await remove_adapter(rt, new_adapter_library(root), id);
  if (!r) co_return std::unexpected(r.error().text());
  co_return std::expected<void, std::string>();
}

// Order of members matters: lib is built from dir, so dir must come first. Destruction runs the
// other way, and the runtime is gone before dir is.
struct AdapterLibraryTest : ::testing::Test {
  test_support::TempDir dir{"vorel-adapters"};
  runtime::Runtime rt;
  // The fixed clock makes the import time predictable, so a test can compare it exactly.
  AdapterLibrary lib = new_adapter_library(dir / "root", [] { return std::int64_t{1000}; });

  // Blocks until the import is done and returns its result. The default acknowledgement is a valid
  // one, so tests that are not about it can leave it out.
  std::expected<contract::ImportedAdapterRecord, AdapterError> import(const fs::path& src,
                                                                      std::string name = "x",
                                                                      std::int64_t ack = 5) {
    auto r = runtime::block_on(rt, import_adapter(rt, lib, src, named(std::move(name)), ack));
    return *r;
  }
  std::vector<std::string> staging() {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code overload a missing folder gives an end iterator, so "no staging folder"
    // and "nothing staged" both come back as an empty list.
    for (auto& e : fs::directory_iterator(lib.root / ".staging", ec)) out.push_back(e.path().string());
    return out;
  }
};

TEST_F(AdapterLibraryTest, LibraryDocumentChecks) {
  const std::string h(64, 'a');
  // Builds a document with one valid adapter and splices extra in after its last member. The text
  // passed in must therefore begin with a comma.
  auto entry = [&](std::string extra) {
    return R"({"version":1,"adapters":[{"id":"safetensors-)" + h + R"(","format":"safetensors","sha256":")" + h +
           R"(","bytes":5,"importedAt":1,"files":[{"name":"adapter.safetensors","sha256":")" + h +
           R"(","bytes":5}],"displayName":"n","acknowledgedAt":2)" + extra + "}]}";
  };
  EXPECT_TRUE(parse_adapter_library(entry("")));
  // Unknown keys are tolerated, and origin is accepted in its object form.
  EXPECT_TRUE(parse_adapter_library(entry(R"(,"note":1,"origin":{"yours":{}})")));
  EXPECT_TRUE(parse_adapter_library(R"({"version":1.0,"adapters":[]})" "\n\n"));
  // The first four rows break the document as a whole, the rest a single entry. A null is not the
  // same as an absent sourceOfferId, and the origin name is case-sensitive. The top-level version
  // may be written 1.0, yet trainingVersion 1.0 and importedAt 5.0 are refused. The later rows
  // have a capital in the id, a total of 6 bytes against a file of 5, and no acknowledgedAt.
  const std::vector<std::string> bad = {
      R"({"version":2,"adapters":[]})",
      R"({"version":1})",
      R"({"version":1,"adapters":[]} x)",
      "",
      entry(R"(,"sourceOfferId":null)"),
      entry(R"(,"origin":"Yours")"),
      entry(R"(,"trainingVersion":1.0)"),
      R"({"version":1,"adapters":[{"id":"Safetensors-)" + h + R"(","format":"safetensors","sha256":")" + h +
          R"(","bytes":5,"importedAt":1,"files":[{"name":"adapter.safetensors","sha256":")" + h +
          R"(","bytes":5}],"displayName":"n","acknowledgedAt":2}]})",
      R"({"version":1,"adapters":[{"id":"safetensors-)" + h + R"(","format":"safetensors","sha256":")" + h +
          R"(","bytes":5,"importedAt":5.0,"files":[{"name":"adapter.safetensors","sha256":")" + h +
          R"(","bytes":5}],"displayName":"n","acknowledgedAt":2}]})",
      R"({"version":1,"adapters":[{"id":"safetensors-)" + h + R"(","format":"safetensors","sha256":")" + h +
          R"(","bytes":6,"importedAt":1,"files":[{"name":"adapter.safetensors","sha256":")" + h +
          R"(","bytes":5}],"displayName":"n","acknowledgedAt":2}]})",
      R"({"version":1,"adapters":[{"id":"safetensors-)" + h + R"(","format":"safetensors","sha256":")" + h +
          R"(","bytes":5,"importedAt":1,"files":[{"name":"adapter.safetensors","sha256":")" + h +
          R"(","bytes":5}],"displayName":"n"}]})",
  };
  for (const auto& text : bad) EXPECT_FALSE(parse_adapter_library(text)) << text;
  // The empty document's written form.
  EXPECT_EQ(serialize_adapter_library({}), "{\n \"version\": 1,\n \"adapters\": []\n}");
  // A missing file is the empty library and creates nothing.
  auto listed = list_library_adapters(lib);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  EXPECT_FALSE(fs::exists(lib.root));
  // A well-formed id that is not listed is "unknown". With 63 digits, as on the next line, it is
  // refused for its form, even though the library is just as empty.
  EXPECT_EQ(find_library_adapter(lib, "peft-" + h).error().text(), "unknown adapter peft-" + h);
  EXPECT_EQ(find_library_adapter(lib, "peft-" + h.substr(1)).error().text(), "adapter identity is invalid");
  // A damaged document is never set aside: reads and changes fail alike.
  write(lib.library_path, "{");
  EXPECT_EQ(list_library_adapters(lib).error().text(), "adapter library metadata is unavailable");
  write(dir / "a.safetensors", weights("abc"));
  // The source itself is valid, so the damaged document alone stops the import. The checks below
  // show that the document keeps its bytes and no staged copy stays behind.
  EXPECT_EQ(import(dir / "a.safetensors").error().text(), "adapter library metadata is unavailable");
  EXPECT_EQ(read(lib.library_path), "{");
  EXPECT_TRUE(staging().empty());
}

TEST_F(AdapterLibraryTest, ImportStoresDedupesAndChecks) {
  // The extension is matched without regard to case, and the stored file gets a fixed name
  // whatever the source was called.
  write(dir / "src" / "Style.SAFETENSORS", weights("hello"));
  auto first = import(dir / "src" / "Style.SAFETENSORS", "  My Style!  ");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->details.display_name, "My Style!");
  EXPECT_EQ(first->files.size(), 1u);
  EXPECT_EQ(first->files[0].name, "adapter.safetensors");
  // The digest covers the whole file, header included, not just the tensor data.
  EXPECT_EQ(first->files[0].sha256, storage::sha256_hex(weights("hello")));
  // The id follows from the format and the file list alone. Neither the display name nor the time
  // enters into it, which is what makes the repeated import below find the same record.
  EXPECT_EQ(first->id, hash_adapter_source(contract::ImportedAdapterFormat::Safetensors, first->files));
  EXPECT_EQ(first->imported_at, 1000);
  EXPECT_EQ(read(adapter_item_dir(lib, first->id) / "adapter.safetensors"), weights("hello"));
  // The same bytes again: the first record, nothing changed.
  const std::string before = read(lib.library_path);
  // The new name is ignored: the caller gets the first record back with "My Style!" in it.
  auto again = import(dir / "src" / "Style.SAFETENSORS", "other");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(read(lib.library_path), before);
  // The stored form reads back to the same record.
  auto doc = read_adapter_library(lib);
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->adapters.size(), 1u);
  // Compares the whole record after a trip through the file, so a field lost in writing or reading
  // would show up here.
  EXPECT_EQ(doc->adapters[0], *first);

  // PEFT folder, even named like a file.
  write(dir / "p.safetensors" / "adapter_model.safetensors", weights("hello"));
  write(dir / "p.safetensors" / "adapter_config.json", "{}");
  // A file that is neither weights nor config does not stop the folder from being imported.
  write(dir / "p.safetensors" / "README.md", "ignored");
  auto peft = import(dir / "p.safetensors", "p");
  ASSERT_TRUE(peft) << peft.error().text();
  EXPECT_EQ(peft->format, contract::ImportedAdapterFormat::Peft);
  // The weights are the same bytes as in the first import, but the format and the added config
  // file lead to another id, so the two are kept as separate adapters.
  EXPECT_NE(peft->id, first->id);

  // The acknowledgement comes before the name here, while import takes them the other way round.
  // The loop passes them by field.
  struct Bad {
    fs::path source;
    std::int64_t ack;
    std::string name;
    std::string want;
  };
  // Starts with the zip signature. The padding takes the file past the "too small" check, so the
  // container check is the one that answers.
  write(dir / "bad.safetensors", "PK\x03\x04" + std::string(40, 'x'));
  // Eight bytes hold the length prefix and nothing after it.
  write(dir / "tiny.safetensors", "12345678");
  write(dir / "a.safetensors.bak", weights("a"));
  write(dir / "empty.safetensors", "");
  write(dir / "nocfg" / "adapter_model.safetensors", weights("q"));
  write(dir / "emptycfg" / "adapter_model.safetensors", weights("q"));
  write(dir / "emptycfg" / "adapter_config.json", "");
  write(dir / "bigcfg" / "adapter_model.safetensors", weights("q"));
  // One byte more than 1 MiB, the largest config accepted. The okcfg folder below sits exactly on
  // that limit and is imported later, which also shows that a config of nothing but spaces gets
  // through.
  write(dir / "bigcfg" / "adapter_config.json", std::string(1048577, ' '));
  write(dir / "okcfg" / "adapter_model.safetensors", weights("okcfg"));
  write(dir / "okcfg" / "adapter_config.json", std::string(1048576, ' '));
  write(dir / "lcfg" / "adapter_model.safetensors", weights("q"));
  // The link points at a config that is acceptable in its own folder, so being a link is the only
  // thing wrong with it.
  fs::create_symlink(dir / "okcfg" / "adapter_config.json", dir / "lcfg" / "adapter_config.json");
  fs::create_symlink(dir / "src" / "Style.SAFETENSORS", dir / "link.safetensors");
  fs::create_directory_symlink(dir / "p.safetensors", dir / "linkdir");
  ::mkfifo((dir / "fifo.safetensors").c_str(), 0600);
  // The FIFO row needs the type check to come before any open, since opening a FIFO for reading
  // can block until a writer appears. The row with acknowledgement 0 also has a bad name, and the
  // acknowledgement error is the one reported. 9007199254740992 is 2^53, one more than the largest
  // integer a JavaScript number can hold without ambiguity. The blank name is refused only after
  // trimming, and 16385 is one over the name limit.
  const std::vector<Bad> bad = {
      {dir / "bad.safetensors", 5, "x",
       "this adapter file is not valid safetensors: file is a pickle/zip container, not safetensors"},
      {dir / "tiny.safetensors", 5, "x",
       "this adapter file is not valid safetensors: file is missing or too small to be safetensors"},
      {dir / "a.safetensors.bak", 5, "x", "adapter file must be Safetensors"},
      {dir / "empty.safetensors", 5, "x", "adapter source is not a supported regular file"},
      {dir / "nocfg", 5, "x", "No such file or directory"},
      {dir / "emptycfg", 5, "x", "adapter source is not a supported regular file"},
      {dir / "bigcfg", 5, "x", "adapter source is not a supported regular file"},
      {dir / "lcfg", 5, "x", "adapter source is not a supported regular file"},
      {dir / "link.safetensors", 5, "x", "adapter source cannot be a link"},
      {dir / "linkdir", 5, "x", "adapter source cannot be a link"},
      {dir / "fifo.safetensors", 5, "x", "adapter source must be a file or PEFT directory"},
      {dir / "src" / "Style.SAFETENSORS", 0, "", "adapter warning must be acknowledged"},
      {dir / "src" / "Style.SAFETENSORS", 9007199254740992, "x", "adapter warning must be acknowledged"},
      {dir / "src" / "Style.SAFETENSORS", 5, " \n ", "adapter name is required"},
      {dir / "src" / "Style.SAFETENSORS", 5, std::string(16385, 'n'), "adapter name is too large"},
  };
  for (const auto& b : bad) {
    auto r = import(b.source, b.name, b.ack);
    ASSERT_FALSE(r) << b.source;
    EXPECT_EQ(r.error().text(), b.want) << b.source;
  }
  // Both limits are met exactly in one import: a name of 16384 bytes and a config of 1048576.
  EXPECT_TRUE(import(dir / "okcfg", std::string(16384, 'n')));
  EXPECT_TRUE(staging().empty());
  auto listed = list_library_adapters(lib);
  ASSERT_TRUE(listed);
  // Style, the PEFT folder and okcfg. The repeated import and the refused ones added nothing.
  EXPECT_EQ(listed->size(), 3u);
}

// Optional details that carry no information become absent: a blank URL and a training version of
// 0 are both dropped, while text with content is only trimmed.
TEST_F(AdapterLibraryTest, DetailsAreNormalised) {
  AdapterImportDetails d = named("n");
  d.source_url = "  ";
  d.terms = " t ";
  d.training_version = 0;
  auto v = validate_import_details(d, 1);
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->source_url);
  EXPECT_EQ(v->terms, "t");
  EXPECT_FALSE(v->training_version);
  // One byte over the same 16384 limit that applies to names.
  d.claimed_license = std::string(16385, 'x');
  EXPECT_EQ(validate_import_details(d, 1).error(), "claimed license is too large");
  // An id is a non-empty prefix, a dash and 64 lower-case hex digits. The prefix "x" passes, so
  // this check does not ask whether the prefix names a known format.
  EXPECT_TRUE(is_valid_adapter_id("x-" + std::string(64, 'f')));
  EXPECT_FALSE(is_valid_adapter_id("-" + std::string(64, 'f')));
  EXPECT_FALSE(is_valid_adapter_id("x-" + std::string(63, 'f')));
  EXPECT_FALSE(is_valid_adapter_id("x-" + std::string(63, 'f') + "F"));
  // Twelve random bytes at two hex digits each.
  EXPECT_EQ(random_hex_text(12).size(), 24u);
}

TEST_F(AdapterLibraryTest, RemovalAndLostFolders) {
  write(dir / "a.safetensors", weights("aaaa"));
  auto a = import(dir / "a.safetensors");
  ASSERT_TRUE(a);
  auto remove = [&](std::string id) { return *runtime::block_on(rt, remove_adapter(rt, lib, std::move(id))); };
  EXPECT_EQ(remove("null").error().text(), "adapter identity is invalid");
  // Removing an adapter that is not listed counts as success, and the next check shows that it
  // does so without creating the .removing folder.
  EXPECT_TRUE(remove("safetensors-" + std::string(64, '0')));
  EXPECT_FALSE(fs::exists(lib.root / ".removing"));
  EXPECT_TRUE(remove(a->id));
  EXPECT_FALSE(fs::exists(adapter_item_dir(lib, a->id)));
  // A removed item passes through .removing and is deleted there. The folder itself stays, but
  // nothing may be left in it.
  EXPECT_TRUE(fs::is_empty(lib.root / ".removing"));
  EXPECT_TRUE(list_library_adapters(lib)->empty());
  // A listed adapter whose folder is gone can still be removed.
  auto b = import(dir / "a.safetensors");
  ASSERT_TRUE(b);
  // Deletes the files behind the library's back while the document still lists the adapter.
  fs::remove_all(adapter_item_dir(lib, b->id));
  EXPECT_TRUE(remove(b->id));
  EXPECT_TRUE(list_library_adapters(lib)->empty());
  // An unlisted item folder (a crash between move and save) does not block a new import.
  fs::create_directories(adapter_item_dir(lib, b->id));
  write(adapter_item_dir(lib, b->id) / "junk", "x");
  auto c = import(dir / "a.safetensors");
  ASSERT_TRUE(c) << c.error().text();
  // The leftover folder is replaced as a whole. Merging into it would have kept junk beside the
  // imported file.
  EXPECT_FALSE(fs::exists(adapter_item_dir(lib, b->id) / "junk"));
}

// Every task reads, changes and saves the same document through its own handle, so the order has
// to be kept by something the handles share and not by state inside one of them.
TEST_F(AdapterLibraryTest, ParallelChangesThroughSeparateHandlesAllLand) {
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    write(dir / ("old" + std::to_string(i) + ".safetensors"), weights("old" + std::to_string(i)));
    auto r = import(dir / ("old" + std::to_string(i) + ".safetensors"));
    ASSERT_TRUE(r);
    ids.push_back(r->id);
  }
  // The sources are written beforehand, so the only work that overlaps is on the library.
  for (int i = 0; i < 8; ++i) write(dir / ("n" + std::to_string(i) + ".safetensors"), weights("new" + std::to_string(i)));
  std::vector<std::future<std::expected<void, std::string>>> done;
  // co_spawn starts each task at once, and the futures merely collect the results. All twelve
  // tasks are under way before the first get below waits.
  for (int i = 0; i < 8; ++i)
    done.push_back(boost::asio::co_spawn(
        rt.executor(), import_text(rt, dir / "root", dir / ("n" + std::to_string(i) + ".safetensors")),
        boost::asio::use_future));
  for (const auto& id : ids)
    done.push_back(boost::asio::co_spawn(rt.executor(), remove_text(rt, dir / "root", id),
                                         boost::asio::use_future));
  for (auto& f : done) {
    auto r = f.get();
    // The message is evaluated only when the check fails, so error() is not called on a result
    // that holds none.
    EXPECT_TRUE(r) << r.error();
  }
  auto listed = list_library_adapters(lib);
  ASSERT_TRUE(listed);
  // Four old adapters plus eight new ones minus four removed. A save based on an outdated read
  // would drop a new entry or bring a removed one back, and the count would be off.
  EXPECT_EQ(listed->size(), 8u);
  for (const auto& r : *listed) EXPECT_TRUE(fs::exists(adapter_item_dir(lib, r.id)));
}

TEST_F(AdapterLibraryTest, EngineRootLinksAndCleans) {
  write(dir / "a.safetensors", weights("aaaa"));
  write(dir / "p" / "adapter_model.safetensors", weights("pppp"));
  write(dir / "p" / "adapter_config.json", "{}");
  auto a = import(dir / "a.safetensors", "My Style!");
  auto p = import(dir / "p", "Peft");
  ASSERT_TRUE(a && p);
  const fs::path root = engine_root_dir(lib.root);
  write(root / "stray.safetensors", "x");
  fs::create_directories(root / "folder");
  // The engine's file name is the display name in lower case with dashes, then the first eight
  // digits of the digest. "My Style!" begins with my-style.
  const std::string name = "my-style-" + a->sha256.substr(0, 8) + ".safetensors";
  // Occupies the exact name the sync wants to use, so the sync has to replace this file and not
  // accept it because the name exists.
  write(root / name, "hand placed");
  ASSERT_TRUE(sync_engine_adapter_root(lib, root));
  EXPECT_FALSE(fs::exists(root / "stray.safetensors"));
  EXPECT_TRUE(fs::exists(root / "folder"));
  struct stat l {}, s {};
  ASSERT_EQ(::stat((root / name).c_str(), &l), 0);
  ASSERT_EQ(::stat((adapter_item_dir(lib, a->id) / "adapter.safetensors").c_str(), &s), 0);
  // Equal inode numbers show that the engine's name leads to the stored file itself and not to a
  // copy of it.
  EXPECT_EQ(l.st_ino, s.st_ino);
  std::size_t files = 0;
  for (auto& e : fs::directory_iterator(root)) files += e.is_regular_file() ? 1 : 0;
  // Only the single-file adapter yields a file here: the PEFT one adds none, the stray is gone,
  // and the folder is not a regular file.
  EXPECT_EQ(files, 1u);
  // A missing item folder is skipped, not fatal, and its old link goes.
  fs::remove_all(adapter_item_dir(lib, a->id));
  EXPECT_TRUE(sync_engine_adapter_root(lib, root));
  EXPECT_FALSE(fs::exists(root / name));

  // Twins: two adapters sharing an engine name. The older one supplies the
  // link; once it is removed, the newer one's file replaces that link.
  AdapterLibraryDocument doc;
  // The first eight digits end up in the engine name, and both records carry this digest, so both
  // map to twin-0a1b2c3d.
  const std::string digest = "0a1b2c3d" + std::string(56, 'e');
  for (int i = 0; i < 2; ++i) {
    contract::ImportedAdapterRecord r;
    // The ids differ in their first digit, which gives each twin its own item folder. The records
    // are built by hand because an import derives the id from the content.
    r.id = "safetensors-" + std::to_string(i) + std::string(63, 'f');
    r.sha256 = digest;
    r.files = {{"adapter.safetensors", std::string(64, 'a'), 5}};
    r.bytes = 5;
    r.imported_at = 10 - i;  // the second is the older
    r.details.display_name = "Twin";
    r.acknowledged_at = 1;
    write(adapter_item_dir(lib, r.id) / "adapter.safetensors", "twin" + std::to_string(i));
    doc.adapters.push_back(r);
  }
  // Replaces the whole document, so the adapters imported earlier in this test are no longer
  // listed.
  ASSERT_TRUE(write_library_document(lib, doc));
  ASSERT_TRUE(sync_engine_adapter_root(lib, root));
  const fs::path twin = root / "twin-0a1b2c3d.safetensors";
  // The record with i = 1 has import time 9 against 10, so it wins although it comes second in the
  // document.
  EXPECT_EQ(read(twin), "twin1");
  // Drops the older twin from the document only. Its item folder stays on disk, so the next sync
  // must go by the document and not by the folders it finds.
  doc.adapters.pop_back();
  ASSERT_TRUE(write_library_document(lib, doc));
  ASSERT_TRUE(sync_engine_adapter_root(lib, root));
  // The link name has not changed, so the sync has to notice that the file behind it is now the
  // wrong one.
  EXPECT_EQ(read(twin), "twin0");
  ASSERT_TRUE(sync_engine_adapter_root(lib, root));  // a second run changes nothing
  EXPECT_EQ(read(twin), "twin0");

  sdk::PluginManifest m;
  m.kind = sdk::PluginKind::Engine;
  // A manifest without an executable stays without one: the function adds arguments but does not
  // invent a program to run.
  EXPECT_FALSE(engine_args_with_adapters(m, root).executable);
  m.executable.emplace();
  auto with = engine_args_with_adapters(m, root);
  EXPECT_EQ(with.executable->args, (std::vector<std::string>{"--adapters", root.string()}));
  // An argument list that is already there is kept as it stands, with nothing appended or
  // replaced.
  m.executable->args = std::vector<std::string>{"--adapters", "x", "y"};
  EXPECT_EQ(engine_args_with_adapters(m, root).executable->args, m.executable->args);
  m.kind = sdk::PluginKind::Processor;
  // The arguments are absent again, so the plugin kind is the only reason that nothing is added.
  m.executable->args.reset();
  EXPECT_FALSE(engine_args_with_adapters(m, root).executable->args);
}

}  // namespace
}  // namespace vorel::adapters
