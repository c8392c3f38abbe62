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
  '
fi

if [ -f client/ui/dist/index.html ]; then
  node client/ui/scripts/size.mjs
fi
