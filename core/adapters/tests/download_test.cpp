#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <deque>
#include <fstream>
#include <sstream>

#include "vorel/adapters/download.hpp"
#include "vorel/adapters/library.hpp"
#include "vorel/contract/adapter_records.hpp"
#include "vorel/runtime/block_on.hpp"
#include "vorel/runtime/runtime.hpp"
#include "vorel/storage/hash.hpp"
#include "vorel/test_support/temp_dir.hpp"

namespace vorel::adapters {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Chunks in order; `hang` waits an hour after them instead of ending.
class Body final : public storage::BodySource {
 public:
  Body(std::deque<std::string> chunks, bool hang) : chunks_(std::move(chunks)), hang_(hang) {}
  // Each call hands out the front chunk and drops it. An empty optional marks the end of the body,
  // which keeps the end distinct from a chunk that holds no bytes.
  asio::awaitable<storage::BodyChunk> next_chunk() override {
    if (chunks_.empty()) {
      if (hang_) {
        // The hour is far beyond the 300 ms stall limit, so the downloader has to give up first.
        // If it did not, the test would sit here for the full hour.
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await t.async_wait(asio::use_awaitable);
      }
      co_return std::optional<std::string>();
    }
    // The chunk is moved out before pop_front destroys the element that held it.
    std::string c = std::move(chunks_.front());
    chunks_.pop_front();
    co_return std::optional<std::string>(std::move(c));
  }

 private:
  std::deque<std::string> chunks_;
  bool hang_;
};

// The fields are read when get runs, so a test must set them before it starts the download.
struct Fake final : AdapterDownloadHttp {
  std::uint16_t status = 200;
  std::optional<std::string> length;
  std::deque<std::string> chunks;
  bool hang = false;
  // When set, this wins over all the other fields: get returns the error before a response is
  // built.
  std::optional<storage::HttpError> fail;
  asio::awaitable<std::expected<DownloadResponse, storage::HttpError>> get(std::string) override {
    if (fail) co_return std::unexpected(*fail);
    DownloadResponse r;
    r.status = status;
    r.content_length = length;
    // Body receives a copy of the chunks. It empties its own deque and leaves this one as the test
    // set it.
    r.body = storage::BodyStream(std::make_unique<Body>(chunks, hang));
    co_return r;
  }
  // Short, so the row that hangs ends quickly.
  std::chrono::steady_clock::duration stall_limit() const override { return std::chrono::milliseconds(300); }
};

TEST(Download, ReviewedRules) {
  test_support::TempDir dir("vorel-dl");
  runtime::Runtime rt;
  const std::string body = "0123456789";
  // Digest and size are both taken from the same ten bytes, so the unchanged record matches the
  // unchanged body.
  const ReviewedFile file{"https://x.test/f", storage::sha256_hex(body), body.size()};
  struct Case {
    std::string what;
    // Runs after the loop has filled in the matching defaults, so a row states only what differs.
    std::function<void(Fake&, ReviewedFile&)> setup;
    std::string want;  // empty: success
  };
  // The accepted lengths show how loose the header check is: "+10" reads as ten, and "0" is not
  // held against the ten-byte body. 1073741825 is 1 GiB plus one byte. "11" is a valid number and
  // so gets as far as the comparison with the record. The long body is 10 + 1 bytes and is refused
  // for its size, while the short one of 9 bytes is refused for its hash.
  const std::vector<Case> cases = {
      {"exact, two chunks", [](Fake& f, ReviewedFile&) { f.chunks = {"01234", "56789"}; }, ""},
      {"no length", [](Fake& f, ReviewedFile&) { f.length.reset(); }, ""},
      {"length +10", [](Fake& f, ReviewedFile&) { f.length = "+10"; }, ""},
      {"length 0", [](Fake& f, ReviewedFile&) { f.length = "0"; }, ""},
      {"zero size record", [](Fake&, ReviewedFile& r) { r.bytes = 0; },
       "adapter offer has an invalid or oversized file"},
      {"record above 1 GiB", [](Fake&, ReviewedFile& r) { r.bytes = 1073741825; },
       "adapter offer has an invalid or oversized file"},
      {"status", [](Fake& f, ReviewedFile&) { f.status = 403; }, "adapter download failed (HTTP 403)"},
      {"letters", [](Fake& f, ReviewedFile&) { f.length = "abc"; },
       "adapter download has an invalid or oversized length"},
      {"negative", [](Fake& f, ReviewedFile&) { f.length = "-5"; },
       "adapter download has an invalid or oversized length"},
      {"other length", [](Fake& f, ReviewedFile&) { f.length = "11"; },
       "adapter download size does not match its reviewed record"},
      {"long body", [&](Fake& f, ReviewedFile&) { f.length.reset(); f.chunks = {body, "!"}; },
       "adapter download exceeds its reviewed size"},
      {"short body", [&](Fake& f, ReviewedFile&) { f.length.reset(); f.chunks = {body.substr(1)}; },
       "adapter download does not match its reviewed hash"},
      {"upper-case digest", [&](Fake&, ReviewedFile& r) {
         // Digits stay as they are and only the letters change, so this row shows that the digest
         // comparison is case-sensitive.
         for (auto& c : r.sha256) c = static_cast<char>(std::toupper(c));
       },
       "adapter download does not match its reviewed hash"},
      {"head stall", [](Fake& f, ReviewedFile&) { f.fail = storage::HttpError::timed_out(); },
       "This operation was aborted"},
      {"transport", [](Fake& f, ReviewedFile&) { f.fail = storage::HttpError::redirect_refused(); },
       "redirect refused"},
      {"body stall", [](Fake& f, ReviewedFile&) { f.chunks = {"01"}; f.hang = true; }, "timed out"},
  };
  int n = 0;
  for (const auto& c : cases) {
    Fake fake;
    fake.length = std::to_string(body.size());
    fake.chunks = {body};
    // A copy, so a row's change to the record does not reach the next row.
    ReviewedFile record = file;
    c.setup(fake, record);
    // Each row gets its own destination, because a file left by an earlier row would itself be
    // refused.
    const fs::path dest = dir / ("f" + std::to_string(n++));
    std::vector<std::uint64_t> progress;
    ChunkProgress on = [&](std::uint64_t r) { progress.push_back(r); };
    auto r = *runtime::block_on(rt, download_reviewed_file(fake, record, dest, on));
    if (c.want.empty()) {
      ASSERT_TRUE(r) << c.what << ": " << r.error().text();
      std::ifstream in(dest, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      EXPECT_EQ(ss.str(), body) << c.what;
      ASSERT_FALSE(progress.empty());
      // Progress is a running total. In the two-chunk row a per-chunk count would end on 5 instead
      // of 10.
      EXPECT_EQ(progress.back(), body.size()) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().text(), c.want) << c.what;
    }
  }
  // An existing destination is never overwritten.
  Fake fake;
  fake.chunks = {body};
  std::ofstream(dir / "taken") << "keep";
  // Body and record match here, so the occupied destination is the only reason to fail. The null
  // callback shows that progress reporting is optional.
  auto taken = *runtime::block_on(rt, download_reviewed_file(fake, file, dir / "taken", nullptr));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().text(), "File exists");
}

