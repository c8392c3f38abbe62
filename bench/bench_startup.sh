#!/usr/bin/env bash
# Start-up and footprint of the application, from the release build:
# - cold start of `merxel serve` to its first answered command (list_platforms),
# - the window against a bare WebKitGTK window (bench/bare_window.cpp: one page, one script
#   message answered), alternated run by run: start to the first answered command, and the
#   proportional memory (PSS) of each program's whole process tree, its web processes included,
#   4 s after start (or 1 s after the first answer, when that comes later). Medians of WINDOW_RUNS runs each (default 7). Goals: at most 1.3× the bare
#   window for both,
# - size of the page's JavaScript (first screen and all, raw and gzip); goal: first screen at
#   most 200 KB gzip.
# Needs a display for the window; without one it runs itself under scripts/test-env. It runs
# itself through build/release/bench/run_owned, which ends whatever it leaves behind, within a
# bound. A smoke run (MERXEL_BENCH_SMOKE=1) measures each figure once.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${DISPLAY:-}" ] && [ -z "${MERXEL_BENCH_UNDER_ENV:-}" ]; then
  exec scripts/test-env env MERXEL_BENCH_UNDER_ENV=1 "$0" "$@"
fi
if [ -z "${MERXEL_BENCH_OWNED:-}" ]; then
  exec build/release/bench/run_owned 600 240 "$0" "$@"
fi
bin=build/release/client/app/merxel
bare=build/release/bench/bare_window
if [ "${MERXEL_BENCH_SMOKE:-}" = 1 ]; then
  runs=1 window_runs=1
else
  runs=${RUNS:-5}
  window_runs=${WINDOW_RUNS:-7}
fi
# The window's goals: at most this many times the bare window.
window_goal=1.30

