#!/usr/bin/env bash
# GET /get of a 1 KiB and a 1 MiB file, two builds of the service in turns:
# the req/s of B over A, to show what a change costs on the hot path.
#   bench/ab_get.sh OLD_BINARY NEW_BINARY
# Each run starts one build on 127.0.0.1:5201 (older builds know no other
# port), serves the same upload root, and stops it again; builds take turns.
# wrk, 4 threads x 64 connections, DURATION seconds a run, median of RUNS.
# Run it where 5201 is free, e.g. in a network namespace of its own:
#   unshare -n sh -c 'ip link set lo up && bench/ab_get.sh old/qel build/qel' 
set -euo pipefail
a="${1:?usage: ab_get.sh A_BINARY B_BINARY}" b="${2:?usage: ab_get.sh A_BINARY B_BINARY}"
DURATION="${DURATION:-5}" RUNS="${RUNS:-5}"
command -v wrk > /dev/null || { echo "ab_get: needs wrk (make bench installs it)" >&2; exit 1; }
work="$(mktemp -d /tmp/qel-ab-XXXXXX)"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2> /dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT
head -c 1024 /dev/urandom > "$work/small.bin"
head -c 1048576 /dev/urandom > "$work/large.bin"
ulimit -n 65536 2> /dev/null || true

pid=""
start() {  # binary
  PROFILE=legacy UPLOAD_PATH="$work" "$1" > /dev/null 2>&1 &
  pid=$!
  pids+=("$pid")
  for _ in $(seq 1 200); do
    if (exec 3<> /dev/tcp/127.0.0.1/5201) 2> /dev/null; then
      sleep 2.2  # small files are kept in memory once they have settled
      return
    fi
    sleep 0.05
  done
  echo "ab_get: $1 did not listen on 5201" >&2
  exit 1
}
stop() { kill "$pid"; wait "$pid" 2> /dev/null || true; }

rps() { wrk -t4 -c64 -d"${DURATION}s" "$1" | awk '/Requests\/sec/ { print $2 }'; }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

for name in small large; do
  url="http://127.0.0.1:5201/get?path=$name.bin"
  : > "$work/a" && : > "$work/b"
  for _ in $(seq 1 "$RUNS"); do
    for side in a b; do
      start "${!side}"
      rps "$url" > /dev/null  # warm-up
      rps "$url" >> "$work/$side"
      stop
    done
  done
  awk -v n="$name" -v a="$(median < "$work/a")" -v b="$(median < "$work/b")" \
    'BEGIN { printf "%-6s A %10.0f req/s   B %10.0f req/s   B/A %.3f\n", n, a, b, b / a }'
done
