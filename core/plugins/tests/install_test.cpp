/*
 * Tests the install path from its parts up to full package flows: the queue, progress events, the
 * download of one asset, then install, update, rollback and removal against a temporary store.
 * Coroutines run to completion through run() on one shared runtime, so the test bodies read as
 * plain sequences. Network answers come from ScriptedFetch and host decisions from RecordingHost,
 * while files, links and modes are real. Later steps in the long tests build on the state left by
 * earlier ones, so their order matters.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

#include "fixtures.hpp"
#include "vorel/plugins/install.hpp"
#include "vorel/plugins/install_queue.hpp"
#include "vorel/plugins/model_licenses.hpp"
#include "vorel/plugins/registry.hpp"
#include "vorel/runtime/block_on.hpp"
#include "vorel/runtime/runtime.hpp"
#include "vorel/test_support/temp_dir.hpp"

namespace vorel::plugins {
namespace {

using namespace fixtures;

// Created on first use and kept until the process ends, so queue tasks that outlast a test still
// have an executor to run on.
runtime::Runtime& rt() {
  static runtime::Runtime r;
  return r;
}

// The outer result belongs to block_on; only its presence is checked here. The inner value, often
// an expected itself, goes back to the test, which can therefore assert on failures as well.
template <class T>
T run(asio::awaitable<T> op) {
  auto r = runtime::block_on(rt(), std::move(op));
  EXPECT_TRUE(r.has_value());
  return std::move(*r);
}

TEST(InstallQueue, PositionsHistoryAndCancel) {
  auto queue = PluginInstallQueue::create(rt().executor());
  // The queue's task may still publish after the last completion has been
  // received and this test has returned, so the listener owns what it fills.
  struct Seen {
    std::mutex mutex;
    std::vector<InstallQueueSnapshot> snapshots;
  };
  auto recorded = std::make_shared<Seen>();
  queue->subscribe([recorded](const InstallQueueSnapshot& s) {
    std::lock_guard lock(recorded->mutex);
    recorded->snapshots.push_back(s);
  });
  auto gate = std::make_shared<InstallCancelToken>();  // opened to let the first install end
  // Builds a job from a word: `wait` succeeds once the gate opens, `cancel-aware` fails when its
  // own token is cancelled, `throw` raises an exception, and any other word fails at once with
  // that word as its error text.
  auto job = [gate](std::string outcome) {
    return [gate, outcome](std::shared_ptr<InstallCancelToken> token) -> asio::awaitable<InstallResult> {
      if (outcome == "wait") {
        co_await gate->wait();
        co_return InstalledPlugin{"a", {"1"}, std::string("1")};
      }
      if (outcome == "cancel-aware") {
        co_await token->wait();
        co_return std::unexpected(std::string(kInstallCancelledText));
      }
      if (outcome == "throw") throw std::runtime_error("boom");
      co_return std::unexpected(outcome);
    };
  };
  auto first = queue->enqueue("a", "1", job("wait"));
  ASSERT_TRUE(first.has_value());
  // This error begins with the cancellation text but is not equal to it. The history has to file
  // it as failed, which shows that the outcome is not decided by a matching prefix.
  auto second = queue->enqueue("b", "1", job("install cancelled because"));
  auto third = queue->enqueue("c", "1", job("x"));
  // The id alone decides: a second version of a plugin that is waiting or installing is refused.
  EXPECT_EQ(queue->enqueue("a", "2", job("x")).error(), "plugin install is already queued");
  // The running install has position 0 and the waiting ones count up from 1. The gate is still
  // closed, so `a` cannot have finished and this snapshot is stable.
  auto v = json::to_compact_string(install_queue_snapshot_to_value(queue->snapshot()));
  EXPECT_EQ(v,
            R"({"entries":[{"id":"a","version":"1","phase":"installing","position":0},)"
            R"({"id":"b","version":"1","phase":"queued","position":1},)"
            R"({"id":"c","version":"1","phase":"queued","position":2}],"history":[]})");
  {
    // The listener may run on a runtime thread, so reading the recorded snapshots needs the same
    // lock it takes for writing.
    std::lock_guard lock(recorded->mutex);
    const auto& seen = recorded->snapshots;
    ASSERT_GE(seen.size(), 2u);
    EXPECT_FALSE(seen[0].entries[0].installing);  // queued first, then installing
    EXPECT_TRUE(seen[1].entries[0].installing);
  }
  EXPECT_TRUE(queue->cancel("c"));
  EXPECT_FALSE(queue->cancel("zzz"));
  // The result for `c` arrives while `a` still holds the queue, so cancelling a waiting install
  // must complete it at once and not when its turn comes.
  EXPECT_EQ(run((*third)->receive()).error(), "install cancelled");
  gate->cancel();
  EXPECT_TRUE(run((*first)->receive()).has_value());
  EXPECT_EQ(run((*second)->receive()).error(), "install cancelled because");
  // Read straight after the result of `b` has arrived, so this relies on the queue writing its
  // history before it hands out a result.
  auto snap = json::to_compact_string(install_queue_snapshot_to_value(queue->snapshot()));
  EXPECT_NE(snap.find(R"("id":"b","version":"1","outcome":"failed")"), std::string::npos) << snap;
  EXPECT_NE(snap.find(R"("outcome":"cancelled","finishedAt":)"), std::string::npos) << snap;
  EXPECT_EQ(snap.find(R"("outcome":"cancelled","finishedAt":0,"message")"), std::string::npos);
  // A running install cancelled through its token, one that throws, and the
  // history bound of 12.
  auto running = queue->enqueue("d", "1", job("cancel-aware"));
  EXPECT_TRUE(queue->cancel("d"));
  EXPECT_EQ(run((*running)->receive()).error(), "install cancelled");
  auto thrown = queue->enqueue("e", "1", job("throw"));
  // The exception's own text, `boom`, does not reach the caller; a fixed message takes its place,
  // and the queue goes on to serve the installs below.
  EXPECT_EQ(run((*thrown)->receive()).error(), "install failed: the install task stopped");
  // Five installs have ended before this loop, so twelve more make 17 and the oldest five must
  // drop out. The newest entry comes first, hence `f11` at the front. Waiting for each result
  // keeps the order fixed.
  for (int i = 0; i < 12; ++i) {
    auto r = queue->enqueue("f" + std::to_string(i), "1", job("x"));
    (void)run((*r)->receive());
  }
  auto s = queue->snapshot();
  ASSERT_EQ(s.history.size(), 12u);
  EXPECT_EQ(s.history.front().id, "f11");
  EXPECT_TRUE(s.entries.empty());
}

TEST(InstallProgress, OneThousandBytesOneByteChunks) {
  PluginAsset asset;
  asset.path = "a";
  asset.bytes = 1000;
  std::vector<InstallProgress> events;
  InstallProgressState state("p", "1", {asset}, [&](const InstallProgress& p) { events.push_back(p); });
  for (std::uint64_t i = 1; i <= 1000; ++i) state.on_download({"a", i, 1000});
  // The first byte is 0.1 percent and publishes 0; after that each further 10 bytes reach a new
  // whole percent from 1 to 100. That makes 1 + 100 events out of 1000 chunks.
  ASSERT_EQ(events.size(), 101u);
  EXPECT_EQ(events.front().percent, 0);
  EXPECT_EQ(events.back().percent, 100);
  EXPECT_EQ(json::to_compact_string(install_progress_to_value(events.back())),
            R"({"id":"p","version":"1","asset":"a","assetIndex":0,"assetCount":1,"received":1000,)"
            R"("total":1000,"overallReceived":1000,"overallTotal":1000,"percent":100})");
  // An unknown total: percent 0, published on the first chunk and on completion only.
  asset.bytes = 10.5;
  // 10.5 is not a whole number of bytes, so the total counts as unknown. Ten chunks leave a single
  // event, since nothing here reports the asset as complete.
  std::vector<InstallProgress> unknown;
  InstallProgressState s2("p", "1", {asset}, [&](const InstallProgress& p) { unknown.push_back(p); });
  for (std::uint64_t i = 1; i <= 10; ++i) s2.on_download({"a", i, 0});
  EXPECT_EQ(unknown.size(), 1u);
}

TEST(InstallProgress, PercentFollowsTheNumberRule) {
  // The values cover the number forms: whole percents lose the decimal point, negative zero loses
  // its sign, and NaN and infinity, which JSON cannot express, become null.
  struct Case {
    double percent;
    const char* written;
  };
  const Case cases[] = {{50.0, "50"}, {33.25, "33.25"}, {0.0, "0"}, {-0.0, "0"},
                        {std::numeric_limits<double>::quiet_NaN(), "null"},
                        {std::numeric_limits<double>::infinity(), "null"}};
  for (const auto& c : cases) {
    InstallProgress p{"p", "1", "a", 0, 1, 5, 10, 5, 10, c.percent};
    const std::string text = json::to_compact_string(install_progress_to_value(p));
    EXPECT_EQ(text, std::string(R"({"id":"p","version":"1","asset":"a","assetIndex":0,"assetCount":1,)"
                                R"("received":5,"total":10,"overallReceived":5,"overallTotal":10,"percent":)") +
                        c.written + "}")
        << c.percent;
  }
  // No active version: the member is there, null.
  InstalledPlugin none{"x", {"1.0.0", "0.9.0"}, std::nullopt};
  EXPECT_EQ(json::to_compact_string(installed_plugin_to_value(none)),
            R"({"id":"x","activeVersion":null,"versions":["1.0.0","0.9.0"]})");
}

// A negative size means the body's true length; an explicit 0 is passed on as no declared size.
// The path is fixed, so error texts name bin/x wherever the destination lies.
PluginAsset asset_of(const std::string& body, const std::vector<std::string>& urls, double bytes = -1) {
  PluginAsset a;
  a.path = "bin/x";
  a.sha256 = storage::sha256_hex(body);
  a.bytes = bytes < 0 ? double(body.size()) : bytes;
  for (const auto& u : urls) a.sources.push_back({sdk::AssetSourceKind::Vendor, u, {}});
  return a;
}

TEST(Download, ResumeRestartSourcesAndFailures) {
  test_support::TempDir dir;
  std::string body(300000, 'x');
  // The repeating alphabet makes misplaced bytes visible. 100000 leaves 4 when divided by 26, so a
  // full body appended at the cut would begin with `a` where `e` belongs, and the comparison would
  // fail.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = char('a' + i % 26);
  auto dest = dir / "s" / "bin" / "x";
  struct Case {
    std::string name;
    std::vector<std::deque<Answer>> answers;  // per source
    double bytes;
    std::string error;  // empty: success
    // The expected requests in order, over all sources; an empty offset is a request from the
    // start of the asset.
    std::vector<std::optional<std::uint64_t>> offsets;
  };
  // Delivers 100000 of 300000 bytes and then an error, so the next request should ask for the rest
  // from offset 100000.
  Answer cut{200, body, 65536, 100000};
  Answer whole{200, body};
  // Replies to a range request with the complete body, so the downloader must start the file over
  // and not append.
  Answer ignore_range{200, body};
  ignore_range.honour_range = false;
  Answer longer{200, body + "!"};
  // Has the declared length and differs in one byte, so the size check passes and only the digest
  // can catch it.
  Answer flipped{200, "y" + body.substr(1)};
  Answer missing{404, ""};
  // Each reply gives 1000 bytes and then hangs. As the fixture cuts the body at the requested
  // offset first, each retry gains another 1000 bytes, which explains the offsets 1000, 2000 and
  // 3000 below.
  Answer stall{200, body, 65536, std::nullopt, 1000};
  // Oversized and corrupt bodies expect a single request, so these are not retried on the same
  // source, whereas cuts and stalls are. The free-space cap of 1000 applies to the case without a
  // size; the cases with a declared size succeed far above it.
  const Case cases[] = {
      {"resume", {{cut, whole}}, double(body.size()), "", {std::nullopt, 100000}},
      {"range ignored", {{cut, ignore_range}}, double(body.size()), "", {std::nullopt, 100000}},
      {"404 then next source", {{missing}, {whole}}, double(body.size()), "", {std::nullopt, std::nullopt}},
      {"one byte over", {{longer}}, double(body.size()),
       "all sources failed for bin/x: oversized stream for bin/x: exceeds declared 300000 bytes", {std::nullopt}},
      {"digest", {{flipped}}, double(body.size()),
       "all sources failed for bin/x: sha256 mismatch for bin/x: expected " + storage::sha256_hex(body) +
           ", got " + storage::sha256_hex("y" + body.substr(1)),
       {std::nullopt}},
      {"no size, free-space cap", {{whole}}, 0,
       "all sources failed for bin/x: oversized stream for bin/x: exceeds the 1000 bytes free for the install",
       {std::nullopt}},
      {"stall", {{stall}}, double(body.size()), "all sources failed for bin/x: idle timeout",
       {std::nullopt, 1000, 2000, 3000}},
      {"no sources", {}, double(body.size()), "all sources failed for bin/x: undefined", {}},
  };
  for (const auto& c : cases) {
    ScriptedFetch fetch;
    std::vector<std::string> urls;
    for (std::size_t i = 0; i < c.answers.size(); ++i) {
      urls.push_back("https://h/" + std::to_string(i));
      fetch.answers[urls.back()] = c.answers[i];
    }
    // Plants a leftover part file. The first expected offset is empty all the same, so a download
    // must not resume from bytes it did not write itself.
    write_file(asset_part_path(dest), "stale");
    AssetDownloadOptions options;
    // Short enough to trip the stalled body quickly, while the tiny retry unit keeps the pauses
    // between attempts from slowing the test.
    options.timeout = std::chrono::milliseconds(300);
    options.retry_unit = std::chrono::milliseconds(1);
    options.free_cap = 1000;
    auto r = run(download_plugin_asset(fetch.fetch(), asset_of(body, urls, c.bytes), dest, options));
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().text();
      EXPECT_EQ(read_file(dest), body) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().text(), c.error) << c.name;
    }
    // Holds for success and failure alike: the part file is either turned into the destination or
    // removed.
    EXPECT_FALSE(fs::exists(asset_part_path(dest))) << c.name;
    std::vector<std::optional<std::uint64_t>> offsets;
    for (const auto& q : fetch.requests) offsets.push_back(q.second);
    EXPECT_EQ(offsets, c.offsets) << c.name;
    fs::remove(dest);
  }
}

TEST(Download, CancelWhileAChunkIsAwaited) {
  test_support::TempDir dir;
  std::string body(5000, 'q');
  ScriptedFetch fetch;
  // Two chunks of 100 bytes arrive, then the body hangs. Progress reaches 200 at that moment and
  // cancels the token, so the cancellation has to interrupt a read that is waiting and not just be
  // noticed between chunks.
  fetch.answers["https://h/0"] = {Answer{200, body, 100, std::nullopt, 200}};
  auto token = std::make_shared<InstallCancelToken>();
  AssetDownloadOptions options;
  options.cancel = token;
  options.progress = [token](const AssetProgress& p) {
    if (p.received >= 200) token->cancel();
  };
  auto dest = dir / "x";
  auto r = run(download_plugin_asset(fetch.fetch(), asset_of(body, {"https://h/0"}), dest, options));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "download cancelled for bin/x");
  EXPECT_FALSE(fs::exists(asset_part_path(dest)));
}

// A catalog with versions of one engine plugin: a program, a zip of extras,
// a cuda-only asset.
struct CatalogFixture {
  // Declared first and so destroyed last, after the members that may refer to files inside it.
  test_support::TempDir dir;
  ScriptedFetch fetch;
  std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
  std::vector<std::string> entries;

  // Scripts the download and returns the matching catalog JSON, so digest and size agree with what
  // the fetch serves. `extra` is placed before the closing brace and must therefore begin with a
  // comma.
  std::string add_asset(const std::string& version, const std::string& path, const std::string& body,
                        const std::string& extra = "") {
    std::string url = "https://h/" + version + "/" + path;
    fetch.answers[url] = {Answer{200, body}};
    return R"({"path":")" + path + R"(","sha256":")" + storage::sha256_hex(body) + R"(","bytes":)" +
           std::to_string(body.size()) + R"(,"sources":[{"kind":"vendor","url":")" + url + R"("}])" + extra + "}";
  }
  // Adds to the versions given so far and rebuilds the complete catalog, so older versions stay
  // installable. If validation fails, each problem becomes a test failure and the host keeps its
  // former catalog.
  void add_version(const std::string& version, const std::string& program, const std::string& zip_bytes,
                   const std::string& licences = "") {
    std::string assets = add_asset(version, "bin/engine", program, R"(,"executable":true)") + "," +
                         add_asset(version, "engine.json", "{}") + "," +
                         add_asset(version, "extras.zip", zip_bytes, R"(,"unpack":"zip")") + "," +
                         add_asset(version, "cuda.bin", "cuda", R"(,"accel":["cuda"])");
    entries.push_back(
        R"({"manifest":{"name":"Engine","id":"tq.test.engine","version":")" + version +
        R"(","kind":"engine","hostMinVersion":"0.1.0","capabilities":["generate"],"platforms":["linux-x64"],)"
        R"("assets":[)" + assets +
        R"(],"executable":{"bin":"bin/engine"},"engine":{"protocolVersion":2,"descriptorAsset":"engine.json","execution":"local-sidecar"},)"
        R"("license":"MIT","author":{"name":"t"})" + licences + R"(},"channel":"stable","publishedAt":"2026-01-01T00:00:00Z"})");
    std::string doc = R"({"schemaVersion":1,"generatedAt":"2026-01-01T00:00:00Z","plugins":[)";
    for (std::size_t i = 0; i < entries.size(); ++i) doc += (i ? "," : "") + entries[i];
    doc += "]}";
    auto checked = sdk::validate_public_catalog(*json::parse(doc));
    if (!checked) {
      for (auto& p : checked.error()) ADD_FAILURE() << p;
      return;
    }
    host->catalog = std::move(*checked);
  }
  // Runs the script in a scratch folder and returns the archive's bytes; it needs a shell and the
  // zip program. Deleting p.zip matters because zip adds to an existing archive, so files from an
  // earlier call would carry over.
  std::string zip_of(const std::string& files_script) {
    auto work = dir / ("zip" + std::to_string(entries.size()));
    fs::create_directories(work);
    std::system(("cd " + work.string() + " && " + files_script + " && zip -q -r ../p.zip . && cd .. && rm -rf " +
                 work.string())
                    .c_str());
    auto bytes = read_file(dir / "p.zip");
    fs::remove(dir / "p.zip");
    return bytes;
  }
  // Each call makes new locks and a new licence store object, but the store folder, licence file,
  // host and fetch stay the same, so state carries over between flows. The fetch points into this
  // fixture, which must outlive the result.
  PluginRuntime runtime() {
    PluginRuntime r;
    r.rt = &rt();
    r.store = PluginStoreContext{dir / "plugins", PluginHostInfo{"1.0.0", std::nullopt, true}};
    r.host = host;
    r.licenses = std::make_shared<ModelLicenseStore>(dir / "app" / "model-licenses.json");
    r.locks = std::make_shared<PluginLocks>();
    r.fetch = fetch.fetch();
    return r;
  }
};

TEST(PackageInstall, InstallReuseUnpackPruneRollbackRemove) {
  CatalogFixture f;
  auto zip1 = f.zip_of("mkdir -p extras && echo one > extras/a && echo keep > extras/k");
  f.add_version("1.0.0", "#!/bin/sh\necho engine\n", zip1);
  auto rt1 = f.runtime();
  auto root = rt1.store.root;
  std::vector<InstallProgress> events;
  auto r = run(install_plugin_package(rt1, "tq.test.engine", "1.0.0", nullptr,
                                      [&](const InstallProgress& p) { events.push_back(p); }));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(json::to_compact_string(installed_plugin_to_value(*r)),
            R"({"id":"tq.test.engine","activeVersion":"1.0.0","versions":["1.0.0"]})");
  auto v1 = root / "tq.test.engine" / "1.0.0";
  EXPECT_EQ(read_file(v1 / "extras" / "a"), "one\n");
  EXPECT_FALSE(fs::exists(v1 / "extras.zip"));
  EXPECT_FALSE(fs::exists(v1 / "cuda.bin"));  // no cuda on this computer
  // The asset for another accelerator must be skipped before any download, not fetched and then
  // thrown away.
  for (const auto& q : f.fetch.requests) EXPECT_EQ(q.first.find("cuda"), std::string::npos);
  // The asset marked executable gets 0700 and a plain file 0600; folders, including unpacked ones,
  // are open to the owner alone.
  EXPECT_EQ(mode_of(v1 / "bin" / "engine"), 0700u);
  EXPECT_EQ(mode_of(v1 / "engine.json"), 0600u);
  EXPECT_EQ(mode_of(v1), 0700u);
  EXPECT_EQ(mode_of(v1 / "extras"), 0700u);
  EXPECT_EQ(read_file(root / "tq.test.engine" / "current.txt"), "1.0.0\n");
  // rfind with position 0 acts as a prefix test. It pins the two-space indentation and the member
  // order of the written manifest.
  EXPECT_EQ(read_file(v1 / "manifest.json").rfind("{\n  \"name\": \"Engine\",\n  \"id\"", 0), 0u);
  EXPECT_FALSE(events.empty());
  EXPECT_EQ(events.back().percent, 100);
  EXPECT_EQ(f.host->calls, (std::vector<std::string>{"engine-hold"}));  // v2 engine not running: no start

  // 1.1.0: same program and descriptor (hard-linked, no GET); its zip
  // carries the reused engine.json with other bytes.
  f.fetch.requests.clear();
  auto zip2 = f.zip_of("mkdir -p extras && echo two > extras/a && echo changed > engine.json");
  f.add_version("1.1.0", "#!/bin/sh\necho engine\n", zip2);
  events.clear();
  // Marks the old version as running without starting it, which is what makes the update below
  // restart the sidecar.
  f.host->running["tq.test.engine"] = "1.0.0";
  r = run(install_plugin_package(f.runtime(), "tq.test.engine", "1.1.0", nullptr,
                                 [&](const InstallProgress& p) { events.push_back(p); }));
  ASSERT_TRUE(r.has_value()) << r.error();
  auto v2 = root / "tq.test.engine" / "1.1.0";
  // Equal inode numbers prove a hard link; a copy with the same bytes would get its own.
  EXPECT_EQ(inode_of(v2 / "bin" / "engine"), inode_of(v1 / "bin" / "engine"));
  // engine.json is first linked from 1.0.0 and then supplied again by the zip. Unpacking has to
  // replace the name and not write into the shared inode, or the next check would find the old
  // version changed as well.
  EXPECT_EQ(read_file(v2 / "engine.json"), "changed\n");
  EXPECT_EQ(read_file(v1 / "engine.json"), "{}");  // the installed version is untouched
  for (const auto& q : f.fetch.requests) EXPECT_NE(q.first.find("extras.zip"), std::string::npos) << q.first;
  EXPECT_EQ(f.host->running["tq.test.engine"], "1.1.0");  // running: restarted from 1.1.0

  // 1.2.0 prunes 1.0.0; rollback goes to 1.1.0 and restarts; remove stops and deletes.
  f.add_version("1.2.0", "#!/bin/sh\necho v3\n", zip1);
  r = run(install_plugin_package(f.runtime(), "tq.test.engine", "1.2.0", nullptr, nullptr));
  ASSERT_TRUE(r.has_value()) << r.error();
  // Two versions remain: the new one and the one active before it, which is the target of the
  // rollback below.
  EXPECT_EQ(r->versions, (std::vector<std::string>{"1.1.0", "1.2.0"}));
  auto rolled = run(rollback_plugin_flow(f.runtime(), "tq.test.engine"));
  ASSERT_TRUE(rolled.has_value()) << rolled.error();
  EXPECT_EQ(*rolled->current, "1.1.0");
  EXPECT_EQ(f.host->running["tq.test.engine"], "1.1.0");
  // The refusal comes from the host, and each flow puts its own prefix before the same text. The
  // removal must have deleted nothing, since it is repeated with success once the refusal is
  // lifted.
  f.host->engine_refusal = "engine changes are unavailable during an active generation";
  EXPECT_EQ(run(remove_plugin_flow(f.runtime(), "tq.test.engine")).error(),
            "remove failed: engine changes are unavailable during an active generation");
  EXPECT_EQ(run(install_plugin_package(f.runtime(), "tq.test.engine", "1.0.0", nullptr, nullptr)).error(),
            "install failed: engine changes are unavailable during an active generation");
  f.host->engine_refusal.reset();
  ASSERT_TRUE(run(remove_plugin_flow(f.runtime(), "tq.test.engine")).has_value());
  EXPECT_FALSE(fs::exists(root / "tq.test.engine"));
  EXPECT_FALSE(f.host->running.contains("tq.test.engine"));
  // `null` is a valid segment with no folder, so its version list is empty and the rollback ends
  // for lack of a target, not with an invalid id.
  EXPECT_EQ(run(rollback_plugin_flow(f.runtime(), "null")).error(),
            "rollback failed: no other version to roll back to for null");
}

TEST(PackageInstall, RefusalsBeforeAnyFileAndCleanUp) {
  CatalogFixture f;
  f.add_version("1.0.0", "prog", f.zip_of("echo x > a"),
                R"(,"modelLicenses":[{"spdx":"X-1","model":"m","summary":"s","termsUrl":"https://t","revision":"r"}])");
  auto rt1 = f.runtime();
  // Both refusals carry their own text without the `install failed: ` prefix. They come before the
  // host is asked for a hold and before the store folder exists, as the two checks after them
  // show.
  EXPECT_EQ(run(install_plugin_package(rt1, "tq.test.engine", "9.9.9", nullptr, nullptr)).error(),
            "plugin tq.test.engine@9.9.9 is not in the signed catalog");
  EXPECT_EQ(run(install_plugin_package(rt1, "tq.test.engine", "1.0.0", nullptr, nullptr)).error(),
            "license-acknowledgement-required: read and acknowledge the licence for m (X-1) before downloading");
  EXPECT_TRUE(f.host->calls.empty());
  EXPECT_FALSE(fs::exists(rt1.store.root));
  // A copy, so it stays usable after the catalog is reset below.
  auto entry = f.host->catalog->plugins[0].manifest;
  // Acknowledges model `m` at revision `r`, matching the notice in the manifest; the later
  // installs can then get past the licence check.
  ASSERT_TRUE(rt1.licenses->acknowledge_notices(entry, {{"m", "r"}}, 1).has_value());
  // A zip that is not one: the staging folder is removed.
  f.fetch.answers["https://h/1.0.0/extras.zip"].front().body = "not a zip";
  f.host->catalog.reset();
  f.add_version("1.0.0", "prog", "not a zip",
                R"(,"modelLicenses":[{"spdx":"X-1","model":"m","summary":"s","termsUrl":"https://t","revision":"r"}])");
  auto failed = run(install_plugin_package(rt1, "tq.test.engine", "1.0.0", nullptr, nullptr));
  ASSERT_FALSE(failed.has_value());
  // Pins the prefix alone, leaving the wording of the cause free to change.
  EXPECT_EQ(failed.error().rfind("install failed: ", 0), 0u) << failed.error();
  EXPECT_FALSE(fs::exists(rt1.store.root / "tq.test.engine" / "1.0.0.staging"));
  EXPECT_FALSE(fs::exists(rt1.store.root / "tq.test.engine" / "1.0.0"));
  // A cancelled token turns the failure into "install cancelled".
  auto token = std::make_shared<InstallCancelToken>();
  // Cancelled before the install starts, so the plain cancellation text must win over the failure
  // that this package would otherwise report.
  token->cancel();
  EXPECT_EQ(run(install_plugin_package(rt1, "tq.test.engine", "1.0.0", token, nullptr)).error(),
            "install cancelled");
}

}  // namespace
}  // namespace vorel::plugins
