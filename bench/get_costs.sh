#!/usr/bin/env bash
# What the conditional-GET answers cost, and what a leaner build would gain:
#  - a 304 (If-None-Match of the file's own ETag) against a 200 of the same
#    1 KiB file, in one process;
#  - GET 1 KiB and 1 MiB of build/qel against each build named in
#    BASELINES ("label=path ..."), e.g. one built without validators or
#    without metrics, started in turn on the same port with the same files.
# Before any timing every answer is checked (200 with the file's bytes, 304
# with no body), and a timed run that saw any other status does not count.
# Figures are medians of RUNS runs taken in turns: requests per second, and
# qel's CPU time per request, the steadier of the two on a busy machine.
# Needs: build/qel, wrk, curl.
set -euo pipefail
cd "$(dirname "$0")/.."

QEL=${QEL:-build/qel}
DURATION=${DURATION:-5}
RUNS=${RUNS:-5}
THREADS=${THREADS:-4}
CONNECTIONS=${CONNECTIONS:-64}
BASELINES=${BASELINES:-}

QEL_STDOUT=/dev/null  # the request log
source bench/qel_process.sh
require_tools wrk curl
work=$(mktemp -d /tmp/qel-bench-XXXXXX)
qel_pid=
trap cleanup EXIT
ulimit -n 65536 2> /dev/null || ulimit -n "$(ulimit -Hn)"

mkdir -p "$work/root"
head -c 1024 /dev/urandom > "$work/root/small.bin"
head -c 1048576 /dev/urandom > "$work/root/large.bin"
url() { echo "http://127.0.0.1:$PORT/get?path=$1"; }

# Fails unless the URL answers 200 with exactly the file's bytes.
check_full() {  # name
  local code
  code=$(curl -sS -o "$work/answer" -w '%{http_code}' "$(url "$1")")
  [[ $code == 200 ]] && cmp -s "$work/answer" "$work/root/$1" ||
    { echo "$me: $1 answered $code, not 200 with its bytes" >&2; exit 1; }
}

# The file's ETag, after checking that it brings a 304 with no body.
etag_of() {  # name
  local etag code
  etag=$(curl -sS -D - -o /dev/null "$(url "$1")" | tr -d '\r' | awk -F': ' 'tolower($1) == "etag" { print $2 }')
  [[ -n $etag ]] || { echo "$me: $1 answered no ETag" >&2; exit 1; }
  rm -f "$work/answer"
  code=$(curl -sS -o "$work/answer" -w '%{http_code}' -H "If-None-Match: $etag" "$(url "$1")")
  [[ $code == 304 && ! -s $work/answer ]] || { echo "$me: $1 with its ETag answered $code" >&2; exit 1; }
  echo "$etag"
}

# CPU time qel has used so far, in clock ticks.
qel_ticks() { awk '{ print $14 + $15 }' "/proc/$qel_pid/stat"; }

# One timed run: "req/s cpu-µs-per-request". The CPU figure is qel's own
# time for the run's requests, which other load on the machine moves far
# less than the rate. Fails on any answer but 200 or 304.
measure() {  # url [header]
  local out before after
  before=$(qel_ticks)
  if [[ -n ${2:-} ]]; then
    out=$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"${DURATION}s" -H "$2" "$1")
  else
    out=$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"${DURATION}s" "$1")
  fi
  after=$(qel_ticks)
  # wrk reports statuses from 400 up as "Non-2xx or 3xx".
  if grep -q 'Non-2xx' <<< "$out"; then
    echo "$me: $1 answered errors:" >&2
    echo "$out" >&2
    exit 1
  fi
  awk -v b="$before" -v a="$after" -v hz="$(getconf CLK_TCK)" '
    / requests in / { n = $1 } /Requests\/sec/ { r = $2 }
    END { printf "%s %.3f\n", r, (a - b) * 1e6 / hz / n }' <<< "$out"
}

# Medians of columns 1 and 2 of a file of measure lines.
medians() { echo "$(cut -d' ' -f1 "$1" | median) $(cut -d' ' -f2 "$1" | median)"; }

start_checked() {  # binary
  QEL=$1 start_qel
  check_full small.bin
  check_full large.bin
  wrk -t"$THREADS" -c"$CONNECTIONS" -d1s "$(url small.bin)" > /dev/null  # warm-up
}

# Lets the small file settle (it is kept in memory once unchanged for 2 s).
sleep 2.5

echo "GET /get, wrk $THREADS x $CONNECTIONS, ${DURATION}s runs, median of $RUNS"
start_checked "$QEL"
etag=$(etag_of small.bin)
: > "$work/full" && : > "$work/not_modified"
for _ in $(seq 1 "$RUNS"); do
  measure "$(url small.bin)" >> "$work/full"
  measure "$(url small.bin)" "If-None-Match: $etag" >> "$work/not_modified"
done
stop_qel
read -r full full_cpu < <(medians "$work/full")
read -r not_modified not_modified_cpu < <(medians "$work/not_modified")
printf '%-28s %12s %12s %9s %9s %9s %7s\n' "" "req/s" "other req/s" ratio "µs CPU" "other" ratio
awk -v f="$full" -v n="$not_modified" -v fc="$full_cpu" -v nc="$not_modified_cpu" 'BEGIN {
  printf "%-28s %12.0f %12.0f %9.3f %9.2f %9.2f %7.3f   target: CPU ratio <= 1.00: %s\n",
    "304 vs 200 of 1 KiB", n, f, n / f, nc, fc, nc / fc, (nc <= fc) ? "ok" : "MISSED" }'

for baseline in $BASELINES; do
  label=${baseline%%=*}
  binary=${baseline#*=}
  [[ -x $binary ]] || { echo "$me: $binary not built" >&2; exit 1; }
  for name in small.bin large.bin; do
    : > "$work/ours" && : > "$work/theirs"
    for _ in $(seq 1 "$RUNS"); do
      start_checked "$QEL"
      measure "$(url "$name")" >> "$work/ours"
      stop_qel
      start_checked "$binary"
      measure "$(url "$name")" >> "$work/theirs"
      stop_qel
    done
    read -r ours ours_cpu < <(medians "$work/ours")
    read -r theirs theirs_cpu < <(medians "$work/theirs")
    awk -v l="$name vs $label" -v o="$ours" -v t="$theirs" -v oc="$ours_cpu" -v tc="$theirs_cpu" 'BEGIN {
      printf "%-28s %12.0f %12.0f %9.3f %9.2f %9.2f %7.3f\n", l, o, t, o / t, oc, tc, oc / tc }'
  done
done
