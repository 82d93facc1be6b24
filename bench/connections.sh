#!/usr/bin/env bash
# How the service holds connections: memory and threads with 10,000 idle
# keep-alive connections, 2,000 clients that ask for a 64 MiB file and never
# read it (HTTP_WRITE_TIMEOUT=5) while a normal client's GET is timed, and the
# peak memory of 8 concurrent 500 MB saves sent chunked against the same saves
# with Content-Length. Every save must answer 204 and store the right size.
# Needs: build/qel, build/bench_idle_connections, build/bench_nonreaders, curl.
set -euo pipefail
cd "$(dirname "$0")/.."

QEL=${QEL:-build/qel}
IDLE_CONNECTIONS=${IDLE_CONNECTIONS:-10000}
NONREADERS=${NONREADERS:-2000}
SAVE_MB=${SAVE_MB:-500}
SAVES=${SAVES:-8}
source bench/qel_process.sh
require_tools curl base64
work=$(mktemp -d /tmp/qel-bench-XXXXXX)
qel_pid=
trap cleanup EXIT
ulimit -n 65536 2> /dev/null || ulimit -n "$(ulimit -Hn)"
mkdir -p "$work/root"
head -c 1024 /dev/urandom > "$work/root/small.bin"
head -c $((64 << 20)) /dev/urandom > "$work/root/big.bin"

rss_mb() { awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$qel_pid/status"; }
hwm_mb() { awk '/^VmHWM:/ { printf "%.1f", $2 / 1024 }' "/proc/$qel_pid/status"; }
threads() { awk '/^Threads:/ { print $2 }' "/proc/$qel_pid/status"; }

start_qel
curl -sf -o /dev/null "http://127.0.0.1:$PORT/get?path=small.bin"
sleep 0.5
idle_rss=$(rss_mb) idle_threads=$(threads)
build/bench_idle_connections "$IDLE_CONNECTIONS" "$PORT" 6 > /dev/null &
holder=$!
sleep 5
held_rss=$(rss_mb) held_threads=$(threads)
wait "$holder"
awk -v n="$IDLE_CONNECTIONS" -v i="$idle_rss" -v h="$held_rss" -v it="$idle_threads" -v ht="$held_threads" 'BEGIN {
  printf "%d idle keep-alive connections: RSS %.1f MB -> %.1f MB (+%.1f MB, target <= 40: %s); threads %d -> %d (%s)\n",
    n, i, h, h - i, (h - i <= 40) ? "ok" : "MISSED", it, ht, (ht <= it) ? "ok: no growth" : "GREW" }'
stop_qel

HTTP_WRITE_TIMEOUT=5 start_qel
curl -sf -o /dev/null "http://127.0.0.1:$PORT/get?path=small.bin"
build/bench_nonreaders "$NONREADERS" "$PORT" "$qel_pid" "/get?path=big.bin" "/get?path=small.bin" 30 ||
  echo "non-readers: target (all closed within 10 s) MISSED"
stop_qel

# Saves of SAVE_MB MiB of JSON each, SAVES at once, one way then the other.
head -c $((SAVE_MB * 3 / 4 << 20)) /dev/urandom > "$work/content"
{ printf '{"path":"big-%%s.bin","content":"'; base64 -w0 "$work/content"; printf '"}'; } > "$work/body.tmpl"
expected=$(stat -c %s "$work/content")
peak_of() {  # label curl-args...
  local label=$1
  shift
  start_qel
  local pids=() makers=() i
  for i in $(seq 1 "$SAVES"); do
    sed "s/%s/$i/" "$work/body.tmpl" > "$work/body.$i" &
    makers+=($!)
  done
  wait "${makers[@]}"  # not qel, which runs in the background too
  for i in $(seq 1 "$SAVES"); do
    curl -s -o /dev/null -w '%{http_code}\n' "$@" --data-binary "@$work/body.$i" \
      "http://127.0.0.1:$PORT/save" > "$work/code.$i" &
    pids+=($!)
  done
  wait "${pids[@]}"
  for i in $(seq 1 "$SAVES"); do
    [[ $(cat "$work/code.$i") == 204 ]] || { echo "$me: $label save $i answered $(cat "$work/code.$i")" >&2; exit 1; }
    [[ $(stat -c %s "$work/root/big-$i.bin") == "$expected" ]] || { echo "$me: $label save $i stored the wrong size" >&2; exit 1; }
  done
  hwm_mb
  stop_qel
  rm -f "$work"/root/big-*.bin "$work"/body.[0-9]*
}
with_length=$(peak_of "Content-Length")
chunked=$(peak_of "chunked" -H "Transfer-Encoding: chunked")
awk -v n="$SAVES" -v mb="$SAVE_MB" -v l="$with_length" -v c="$chunked" 'BEGIN {
  printf "%d saves of %d MB at once: peak RSS %.1f MB with Content-Length, %.1f MB chunked: %.2f (target <= 1.2: %s)\n",
    n, mb, l, c, c / l, (c / l <= 1.2) ? "ok" : "MISSED" }'
