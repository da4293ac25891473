/*
 * Supplies the definition of the help text that the header declares, as one string literal with
 * its layout built in. A caller gets a view over characters that live as long as the program, so
 * it can keep or print the view without copying. The header has to be included here: a const
 * object at namespace scope is private to its own source file unless an extern declaration comes
 * first, and other files would then fail to link. Nothing is computed, so a change of command,
 * option or default elsewhere reaches this text by hand alone.
 */
#include "cli/help_text.h"

namespace cli {

// In a raw literal each space, quote and line break between the delimiters is output as it stands,
// so the indentation here is what the user sees, and the text begins straight after the opening
// parenthesis to avoid an empty first line. A closing parenthesis directly followed by a double
// quote would end the literal early; text that needs that pair calls for a custom delimiter. The
// line break before the closing delimiter is the final line feed the header promises. The
// style-draft line spells out the address that kDefaultModelEndpoint also holds, so the two have
// to change together.
const std::string_view kHelpText = R"(vantrel-dorrik — governed local sort engine (skill-first)

Usage:
  vantrel-dorrik <command> [options]
  vantrel-dorrik --help | -h | help

Primary skill loop (structure-apply; no mutation until execute):
  scan → suggest → structure-plan → simulate → [exact ack] → execute → rollback

One-shot (scan→simulate; mutates only with --execute + structure ack):
  vantrel-dorrik once <ROOT> [--mode quick|metadata|full] [--preset migration] [--destination-root <DIR>] [--structure-style …] [--structure-prompt "…"] [--structure-template PATH] [--execute] [--approval-ack "..."]
  bash scripts/skill_structure_loop.sh <TARGET_ROOT> [quick|metadata|full]

Core commands:
  scan <TARGET> --output <SUMMARY> --db <GRAPH> [--mode quick|metadata|full] [--preset migration] [--json]
  suggest <TARGET> --db <GRAPH> --output <DIR> [--scan-mode <MODE>] [--structure-style media-archive|flat-type|greek-gods] [--structure-prompt "…"] [--structure-template PATH] [--json]
  structure-plan --db <GRAPH> --destination-root <DIR> --output <PLAN.json> [--structure-style …] [--structure-prompt "…"] [--structure-template PATH] [--json]
  style-draft --prompt "…" [--style media-archive] [--out profile.toml] [--model gemma4:e4b] [--endpoint http://127.0.0.1:11434]
              optional local Ollama draft (Gemma 4) → validated TOML; fails closed to keyword overlay
  style-export --out PATH [--style media-archive] [--structure-prompt "…"] [--structure-template PATH]
              resolve profile (template ≻ style; prompt overlays) → write structure-template TOML
  styles [--json]   list built-in structure styles
  plan-filter --plan <PARENT.json> --output <CHILD.json> [filters...] [--root-only] [--volume-root <DIR>]
  once <ROOT> [--mode quick] [--preset migration] [--destination-root <DIR>] [--structure-style …] [--structure-prompt "…"] [--structure-template PATH] [--execute --approval-ack "..."]
  simulate --plan <PLAN.json>
  execute --plan <PLAN.json> --journal <J> --approved-by <WHO> --approval-ack "..." [--json]
  rollback --journal <J>
  plan --db <DB> --quarantine <DIR> --output <PLAN.json>
  review --db <GRAPH>
  census <TARGET> --db <GRAPH> --output <DIR>
  purge (requires permanent-delete ack)

Packs / reclaim:
  stale-report, models-census, models-plan, hardlink-plan
  caches-census, caches-plan, inbox-census, inbox-plan
  migration-census, migration-plan, photos-census, photos-plan
  dj-census, dj-plan, locality-census, census-delta

Offload / federation:
  offload-plan, offload-simulate, offload-copy, offload-verify, offload-evict
  offload-rollback, offload-rsync, ostrel-preflight, federation-wrap, compile-handoff
    offload-plan → offload-simulate → offload-copy [copy ack] → offload-verify → offload-evict [evict ack]; offload-rollback until evicted; `<command> --help` prints each usage

Watch / route / receipts / edit:
  watch, route, generate-signing-key, verify-receipts
  transcript-status, transcript-sidecar-path, transcript-run, transcript-search, edit-proxy-path, edit-bin-xml

Acknowledgement (fail-closed; plan-bound):
  Each plan requires an acknowledgement bound to its own checksum. It is NOT a
  fixed phrase and is NOT printed here — obtain it from the plan you generated:
  `plan` / `structure-plan` print it, and `execute` (with --plan) names it when
  the ack is missing. A caller must hold the specific plan to construct it.

Docs: README.md · docs/man/vantrel-dorrik.md (every command: usage, options, defaults, exit codes, files written)

Scriptability (2.1):
  --json on scan / suggest / structure-plan / execute prints a stable envelope to stdout
  Exit codes: 0 ok · 1 usage · 2 scan-failed · 3 plan-refused · 4 partial/rollback-needed
  Reviews-as-code: structure-plan --output plan.json  then  execute --plan plan.json
)";

}  // namespace cli
