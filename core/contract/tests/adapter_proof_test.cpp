/*
 * Pins the exact JSON text of an adapter compatibility proof: key order, number forms and how
 * unset values appear. One proof is filled and compared whole in compact form, then given a NaN
 * and written again with indentation.
 */
#include "vorel/contract/adapter_proof.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "vorel/json/codec.hpp"
#include "vorel/json/json.hpp"

namespace vorel::contract {
namespace {

TEST(AdapterProofRecord, KeysInOrderAndSnapshotNumbers) {
  AdapterCompatibilityProof p;
  p.proof_id = "0123456789abcdef0123456789abcdef0123";
  p.completed_at = 1700000000123;
  p.adapter = {"peft-ab", std::string(64, 'a'), ImportedAdapterFormat::Peft};
  p.engine = {"tq.vorel.engine.acestep", "0.1.4", std::string(64, 'b'), "usage\n", true};
  // The unset second value must appear as "vramMb":null and the empty lists as [], so no key
  // disappears from the object.
  p.empty = {1532, std::nullopt, {}, {"dit"}, {}};
  p.loaded = {1500, 1532.25, {"lm"}, {}, {"x"}};
  p.selected_adapter = "x";
  // Just the two hashes are set here; the "A" and "B" ids in the expected text come from the
  // record's defaults.
  p.audio.first_sha256 = "1";
  p.audio.second_sha256 = "2";
  EXPECT_EQ(json::to_compact_string(json::to_value(p)),
            R"({"proofId":"0123456789abcdef0123456789abcdef0123","completedAt":1700000000123,)"
            R"("adapter":{"id":"peft-ab","sha256":")" + std::string(64, 'a') + R"(","format":"peft"},)"
            R"("engine":{"id":"tq.vorel.engine.acestep","version":"0.1.4","executableSha256":")" +
                std::string(64, 'b') + R"(","help":"usage\n","ordinaryEngineRestored":true},)"
            R"("empty":{"startupMs":1532,"vramMb":null,"lmModels":[],"synthModels":["dit"],"adapters":[]},)"
            R"("loaded":{"startupMs":1500,"vramMb":1532.25,"lmModels":["lm"],"synthModels":[],"adapters":["x"]},)"
            R"("selectedAdapter":"x","audio":{"firstId":"A","firstSha256":"1","secondId":"B","secondSha256":"2"}})");
  // A NaN in a present optional is written as null, just like an absent one. The searched text has
  // a space after the colon because the indented form adds it.
  p.loaded.vram_mb = std::nan("");
  const std::string text = json::to_indented_string(json::to_value(p), 2);
  EXPECT_NE(text.find(R"("vramMb": null)"), std::string::npos);
  // The indented text ends at the closing brace, with no newline after it.
  EXPECT_EQ(text.back(), '}');
}

}  // namespace
}  // namespace vorel::contract
