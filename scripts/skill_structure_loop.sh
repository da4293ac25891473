#!/usr/bin/env bash
# The structure loop up to the point of acting: scan, suggest, structure-plan
# and simulate on one folder. Nothing in the folder changes; the script ends
# by printing the execute command with the acknowledgement bound to the plan.
#   bash scripts/skill_structure_loop.sh TARGET_ROOT [quick|metadata|full]
# Environment: VD_BIN (the program; default build/release/bin/vantrel-dorrik
# of this checkout), VD_OUT (the output folder; default ./vd-loop-output),
# VD_DEST (the destination root; default TARGET_ROOT).
set -euo pipefail
if [[ $# -lt 1 || $# -gt 2 ]]; then
  echo "usage: bash scripts/skill_structure_loop.sh TARGET_ROOT [quick|metadata|full]" >&2
  exit 1
fi
target=$1
mode=${2:-full}
case "$mode" in
  quick|metadata|full) ;;
  *) echo "unknown mode: $mode (use quick, metadata or full)" >&2; exit 1 ;;
esac
repo=$(cd "$(dirname "$0")/.." && pwd)
vd=${VD_BIN:-$repo/build/release/bin/vantrel-dorrik}
if [[ ! -x "$vd" ]]; then
  echo "program not found: $vd (build it with scripts/build release, or set VD_BIN)" >&2
  exit 1
fi
out=${VD_OUT:-vd-loop-output}
dest=${VD_DEST:-$target}
mkdir -p "$out"

echo "--- scan ($mode) ---" >&2
"$vd" scan "$target" --mode "$mode" --db "$out/graph.vorn" --output "$out/summary.md" \
  --stats "$out/stats.json" --report-json "$out/report.json" --report-html "$out/report.html" >/dev/null
echo "--- suggest ---" >&2
"$vd" suggest "$target" --db "$out/graph.vorn" --output "$out" --scan-mode "$mode"
echo "--- structure-plan ---" >&2
plan_log=$("$vd" structure-plan --db "$out/graph.vorn" --destination-root "$dest" --output "$out/plan.json" 2>&1)
echo "$plan_log" >&2
echo "--- simulate ---" >&2
"$vd" simulate --plan "$out/plan.json" >"$out/simulation.json"

ack=$(sed -n 's/^To execute this plan: --approval-ack "\(.*\)"$/\1/p' <<<"$plan_log")
echo "Stopped before execute. Outputs in $out (summary.md, report.html, plan.json, simulation.json)." >&2
echo "To apply the plan (needs vantrel-dorrik generate-signing-key once per machine):" >&2
echo "  $vd execute --plan $out/plan.json --journal $out/journal.json --approved-by \"\$(id -un)\" --approval-ack \"$ack\"" >&2
