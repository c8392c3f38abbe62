#!/usr/bin/env bash
# Start-up and footprint of the application, from the release build:
# - cold start of `merxel serve` to its first answered command (list_platforms),
# - cold start of the window to its first answered command (auth_restore), under Xvfb,
# - resident memory of each process idle after start,
# - size of the page's JavaScript (first screen and all, raw and gzip).
# Goals: start to first answer under 1 s; first-screen JavaScript under 450 KB gzip.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=build/release/client/app/merxel
runs=${RUNS:-5}

ms() { date +%s%3N; }
rss_kb() { awk '/VmRSS/ { print $2 }' "/proc/$1/status"; }
# One row of bench/run's table: what|figure|compared with|ratio|goal|met.
row() { local IFS='|'; echo "BENCH_ROW|$*"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
met() { awk -v a="$1" -v b="$2" 'BEGIN { print (a < b ? "yes" : "no") }'; }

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

if "$bin" --help | grep -q 'open the Merxel window'; then
  scripts/test-env bash -c '
    bin='"$bin"'; runs='"$runs"'
    ms() { date +%s%3N; }
    total=0
    for i in $(seq 1 "$runs"); do
      dir=$(mktemp -d); log="$dir/log"
      start=$(ms)
      MERXEL_DATA_DIR="$dir/data" MERXEL_LOG=debug "$bin" >"$log" 2>&1 &
      pid=$!
      for _ in $(seq 1 600); do grep -q "command auth_restore" "$log" && break; sleep 0.01; done
      end=$(ms)
      total=$((total + end - start))
      sleep 1
      rss=$(awk "/VmRSS/ { print \$2 }" /proc/$pid/status)
      kill $pid; wait $pid 2>/dev/null || true
      rm -rf "$dir"
    done
    echo "window: start to first answered command $((total / runs)) ms (mean of $runs; goal < 1000)"
    echo "window: resident memory of merxel idle   $((rss / 1024)) MiB (web content processes not counted)"
    echo "BENCH_ROW|window start to first answer|$((total / runs)) ms|goal 1000 ms|$(awk -v a=$((total / runs)) "BEGIN { printf \"%.2f\", a / 1000 }")|< 1000 ms|$([ $((total / runs)) -lt 1000 ] && echo yes || echo no)"
    echo "BENCH_ROW|window resident memory, idle|$((rss / 1024)) MiB|web processes not counted|-|none|-"
  '
fi

if [ -f client/ui/dist/index.html ]; then
  node client/ui/scripts/size.mjs
  node client/ui/scripts/size.mjs --json | node -e '
    const s = JSON.parse(require("fs").readFileSync(0, "utf8"));
    const kb = (n) => (n / 1024).toFixed(1) + " KB";
    const r = s.firstScreen.gzip / s.goalGzip;
    console.log(["BENCH_ROW", "page JavaScript, first screen gzip", kb(s.firstScreen.gzip),
      "goal " + kb(s.goalGzip), r.toFixed(2), "< " + kb(s.goalGzip), s.within ? "yes" : "no"].join("|"));
    console.log(["BENCH_ROW", "page JavaScript, all gzip", kb(s.all.gzip),
      "raw " + kb(s.all.raw), (s.all.gzip / s.all.raw).toFixed(2), "none", "-"].join("|"));
  '
fi
