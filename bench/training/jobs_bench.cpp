// The job store's two file operations on a generated jobs.json.
//
//   vorel_training_jobs_bench generate FILE [BYTES]   writes a document of about BYTES (1 MiB)
//   vorel_training_jobs_bench time FILE [RUNS]        times save and load in FILE's folder
//
// save: the typed document encoded (known keys merged into the preserved
// objects, one-space layout) and written with a unique temporary file, its
// fsync, the rename over FILE and the folder's fsync. load: the capped read,
// the parse, the acceptance rule and the typed read of every job.
// Prints "save <best ms> <median ms>" and "load <best ms> <median ms>".

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "vorel/json/json.hpp"
#include "vorel/training/job_store.hpp"

namespace training = vorel::training;

namespace {

std::string job_text(int i) {
  const std::string n = std::to_string(i);
  std::string hex = "0123456789abcdef";
  std::rotate(hex.begin(), hex.begin() + i % 16, hex.end());
  std::string stages;
  const char* names[] = {"scan", "stems", "tag", "dataset", "train-texture", "train-groove", "export", "register"};
  for (int s = 0; s < 8; ++s) {
    if (s > 0) stages += ',';
    stages += R"({"name":")" + std::string(names[s]) +
              R"(","status":"done","percent":100,"startedAt":17000000)" + std::to_string(s) +
              R"(,"finishedAt":17000001)" + std::to_string(s) + R"(,"detail":"Finished stage )" + names[s] +
              R"( for the night drive set \u2014 all tracks"})";
  }
  return R"({"id":"tj-1700000000000-)" + n + R"(","name":"night-drive-)" + n +
         R"(","trainingId":"tr-)" + hex + R"(","version":)" + std::to_string(1 + i % 7) +
         R"(,"claimToken":"","categories":["texture","groove"],"visibility":"private",)"
         R"("folder":{"trackCount":24,"totalDurationSec":5123.75},)"
         R"("consent":{"publicUploadAcknowledgedAt":null,"rightsAttestedAt":1700000000000},)"
         R"("stages":[)" + stages + R"(],)"
         R"("profiles":{"texture":{"tier":"balanced","rank":16,"optimizer":"adamw","precision":"bf16"},)"
         R"("groove":{"tier":"balanced","rank":16,"optimizer":"adamw","precision":"bf16"}},)"
         R"("artifacts":[{"category":"texture","fileName":"adapter_texture.safetensors","bytes":41943040,)"
         R"("sha256":"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"},)"
         R"({"category":"groove","fileName":"adapter_groove.safetensors","bytes":41943040,)"
         R"("sha256":"60303ae22b998861bce3b28f33eec1be758a213c86c93c076dbe9f558c11c752"}],)"
         R"("status":"saved","createdAt":1700000000000,"updatedAt":1700000100000,)"
         R"("folderPath":"/home/user/Music/Night Drive )" + n +
         R"(","scratchDir":"/home/user/.config/Vorel/training/tr-)" + hex + R"(","vramTotalMb":16384})";
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void report(const char* name, std::vector<double> t) {
  std::sort(t.begin(), t.end());
  std::printf("%s %.2f %.2f\n", name, t.front(), t[t.size() / 2]);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s generate|time FILE [N]\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const std::filesystem::path file = argv[2];
  training::FileTrainingDocumentStore store(file);
  if (mode == "generate") {
    const std::size_t bytes = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1048576;
    std::string jobs;
    // Grow until the written file reaches the size.
    for (int i = 0;; ++i) {
      if (i > 0) jobs += ',';
      jobs += job_text(i);
      if (jobs.size() * 13 / 10 >= bytes) break;
    }
    auto doc = training::parse_training_document(*vorel::json::parse(R"({"version":1,"jobs":[)" + jobs + "]}"));
    if (!doc) {
      std::fprintf(stderr, "generated document refused: %s\n", doc.error().c_str());
      return 1;
    }
    if (auto saved = store.save(*doc); !saved) return 1;
    std::printf("%zu jobs, %ju bytes\n", doc->jobs.size(), static_cast<std::uintmax_t>(std::filesystem::file_size(file)));
    return 0;
  }
  const int runs = argc > 3 ? std::atoi(argv[3]) : 15;
  auto first = store.load();
  if (!first || first->set_aside) {
    std::fprintf(stderr, "the document did not load\n");
    return 1;
  }
  training::TrainingDocument doc = std::move(first->document);
  std::vector<double> save, load;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    if (!store.save(doc)) return 1;
    save.push_back(ms_since(t0));
    t0 = std::chrono::steady_clock::now();
    auto loaded = store.load();
    load.push_back(ms_since(t0));
    if (!loaded || loaded->document.jobs.size() != doc.jobs.size()) return 1;
  }
  report("save", save);
  report("load", load);
  return 0;
}
