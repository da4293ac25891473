#!/bin/sh
# Runs `review` in a real terminal (a private tmux server) over a scanned
# scratch folder, answers with keystrokes and prints the screen as a person
# sees it. Usage: tools/review-in-terminal.sh [BINARY]
set -eu
bin=${1:-build/asan/bin/vantrel-dorrik}
bin=$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")
work=$(mktemp -d)
sock="vd-review-$$"
trap 'tmux -L "$sock" kill-server 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/d/sub"
printf 'hello\n' >"$work/d/a.txt"
printf 'hello\n' >"$work/d/sub/b.txt"
"$bin" scan "$work/d" --db "$work/g.vorn" --output "$work/s.md" --mode full >/dev/null 2>&1
tmux -L "$sock" new-session -d -x 120 -y 30 "$bin review --db $work/g.vorn; echo EXIT=\$?; sleep 30"
sleep 2
tmux -L "$sock" send-keys "what" Enter
sleep 1
tmux -L "$sock" send-keys "s" Enter
sleep 2
tmux -L "$sock" capture-pane -p
