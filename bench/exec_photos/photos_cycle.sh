#!/usr/bin/env bash
# Executes and rolls back a photos plan of N small files as an operator
# would (the built program, a real signing key, the receipt log beside the
# journal), beside its yardstick: BLAKE3 of every source with b3sum, then a
# bare rename loop moving the files to their targets (and the same back for
# rollback). Prints the wall and CPU (user + system) seconds of each; the
# files end where they began.
#
#   bench/exec_photos/photos_cycle.sh SCRATCH_DIR [N] [PROGRAM] [ROUNDS]
#
# SCRATCH_DIR must lie outside any Git working tree (a checkout protects
# everything under it). The tree, graph and plan are made once and reused.
set -euo pipefail
scratch=${1:?usage: photos_cycle.sh SCRATCH_DIR [N] [PROGRAM] [ROUNDS]}
n=${2:-50000}
repo=$(cd "$(dirname "$0")/../.." && pwd)
program=${3:-$repo/build/release/bin/vantrel-dorrik}
rounds=${4:-3}
mkdir -p "$scratch"
scratch=$(cd "$scratch" && pwd)
export HOME=$scratch/home
mkdir -p "$HOME" "$scratch/out"
[ -f "$HOME/.config/vantrel-dorrik/signing_key.json" ] || "$program" generate-signing-key > /dev/null 2>&1 || true

if [ ! -f "$scratch/out/photos.json" ]; then
  python3 - "$scratch/photos" "$n" <<'PY'
import os, random, sys
root, n = sys.argv[1], int(sys.argv[2])
rng = random.Random(7)
for i in range(n):
    d = os.path.join(root, "Camera", f"{2010 + (i // 100) % 12}", f"roll-{i // 100:03d}")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, f"IMG_{i:05d}.jpg"), "wb") as f:
        f.write(b"\xff\xd8\xff\xe0" + os.urandom(rng.randrange(2000, 20000)))
PY
  "$program" scan "$scratch/photos" --output "$scratch/out/summary.md" --db "$scratch/out/g.vorn" --mode full > "$scratch/out/scan.log" 2>&1
  "$program" photos-plan --db "$scratch/out/g.vorn" --destination-root "$scratch/Sorted" \
    --output "$scratch/out/photos.json" > "$scratch/out/plan.log" 2>&1
  python3 - "$scratch/out" <<'PY'
import json, sys
out = sys.argv[1]
p = json.load(open(f"{out}/photos.json"))
open(f"{out}/sources.txt", "w").write("".join(a["source_path"] + "\n" for a in p["actions"]))
open(f"{out}/targets.txt", "w").write("".join(a["target_path"] + "\n" for a in p["actions"]))
open(f"{out}/ack.txt", "w").write(
    "I understand this applies a structure plan by moving files [plan:" + p["checksum"][:16] + "]")
PY
fi

# timed(VAR, command...): runs the command, sets VAR to "wall cpu" seconds.
timed() {
  local var=$1
  shift
  local times
  times=$(mktemp)
  /usr/bin/time -o "$times" -f '%e %U %S' "$@"
  read -r wall user sys < <(tail -n 1 "$times")
  rm -f "$times"
  printf -v "$var" '%s %s' "$wall" "$(echo "$user + $sys" | bc)"
}
renames() {  # renames(from_list, to_list)
  python3 - "$1" "$2" <<'PY'
import os, sys
src = open(sys.argv[1]).read().split("\n")[:-1]
dst = open(sys.argv[2]).read().split("\n")[:-1]
made = set()
for s, t in zip(src, dst):
    d = os.path.dirname(t)
    if d not in made:
        os.makedirs(d, exist_ok=True)
        made.add(d)
    os.rename(s, t)
PY
}
hash_and_rename() {  # hash_and_rename(from_list, to_list)
  xargs -a "$1" -d '\n' b3sum --no-mmap > /dev/null
  renames "$1" "$2"
}
export -f renames hash_and_rename

printf '%-6s %17s %17s %17s %17s\n' round execute rollback b3sum+rename b3sum+rename
printf '%-6s %17s %17s %17s %17s\n' "" "wall/cpu" "wall/cpu" "(execute)" "(rollback)"
for round in $(seq 1 "$rounds"); do
  journal=$scratch/out/journal-$round-$$.json
  timed exec_t sh -c 'exec "$0" execute --plan "$1" --journal "$2" --approved-by bench --approval-ack "$3" > "$4" 2>&1' \
    "$program" "$scratch/out/photos.json" "$journal" "$(cat "$scratch/out/ack.txt")" "$scratch/out/execute.log"
  timed rollback_t sh -c 'exec "$0" rollback "$1" > "$2" 2>&1' "$program" "$journal" "$scratch/out/rollback.log"
  rm -f "$journal" "$journal".* "$scratch/out/journal-$round-$$.receipts.jsonl"
  timed ref_exec_t bash -c 'hash_and_rename "$0" "$1"' "$scratch/out/sources.txt" "$scratch/out/targets.txt"
  timed ref_rollback_t bash -c 'hash_and_rename "$0" "$1"' "$scratch/out/targets.txt" "$scratch/out/sources.txt"
  rm -rf "$scratch/Sorted"
  pair() { printf '%8.2f/%-8.2f' $1 $2; }
  printf '%-6s %17s %17s %17s %17s\n' "$round" "$(pair $exec_t)" "$(pair $rollback_t)" "$(pair $ref_exec_t)" "$(pair $ref_rollback_t)"
done
