// Runs one adoption operation on a profile folder with the Linux host and
// prints its outcome as one JSON line; exit 0 on success, 1 on failure.
//
//   adopt_driver gate PROFILE            the gate's verdict (stderr lines kept)
//   adopt_driver adopt PROFILE           inventory + backup + marker
//   adopt_driver inventory PROFILE       the inventory's entries
//   adopt_driver restore PROFILE         restore of the marker's backup
//   adopt_driver delete-backup PROFILE
//   adopt_driver delete-set-aside PROFILE
//
// VOREL_TEST_HOLD_AT makes the operation stop for good at one point, so a
// test can kill the process there: N (before the job's file N), "plan",
// "manifest" (the unsealed one, durable), "sealed", "plan-removed", and for a
// restore "lists", "journal", "record:N" (before record N), "marker-removed".
// Once held it prints {"held":"<point>"}.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "vorel/adopt/inventory.hpp"
#include "vorel/adopt/job.hpp"
#include "vorel/adopt/restore.hpp"
#include "vorel/json/json.hpp"
#include "vorel/shell/adopt.hpp"

namespace ad = vorel::adopt;
namespace json = vorel::json;

namespace {

class DriverHost : public ad::LinuxAdoptHost {
 public:
  std::expected<void, ad::IoError> report_progress(std::uint64_t index,
                                                   const std::filesystem::path& source) override {
    hold(std::to_string(index));
    return LinuxAdoptHost::report_progress(index, source);
  }
  void step_reached(ad::AdoptStep step, std::uint64_t index) override {
    switch (step) {
      case ad::AdoptStep::PlanWritten: return hold("plan");
      case ad::AdoptStep::ManifestWritten: return hold("manifest");
      case ad::AdoptStep::Sealed: return hold("sealed");
      case ad::AdoptStep::PlanRemoved: return hold("plan-removed");
      case ad::AdoptStep::ListsWritten: return hold("lists");
      case ad::AdoptStep::JournalWritten: return hold("journal");
      case ad::AdoptStep::RestoreRecord: return hold("record:" + std::to_string(index));
      case ad::AdoptStep::MarkerRemoved: return hold("marker-removed");
    }
  }
  static void hold(const std::string& point) {
    const char* at = std::getenv("VOREL_TEST_HOLD_AT");
    if (at && point == at) {
      std::printf("{\"held\":\"%s\"}\n", point.c_str());
      std::fflush(stdout);
      while (true) ::pause();
    }
  }
};

int print(bool ok, const json::Value& v) {
  std::printf("%s\n", json::to_compact_string(v).c_str());
  return ok ? 0 : 1;
}

json::Value error_value(const ad::AdoptError& e) {
  json::Object o;
  o.push_back("error", json::Value(e.message()));
  return json::Value(std::move(o));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: adopt_driver OP PROFILE\n");
    return 2;
  }
  std::string op = argv[1];
  std::filesystem::path profile = argv[2];
  DriverHost host;
  if (op == "gate") {
    auto v = vorel::shell::adopt_gate_check(profile, true, host, [](const std::string& line) {
      std::fprintf(stderr, "%s\n", line.c_str());
    });
    json::Object o;
    o.push_back("verdict", json::Value(v.kind == vorel::shell::GateVerdict::Kind::Normal ? "normal"
                                       : v.kind == vorel::shell::GateVerdict::Kind::Adopt ? "adopt"
                                                                                          : "failure"));
    o.push_back("sealed", v.sealed ? json::Value(v.sealed->string()) : json::Value(nullptr));
    o.push_back("text", json::Value(v.text));
    return print(v.kind != vorel::shell::GateVerdict::Kind::Failure, json::Value(std::move(o)));
  }
  if (op == "inventory") {
    auto inv = ad::inventory_adopt_roots(profile, host);
    if (!inv) return print(false, error_value(inv.error()));
    json::Array a;
    const char* kinds[] = {"copy", "tail", "link", "skip"};
    const char* roots[] = {"P", "H", "Tracks", "Plugins", "Adapters"};
    for (const auto& e : inv->entries) {
      json::Object o;
      o.push_back("root", json::Value(roots[static_cast<int>(e.root)]));
      o.push_back("rel", json::Value(e.rel));
      o.push_back("kind", json::Value(kinds[static_cast<int>(e.kind)]));
      a.emplace_back(std::move(o));
    }
    return print(true, json::Value(std::move(a)));
  }
  if (op == "adopt") {
    ad::AdoptOptions options{"0.1.0", 1073741824, ad::Clock::now()};
    auto check = ad::read_marker(profile, host);
    auto out = check.kind == ad::AdoptionCheck::Kind::NotAdopted && check.sealed
                   ? ad::finish_sealed_adopt(profile, *check.sealed, options.started_at, host)
                   : ad::begin_adopt(profile, options, host);
    if (!out) return print(false, error_value(out.error()));
    json::Object o;
    o.push_back("backup", json::Value(out->backup.string()));
    return print(true, json::Value(std::move(o)));
  }
  if (op == "restore") {
    auto pre = vorel::shell::restore_precheck(profile, host);
    if (!pre) return print(false, pre.error());
    auto reply = vorel::shell::run_backup_restore(profile, host);
    return print(reply.find("ok")->as_bool(), reply);
  }
  if (op == "delete-backup") {
    auto reply = vorel::shell::run_backup_delete(profile);
    return print(reply.find("ok")->as_bool(), reply);
  }
  if (op == "delete-set-aside") {
    auto reply = vorel::shell::delete_set_aside_folders(profile, host);
    return print(reply.find("ok")->as_bool(), reply);
  }
  std::fprintf(stderr, "unknown operation %s\n", op.c_str());
  return 2;
}