ms() { date +%s%3N; }
rss_kb() { awk '/VmRSS/ { print $2 }' "/proc/$1/status"; }
# One row of bench/run's table: what|figure|compared with|ratio|goal|met.
row() { local IFS='|'; echo "BENCH_ROW|$*"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
met() { awk -v a="$1" -v b="$2" 'BEGIN { print (a < b ? "yes" : "no") }'; }
at_most() { awk -v a="$1" -v b="$2" 'BEGIN { print (a <= b ? "yes" : "no") }'; }
median() { tr ' ' '\n' | grep . | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : int((v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

serve_total=0
serve_rss=0
for i in $(seq 1 "$runs"); do
  dir=$(mktemp -d)
  start=$(ms)
  coproc SERVE { MERXEL_DATA_DIR="$dir" MERXEL_SERVE_TOKEN=bench exec "$bin" serve; }
  read -r -t 10 line <&"${SERVE[0]}"
  port=$(echo "$line" | sed -E 's#.*127\.0\.0\.1:([0-9]+)/.*#\1#')
  curl -sf -X POST -H 'Authorization: Bearer bench' "http://127.0.0.1:$port/invoke/list_platforms" >/dev/null
  end=$(ms)
  serve_total=$((serve_total + end - start))
  sleep 1
  serve_rss=$(rss_kb "$SERVE_PID")
  kill "$SERVE_PID"; wait "$SERVE_PID" 2>/dev/null || true
  rm -rf "$dir"
done
echo "serve: start to first answered command  $((serve_total / runs)) ms (mean of $runs; goal < 1000)"
echo "serve: resident memory idle after start  $((serve_rss / 1024)) MiB"
serve_ms=$((serve_total / runs))
row "serve start to first answer" "$serve_ms ms" "goal 1000 ms" "$(ratio $serve_ms 1000)" \
  "< 1000 ms" "$(met $serve_ms 1000)"
row "serve resident memory, idle" "$((serve_rss / 1024)) MiB" "-" "-" "none" "-"

# A process and all its descendants (the web view's network and web processes).
tree_pids() {
  local child
  echo "$1"
  for child in $(ps -o pid= --ppid "$1" 2>/dev/null); do tree_pids "$child"; done
}
# Proportional set size of a process tree in KiB: shared pages are counted once overall.
tree_pss_kib() {
  local pid total=0 pss
  for pid in $(tree_pids "$1"); do
    pss=$(awk '/^Pss:/ { print $2 }' "/proc/$pid/smaps_rollup" 2>/dev/null || true)
    total=$((total + ${pss:-0}))
  done
  echo "$total"
}

# Starts one window program with a fresh data directory and prints "<ms from start to the
# first answered command> <PSS KiB of its process tree once settled>". The window logs each
# answered command (MERXEL_LOG=debug); the bare window prints "answered".
measure_window() {
  local kind=$1 dir pid start answered=-1 pss tree
  dir=$(mktemp -d)
  start=$(ms)
  if [ "$kind" = merxel ]; then
    MERXEL_DATA_DIR="$dir/data" MERXEL_LOG=debug "$bin" >"$dir/log" 2>&1 &
  else
    "$bare" "$dir/data" >"$dir/log" 2>&1 &
  fi
  pid=$!
  while [ $(($(ms) - start)) -lt 30000 ] && kill -0 "$pid" 2>/dev/null; do
    if grep -qE '\] command [a-z_]+: |^answered' "$dir/log"; then
      answered=$(($(ms) - start))
      break
    fi
    sleep 0.01
  done
  # Memory is read 4 s after start; on a machine so busy that the first answer comes later,
  # 1 s after that answer, so both programs are read once their first screen has settled.
  local read_at=4000
  [ "$answered" -ge 3000 ] && read_at=$((answered + 1000))
  while [ $(($(ms) - start)) -lt "$read_at" ]; do sleep 0.02; done
  pss=$(tree_pss_kib "$pid")
  tree=$(tree_pids "$pid")
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  # The web processes end once their parent has gone; the next run starts without them.
  for _ in $(seq 1 100); do
    alive=0
    for p in $tree; do kill -0 "$p" 2>/dev/null && alive=1; done
    [ "$alive" -eq 0 ] && break
    sleep 0.1
  done
  for p in $tree; do kill -9 "$p" 2>/dev/null || true; done
  if [ "$answered" -lt 0 ]; then
    echo "window ($kind): no command answered within 30 s; its output:" >&2
    sed 's/^/  /' "$dir/log" >&2
    rm -rf "$dir"
    return 1
  fi
  rm -rf "$dir"
  echo "$answered $pss"
}

if "$bin" --help | grep -q 'open the Merxel window' && [ -x "$bare" ]; then
  app_ms=() app_pss=() bare_ms=() bare_pss=()
  for i in $(seq 1 "$window_runs"); do
    # Alternated, and in turn each one first, so both see the same machine.
    if [ $((i % 2)) -eq 1 ]; then order="merxel bare"; else order="bare merxel"; fi
    for kind in $order; do
      read -r t pss < <(measure_window "$kind") || { echo "window benchmark failed"; exit 1; }
      echo "  run $i $kind: first answer $t ms, PSS at 4 s $((pss / 1024)) MiB"
      if [ "$kind" = merxel ]; then app_ms+=("$t") app_pss+=("$pss"); else bare_ms+=("$t") bare_pss+=("$pss"); fi
    done
  done
  a_ms=$(echo "${app_ms[*]}" | median) b_ms=$(echo "${bare_ms[*]}" | median)
  a_pss=$(($(echo "${app_pss[*]}" | median) / 1024)) b_pss=$(($(echo "${bare_pss[*]}" | median) / 1024))
  r_ms=$(ratio "$a_ms" "$b_ms") r_pss=$(ratio "$a_pss" "$b_pss")
  echo "window: start to first answered command $a_ms ms, bare window $b_ms ms: ${r_ms}x (median of $window_runs, alternated; goal <= ${window_goal}x)"
  echo "window: PSS of the process tree at 4 s   $a_pss MiB, bare window $b_pss MiB: ${r_pss}x (goal <= ${window_goal}x)"
  row "window start to first answer" "$a_ms ms" "bare window $b_ms ms" "$r_ms" "<= $window_goal" \
    "$(at_most "$r_ms" "$window_goal")"
  row "window PSS at 4 s, with web processes" "$a_pss MiB" "bare window $b_pss MiB" "$r_pss" \
    "<= $window_goal" "$(at_most "$r_pss" "$window_goal")"
else
  echo "window: not measured (this build has no window, or bench/bare_window.cpp was not built)"
  row "window start to first answer" "not measured" "-" "-" "<= $window_goal" "no"
fi

if [ -f client/ui/dist/index.html ]; then
  node client/ui/scripts/size.mjs
  node client/ui/scripts/size.mjs --json | node -e '
    const s = JSON.parse(require("fs").readFileSync(0, "utf8"));
    const kb = (n) => (n / 1024).toFixed(1) + " KB";
    const r = s.firstScreen.gzip / s.goalGzip;
    console.log(["BENCH_ROW", "page JavaScript, first screen gzip", kb(s.firstScreen.gzip),
      "goal " + kb(s.goalGzip), r.toFixed(2), "<= " + kb(s.goalGzip), s.within ? "yes" : "no"].join("|"));
    console.log(["BENCH_ROW", "page JavaScript, all gzip", kb(s.all.gzip),
      "raw " + kb(s.all.raw), (s.all.gzip / s.all.raw).toFixed(2), "none", "-"].join("|"));
  '
fi
