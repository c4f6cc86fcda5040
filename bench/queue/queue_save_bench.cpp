// The queue document save, measured beside its reference.
//
//   vorel_queue_save_bench FOLDER [N]
//     builds a full document (32 pending and 64 finished takes, 16 blind
//     pairs with blueprints), then times N rounds each of: merge and writer
//     alone; the whole save (merge, writer, synced write); the synced
//     atomic write alone of the same bytes, in its awaitable form as a
//     store runs it. Prints p50 and p99 in ms.
//   vorel_queue_save_bench --synced-write FILE N
//     times N synced atomic writes of FILE's bytes beside it (the reference
//     of the verb benchmark) and prints p50 and p99.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vorel/queue/store.hpp"
#include "vorel/runtime/block_on.hpp"
#include "vorel/runtime/runtime.hpp"
#include "vorel/storage/atomic.hpp"
#include "vorel/storage/atomic_async.hpp"
#include "vorel/test_support/test_engine_provider.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace contract = vorel::contract;

// Measures what saving a queue document costs beside a plain synced write of its rendered bytes. A
// built document is saved and loaded once, so the store has something to merge into, and then one
// timestamp is changed. Merging and rendering are timed through measure, while the whole save and
// its reference run in a coroutine that collects its own times; both ways end in a pair of
// percentiles in milliseconds. The other mode skips the queue and times only blocking writes of a
// given file's bytes.
struct Figures {
  double p50 = 0;
  double p99 = 0;
};

