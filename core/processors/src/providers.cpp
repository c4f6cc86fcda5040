/*
 * Keeps the fixed list of built-in providers and derives from it the views that show their legal
 * and acknowledgement state. The list is built on first use and then shared unchanged, and both
 * the lookup by id and the view builder walk it in order. The view builder combines each row with
 * the stored acknowledgements passed in by the caller, so nothing about a user's consent is kept
 * here.
 */
#include "vorel/processors/providers.hpp"

#include "vorel/processors/builtin/detect.hpp"

namespace vorel::processors {

namespace pa = vorel::processor_api;
using json::EvaluationDistribution;
using json::EvaluationStatus;
using Cap = pa::ProcessorAnalysisCapability;

namespace {

// Row order is also the order of the views. Each row has its own braces, so a descriptor starts
// from its defaults and a moved-from one cannot be reused; a field a row does not set, such as
// author_url in the first, keeps its default.
std::vector<ProviderDescriptor> make_table() {
  std::vector<ProviderDescriptor> rows;
  {
    ProviderDescriptor d;
    d.id = kBuiltinDspId;
    d.name = "Vorel DSP";
    // build_builtin_provider_views compares this text exactly with the acknowledged version, so
    // changing it in a row makes earlier acknowledgements of that row stop counting.
    d.version = "1.0.0";
    d.capabilities = {Cap::BpmDetect, Cap::KeyDetect};
    d.author = "Taqen Taqen LLC";
    d.code_license = "First-party";
    // The values are matched to the fields by position, so a change to the order of the fields in
    // the evaluation type has to be repeated in each row.
    d.evaluation = {EvaluationStatus::CommercialCandidate,
                    EvaluationDistribution::PublicCatalog,
                    "First-party (Taqen Taqen LLC)",
                    std::nullopt,
                    {},
                    "https://taqen.com",
                    "built-in",
                    "vorel-dsp@1.0.0",
                    "First-party spectral-flux tempo and Krumhansl-Schmuckler key estimation. No "
                    "third-party terms apply.",
                    std::nullopt};
    rows.push_back(std::move(d));
  }
  {
    ProviderDescriptor d;
    d.id = kBuiltinMusicTempoId;
    d.name = "MusicTempo";
    d.version = "1.0.3";
    d.capabilities = {Cap::BpmDetect};
    d.author = "killercrush (music-tempo)";
    d.code_license = "MIT";
    d.author_url = "https://github.com/killercrush/music-tempo";
    // Status and distribution equal those of the row above, so this provider needs no
    // acknowledgement either.
    d.evaluation = {
        EvaluationStatus::CommercialCandidate,
        EvaluationDistribution::PublicCatalog,
        "MIT",
        std::nullopt,
        {"music-tempo@1.0.3 (MIT)"},
        "https://github.com/killercrush/music-tempo/blob/master/LICENSE",
        "built-in",
        "music-tempo@1.0.3",
        "MIT-licensed onset-clustering tempo estimator (Dixon 2001 family), bundled with Vorel.",
        std::nullopt};
    rows.push_back(std::move(d));
  }
  {
    ProviderDescriptor d;
    d.id = kBuiltinEssentiaId;
    d.name = "Essentia (WASM)";
    d.version = "0.1.3";
    d.capabilities = {Cap::BpmDetect, Cap::KeyDetect};
    d.author = "Music Technology Group, Universitat Pompeu Fabra";
    d.code_license = "AGPL-3.0-only";
    d.author_url = "https://essentia.upf.edu";
    // EvaluationOnly is enough to make an acknowledgement required, even though the distribution
    // is still PublicCatalog. The closing text, empty in the two rows above, states what has to
    // happen before a commercial release.
    d.evaluation = {
        EvaluationStatus::EvaluationOnly,
        EvaluationDistribution::PublicCatalog,
        "AGPL-3.0-only",
        std::nullopt,
        {"essentia.js@0.1.3 (AGPL-3.0)"},
        "https://essentia.upf.edu/licensing_information.html",
        "built-in",
        "essentia.js@0.1.3",
        "Essentia is AGPL-3.0. It ships in this alpha strictly for detector evaluation "
        "and comparison. Selecting it records your acknowledgement that results are for "
        "evaluation.",
        "AGPL-3.0: remove, relicense, or open-source the application before any "
        "commercial release."};
    rows.push_back(std::move(d));
  }
  {
    ProviderDescriptor d;
    d.id = kBuiltinAubioId;
    d.name = "aubio (WASM)";
    d.version = "0.2.1";
    d.capabilities = {Cap::BpmDetect};
    d.author = "Paul Brossier (aubio)";
    d.code_license = "GPL-3.0-or-later";
    d.author_url = "https://aubio.org";
    // Treated like the previous row: listed publicly, but only for evaluation and after an
    // acknowledgement.
    d.evaluation = {EvaluationStatus::EvaluationOnly,
                    EvaluationDistribution::PublicCatalog,
                    "GPL-3.0-or-later",
                    std::nullopt,
                    {"aubiojs@0.2.1 (GPL-3.0)", "aubio@0.4.9 (GPL-3.0)"},
                    "https://aubio.org/license",
                    "built-in",
                    "aubiojs@0.2.1",
                    "aubio is GPL-3.0. It ships in this alpha strictly for detector evaluation and "
                    "comparison. Selecting it records your acknowledgement that results are for "
                    "evaluation.",
                    "GPL-3.0: remove, relicense, or open-source the application before any "
                    "commercial release."};
    rows.push_back(std::move(d));
  }
  return rows;
}

}  // namespace

// The static table is initialised once, even with several threads, and is never changed, so the
// span and pointers into it stay valid until the program's static objects are destroyed.
std::span<const ProviderDescriptor> builtin_provider_table() {
  static const std::vector<ProviderDescriptor> table = make_table();
  return table;
}

// Gives null for an id outside the table. follow_job relies on that to tell plugin jobs, which get
// its deadline, from built-in ones.
const ProviderDescriptor* find_builtin_provider(std::string_view id) {
  for (const ProviderDescriptor& d : builtin_provider_table()) {
    if (d.id == id) return &d;
  }
  return nullptr;
}

// Expects the acknowledgements keyed by provider id and returns one view per table row; entries
// for other ids have no effect.
std::vector<pa::ProcessorProviderView> build_builtin_provider_views(
    const std::map<std::string, pa::ProcessorAcknowledgement>& acks) {
  std::vector<pa::ProcessorProviderView> views;
  for (const ProviderDescriptor& d : builtin_provider_table()) {
    pa::ProcessorProviderView v;
    v.id = d.id;
    v.name = d.name;
    v.version = d.version;
    v.capabilities = d.capabilities;
    v.runtime = json::ProcessorRuntime::BuiltIn;
    // The evaluation statuses are the first four legal statuses, in order.
    v.legal_status = static_cast<pa::ProcessorLegalStatus>(d.evaluation.status);
    // Only a publicly listed commercial candidate goes without. In the present table this gives
    // false for the first two rows and true for the last two.
    v.requires_acknowledgement =
        d.evaluation.distribution != EvaluationDistribution::PublicCatalog ||
        d.evaluation.status != EvaluationStatus::CommercialCandidate;
    auto it = acks.find(d.id);
    // Consent is tied to an exact version and upstream revision. If the stored version is 0.1.2
    // and the row says 0.1.3, the view is unacknowledged again. This is worked out even for
    // providers that need no consent.
    v.acknowledged = it != acks.end() && it->second.version == d.version &&
                     it->second.upstream_revision == d.evaluation.upstream_revision;
    views.push_back(std::move(v));
  }
  return views;
}

}  // namespace vorel::processors