TEST(Download, OfferInstallReportsEveryChunk) {
  test_support::TempDir dir("vorel-dl");
  runtime::Runtime rt;
  // 300 one-byte chunks: far more chunks than whole percents.
  Fake fake;
  for (int i = 0; i < 300; ++i) fake.chunks.push_back(std::string(1, static_cast<char>('a' + i % 26)));
  contract::DownloadableOffer offer;
  offer.offer.id = "o1";
  offer.offer.installable = true;
  // Equals the size of the single file below and the number of one-byte chunks above.
  offer.offer.bytes = 300;
  // A digest that cannot match: every chunk is reported before the check
  // refuses the file, and nothing reaches the library.
  offer.download.files.push_back({"w/model.safetensors", "https://x.test/m", 300, std::string(64, '0')});
  std::vector<std::uint64_t> received;
  std::function<void(const contract::AdapterInstallProgress&)> on =
      [&](const contract::AdapterInstallProgress& p) {
        EXPECT_EQ(p.offer_id, "o1");
        EXPECT_EQ(p.total, 300u);
        received.push_back(p.received);
      };
  auto r = *runtime::block_on(rt, install_offer_files(rt, new_adapter_library(dir.path() / "lib"), fake,
                                                      {offer}, "o1", true, 1, dir.path(), on));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "adapter download does not match its reviewed hash");
  // Reporting once per whole percent would give about a hundred entries. The size is asserted
  // first so that the loop below runs over a full list.
  ASSERT_EQ(received.size(), 300u);
  // The totals grow by one byte per chunk: 1, 2, up to 300, with none skipped or repeated.
  for (std::size_t i = 0; i < received.size(); ++i) EXPECT_EQ(received[i], i + 1);
}

}  // namespace
}  // namespace vorel::adapters
