#!/usr/bin/env bash
# A hard-link run rolled back while another program saves a file over the
# linked name (`mv -f OTHER b/f.bin`, as an editor or a sync tool saves),
# untraced, round after round: two identical files a/f.bin and b/f.bin of
# MB megabytes are scanned, planned (hardlink-plan) and linked (execute);
# then `rollback` runs, and once its copy of b/f.bin has begun (a temporary
# copy beside it), the other file is saved over b/f.bin. Prints for each
# round whether the other file is whole at its name afterwards, and what
# the rollback said, then the total. Not a timed test: run it by hand with
# the Release program.
#
#   bench/exec_engine/hardlink-replace-rounds.sh SCRATCH_DIR [ROUNDS] [PROGRAM] [MB]
#
# SCRATCH_DIR must lie outside any Git working tree (a checkout protects
# everything under it); each round's tree is removed once it is judged.
set -euo pipefail
scratch=${1:?usage: hardlink-replace-rounds.sh SCRATCH_DIR [ROUNDS] [PROGRAM] [MB]}
rounds=${2:-20}
repo=$(cd "$(dirname "$0")/../.." && pwd)
program=${3:-$repo/build/release/bin/vantrel-dorrik}
mb=${4:-256}
mkdir -p "$scratch"
scratch=$(cd "$scratch" && pwd)
export HOME=$scratch/home
mkdir -p "$HOME"
[ -f "$HOME/.config/vantrel-dorrik/signing_key.json" ] || "$program" generate-signing-key > /dev/null 2>&1 || true

# The content both names hold, and the other program's file, made once.
[ -f "$scratch/content.bin" ] || head -c "$((mb * 1024 * 1024))" /dev/urandom > "$scratch/content.bin"
[ -f "$scratch/other.bin" ] || head -c $((1024 * 1024)) /dev/urandom > "$scratch/other.bin"
other_sum=$(b3sum --no-names "$scratch/other.bin" 2>/dev/null || sha256sum "$scratch/other.bin" | cut -d' ' -f1)
digest() { b3sum --no-names "$1" 2>/dev/null || sha256sum "$1" | cut -d' ' -f1; }

# The acknowledgement a command printed last.
ack_of() {
  python3 -c 'import re, sys; m = re.findall(r"--approval-ack \"([^\"]*)\"", open(sys.argv[1]).read()); print(m[-1] if m else "")' "$1"
}

whole=0
raced=0
for round in $(seq 1 "$rounds"); do
  r=$scratch/round-$round
  rm -rf "$r"
  mkdir -p "$r/tree/a" "$r/tree/b" "$r/out"
  cp "$scratch/content.bin" "$r/tree/a/f.bin"
  cp "$scratch/content.bin" "$r/tree/b/f.bin"
  "$program" scan "$r/tree" --output "$r/out/summary.md" --db "$r/out/g.vorn" --mode full > "$r/out/scan.log" 2>&1
  "$program" hardlink-plan --db "$r/out/g.vorn" --output "$r/out/plan.json" > "$r/out/plan.log" 2>&1
  "$program" execute --plan "$r/out/plan.json" --journal "$r/out/journal.json" --approved-by bench \
    --approval-ack "$(ack_of "$r/out/plan.log")" > "$r/out/execute.log" 2>&1
  linked=$(stat -c %h "$r/tree/b/f.bin")
  if [ "$linked" != 2 ]; then
    echo "round $round: not linked (see $r/out); skipped"
    continue
  fi
  # The other program's file waits beside the tree, on the same file system.
  cp "$scratch/other.bin" "$r/other.bin"
  "$program" rollback "$r/out/journal.json" > "$r/out/rollback.log" 2>&1 &
  rollback=$!
  # Saved over the linked name once the rollback's copy of it has begun.
  saved=no
  while kill -0 "$rollback" 2>/dev/null; do
    if compgen -G "$r/tree/b/.f.bin.*.tmp" > /dev/null; then
      mv -f "$r/other.bin" "$r/tree/b/f.bin"
      saved=yes
      break
    fi
  done
  status=0
  wait "$rollback" || status=$?
  if [ "$saved" = no ]; then
    echo "round $round: the rollback ended before its copy was seen (status $status); not counted"
    continue
  fi
  raced=$((raced + 1))
  said=$(grep -m1 -E 'Rollback complete|not restored:' "$r/out/rollback.log" || tail -n 1 "$r/out/rollback.log")
  said=${said#"${said%%[![:space:]]*}"}
  if [ -f "$r/tree/b/f.bin" ] && [ "$(digest "$r/tree/b/f.bin")" = "$other_sum" ]; then
    whole=$((whole + 1))
    echo "round $round: the other file is whole at its name; rollback exit $status: $said"
  else
    echo "round $round: the other file is NOT at its name; rollback exit $status: $said"
  fi
  rm -rf "$r"
done
echo "total: the other file whole at its name in $whole of $raced rounds raced ($rounds run, $mb MB)"