// Times each call of f by itself, then sorts the times and reads the percentiles by index. With n
// = 200 the p50 is element 100 and the p99 element 198; up to 100 rounds the p99 is simply the
// slowest call. n must be at least 1.
template <class F>
Figures measure(int n, F f) {
  std::vector<double> ms;
  ms.reserve(n);
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

void print(const char* name, Figures f) {
  std::printf("%-34s p50 %8.3f ms   p99 %8.3f ms\n", name, f.p50, f.p99);
}

// The index goes into prompt and seed, so requests for different takes differ, while the lyrics
// add 400 bytes of bulk. For a non-variant the comparisonVariant member is left out, not written
// as false.
vorel::json::Value request(int i, bool variant) {
  vorel::json::Object o{
      {"prompt", vorel::json::Value("a long prompt for take " + std::to_string(i) +
                                    " with several words of style")},
      {"lyrics", vorel::json::Value(std::string(400, 'l'))},
      {"durationSec", vorel::json::Value(120)},
      {"seed", vorel::json::Value(1234 + i)},
      {"preset", vorel::json::Value(variant ? "variant" : "turbo")},
      {"config", vorel::json::Value(vorel::json::Object{
                     {"bpm", vorel::json::Value(120)},
                     {"steps", vorel::json::Value(30)},
                     {"advanced", vorel::json::Value(
                                      vorel::json::Object{{"cfg", vorel::json::Value(1.5)}})}})}};
  if (variant) o.push_back("comparisonVariant", vorel::json::Value(true));
  return vorel::json::Value(std::move(o));
}

// Yields 96 entries. The pairs take indexes 0 to 31, one finished and one waiting each; the
// remaining 64 alternate, even finished and odd waiting. That makes 16 + 32 = 48 of each kind.
vorel::queue::QueueDocument full_document() {
  vorel::queue::QueueDocument d;
  d.paused = true;
  d.pause_reason = "Queue paused.";
  contract::QueueTarget target{"test-engine", "1.0.0", 2, std::string(64, 'a')};
  // Returns a reference into d.entries, which the next push_back may invalidate. Callers use it
  // only within the same statement.
  auto add = [&](int i, contract::QueueEntryStatus status, bool variant) -> contract::QueueEntry& {
    contract::QueueEntry e;
    // Pads the last group to 12 digits, so the id keeps the 36 characters of a UUID: i = 40 gives
    // ten zeros and then 40.
    e.id = "00000000-0000-4000-8000-" + std::string(12 - std::to_string(i).size(), '0') +
           std::to_string(i);
    e.request = request(i, variant);
    e.status = status;
    e.created_at = 1700000000000 + i;
    e.updated_at = e.created_at + 5;
    e.target = target;
    // Only finished takes get start and finish times and a job. The offsets keep created before
    // started before finished, and finished equal to updated.
    if (contract::is_finished(status)) {
      e.started_at = e.created_at + 1;
      e.finished_at = e.created_at + 5;
      e.job_id = "job-" + std::to_string(i);
      contract::JobState job;
      job.status = contract::JobStatus::Done;
      job.progress = 1;
      job.result = contract::JobResult{"track-" + std::to_string(i), "wav", std::nullopt, {}};
      e.job = job;
    }
    d.entries.push_back(std::move(e));
    return d.entries.back();
  };
  int i = 0;
  // 16 pairs: the first candidate finished, the second waiting with its blueprint.
  for (int g = 0; g < 16; ++g) {
    // Ten zeros plus two digits fill the last group, so g = 7 ends in 07. Both candidates carry
    // this one id, which ties them together as a pair.
    std::string group =
        "10000000-0000-4000-8000-0000000000" + std::string(g < 10 ? "0" : "") + std::to_string(g);
    add(i++, contract::QueueEntryStatus::Done, false).comparison =
        contract::QueueComparison{group, contract::BlindLabel::A, false, std::nullopt};
    add(i++, contract::QueueEntryStatus::Pending, true).comparison =
        contract::QueueComparison{group, contract::BlindLabel::B, false, std::string(2000, 'b')};
  }
  while (i < 96)
    add(i, i % 2 == 0 ? contract::QueueEntryStatus::Done : contract::QueueEntryStatus::Pending,
        false),
        ++i;
  return d;
}

// Reads the file once up front so that only writing is timed. The target lies in the same folder
// under a longer name and is removed at the end; the given file is only read. A failed write
// aborts the run, so no time is recorded for it.
int synced_write_mode(const char* file, int n) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string bytes = ss.str();
  std::filesystem::path target = std::string(file) + ".reference";
  vorel::storage::AtomicWriteOptions o;
  o.unique = true;
  print("synced atomic write (reference)", measure(n, [&] {
          if (!vorel::storage::write_file_atomic_blocking(target, bytes, o)) std::abort();
        }));
  std::filesystem::remove(target);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::string(argv[1]) == "--synced-write")
    return synced_write_mode(argv[2], std::atoi(argv[3]));
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FOLDER [N] | --synced-write FILE N\n", argv[0]);
    return 2;
  }
  std::filesystem::path folder = argv[1];
  int n = argc > 2 ? std::atoi(argv[2]) : 200;
  vorel::runtime::Runtime rt(vorel::runtime::RuntimeOptions{2, 4});
  auto provider = std::make_shared<vorel::test_support::TestEngineProvider>();
  auto file = folder / "generation-queue.json";
  vorel::queue::QueueStore store(rt, file, provider, [] { return std::int64_t{1}; });
  auto doc = full_document();
  // A stored document to merge into, as after a load.
  if (!vorel::runtime::block_on(rt, store.save(doc)).value()) return 1;
  if (!vorel::runtime::block_on(rt, store.load()).value()) return 1;
  // Entry 40 is a finished take outside the pairs.
  doc.entries[40].updated_at += 1;  // one change, as a verb makes
  // Rendered from the merged document, this text gives the printed size and is also what the
  // reference write below puts on disk.
  std::string text = vorel::queue::QueueStore::render(store.merge(doc).value());
  std::printf("document: %zu entries, %zu bytes\n", doc.entries.size(), text.size());
  print("merge and writer", measure(n, [&] {
          auto merged = store.merge(doc);
          auto t = vorel::queue::QueueStore::render(*merged);
          if (t.empty()) std::abort();
        }));
  // Merged once off the clock, so the next figure holds rendering alone; its distance from the row
  // above is roughly the cost of the merge.
  auto merged_once = store.merge(doc).value();
  print("  of which the writer", measure(n, [&] {
          if (vorel::queue::QueueStore::render(merged_once).empty()) std::abort();
        }));
  print("  of which the record writer", measure(n, [&] {
          if (!vorel::queue::write_queue_document(doc).is_object()) std::abort();
        }));
  // The save and its reference alternate, so both meet the same load.
  vorel::storage::AtomicWriteOptions o;
  o.unique = true;
  std::vector<double> save_ms, write_ms;
  // A coroutine, since both writes are awaited. Its captures live in the lambda object, not in the
  // coroutine frame, so the lambda must outlive the run; as a named local it does.
  auto rounds = [&]() -> boost::asio::awaitable<void> {
    for (int i = 0; i < n; ++i) {
      auto t0 = Clock::now();
      // Goes to a file of its own, so it never replaces the store's document.
      if (!co_await vorel::storage::write_file_atomic(rt, folder / "reference.json", text, o))
        std::abort();
      write_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      t0 = Clock::now();
      if (!co_await store.save(doc)) std::abort();
      save_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
  };
  if (!vorel::runtime::block_on(rt, rounds())) return 1;
  // Sorts its own copy and picks elements by the same index rule as measure.
  auto figures = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return Figures{v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
  };
  Figures save = figures(save_ms), write = figures(write_ms);
  print("save (merge, writer, synced write)", save);
  print("synced atomic write alone", write);
  // Divides percentile by percentile, not round by round, so the two p99 values may come from
  // different rounds. 6 ms against 4 ms prints 1.50x.
  std::printf("save / synced write: p50 %.2fx  p99 %.2fx  (target within 1.5x)\n",
              save.p50 / write.p50, save.p99 / write.p99);
  return 0;
}
