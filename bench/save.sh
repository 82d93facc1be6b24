#!/usr/bin/env bash
# Body intake of POST /save without scaling: a 20 MiB random file sent as base64
# in the JSON body. Compares the rate at which qel stores the body (body bytes /
# curl's time from start to the 204: parsing, base64 decoding and the durable
# write to the upload root, fdatasync before the rename, included) with
# `base64 -d | dd of=FILE conv=fdatasync` of the same text (the same bytes
# made as durable), median of RUNS runs (default 7) taken in turns. The stored
# file must equal the original before any timing. Then the peak RSS (VmHWM) of
# a fresh qel after one such save, against the body size. MB here is 10^6 bytes.
# Needs: build/qel, curl, base64, dd, cmp (scripts/install-deps.sh --bench).
set -euo pipefail
cd "$(dirname "$0")/.."

QEL=${QEL:-build/qel}
RUNS=${RUNS:-7}
SIZE=$((20 * 1024 * 1024))

source bench/qel_process.sh
require_tools curl base64 dd cmp
work=$(mktemp -d /tmp/qel-bench-save-XXXXXX)
qel_pid=
trap cleanup EXIT

# POSTs the body, prints curl's total time in seconds; fails unless 204.
save_secs() {
  local out code secs
  out=$(curl -sS -o /dev/null -H 'Expect:' -H 'Content-Type: application/json' \
    --data-binary "@$work/body.json" -w '%{http_code} %{time_total}' "http://127.0.0.1:$PORT/save")
  read -r code secs <<< "$out"
  if [[ $code != 204 ]]; then
    echo "save.sh: POST /save answered $code" >&2
    exit 1
  fi
  echo "$secs"
}

# Prints the seconds `base64 -d | dd conv=fdatasync` takes to store the
# decoded text durably.
decode_secs() {
  rm -f "$work/decoded.bin"
  local t0=$EPOCHREALTIME
  base64 -d "$work/content.b64" | dd of="$work/decoded.bin" conv=fdatasync status=none
  local t1=$EPOCHREALTIME
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f\n", b - a }'
}

mkdir -p "$work/root"
head -c "$SIZE" /dev/urandom > "$work/random.bin"
base64 -w0 "$work/random.bin" > "$work/content.b64"
{
  printf '{"path":"random.bin","content":"'
  cat "$work/content.b64"
  printf '"}'
} > "$work/body.json"
body_bytes=$(stat -c %s "$work/body.json")
b64_bytes=$(stat -c %s "$work/content.b64")

start_qel
save_secs > /dev/null  # warm-up: page cache, first-touch of the upload root
if ! cmp -s "$work/random.bin" "$work/root/random.bin"; then
  echo "save.sh: the stored file differs from the original" >&2
  exit 1
fi
: > "$work/t.qel" && : > "$work/t.b64"
for _ in $(seq 1 "$RUNS"); do
  secs=$(save_secs)
  awk -v b="$body_bytes" -v s="$secs" 'BEGIN { printf "%.3f\n", b / s / 1e6 }' >> "$work/t.qel"
  secs=$(decode_secs)
  awk -v b="$body_bytes" -v s="$secs" 'BEGIN { printf "%.3f\n", b / s / 1e6 }' >> "$work/t.b64"
done
stop_qel
qel_rate=$(median < "$work/t.qel")
b64_rate=$(median < "$work/t.b64")

# Peak memory of one save on a fresh process.
rm -f "$work/root/random.bin"
start_qel
hwm_idle=$(awk '/^VmHWM:/ { print $2 }' "/proc/$qel_pid/status")
save_secs > /dev/null
hwm_kb=$(awk '/^VmHWM:/ { print $2 }' "/proc/$qel_pid/status")
stop_qel
if cmp -s "$work/random.bin" "$work/root/random.bin"; then stored="identical to the original"; else
  echo "save.sh: the stored file differs from the original" >&2
  exit 1
fi

echo "POST /save of a 20 MiB random file ($SIZE bytes; JSON body $body_bytes bytes, base64 text $b64_bytes bytes)"
echo "MB/s, median of $RUNS runs:"
printf '  %-40s %10s\n' "qel, body bytes / curl time to the 204" "$qel_rate"
printf '  %-40s %10s\n' "base64 -d | dd conv=fdatasync, same bytes" "$b64_rate"
awk -v q="$qel_rate" -v d="$b64_rate" 'BEGIN {
  printf "  %-40s %10.2f  (target >= 1.0: %s)\n", "ratio qel / (base64 -d | dd)", q / d, (q / d >= 1.0) ? "ok" : "MISSED" }'
awk -v i="$hwm_idle" -v h="$hwm_kb" -v b="$body_bytes" 'BEGIN {
  printf "Peak RSS (VmHWM) of a fresh qel: %.1f MB before, %.1f MB after one save\n", i * 1024 / 1e6, h * 1024 / 1e6
  printf "  ratio VmHWM / body size: %.2fx  (target < 3x: %s)\n", h * 1024 / b, (h * 1024 / b < 3) ? "ok" : "MISSED" }'
echo "Stored file: $stored"
