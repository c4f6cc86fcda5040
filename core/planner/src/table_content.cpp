/*
 * Supplies the requirement table that is built into the program, as one JSON text. The single
 * function hands out a view of it; plan_job_requirements passes that view on to be decoded,
 * checked and measured against the host. The text is data to the compiler, so an edit that breaks
 * the JSON or a table rule still builds and shows up only when a plan is asked for, as an error in
 * place of the plan. The order of recipes carries meaning, since the first one that fits and has
 * no licence notice is picked.
 */
#include "vorel/planner/table.hpp"

namespace vorel::planner {

// What each recipe needs, best first inside each job kind, with the note of
// the document every number and sentence came from.
std::string_view requirement_table_text() {
  // A raw string, so quotes and line breaks stand as they are; the text must not contain the
  // closing sequence of parenthesis, delimiter and quote. Each job kind needs one entry, each
  // recipe id must be unique across all jobs, and each number needs a source that is not blank. In
  // a minimum, value is what gets compared and display is what gets shown: 11.5 GB is tested as
  // 11776 MiB but printed as "12 GB". Disk entries of one recipe are added up, so a part must not
  // be listed twice.
  static constexpr std::string_view kText = R"table({
  "version": 1,
  "about": "Per-recipe hardware requirements for the Vorel planner. Recipes are listed best first inside each job kind. Every number carries the repo document it came from; nothing here is estimated by the planner's author. Paths are relative to the Vorel repo unless prefixed 'kelvoss:' (the kelvoss-s4 worktree) or 'engines:' (the engines-v2 worktree).",
  "jobKinds": [
    {
      "kind": "song",
      "label": "making songs",
      "recipes": [
        {
          "id": "song.acestep-full.cuda",
          "label": "the full ACE-Step 1.5 engine",
          "model": "ACE-Step 1.5 turbo",
          "pluginId": "tq.vorel.engine.acestep",
          "backend": "cuda",
          "availability": "available",
          "licenceNotice": false,
          "platforms": [
            "linux-x64"
          ],
          "platformsSource": "docs/feature/platforms.md, Legacy packs: every native pack published before the platform contract is a build for one desktop target; docs/feature/engines.md: the published alpha pack is the native CUDA path.",
          "minVram": {
            "value": 11.5,
            "unit": "GB",
            "source": "apps/shell/shared/recommend: NVIDIA_12 = 11.5 x GB; engines:docs/planning/engines-v2-2026-11-05.md (Plug-and-play defaults): the tier NVIDIA 12 GB or more.",
            "display": "12 GB"
          },
          "disk": [
            {
              "value": 9.5,
              "unit": "GB",
              "source": "docs/models.md: the whole engine pack is about 9.5 GB.",
              "what": "engine pack"
            }
          ]
        },
        {
          "id": "song.kelvoss-ace.cuda",
          "label": "the compact ACE-Step build on your NVIDIA card",
          "model": "ACE-Step 1.5 turbo q8_0",
          "pluginId": "tq.vorel.engine.kelvoss-ace",
          "backend": "cuda",
          "availability": "available",
          "licenceNotice": false,
          "platforms": [
            "win32",
            "linux"
          ],
          "platformsSource": "apps/shell/shared/recommend skip the CUDA branch on darwin; engines:docs/planning/engines-v2-2026-11-05.md gives the pack platforms win32-x64 and linux-x64.",
          "minVram": {
            "value": 7.5,
            "unit": "GB",
            "source": "apps/shell/shared/recommend: NVIDIA_8 = 7.5 x GB; engines:docs/planning/engines-v2-2026-11-05.md (model table): measured peak 7.1 GB with mem_saver, and 7.6 GB Windows-native (timing run of 2026-11-07).",
            "display": "8 GB"
          },
          "disk": [
            {
              "value": 6.19,
              "unit": "GB",
              "source": "kelvoss:docs/planning/kelvoss-s4-2026-11-05.md: ace-step-1.5-turbo-q8_0.gguf is 6.19 GB.",
              "what": "model weights"
            },
            {
              "value": 835,
              "unit": "MB",
              "source": "engines:docs/planning/engines-v2-2026-11-05.md (Asset accelerator targeting): the CUDA runtime is 835 MB.",
              "what": "CUDA runtime"
            }
          ]
        },
        {
          "id": "song.kelvoss-ace.metal",
          "label": "ACE-Step on Apple Silicon",
          "model": "ACE-Step 1.5 turbo q8_0",
          "pluginId": "tq.vorel.engine.kelvoss-ace",
          "backend": "metal",
          "availability": "available",
          "licenceNotice": false,
          "platforms": [
            "darwin-arm64"
          ],
          "platformsSource": "apps/shell/shared/recommend need an Apple GPU and arm64 on darwin; engines:docs/planning/engines-v2-2026-11-05.md gives the pack platform darwin-arm64 (Metal).",
          "gpuVendor": "apple",
          "minVram": {
            "value": 9,
            "unit": "GB",
            "source": "apps/shell/shared/recommend: unified-memory model budget of at least 9 x GB; engines:docs/planning/engines-v2-2026-11-05.md: Apple Silicon, model budget 9 GB and more; not measured on a Mac."
          },
          "disk": [
            {
              "value": 6.19,
              "unit": "GB",
              "source": "kelvoss:docs/planning/kelvoss-s4-2026-11-05.md: ace-step-1.5-turbo-q8_0.gguf is 6.19 GB.",
              "what": "model weights"
            }
          ]
        },
        {
          "id": "song.kelvoss-ace.vulkan",
          "label": "the compact ACE-Step build on your graphics card",
          "model": "ACE-Step 1.5 turbo q8_0",
          "pluginId": "tq.vorel.engine.kelvoss-ace",
          "backend": "vulkan",
          "availability": "available",
          "licenceNotice": false,
          "platforms": [
            "win32",
            "linux"
          ],
          "platformsSource": "apps/shell/shared/recommend: the Vulkan branch is reached only off darwin; pack platforms in engines:docs/planning/engines-v2-2026-11-05.md.",
          "minVram": {
            "value": 7.5,
            "unit": "GB",
            "source": "apps/shell/shared/recommend compare the Vulkan card's memory with NVIDIA_8 = 7.5 x GB; measured peak 7.3 GB (kelvoss:docs/planning/kelvoss-s4-2026-11-05.md) and 7.4 GB Windows-native (engines:docs/planning/engines-v2-2026-11-05.md).",
            "display": "8 GB"
          },
          "disk": [
            {
              "value": 6.19,
              "unit": "GB",
              "source": "kelvoss:docs/planning/kelvoss-s4-2026-11-05.md: ace-step-1.5-turbo-q8_0.gguf is 6.19 GB.",
              "what": "model weights"
            }
          ]
        },
        {
          "id": "song.kelvoss-ace.cpu",
          "label": "ACE-Step on your processor",
          "model": "ACE-Step 1.5 turbo q8_0",
          "pluginId": "tq.vorel.engine.kelvoss-ace",
          "backend": "cpu",
          "availability": "available",
          "licenceNotice": false,
          "minRam": {
            "value": 15,
            "unit": "GB",
            "source": "apps/shell/shared/recommend: MIN_RAM_CPU = 15 x GB (needs about 16 GB of memory); kelvoss:docs/planning/kelvoss-s4-2026-11-05.md: measured 10.7 GB peak memory on the processor, a 16 GB laptop as the practical floor.",
            "display": "16 GB"
          },
          "disk": [
            {
              "value": 6.19,
              "unit": "GB",
              "source": "kelvoss:docs/planning/kelvoss-s4-2026-11-05.md: ace-step-1.5-turbo-q8_0.gguf is 6.19 GB.",
              "what": "model weights"
            }
          ],
          "downgrade": "Songs are made on the processor instead of a graphics card. That is much slower: about 77 seconds per 30 seconds of music on Linux and about 7 minutes on Windows.",
          "downgradeSource": "apps/shell/shared/recommend: cpuAce, 77 s on Linux and 399 s on Windows per 30 s of music, measured (engines:docs/planning/engines-v2-2026-11-05.md, timing run)."
        },
        {
          "id": "song.kelvoss-yue2.cuda",
          "label": "YuE2 on your NVIDIA card",
          "model": "YuE2 3B q8_0",
          "pluginId": "tq.vorel.engine.kelvoss-yue2",
          "backend": "cuda",
          "availability": "available",
          "licenceNotice": true,
          "platforms": [
            "win32",
            "linux"
          ],
          "platformsSource": "apps/shell/shared/recommend offer YuE2 on CUDA only off darwin.",
          "minVram": {
            "value": 4.9,
            "unit": "GB",
            "source": "kelvoss:docs/planning/kelvoss-s4-2026-11-05.md: measured 4.9 GB peak for a 30 s song with YuE2 3B q8_0 on CUDA; longer songs need more, 8.9 GB on a long song (engines:docs/planning/engines-v2-2026-11-05.md, model table); apps/shell/shared/recommend set no floor."
          },
          "disk": [
            {
              "value": 4.26,
              "unit": "GB",
              "source": "kelvoss:docs/planning/kelvoss-s4-2026-11-05.md: YuE2 3B q8_0 model weights are 4.26 GB.",
              "what": "model weights"
            },
            {
              "value": 0.27,
              "unit": "GB",
              "source": "kelvoss:docs/planning/kelvoss-s4-2026-11-05.md: the YuE2 VAE is 0.27 GB.",
              "what": "VAE"
            }
          ]
        },
        {
          "id": "song.kelvoss-yue2.metal",
          "label": "YuE2 on Apple Silicon",
          "model": "YuE2 3B q8_0",
          "pluginId": "tq.vorel.engine.kelvoss-yue2",
          "backend": "metal",
          "availability": "available",
          "licenceNotice": true,
          "platforms": [
            "darwin-arm64"
          ],
          "platformsSource": "apps/shell/shared/recommend offer it as the opt-in alternative on every Apple Silicon tier; no memory floor is given and none was measured on Metal.",
          "gpuVendor": "apple",
          "disk": [
            {
              "value": 4.26,
              "unit": "GB",
              "source": "kelvoss:docs/planning/kelvoss-s4-2026-11-05.md: YuE2 3B q8_0 model weights are 4.26 GB.",
              "what": "model weights"
            },
            {
              "value": 0.27,
              "unit": "GB",
              "source": "kelvoss:docs/planning/kelvoss-s4-2026-11-05.md: the YuE2 VAE is 0.27 GB.",
              "what": "VAE"
            }
          ]
        }
      ]
    },
    {
      "kind": "stems",
      "label": "splitting stems",
      "recipes": [
        {
          "id": "stems.htdemucs.cuda",
          "label": "HTDemucs on your NVIDIA card",
          "model": "htdemucs",
          "pluginId": "tq.vorel.processor.stems-demucs",
          "backend": "cuda",
          "availability": "available",
          "licenceNotice": false,
          "platforms": [
            "linux-x64"
          ],
          "platformsSource": "docs/feature/stems.md: the native stems sidecar; engines:docs/planning/engines-v2-2026-11-05.md (What is left, item 5) calls the stems sidecar CUDA-first for one desktop target.",
          "minVram": {
            "value": 0.7,
            "unit": "GB",
            "source": "kelvoss:docs/planning/kelvoss-s4-2026-11-05.md (Stems): HTDemucs q8_0 on CUDA measured at a 0.7 GB graphics memory peak with the kel.voss engine; the shipped sidecar has not been measured."
          },
          "disk": [
            {
              "value": 84,
              "unit": "MB",
              "source": "docs/feature/stems.md (Packs and models): tq.vorel.processor.stems-demucs lists htdemucs at 84 MB.",
              "what": "model weights"
            }
          ]
        },
        {
          "id": "stems.htdemucs.cpu",
          "label": "HTDemucs on your processor",
          "model": "htdemucs",
          "pluginId": "tq.vorel.processor.stems-demucs",
          "backend": "cpu",
          "availability": "available",
          "licenceNotice": false,
          "platforms": [
            "linux-x64"
          ],
          "platformsSource": "docs/feature/stems.md: the native stems sidecar, whose configured backend is auto, gpu or cpu.",
          "minRam": {
            "value": 1.1,
            "unit": "GB",
            "source": "kelvoss:docs/planning/kelvoss-s4-2026-11-05.md (Stems): HTDemucs q8_0 on the processor measured at a 1.1 GB memory peak with the kel.voss engine; the shipped sidecar has not been measured."
          },
          "disk": [
            {
              "value": 84,
              "unit": "MB",
              "source": "docs/feature/stems.md (Packs and models): tq.vorel.processor.stems-demucs lists htdemucs at 84 MB.",
              "what": "model weights"
            }
          ],
          "downgrade": "Stems are split on the processor instead of a graphics card. That is slower: about 25 seconds per minute of audio instead of about 2.",
          "downgradeSource": "kelvoss:docs/planning/kelvoss-s4-2026-11-05.md (Stems): 25.2 s on the processor with 16 threads against 2.0 s warm on CUDA for a 60 s input."
        }
      ]
    },
    {
      "kind": "sfx_loop",
      "label": "making loops and sound effects",
      "recipes": [
        {
          "id": "sfx_loop.stable-audio-3-small.candidate",
          "label": "Stable Audio 3 small",
          "model": "Stable Audio 3 small-music q8_0",
          "pluginId": null,
          "backend": "cuda",
          "availability": "candidate",
          "licenceNotice": true,
          "unavailableReason": "Vorel has no engine for loops and sound effects yet. Stable Audio 3 is the candidate, but it has not been tested or packaged.",
          "unavailableSource": "kelvoss:docs/planning/kelvoss-s4-2026-11-05.md lists Stable Audio 3 small-music and medium as not tested and a candidate for sample packs; no memory figure has been measured, so none is set.",
          "disk": [
            {
              "value": 1.68,
              "unit": "GB",
              "source": "kelvoss:docs/planning/kelvoss-s4-2026-11-05.md: Stable Audio 3 small-music q8_0 is 1.68 GB.",
              "what": "model weights"
            }
          ]
        }
      ]
    },
    {
      "kind": "image",
      "label": "making images",
      "noRecipeReason": "Vorel cannot make images yet. Cover generation is planned through a cloud provider and is not built.",
      "noRecipeSource": "docs/feature/cloud-providers.md: cover generation through ImageRouter is not built yet (milestone M2); no local image model has requirements in the repository's documents.",
      "recipes": []
    },
    {
      "kind": "sprite_sheet",
      "label": "making sprite sheets",
      "noRecipeReason": "Vorel cannot make sprite sheets yet. No recipe for them exists.",
      "noRecipeSource": "No sprite-sheet model or requirement is named in docs/feature/engines.md, model-licenses.md, platforms.md, the engines-v2 plan or the kelvoss documents.",
      "recipes": []
    },
    {
      "kind": "video_shot",
      "label": "making video shots",
      "noRecipeReason": "Vorel cannot make video yet. No recipe for it exists.",
      "noRecipeSource": "No video model or requirement is named in docs/feature/engines.md, model-licenses.md, platforms.md, the engines-v2 plan or the kelvoss documents.",
      "recipes": []
    }
  ]
})table";
  // The view points at a string literal, which lives as long as the program, so callers may keep
  // it and have nothing to release. Each call returns the same text without copying it.
  return kText;
}

}  // namespace vorel::planner
